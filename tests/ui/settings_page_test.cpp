// The settings page, the password dialog and the subscription copy in a
// real window, with the real clipboard of the display.

#include <gtest/gtest.h>
#include <gtkmm/spinner.h>

#include "app/ui/clipboard.h"
#include "app/ui/password_dialog.h"
#include "tests/ui/ui_fixture.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;

// Helpers that each need the app started and, apart from openSettings, the settings page shown.
class SettingsPageTest : public UiTest {
 protected:
  void openSettings() {
    start();
    signIn();
    // The second rail destination is the settings page; the last test reads its header as 设置.
    press("rail-destination-2");
    settle();
  }
  // Throws if the open dialog is not a PasswordDialog. The reference returned is only good while
  // the dialog stays open.
  ui::PasswordDialog& openDialog() {
    press("settings-change-password");
    settle();
    auto* dialog = dynamic_cast<ui::PasswordDialog*>(app->openDialog());
    if (!dialog) throw std::runtime_error("no password dialog");
    return *dialog;
  }
  Gtk::Widget& dialogWindow(ui::PasswordDialog& dialog) { return *Glib::wrap(dialog.widget()); }
  // Expects an entry with this name in the dialog, because the cast result is dereferenced without
  // a test.
  Gtk::Entry& field(ui::PasswordDialog& dialog, const std::string& name) {
    return *dynamic_cast<Gtk::Entry*>(findWidget(dialogWindow(dialog), name));
  }
  void fill(ui::PasswordDialog& dialog, const std::string& current, const std::string& next,
            const std::string& confirmation) {
    field(dialog, "password-current").set_text(current);
    field(dialog, "password-new").set_text(next);
    field(dialog, "password-confirm").set_text(confirmation);
  }
  // Walks the row's subtree depth-first through gtkmm children and is true if any Spinner in it is
  // itself visible. The visibility of its parents is not taken into account.
  bool spinning(const std::string& row) {
    bool found = false;
    std::function<void(Gtk::Widget&)> visit = [&](Gtk::Widget& w) {
      if (dynamic_cast<Gtk::Spinner*>(&w) && w.get_visible()) found = true;
      if (auto* container = dynamic_cast<Gtk::Container*>(&w)) {
        for (auto* child : container->get_children()) visit(*child);
      }
    };
    visit(find(row));
    return found;
  }
  // Counts the password requests the fake server has recorded since the fixture started.
  int passwordRequests() { return requests("POST", "/v1/me/password"); }
};

TEST_F(SettingsPageTest, ShowsTheAccountVersionAndPrivacyTexts) {
  openSettings();
  EXPECT_EQ(visibleTexts(find("settings-account")), (std::vector<std::string>{"demo", "当前账号"}));
  EXPECT_EQ(visibleTexts(find("settings-update")),
            (std::vector<std::string>{"软件更新", "当前版本 0.4.1+28", "此平台请通过原安装渠道更新"}));
  EXPECT_EQ(visibleTexts(find("settings-privacy")).front(), "连接数据与隐私");
}

TEST_F(SettingsPageTest, CopiesSubscriptionLinksThroughTheClipboard) {
  openSettings();
  const std::string link = "https://sub.example/sub/" + std::string(64, 'a');
  // The 200 ms head delay holds the copy in progress long enough to check the busy row and the
  // waiting row below.
  server.controller().script("POST", "/v1/me/subscription",
                             {.body = std::string(R"({"url":")") + link + R"(","sing_box_url":")" + link + R"(?format=sing-box"})",
                              .headDelay = 200ms});
  press("subscription-shadowrocket");
  // Waits until the copy has started and no sync is pending, which falls inside the scripted
  // delay.
  waitFor([&] { return state().copyingSubscription && !app->syncPending(); });
  // One copy at a time: both rows wait, the busy one spins.
  EXPECT_FALSE(find("subscription-shadowrocket").is_sensitive());
  EXPECT_FALSE(find("subscription-sing-box").is_sensitive());
  EXPECT_TRUE(spinning("subscription-shadowrocket"));
  EXPECT_FALSE(spinning("subscription-sing-box"));

  waitFor([&] { return app->toast().showing(); });
  EXPECT_EQ(app->toast().text(), "Shadowrocket 订阅链接已复制");
  // value_or("") turns an unreadable clipboard into a failed comparison instead of an exception.
  auto clipboard = loop.run(ui::readClipboardText(ui::systemClipboard()));
  EXPECT_EQ(clipboard.value_or(""), link);
  settle();
  EXPECT_TRUE(find("subscription-sing-box").is_sensitive());

  press("subscription-sing-box");
  // Waits on the text and not on showing(), because the toast from the first copy may still be up.
  waitFor([&] { return app->toast().text() == "sing-box 订阅链接已复制"; });
  clipboard = loop.run(ui::readClipboardText(ui::systemClipboard()));
  EXPECT_EQ(clipboard.value_or(""), link + "?format=sing-box");
}

TEST_F(SettingsPageTest, PasswordDialogValidatesBeforeSending) {
  openSettings();
  auto& dialog = openDialog();
  EXPECT_TRUE(gtk_widget_get_visible(dialog.widget()));
  EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(dialog.widget()))), "修改账号密码");

  fill(dialog, "old-password-1", "short", "short");
  dialog.submit();
  EXPECT_EQ(dialog.errorText(), "新密码长度须为 12–256 个 UTF-8 字节");
  // Activating the confirmation entry submits the form. The mismatched "x" goes unreported because
  // the same-as-current rule is checked first.
  fill(dialog, tools::demoPassword, tools::demoPassword, "x");
  field(dialog, "password-confirm").activate();
  EXPECT_EQ(dialog.errorText(), "新密码不能与当前密码相同");
  fill(dialog, tools::demoPassword, "new-password-12", "new-password-13");
  dialog.submit();
  EXPECT_EQ(dialog.errorText(), "两次输入的新密码不一致");
  // None of the three rejected forms reached the server.
  EXPECT_EQ(passwordRequests(), 0);

  // The eye buttons show one field at a time, with tooltips naming it.
  auto& eye = *dynamic_cast<Gtk::Button*>(findWidget(dialogWindow(dialog), "password-new-visibility"));
  EXPECT_EQ(eye.get_tooltip_text(), "显示新密码");
  eye.clicked();
  EXPECT_TRUE(field(dialog, "password-new").get_visibility());
  EXPECT_FALSE(field(dialog, "password-current").get_visibility());
  EXPECT_EQ(eye.get_tooltip_text(), "隐藏新密码");

  dynamic_cast<Gtk::Button*>(findWidget(dialogWindow(dialog), "password-cancel"))->clicked();
  settle();
  EXPECT_EQ(app->openDialog(), nullptr);
  EXPECT_FALSE(app->toast().showing());
}

