#pragma once
// A VpnState on the virtual clock, signed in against the reference
// controller over real TLS, with its device identity in a temporary data
// directory. The lifecycle and, where a test needs to steer it, the core
// are fakes.

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "app/app_state/vpn_state.h"
#include "app/core/core_failure.h"
#include "tests/support/background.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/fake_system_events.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"
#include "tests/support/virtual_clock.h"

namespace velt {

class VpnStateTestPeer {
 public:
  static bool catalogRequestPending(const VpnState& state) { return static_cast<bool>(state._catalogRequest); }
  static bool pollArmed(const VpnState& state) { return state._pollTimer.active(); }

  static const std::shared_ptr<ControllerApi>& api(const VpnState& state) { return state._api; }
  static const std::shared_ptr<CoreAdapter>& core(const VpnState& state) { return state._core; }
  static std::string deviceId(const VpnState& state) { return state._deviceId.value_or(""); }
  static std::optional<Instant> leaseExpiresAt(const VpnState& state) { return state._leaseExpiresAt; }
  static bool renewalArmed(const VpnState& state) { return state._renewalTimer.active(); }
  static bool renewalInFlight(const VpnState& state) { return static_cast<bool>(state._renewalCancellation); }
  static bool exitCheckRunning(const VpnState& state) { return state._exitCheckAttempt.has_value(); }
  static int exitCheckFailures(const VpnState& state) { return state._exitCheckFailures; }
  static bool reconnectArmed(const VpnState& state) { return state._reconnectTimer.active(); }
  static bool hasReconnectIntent(const VpnState& state) { return state._reconnectIntent.has_value(); }
  static const ProxyProfile* activeProfile(const VpnState& state) {
    return state._activeProfile ? &*state._activeProfile : nullptr;
  }
  static std::optional<Instant> failedAt(const VpnState& state, const std::string& id) {
    const auto* at = state._failedAt.find(id);
    return at ? std::optional(*at) : std::nullopt;
  }
  static std::optional<std::string> failureMessage(const VpnState& state, const std::string& id) {
    const auto* message = state._failureMessages.find(id);
    return message ? std::optional(*message) : std::nullopt;
  }

  // Measurement progress that has no public field.
  static std::vector<std::string> measuringNodes(const VpnState& state) {
    return {state._measuringNodes.begin(), state._measuringNodes.end()};
  }
  static std::optional<std::string> focusNodeId(const VpnState& state) { return state._focusNodeId; }
  static std::optional<double> focusSpeed(const VpnState& state) { return state._focusSpeed; }
  static std::size_t liveSpeeds(const VpnState& state) { return state._liveSpeeds.size(); }
  static bool automaticCancellationsHeld(const VpnState& state) {
    return static_cast<bool>(state._automaticCancellations);
  }

  // The candidate walk of an automatic run: `generation` must be the
  // state's current attempt.
  static asio::awaitable<void> connectCandidates(VpnState& state, std::vector<NodeEntry> candidates,
                                                 std::int64_t generation,
                                                 std::map<std::string, ProxyProfile> tested) {
    const std::optional<std::int64_t> automatic = generation;
    co_await state._connectCandidates(std::move(candidates), automatic, std::move(tested));
  }
};

namespace test {

class FakeLifecycle final : public LifecycleBinding {
 public:
  std::optional<AppLifecycleState> currentState() const override { return state; }
  void addObserver(LifecycleObserver& observer) override { observers.push_back(&observer); }
  void removeObserver(LifecycleObserver& observer) override { std::erase(observers, &observer); }

  void change(AppLifecycleState next) {
    state = next;
    for (auto* observer : std::vector(observers)) observer->didChangeAppLifecycleState(next);
  }

