// Start-up, disposal, the setters and derived values, the disconnect worker
// and the reaction to the core's failure stream.

#include <chrono>

#include "tests/app_state/state_fixture.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using test::Background;
using test::StateTest;

// Checks VpnState outside the session: initialize creates the device identity and the core and
// registers one lifecycle observer, and a repeated call registers nothing more. Setters notify
// listeners only when they take effect. Concurrent disconnect calls share one stop worker, whose
// result or failure reaches each caller. A core failure report counts only when the phase is
// neither disconnected nor stopping. After dispose no listener is notified. Many tests install a
// FakeCore so the stop can be held until release is set, or made to throw.
TEST_F(StateTest, InitializeCreatesIdentityCoreAndTick) {
  core = std::make_shared<test::FakeCore>();
  start();
  EXPECT_TRUE(state->initialized);
  EXPECT_EQ(state->notice, std::nullopt);
  EXPECT_EQ(VpnStateTestPeer::core(*state), core);
  EXPECT_EQ(state->modes(), core->offered);
  EXPECT_FALSE(state->signedIn()) << "no session is restored";
  // The identity file is created under the fixture's temporary data directory.
  EXPECT_TRUE(std::filesystem::exists(data.path() / "velt-client" / "device-id"));
  EXPECT_EQ(lifecycle->observers.size(), 1u);

  // Once only.
  loop.run(state->initialize());
  // Still one observer: the second initialize registered nothing.
  EXPECT_EQ(lifecycle->observers.size(), 1u);
}

TEST_F(StateTest, InitializeWithoutStorageLeavesNoIdentityAndNoCore) {
  // With XDG_DATA_HOME unset and HOME relative, there is no absolute data location for the
  // identity.
  test::EnvironmentVariable noDataHome("XDG_DATA_HOME", std::nullopt);
  test::EnvironmentVariable relativeHome("HOME", "not/absolute");
  bool coreCreated = false;
  auto settings = dependencies();
  // Records whether a core was created; the identity failure must stop initialize before that
  // step.
  settings.createCore = [&]() -> std::shared_ptr<CoreAdapter> {
    coreCreated = true;
    return std::make_shared<test::FakeCore>();
  };
  state = std::make_shared<VpnState>(std::move(settings));
  state->addListener([this] { ++notifications; });
  loop.run(state->initialize());

  EXPECT_TRUE(state->initialized);
  EXPECT_EQ(state->notice, "不能初始化本机设备标识，请检查应用存储权限");
  EXPECT_GE(notifications, 1);
  EXPECT_FALSE(coreCreated);
  // Without a core, no modes are offered.
  EXPECT_TRUE(state->modes().empty());

  // Login is refused with its own notice and never contacts the controller.
  loop.run(state->login(tools::demoUsername, tools::demoPassword));
  EXPECT_EQ(state->notice, "设备标识未建立，无法登录");
  EXPECT_EQ(requests("POST", "/v1/auth/login"), 0);
}

TEST_F(StateTest, LoginBeforeInitializeDoesNothing) {
  // On a state that was never initialized, login returns without a notice or a request.
  state = std::make_shared<VpnState>(dependencies());
  loop.run(state->login(tools::demoUsername, tools::demoPassword));
  EXPECT_FALSE(state->sessionBusy);
  EXPECT_EQ(state->notice, std::nullopt);
  EXPECT_EQ(requests("POST", "/v1/auth/login"), 0);
}

TEST_F(StateTest, SetModeOnlyTakesOfferedModesWhileIdle) {
  core = std::make_shared<test::FakeCore>();
  core->offered = {ConnectionMode::localProxy};
  start();
  // systemProxy is not offered yet, and pac and tunnel are never offered.
  for (auto refused : {ConnectionMode::systemProxy, ConnectionMode::pac, ConnectionMode::tunnel}) {
    const auto before = notifications;
    state->setMode(refused);
    EXPECT_EQ(state->mode, ConnectionMode::localProxy);
    EXPECT_EQ(notifications, before) << "a refused mode does not notify";
  }

  // setMode checks what the core offers at the time of the call, so adding the mode makes it
  // acceptable.
  core->offered.insert(ConnectionMode::systemProxy);
  const auto before = notifications;
  state->setMode(ConnectionMode::systemProxy);
  EXPECT_EQ(state->mode, ConnectionMode::systemProxy);
  EXPECT_EQ(notifications, before + 1);

  // While the phase is `stopping` the state counts as connecting.
  core->holdStop = true;
  // With the stop held, the disconnect stays in the stopping phase.
  Background disconnect(state->disconnect());
  loop.runUntilIdle();
  ASSERT_EQ(state->phase, ConnectionPhase::stopping);
  state->setMode(ConnectionMode::localProxy);
  EXPECT_EQ(state->mode, ConnectionMode::systemProxy);
  // Once the stop finishes and the phase leaves stopping, the mode change is accepted again.
  core->release.set();
  loop.runUntil([&] { return disconnect.done(); });
  state->setMode(ConnectionMode::localProxy);
  EXPECT_EQ(state->mode, ConnectionMode::localProxy);
}