// The wrong current password is sent and refused, and the fields stay usable for a second try.
TEST_F(SettingsPageTest, RejectedChangeKeepsTheDialogAndSuccessClosesIt) {
  openSettings();
  auto& dialog = openDialog();
  fill(dialog, "not-the-password", "new-password-12", "new-password-12");
  dialog.submit();
  dialog.submit();  // a second press while saving sends nothing more
  EXPECT_TRUE(dialog.saving());
  auto& save = *dynamic_cast<Gtk::Button*>(findWidget(dialogWindow(dialog), "password-save"));
  EXPECT_EQ(save.get_label(), "正在保存…");
  EXPECT_FALSE(save.is_sensitive());
  EXPECT_FALSE(field(dialog, "password-new").is_sensitive());
  waitFor([&] { return !dialog.saving(); });
  EXPECT_EQ(passwordRequests(), 1);
  EXPECT_EQ(dialog.errorText(), "当前密码不正确");
  EXPECT_EQ(field(dialog, "password-new").get_text(), "new-password-12") << "the fields keep their contents";
  EXPECT_FALSE(state().notice) << "the dialog, not the banner, reports it";

  // The other fields keep their text, so correcting only the current password is enough for
  // success.
  field(dialog, "password-current").set_text(tools::demoPassword);
  dialog.submit();
  waitFor([&] { return app->openDialog() == nullptr; });
  EXPECT_EQ(passwordRequests(), 2);
  EXPECT_TRUE(app->toast().showing());
  EXPECT_EQ(app->toast().text(), "密码已修改");
}

TEST_F(SettingsPageTest, ModeSelectorListsTheOfferedModes) {
  openSettings();
  auto& selector = dropDown("settings-mode-selector");
  // The entries follow the core's offered modes, with local-proxy-only shown by default.
  EXPECT_EQ(selector.entries(), (std::vector<std::string>{"仅本机代理", "系统代理"}));
  EXPECT_EQ(selector.shownText(), "仅本机代理");
  choose("settings-mode-selector", "系统代理");
  settle();
  EXPECT_EQ(state().mode, ConnectionMode::systemProxy);
  EXPECT_EQ(selector.shownText(), "系统代理");
}

TEST_F(SettingsPageTest, ModeSelectorWithoutCoreModesShowsTheHint) {
  // Clearing the offered modes before start leaves the selector with no entries and its
  // placeholder text.
  core->offered.clear();
  openSettings();
  auto& selector = dropDown("settings-mode-selector");
  EXPECT_TRUE(selector.entries().empty());
  EXPECT_EQ(selector.shownText(), "代理模式");
}

// Dark appearance stays through a logout and a new login, while the login fields start empty
// again.
TEST_F(SettingsPageTest, AppearanceSwitchesEveryScreenAndOutlivesTheSession) {
  openSettings();
  EXPECT_EQ(dropDown("settings-appearance").shownText(), "跟随系统");
  choose("settings-appearance", "深色");
  settle();
  EXPECT_EQ(app->brightness(), ui::Brightness::dark);
  EXPECT_EQ(dropDown("settings-appearance").shownText(), "深色");

  press("settings-logout");
  waitFor([&] { return app->loginPage() && !state().sessionBusy; });
  settle();
  EXPECT_EQ(app->brightness(), ui::Brightness::dark);
  EXPECT_EQ(find<Gtk::Entry>("login-account").get_text(), "") << "a new login page starts empty";
  EXPECT_EQ(requests("POST", "/v1/auth/logout"), 1);

  signIn();
  press("rail-destination-2");
  settle();
  EXPECT_EQ(dropDown("settings-appearance").shownText(), "深色");
  EXPECT_EQ(find<Gtk::Label>("compact-header-page").get_text(), "设置");
}

}  // namespace
}  // namespace velt::test
