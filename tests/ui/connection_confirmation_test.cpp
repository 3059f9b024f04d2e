// The confirmation before a system-proxy connection, answered "连接": the
// connection the user asked for goes ahead, from a node's details sheet and
// from "自动选择" alike.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtkmm/dialog.h>

#include "app/ui/connection_confirmation.h"
#include "app/ui/node_details.h"
#include "tests/ui/ui_fixture.h"

namespace velt::test {
namespace {

class ConnectionConfirmationTest : public UiTest {
 protected:
  // Presses `name` in the open dialog.
  void pressInDialog(const std::string& name) {
    auto* dialog = Glib::wrap(app->openDialog()->dialog());
    auto* button = dynamic_cast<Gtk::Button*>(findWidget(*dialog, name));
    ASSERT_NE(button, nullptr) << name;
    ASSERT_TRUE(button->is_sensitive()) << name << " is disabled";
    button->clicked();
  }
};

TEST_F(ConnectionConfirmationTest, AnsweringConnectGoesAhead) {
  start();
  signIn();
  state().setMode(ConnectionMode::systemProxy);
  settle();
  struct Case {
    const char* what;
    std::function<void()> ask;
    int grants;  // requested once it went ahead
    std::string notice;
  };
  const std::vector<Case> cases{
      {"the details sheet",
       [&] {
         press("node-jp-tokyo-01");
         waitFor([&] { return dynamic_cast<ui::NodeDetailsSheet*>(app->openDialog()) != nullptr; });
         settle();
         pressInDialog("compact-node-connect");
       },
       1, "无法启动 Xray 或完成安全验证，请核对安装和系统权限"},
      {"自动选择", [&] { press("compact-auto-connect"); }, 5,
       "已检测 5 台，没有同时通过出口和延迟验证的可连接节点。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = requests("POST", "/v1/connect/grants");
    c.ask();
    waitFor([&] { return dynamic_cast<ui::ConnectionModeDialog*>(app->openDialog()) != nullptr; });
    settle();
    EXPECT_EQ(requests("POST", "/v1/connect/grants"), before) << "nothing starts before the answer";
    pressInDialog("confirm-connection-mode-connect");
    settle();
    EXPECT_EQ(app->openDialog(), nullptr);
    // The stand-in core cannot connect or measure: the attempt ends failed,
    // after the grants it asked for.
    waitFor([&] { return state().phase == ConnectionPhase::failed && !state().connecting(); });
    settle();
    EXPECT_EQ(requests("POST", "/v1/connect/grants") - before, c.grants);
    EXPECT_EQ(state().notice, c.notice);
    EXPECT_EQ(state().mode, ConnectionMode::systemProxy);
  }
}

}  // namespace
}  // namespace velt::test