// The mode was offered when chosen and is not any more (the desktop
// changed): neither a connection nor the automatic one starts.
TEST_F(StateTest, AModeNoLongerOfferedRefusesToConnect) {
  core = std::make_shared<test::FakeCore>();
  signIn();
  // systemProxy is chosen while it is offered, and then withdrawn.
  state->setMode(ConnectionMode::systemProxy);
  core->offered = {ConnectionMode::localProxy};
  const NodeEntry tokyo = state->nodes.front();
  struct Case {
    const char* what;
    std::function<asio::awaitable<void>()> start;
  };
  const std::vector<Case> cases{
      {"a connection", [&] { return state->connect(tokyo); }},
      {"the automatic connection", [&] { return state->connectAutomatically(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state->notice.reset();
    // A refusal must not start a new attempt, so the generation stays the same.
    const auto generation = state->attempt;
    loop.run(c.start());
    EXPECT_EQ(state->notice, "当前安装包没有可用的本机网络核心");
    EXPECT_EQ(state->phase, ConnectionPhase::disconnected);
    EXPECT_EQ(state->attempt, generation);
    EXPECT_FALSE(state->connecting());
    EXPECT_EQ(requests("POST", "/v1/connect/grants"), 0);
  }
}

TEST_F(StateTest, FavoritesToggleAndFilterNotifies) {
  start();
  const auto before = notifications;
  state->toggleFavorite("a");
  state->toggleFavorite("b");
  // Toggling a again removes it, leaving only b; all four calls notify.
  state->toggleFavorite("a");
  state->setFilter(CatalogFilter::untested);
  EXPECT_EQ(std::vector<std::string>(state->favorites.begin(), state->favorites.end()), std::vector<std::string>{"b"});
  EXPECT_EQ(state->filter, CatalogFilter::untested);
  EXPECT_EQ(notifications, before + 4);
}

TEST_F(StateTest, CanConnectNodeFollowsFlagsAndQuota) {
  auto node = [](bool canConnect, bool canTestDirect) {
    NodeEntry entry;
    entry.id = "n";
    entry.canConnect = canConnect;
    entry.canTestDirect = canTestDirect;
    return entry;
  };
  // Exhausted means used has reached a positive quota: 999 of 1000 is not, 1000 or 5000 is, and a
  // quota of 0 never counts.
  const struct {
    std::int64_t quota;
    std::int64_t used;
    bool exhausted;
  } quotas[] = {{1000, 999, false}, {1000, 1000, true}, {1000, 5000, true}, {0, 5000, false}};
  start();
  for (const auto& q : quotas) {
    SCOPED_TRACE(std::to_string(q.quota) + "/" + std::to_string(q.used));
    // The fixture's usage changes before each login, so the sign-in loads these numbers.
    server.controller().fixture().usage["quota_bytes"] = q.quota;
    server.controller().fixture().usage["used_bytes"] = q.used;
    loop.run(state->login(tools::demoUsername, tools::demoPassword));
    ASSERT_TRUE(state->usage.has_value());
    EXPECT_EQ(state->quotaExhausted(), q.exhausted);
    // Either flag is enough while the quota lasts; a node with neither flag can never connect.
    EXPECT_EQ(state->canConnectNode(node(true, false)), !q.exhausted);
    EXPECT_EQ(state->canConnectNode(node(false, true)), !q.exhausted);
    EXPECT_EQ(state->canConnectNode(node(true, true)), !q.exhausted);
    EXPECT_FALSE(state->canConnectNode(node(false, false)));
    loop.run(state->logout());
  }
}

TEST_F(StateTest, DisconnectCallersShareOneWorker) {
  core = std::make_shared<test::FakeCore>();
  start();
  core->holdStop = true;
  const auto generation = state->attempt;
  Background first(state->disconnect());
  Background second(state->disconnect());
  loop.runUntilIdle();
  // The second caller joined the first worker instead of stopping the core again.
  EXPECT_EQ(core->stops, 1);
  EXPECT_EQ(state->phase, ConnectionPhase::stopping);
  EXPECT_TRUE(state->connecting());
  // The shared worker advances attempt once for both callers.
  EXPECT_EQ(state->attempt, generation + 1);

  core->release.set();
  loop.runUntil([&] { return first.done() && second.done(); });
  EXPECT_EQ(first.error(), nullptr);
  EXPECT_EQ(second.error(), nullptr);
  EXPECT_EQ(state->phase, ConnectionPhase::disconnected);
  EXPECT_FALSE(state->connecting());
  EXPECT_EQ(state->notice, std::nullopt);

  // The worker is gone: a later disconnect runs a new one.
  loop.run(state->disconnect());
  // A new worker means a second stop.
  EXPECT_EQ(core->stops, 2);
}

TEST_F(StateTest, FailedStopReachesEveryCallerAndTheNotice) {
  core = std::make_shared<test::FakeCore>();
  start();
  core->holdStop = true;
  core->stopFailure = "Xray 未能停止";
  Background first(state->disconnect());
  Background second(state->disconnect());
  loop.runUntilIdle();
  core->release.set();
  loop.runUntil([&] { return first.done() && second.done(); });

  // Both callers receive the worker's one failure.
  EXPECT_EQ(first.failureText(), "Xray 未能停止");
  EXPECT_EQ(second.failureText(), "Xray 未能停止");
  EXPECT_EQ(state->phase, ConnectionPhase::failed);
  EXPECT_EQ(state->notice, "Xray 未能停止");
}

TEST_F(StateTest, CoreFailuresMatterOnlyOutsideDisconnectedAndStopping) {
  core = std::make_shared<test::FakeCore>();
  start();
  const auto generation = state->attempt;
  // In the disconnected phase the report is ignored and the attempt stays the same.
  core->failureEvents.send({"Xray 已停止，已恢复本次连接的网络设置", false});
  loop.runUntilIdle();
  EXPECT_EQ(state->phase, ConnectionPhase::disconnected);
  EXPECT_EQ(state->notice, std::nullopt);
  EXPECT_EQ(state->attempt, generation);

  core->stopFailure = "Xray 未能停止";
  // The failed disconnect leaves the phase failed and has already advanced attempt once.
  EXPECT_THROW(loop.run(state->disconnect()), CoreFailure);
  ASSERT_EQ(state->phase, ConnectionPhase::failed);
  // In the failed phase the report replaces the notice and advances attempt again, giving
  // generation + 2.
  core->failureEvents.send({"Xray 已停止，网络恢复失败，请在本机检查系统代理或 TUN 网卡", true});
  loop.runUntilIdle();
  EXPECT_EQ(state->phase, ConnectionPhase::failed);
  EXPECT_EQ(state->notice, "Xray 已停止，网络恢复失败，请在本机检查系统代理或 TUN 网卡");
  EXPECT_EQ(state->attempt, generation + 2) << "the failure made every running attempt stale";
}

TEST_F(StateTest, NothingIsNotifiedAfterDispose) {
  core = std::make_shared<test::FakeCore>();
  start();
  // A valid session, answered late.
  script("POST", "/v1/auth/login",
         {.body = R"({"token":"late","username":"demo","expires_at":"2026-12-02T00:00:00Z"})",
          .headDelay = 3s,
          .times = 1});
  // The sign-in's valid session is held back for three seconds.
  Background login(state->login(tools::demoUsername, tools::demoPassword));
  loop.runUntil([&] { return requests("POST", "/v1/auth/login") == 1; });

  int afterDispose = 0;
  state->addListener([&] { ++afterDispose; });
  state->dispose();
  // dispose removes the lifecycle observer.
  EXPECT_TRUE(lifecycle->observers.empty());
  state->addListener([&] { ++afterDispose; });  // ignored once disposed

  // The sign-in completes late: its client is closed and nothing follows.
  clock.advance(3s);
  loop.runUntil([&] { return login.done(); });
  // The late session is not kept.
  EXPECT_EQ(VpnStateTestPeer::api(*state), nullptr);
  EXPECT_FALSE(state->sessionBusy);
  core->failureEvents.send({"Xray 已停止，已恢复本次连接的网络设置", false});
  // A core failure report and two poll periods after dispose produce no notification.
  clock.advance(120s);
  loop.runUntilIdle();

  EXPECT_EQ(afterDispose, 0);
  // No catalog load happened, so the late sign-in started nothing.
  EXPECT_EQ(catalogRequests(), 0);
  EXPECT_EQ(state->phase, ConnectionPhase::disconnected);
}

TEST_F(StateTest, DisposeClosesTheClientAndStopsPolling) {
  signIn();
  // The client is held here so its state can be checked after dispose.
  const auto client = VpnStateTestPeer::api(*state);
  state->dispose();
  EXPECT_TRUE(client->closed());
  // Three poll periods pass with no load beyond the sign-in's.
  clock.advance(180s);
  EXPECT_EQ(catalogRequests(), 1);
}

TEST_F(StateTest, StrayFailuresOfLaunchedOperationsBecomeTheNotice) {
  start();
  // A launched operation's FormatError becomes the format notice.
  state->launch([]() -> asio::awaitable<void> {
    throw FormatError("数值不合法：port");
    co_return;
  }());
  loop.runUntilIdle();
  EXPECT_EQ(state->notice, "管理端返回了格式无效或不兼容的数据");

  state->launch([]() -> asio::awaitable<void> {
    // Any other exception becomes the generic failure notice.
    throw std::logic_error("unexpected");
    co_return;
  }());
  loop.runUntilIdle();
  EXPECT_EQ(state->notice, "操作失败。请刷新后重试，或联系管理员。");
}

}  // namespace
}  // namespace velt
