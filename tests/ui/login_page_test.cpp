// The login page in a real window against the reference controller.

#include <gtest/gtest.h>

#include "tests/ui/ui_fixture.h"

namespace velt::test {
namespace {

class LoginPageTest : public UiTest {
 protected:
  Gtk::Entry& account() { return find<Gtk::Entry>("login-account"); }
  Gtk::Entry& password() { return find<Gtk::Entry>("login-password"); }
  std::string buttonText() { return visibleTexts(find("login-submit")).back(); }
  std::string errorOf(const std::string& name) {
    auto& label = find<Gtk::Label>(name);
    return label.get_visible() ? std::string(label.get_text()) : std::string();
  }
  int logins() { return requests("POST", "/v1/auth/login"); }
};

TEST_F(LoginPageTest, ChecksTheSessionBeforeAnythingReacts) {
  VpnStateDependencies dependencies;
  dependencies.controller = server.settings();
  dependencies.createCore = [core = core] { return core; };
  window = std::make_unique<Gtk::Window>();
  app = &ui::VeltApp::create(std::move(dependencies));
  gtk_container_add(GTK_CONTAINER(window->gobj()), app->widget());
  window->show_all();
  // The window is built; initialisation has not run yet.
  EXPECT_EQ(buttonText(), "正在检查登录状态");
  EXPECT_FALSE(account().is_sensitive());
  EXPECT_FALSE(password().is_sensitive());
  EXPECT_FALSE(find("login-submit").is_sensitive());
  EXPECT_FALSE(find("login-password-visibility").is_sensitive());
  EXPECT_TRUE(shown("login-header"));
  EXPECT_EQ(firstLabel(find("login-header")), "青禾专用VPN");

  waitFor([&] { return state().initialized && !app->syncPending(); });
  EXPECT_EQ(buttonText(), "登录");
  EXPECT_TRUE(account().is_sensitive());
  EXPECT_TRUE(find("login-submit").is_sensitive());
}

TEST_F(LoginPageTest, ValidatesOnSubmitOnlyAndSendsNothingInvalid) {
  start();
  account().set_text("   ");
  settle();
  EXPECT_EQ(errorOf("login-account-error"), "") << "no validation while typing";

  press("login-submit");
  settle();
  EXPECT_EQ(errorOf("login-account-error"), "请输入账号");
  EXPECT_EQ(errorOf("login-password-error"), "请输入密码");
  EXPECT_EQ(logins(), 0);

  // Blank by the state's own trimming rules: the full-width space a Chinese
  // input method types, no-break spaces, a byte order mark.
  password().set_text("secret");
  for (const char* blank : {"\u3000\u3000", "\u00A0\t\u2003", "\uFEFF \u3000"}) {
    account().set_text(blank);
    press("login-submit");
    settle();
    EXPECT_EQ(errorOf("login-account-error"), "请输入账号") << blank;
    EXPECT_EQ(errorOf("login-password-error"), "");
  }
  EXPECT_EQ(logins(), 0);
  EXPECT_EQ(password().get_text(), "secret") << "nothing was submitted";

  // A password of spaces is a password; the account is sent as typed and
  // trimmed by the state.
  account().set_text("  demo ");
  password().set_text("   ");
  password().activate();
  waitFor([&] { return logins() == 1 && !state().sessionBusy && state().notice; });
  settle();
  EXPECT_EQ(errorOf("login-account-error"), "");
  EXPECT_EQ(errorOf("login-password-error"), "");
  const auto& request = server.controller().requests().back();
  EXPECT_NE(request.body.find("\"username\":\"demo\""), std::string::npos) << request.body;
  EXPECT_NE(request.body.find("\"password\":\"   \""), std::string::npos) << request.body;
}

// The start library builds the page before the state exists and hands it
// over, with what was typed, at the first submit.
TEST_F(LoginPageTest, AHandedOverPageSignsInOnceTheStateIsReady) {
  const struct {
    const char* password;
    bool signedIn;
  } cases[] = {{tools::demoPassword, true}, {"wrong-password", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto page = std::make_unique<ui::LoginPage>(nullptr);
    auto* handed = page.get();
    gtk_entry_set_text(GTK_ENTRY(findWidget(*Glib::wrap(handed->widget()), "login-account")->gobj()), "demo");
    const int before = logins();
    start(1280, 720, ui::SubmittedLogin{std::move(page), tools::demoUsername, c.password});
    if (c.signedIn) {
      waitFor([&] { return app->dashboard() && state().usage && !state().refreshing; });
    } else {
      waitFor([&] { return logins() == before + 1 && !state().sessionBusy && state().notice; });
      settle();
      // The same page, typed account kept, now answering the state.
      EXPECT_EQ(app->loginPage(), handed);
      EXPECT_EQ(account().get_text(), "demo");
      EXPECT_TRUE(app->loginPage()->enabled());
      EXPECT_EQ(firstLabel(find("login-notice")), *state().notice);
    }
    EXPECT_EQ(logins(), before + 1);
    window.reset();
    app = nullptr;
    loop.runUntilIdle();
  }
}

TEST_F(LoginPageTest, FailedLoginClearsAndHidesThePasswordAndShowsTheNotice) {
  start();
  account().set_text("demo");
  password().set_text("wrong-password");
  press("login-password-visibility");
  settle();
  EXPECT_TRUE(password().get_visibility());
  EXPECT_EQ(find("login-password-visibility").get_tooltip_text(), "隐藏密码");

  press("login-submit");
  // The password leaves the field at once, before the answer.
  EXPECT_EQ(password().get_text(), "");
  waitFor([&] { return logins() == 1 && !state().sessionBusy && state().notice; });
  settle();
  EXPECT_TRUE(app->loginPage());
  EXPECT_EQ(account().get_text(), "demo");
  EXPECT_EQ(password().get_text(), "");
  EXPECT_FALSE(password().get_visibility());
  EXPECT_EQ(find("login-password-visibility").get_tooltip_text(), "显示密码");
  ASSERT_TRUE(shown("login-notice"));
  EXPECT_EQ(firstLabel(find("login-notice")), *state().notice);
}

TEST_F(LoginPageTest, SigningInDisablesThePageAndIgnoresTheSubmitKey) {
  start();
  // A slow refusal keeps the sign-in running long enough to look at it.
  server.controller().script("POST", "/v1/auth/login",
                             {.status = 401, .body = R"({"error":"账号或密码错误"})",
                              .headDelay = std::chrono::milliseconds(400), .times = 1});
  account().set_text("demo");
  password().set_text(tools::demoPassword);
  press("login-submit");
  waitFor([&] { return state().sessionBusy && !app->syncPending(); });
  EXPECT_EQ(buttonText(), "正在登录");
  EXPECT_FALSE(find("login-submit").is_sensitive());
  EXPECT_FALSE(account().is_sensitive());
  EXPECT_FALSE(password().is_sensitive());

  password().set_text("another");
  password().activate();
  EXPECT_EQ(password().get_text(), "another") << "the disabled page ignores the submit key";
  waitFor([&] { return !state().sessionBusy && !app->syncPending(); });
  EXPECT_EQ(logins(), 1);
  EXPECT_EQ(buttonText(), "登录");
  EXPECT_TRUE(shown("login-notice"));
}

}  // namespace
}  // namespace velt::test
