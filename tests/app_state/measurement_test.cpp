// Measurement passes the user starts: every candidate granted and measured
// in a core of its own by the real supervisor, the stand-in core and
// stand-in nodes, with the state's limits on the virtual clock.

#include <algorithm>

#include "tests/app_state/connection_fixture.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kForbidden = "当前账号无此权限，或节点当前不可连接";
constexpr const char* singapore = "sg-01";
constexpr const char* singaporeExit = "127.0.0.12";
constexpr const char* losAngeles = "us-west-01";
constexpr const char* virginia = "us-east-01";  // directly testable only, and denied to the account
constexpr const char* osaka = "jp-osaka-cold";  // neither connectable nor directly testable

// A download that reports progress for a few seconds and never completes.
tools::HostAnswer endlessDownload(std::string peer = {}) {
  tools::HostAnswer answer;
  answer.framing = tools::HostAnswer::Framing::chunked;
  answer.body.push_back(tools::Piece{.filler = 1000});
  for (int i = 0; i < 100; ++i) answer.body.push_back(tools::Piece{.delay = 50ms, .filler = 1000});
  answer.stallBody = true;
  answer.peer = std::move(peer);
  return answer;
}

class MeasurementTest : public ConnectionTest {
 protected:
  std::vector<NodeEntry> nodesOf(std::initializer_list<const char*> ids) {
    std::vector<NodeEntry> list;
    for (const auto* id : ids) list.push_back(node(id));
    return list;
  }
  void measure(std::initializer_list<const char*> ids) { loop.run(state->measureNodes(nodesOf(ids))); }

  // No pass, no probe and no progress left.
  void expectIdle() {
    EXPECT_FALSE(state->measuring);
    EXPECT_TRUE(state->pendingMeasurements.empty());
    EXPECT_TRUE(VpnStateTestPeer::measuringNodes(*state).empty());
    EXPECT_EQ(VpnStateTestPeer::focusNodeId(*state), std::nullopt);
    EXPECT_EQ(VpnStateTestPeer::focusSpeed(*state), std::nullopt);
    EXPECT_EQ(VpnStateTestPeer::liveSpeeds(*state), 0u);
  }

