// The recovery the start runs after its first frame: the guard's one-word
// answer, and the bottom message shown once when the desktop was put back,
// by the login page or, after the sign-in, by the root that took over.

#include "app/start/proxy_recovery.h"

#include <gtest/gtest.h>

#include "tests/ui/ui_fixture.h"

namespace velt::test {
namespace {

// A guard that answers `word` to "recover".
std::string fakeGuard(const TemporaryDirectory& dir, const std::string& word) {
  return dir
      .write("guard-" + word, "#!/bin/sh\n[ \"$1\" = recover ] || exit 2\necho '" + word + "'\n", true)
      .string();
}

TEST(ProxyRecovery, ReportsOnlyAProxyPutBackAndOnlyOnce) {
  TestLoop loop;
  TemporaryDirectory dir;
  struct Case {
    std::string word;
    int reports;
  };
  const std::vector<Case> cases{{"restored", 1}, {"cleared", 0}, {"none", 0}, {"running", 0}, {"failed", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto recovery = std::make_shared<ui::ProxyRecovery>(fakeGuard(dir, c.word));
    int reports = 0;
    recovery->setOnRestored([&] { ++reports; });
    recovery->run();
    recovery->run();
    loop.runUntil([&] { return recovery->answer().has_value(); });
    EXPECT_EQ(recovery->answer(), c.word);
    EXPECT_EQ(reports, c.reports);
    // A receiver that comes later hears nothing already told.
    recovery->setOnRestored([&] { ++reports; });
    EXPECT_EQ(reports, c.reports);
  }

  auto missing = std::make_shared<ui::ProxyRecovery>((dir / "no-guard").string());
  missing->run();
  EXPECT_EQ(missing->answer(), "");
}

class ProxyRecoveryMessage : public UiTest {};

// Answered while the login page showed and before anything could say it:
// the root after the sign-in says it.
TEST_F(ProxyRecoveryMessage, TheRootThatTakesOverShowsItOnce) {
  auto recovery = std::make_shared<ui::ProxyRecovery>(fakeGuard(data, "restored"));
  recovery->run();
  waitFor([&] { return recovery->answer().has_value(); });
  start(1280, 720,
        ui::SubmittedLogin{std::make_unique<ui::LoginPage>(nullptr), tools::demoUsername, tools::demoPassword, recovery});
  EXPECT_TRUE(app->toast().showing());
  EXPECT_EQ(app->toast().text(), "已恢复上次异常退出时未还原的系统代理设置");
}

}  // namespace
}  // namespace velt::test