  std::optional<AppLifecycleState> state = AppLifecycleState::resumed;
  std::vector<LifecycleObserver*> observers;
};

// A core whose stop can be held open or made to fail, and whose failure
// stream the test sends on.
class FakeCore final : public CoreAdapter {
 public:
  std::set<ConnectionMode> modes() const override { return offered; }
  Broadcast<CoreExitReport>& failures() override { return failureEvents; }
  asio::awaitable<void> stop() override {
    ++stops;
    if (holdStop) co_await release.wait();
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
  asio::awaitable<void> cancelMeasurements() override {
    ++measurementCancels;
    co_return;
  }

  std::set<ConnectionMode> offered{ConnectionMode::localProxy, ConnectionMode::systemProxy};
  Broadcast<CoreExitReport> failureEvents;
  bool holdStop = false;
  Event release;
  std::optional<std::string> stopFailure;
  int stops = 0;
  int measurementCancels = 0;
};

class StateTest : public ::testing::Test {
 protected:
  ~StateTest() override {
    if (state) state->dispose();
    loop.runUntilIdle();
  }

  VpnStateDependencies dependencies() {
    VpnStateDependencies dependencies;
    dependencies.clock = &clock;
    dependencies.controller = server.settings();
    if (apiClock) dependencies.controller.clock = apiClock;
    if (directToController) dependencies.controller.connect = server.directConnection();
    dependencies.lifecycle = lifecycle;
    if (makeSystemEvents) {
      dependencies.createSystemEvents = makeSystemEvents;
    } else {
      dependencies.createSystemEvents = [events = systemEvents] { return events; };
    }
    if (core) {
      dependencies.createCore = [core = core] { return std::shared_ptr<CoreAdapter>(core); };
    } else if (makeCore) {
      dependencies.createCore = makeCore;
    }
    return dependencies;
  }

  // A new state, initialized, with a listener counting notifications.
  void start() {
    state = std::make_shared<VpnState>(dependencies());
    state->addListener([this] { ++notifications; });
    loop.run(state->initialize());
  }

  void signIn() {
    start();
    loop.run(state->login(tools::demoUsername, tools::demoPassword));
    ASSERT_TRUE(state->signedIn()) << state->notice.value_or("");
  }

  // Requests the controller has read for `method` and `path`.
  int requests(const std::string& method, const std::string& path) {
    const auto& all = server.controller().requests();
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.method == method && r.target == path; }));
  }
  int catalogRequests() { return requests("GET", "/v1/catalog"); }

  // The built-in catalog answer, for scripts that only delay it.
  std::string catalogBody() {
    return json::serialize(json::object{{"items", server.controller().fixture().nodes}});
  }

  void script(const std::string& method, const std::string& path, tools::ScriptedAnswer answer) {
    server.controller().script(method, path, std::move(answer));
  }

  // Runs the loop until the shared catalog request (a poll's or a
  // refresh's) has completed.
  void finishCatalogLoad() {
    loop.runUntil([&] { return !VpnStateTestPeer::catalogRequestPending(*state); });
  }

  TestLoop loop;
  VirtualClock clock;
  TemporaryDirectory data;
  EnvironmentVariable dataHome{"XDG_DATA_HOME", data.path().string()};
  ControllerFixture server{clock};
  std::shared_ptr<FakeLifecycle> lifecycle = std::make_shared<FakeLifecycle>();
  // The machine's events as the test sends them, unless makeSystemEvents
  // makes others.
  std::shared_ptr<FakeSystemEvents> systemEvents = std::make_shared<FakeSystemEvents>();
  std::function<std::shared_ptr<SystemEvents>()> makeSystemEvents;
  std::shared_ptr<FakeCore> core;  // none: makeCore, else the program's DesktopXray
  std::function<std::shared_ptr<CoreAdapter>()> makeCore;
  // The controller client's clock when it must not be the virtual one (its
  // own time limits would otherwise end a stalled request first).
  Clock* apiClock = nullptr;
  // The client reaches the controller without resolving its name
  // (ControllerFixture::directConnection).
  bool directToController = false;
  std::shared_ptr<VpnState> state;
  int notifications = 0;
};

}  // namespace test
}  // namespace velt
