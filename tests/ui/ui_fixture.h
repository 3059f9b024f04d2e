#pragma once
// The real root in a real GTK window (under the test run's Xvfb), signed in
// against the reference controller over real TLS, with the device identity
// in a temporary data directory and a core that offers the modes a test
// chooses. Widgets are found by their identifier keys (widget names).

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/togglebutton.h>
#include <gtkmm/window.h>

#include "app/app_state/vpn_state.h"
#include "app/core/core_failure.h"
#include "app/ui/dashboard.h"
#include "app/start/login_page.h"
#include "app/ui/velt_app.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"

namespace velt::test {

// GTK, gtkmm, the bundle's assets and TaviSans, once per process.
void initGtkOnce();

// The descendant of `root` (internal children included) named `name`.
Gtk::Widget* findWidget(Gtk::Widget& root, const std::string& name);

// Every label text below `root` that is visible, in tree order.
std::vector<std::string> visibleTexts(Gtk::Widget& root);

// The text of the first visible label below `root`.
std::string firstLabel(Gtk::Widget& root);

class StubCore final : public CoreAdapter {
 public:
  std::set<ConnectionMode> modes() const override { return offered; }
  Broadcast<CoreExitReport>& failures() override { return failureEvents; }
  asio::awaitable<void> stop() override {
    ++stops;
    if (holdStops) co_await stopReleased.wait();
    if (stopFailure) throw CoreFailure(*stopFailure);
  }
  // Connections and measurements need the real supervisor; this core only
  // stops.
  asio::awaitable<ConnectionEvidence> connect(ProxyProfile, ConnectionMode, PhaseCallback) override {
    throw CoreFailure("无法启动 Xray 或完成安全验证，请核对安装和系统权限");
    co_return ConnectionEvidence{};
  }
  asio::awaitable<void> verifyConnectedExit(ProxyProfile) override {
    throw CoreFailure("当前没有可验证的本机 VPN 连接");
    co_return;
  }
  asio::awaitable<NodeMeasurement> measureNode(ProxyProfile, SpeedCallback, MeasurementPace) override {
    throw CoreFailure("节点测试未完成，请检查本机网络和节点状态");
    co_return NodeMeasurement{};
  }
  asio::awaitable<void> cancelMeasurement(std::string) override { co_return; }
  asio::awaitable<void> cancelMeasurements() override { co_return; }

  std::set<ConnectionMode> offered{ConnectionMode::localProxy, ConnectionMode::systemProxy};
  Broadcast<CoreExitReport> failureEvents;
  std::optional<std::string> stopFailure;
  // While set, every stop waits for `stopReleased`.
  bool holdStops = false;
  Event stopReleased;
  int stops = 0;
};

class UiTest : public ::testing::Test {
 protected:
  UiTest();
  ~UiTest() override;

  // Builds the window with the root and waits for initialisation. A
  // submitted page is the one the start library hands over at the first
  // sign-in.
  void start(int width = 1280, int height = 720, std::optional<ui::SubmittedLogin> submitted = {});
  // Signs in with the demo account through the login page and waits for
  // the first refresh to finish.
  void signIn();

  // Iterates the loop until `done` holds (a guard fails a broken test).
  void waitFor(const std::function<bool()>& done);
  // Lets every pending sync pass, layout and queued step run.
  void settle();

  template <typename T = Gtk::Widget>
  T& find(const std::string& name) {
    Gtk::Widget* widget = findWidget(*window, name);
    if (!widget) throw std::runtime_error("no widget named " + name);
    auto* typed = dynamic_cast<T*>(widget);
    if (!typed) throw std::runtime_error("widget " + name + " has another type");
    return *typed;
  }
  // The drop-down named `name`.
  ui::DropDown& dropDown(const std::string& name) {
    auto* found = ui::DropDown::of(find(name).gobj());
    if (!found) throw std::runtime_error("widget " + name + " is no drop-down");
    return *found;
  }
  bool has(const std::string& name) { return findWidget(*window, name) != nullptr; }
  // Visible all the way up to the window.
  bool shown(const std::string& name);

  // Presses an enabled button; a disabled one is a test failure.
  void press(const std::string& name);
  // Chooses the drop-down entry with `text` through its menu.
  void choose(const std::string& dropDown, const std::string& text);

  int requests(const std::string& method, const std::string& path);

  VpnState& state() { return app->state(); }

  TestLoop loop;
  TemporaryDirectory data;
  EnvironmentVariable dataHome{"XDG_DATA_HOME", data.path().string()};
  ControllerFixture server;
  std::shared_ptr<StubCore> core = std::make_shared<StubCore>();
  // Makes the state's core in place of `core` when set.
  std::function<std::shared_ptr<CoreAdapter>()> makeCore;
  std::unique_ptr<Gtk::Window> window;
  ui::VeltApp* app = nullptr;
};

}  // namespace velt::test