  std::vector<std::string> measuredSorted() {
    auto ids = observed->measured;
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(MeasurementTest, MeasuresEachCandidateOnceAndKeepsWhatItLearnt) {
  signIn();
  std::vector<std::string> pendingAtStart;
  state->addListener([&] {
    if (state->measuring && pendingAtStart.empty()) {
      pendingAtStart.assign(state->pendingMeasurements.begin(), state->pendingMeasurements.end());
    }
  });

  measure({tokyo, osaka, virginia, tokyo, singapore});

  EXPECT_EQ(pendingAtStart, (std::vector<std::string>{tokyo, virginia, singapore}));
  EXPECT_EQ(measuredSorted(), (std::vector<std::string>{tokyo, singapore}));
  EXPECT_EQ(grantRequests(), 3);
  for (const std::string id : {tokyo, singapore}) {
    SCOPED_TRACE(id);
    const auto* measurement = state->measurements.find(id);
    ASSERT_NE(measurement, nullptr);
    EXPECT_GE((*measurement)->latencyMs, 1);
    EXPECT_GT((*measurement)->downloadMbps.value_or(0), 0);
    EXPECT_EQ(state->directTestStatus(id), DirectTestStatus::passed);
    EXPECT_EQ(VpnStateTestPeer::failureMessage(*state, id), std::nullopt);
  }
  // A refused grant is the node's failure, but says nothing about its
  // state: no failure time, so it still shows as untested.
  EXPECT_EQ(VpnStateTestPeer::failureMessage(*state, virginia), kForbidden);
  EXPECT_EQ(VpnStateTestPeer::failedAt(*state, virginia), std::nullopt);
  EXPECT_EQ(state->directTestStatus(virginia), DirectTestStatus::pending);
  EXPECT_EQ(VpnStateTestPeer::failureMessage(*state, osaka), std::nullopt);
  EXPECT_EQ(state->notice, std::nullopt);
  expectIdle();
}

TEST_F(MeasurementTest, APassThatCannotStartDoesNothing) {
  signIn();
  bool measuringSeen = false;
  state->addListener([&] { measuringSeen = measuringSeen || state->measuring; });
  auto expectNothing = [&](const char* id) {
    const auto grants = grantRequests();
    measuringSeen = false;
    measure({id});
    EXPECT_FALSE(measuringSeen);
    EXPECT_EQ(grantRequests(), grants);
  };

  {
    SCOPED_TRACE("no candidate among the nodes");
    const auto before = notifications;
    expectNothing(osaka);
    EXPECT_EQ(notifications, before);
  }
  {
    SCOPED_TRACE("another pass runs");
    Background first(state->measureNodes(nodesOf({tokyo})));
    loop.runUntil([&] { return state->measuring; });
    const auto generation = state->attempt;
    measure({singapore});
    EXPECT_EQ(std::vector<std::string>(state->pendingMeasurements.begin(), state->pendingMeasurements.end()),
              std::vector<std::string>{tokyo});
    // Nor does the automatic connection start while the user measures.
    loop.run(state->connectAutomatically());
    EXPECT_EQ(state->attempt, generation);
    EXPECT_EQ(state->automaticAttempt, std::nullopt);
    loop.runUntil([&] { return first.done(); });
    EXPECT_EQ(observed->measured, std::vector<std::string>{tokyo});
  }
  {
    SCOPED_TRACE("an automatic run is active");
    // Its grants held on the controller's clock: once all of them are
    // asked for, any further request is the refused pass's.
    server.controller().grants().answerDelay = 1h;
    const auto before = grantRequests();
    Background automatic(state->connectAutomatically());
    loop.runUntil([&] {
      return state->automaticActive() && state->automaticTotal > 0 &&
             grantRequests() == before + state->automaticTotal;
    });
    loop.runUntilIdle();
    expectNothing(singapore);
    server.controller().grants().answerDelay = {};
    loop.run(state->disconnect());
    loop.runUntil([&] { return automatic.done(); });
  }
  {
    SCOPED_TRACE("the quota is used up");
    server.controller().fixture().usage["used_bytes"] = server.controller().fixture().usage.at("quota_bytes");
    loop.run(state->refresh());
    ASSERT_FALSE(state->canMeasure());
    expectNothing(singapore);
  }
}

TEST_F(MeasurementTest, ResultsCountForFifteenMinutesAndTheNewestWins) {
  signIn();
  const Instant measuredAt = clock.now();
  measure({tokyo});
  struct Case {
    Duration age;
    DirectTestStatus status;
  };
  for (const auto& c : {Case{899s, DirectTestStatus::passed}, Case{900s, DirectTestStatus::passed},
                        Case{901s, DirectTestStatus::pending}}) {
    EXPECT_EQ(state->directTestStatus(tokyo, measuredAt + c.age), c.status) << c.age.count();
  }

  // A later failure wins over the success, which is kept.
  clock.advance(100s);
  const Instant failedAt = clock.now();
  hosts.setCountry(tokyoExit, "DE");
  measure({tokyo});
  EXPECT_EQ(state->directTestStatus(tokyo), DirectTestStatus::failed);
  EXPECT_EQ(VpnStateTestPeer::failedAt(*state, tokyo), failedAt);
  EXPECT_EQ(VpnStateTestPeer::failureMessage(*state, tokyo), "实际出口与已签名授权中的预期出口不符，已停止连接");
  EXPECT_TRUE(state->measurements.contains(tokyo));
  EXPECT_EQ(state->directTestStatus(tokyo, failedAt + 900s), DirectTestStatus::failed);
  EXPECT_EQ(state->directTestStatus(tokyo, failedAt + 901s), DirectTestStatus::pending);

  // The clock set back behind the failure: a failure "in the future" is not
  // fresh, and the success before it decides.
  clock.jump(-60s);
  EXPECT_EQ(state->directTestStatus(tokyo), DirectTestStatus::passed);
  clock.jump(60s);

  // A success afterwards clears the failure.
  hosts.setCountry(tokyoExit, "JP");
  measure({tokyo});
  EXPECT_EQ(state->directTestStatus(tokyo), DirectTestStatus::passed);
  EXPECT_EQ(VpnStateTestPeer::failedAt(*state, tokyo), std::nullopt);
  EXPECT_EQ(VpnStateTestPeer::failureMessage(*state, tokyo), std::nullopt);
}

TEST_F(MeasurementTest, TheFocusMovesToTheOldestProbeStillRunning) {
  signIn();
  hosts.script("/__down", endlessDownload());
  Background pass(state->measureNodes(nodesOf({tokyo, singapore, losAngeles})));
  // All three are downloading and reporting their rates.
  loop.runUntil([&] { return VpnStateTestPeer::liveSpeeds(*state) == 3; });
  const auto running = VpnStateTestPeer::measuringNodes(*state);
  ASSERT_EQ(running.size(), 3u);
  const auto& focus = running[0];
  EXPECT_EQ(VpnStateTestPeer::focusNodeId(*state), focus);
  for (const auto& id : running) {
    EXPECT_TRUE(state->isMeasuringNode(id));
    EXPECT_GT(state->liveSpeedFor(id).value_or(0), 0);
  }

  // The featured probe ends (its measurement is cancelled under it): the
  // next oldest takes over, with its own rate.
  loop.run(observed->real->cancelMeasurement(focus));
  loop.runUntil([&] { return VpnStateTestPeer::focusNodeId(*state) != focus; });
  EXPECT_EQ(VpnStateTestPeer::focusNodeId(*state), running[1]);
  EXPECT_EQ(VpnStateTestPeer::focusSpeed(*state), state->liveSpeedFor(running[1]));
  EXPECT_FALSE(state->isMeasuringNode(focus));
  EXPECT_EQ(state->liveSpeedFor(focus), std::nullopt);
  EXPECT_EQ(VpnStateTestPeer::failureMessage(*state, focus), "节点测试已取消");
  EXPECT_EQ(state->directTestStatus(focus), DirectTestStatus::failed);

  loop.run(state->stopMeasurements());
  loop.runUntil([&] { return pass.done(); });
  expectIdle();
}

TEST_F(MeasurementTest, StoppingKeepsEarlierResultsAndRecordsNothingAfter) {
  signIn();
  hosts.script("/__down", endlessDownload(singaporeExit));
  Background pass(state->measureNodes(nodesOf({tokyo, singapore})));
  loop.runUntil([&] { return state->measurements.contains(tokyo) && state->liveSpeedFor(singapore).has_value(); });

  loop.run(state->stopMeasurements());
  loop.runUntil([&] { return pass.done(); });
  expectIdle();
  EXPECT_EQ(state->directTestStatus(tokyo), DirectTestStatus::passed);
  // Its probe was cut off by the stop, which is no failure of the node.
  EXPECT_EQ(state->directTestStatus(singapore), DirectTestStatus::pending);
  EXPECT_EQ(VpnStateTestPeer::failureMessage(*state, singapore), std::nullopt);
  EXPECT_EQ(state->notice, std::nullopt);
  loop.runUntil([&] { return standins.at(singapore)->openConnections() == 0; });
}

// A core that cannot start here says nothing about the nodes: the pass ends
// with one notice, records nothing against them and keeps what it knew.
TEST_F(MeasurementTest, AStartFailureOfThisMachineEndsThePassWithoutBlamingTheNodes) {
  TemporaryDirectory copy;
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "xray",
                             copy.path() / "xray");
  tuneCore = [&](XraySettings& settings) { settings.executableDirectory = copy.path(); };
  signIn();
  measure({tokyo});
  ASSERT_EQ(state->directTestStatus(tokyo), DirectTestStatus::passed);

  std::filesystem::remove(copy.path() / "xray");
  measure({singapore, losAngeles, tokyo});
  EXPECT_EQ(state->notice, "未安装固定版本的 Xray 核心，请查看安装说明");
  for (const std::string id : {singapore, losAngeles}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(VpnStateTestPeer::failureMessage(*state, id), std::nullopt);
    EXPECT_EQ(VpnStateTestPeer::failedAt(*state, id), std::nullopt);
    EXPECT_EQ(state->directTestStatus(id), DirectTestStatus::pending);
  }
  EXPECT_EQ(state->directTestStatus(tokyo), DirectTestStatus::passed);
  expectIdle();
}

TEST_F(MeasurementTest, AGrantThatTakesTooLongIsGivenUpAfter42Seconds) {
  // The client's own limits wait in real time, so only the state's limit
  // can end the stalled request here.
  apiClock = &supervisorClock;
  signIn();
  script("POST", "/v1/connect/grants", {.stall = true, .times = 1});
  Background pass(state->measureNodes(nodesOf({tokyo})));
  loop.runUntil([&] { return grantRequests() == 1 && clock.waitsUntil(clock.now() + 42s); });
  clock.advance(41s);
  EXPECT_TRUE(state->measuring);
  clock.advance(1s);
  loop.runUntil([&] { return pass.done(); });

  EXPECT_EQ(VpnStateTestPeer::failureMessage(*state, tokyo), "请求节点授权超时");
  EXPECT_EQ(VpnStateTestPeer::failedAt(*state, tokyo), std::nullopt);
  EXPECT_TRUE(observed->measured.empty());
  expectIdle();
}

TEST_F(MeasurementTest, AnInvalidSessionStopsThePassAndEndsTheSession) {
  signIn();
  // One grant finds the session gone; the others never answer and must be
  // cancelled rather than waited for.
  script("POST", "/v1/connect/grants", {.status = 401, .body = "{}", .times = 1});
  script("POST", "/v1/connect/grants", {.stall = true});
  loop.run(state->measureNodes(nodesOf({tokyo, singapore, losAngeles})));

  EXPECT_FALSE(state->signedIn());
  EXPECT_EQ(state->notice, "会话已过期，请重新登录");
  EXPECT_TRUE(state->measurements.empty());
  EXPECT_TRUE(observed->measured.empty());
  expectIdle();
}

TEST_F(MeasurementTest, AMeasurementBesideALiveConnectionLeavesItStanding) {
  signIn();
  connectTo(tokyo);
  const auto pid = observed->real->corePid();
  const auto port = observed->real->localHttpPort();
  const auto generation = state->attempt;

  // The connected node too: each measurement has a core of its own.
  measure({tokyo, singapore});
  for (const std::string id : {tokyo, singapore}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(state->directTestStatus(id), DirectTestStatus::passed);
  }
  EXPECT_EQ(state->phase, ConnectionPhase::connected);
  EXPECT_EQ(state->activeNode->id, tokyo);
  EXPECT_EQ(state->attempt, generation);
  EXPECT_EQ(observed->real->corePid(), pid);
  EXPECT_EQ(observed->real->localHttpPort(), port);
  EXPECT_EQ(observed->stops, 0);
  EXPECT_EQ(state->notice, std::nullopt);
  expectIdle();
  // The connection still carries traffic to its exit.
  loop.run(observed->real->verifyConnectedExit(*VpnStateTestPeer::activeProfile(*state)));
}

TEST_F(MeasurementTest, ASessionEndStopsThePassOrTheAutomaticTest) {
  hosts.script("/__down", endlessDownload());
  struct Case {
    const char* what;
    bool automatic;
    bool logout;  // else the session is found expired
  };
  const std::vector<Case> cases{
      {"logout during a pass", false, true},
      {"expired session during a pass", false, false},
      {"logout during the automatic test", true, true},
      {"expired session during the automatic test", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    signIn();
    Background running(c.automatic ? state->connectAutomatically() : state->measureNodes(nodesOf({tokyo, singapore})));
    loop.runUntil([&] { return state->liveSpeedFor(tokyo).has_value(); });
    ASSERT_TRUE(c.automatic ? state->testingAutomatically() : state->measuring);

    if (c.logout) {
      loop.run(state->logout());
    } else {
      script("GET", "/v1/catalog", {.status = 401, .body = "{}", .times = 1});
      loop.run(state->refresh());
    }
    loop.runUntil([&] { return running.done(); });
    EXPECT_EQ(running.error(), nullptr);
    EXPECT_FALSE(state->signedIn());
    EXPECT_EQ(state->notice, c.logout ? std::nullopt : std::optional<std::string>("会话已过期，请重新登录"));
    EXPECT_EQ(state->phase, ConnectionPhase::disconnected);
    EXPECT_EQ(state->automaticAttempt, std::nullopt);
    EXPECT_TRUE(state->measurements.empty());
    EXPECT_EQ(observed->connects, 0);
    expectIdle();
    loop.runUntil([&] { return standins.at(tokyo)->openConnections() == 0; });
    state->dispose();
    state.reset();
  }
}

}  // namespace
}  // namespace velt::test
