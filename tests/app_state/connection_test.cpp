// Making and ending connections with the real supervisor, the stand-in core
// and stand-in nodes, against the reference controller.

#include <boost/json/parse.hpp>

#include "tests/app_state/connection_fixture.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;

// The notice expected for a node the account may not connect to; it is compared verbatim with the
// state's notice, so it must match the state's text exactly.
constexpr const char* kForbidden = "当前账号无此权限，或节点当前不可连接";
// The notice expected when the grant request answers 404 for a withdrawn node, compared verbatim
// like the one above.
constexpr const char* kGone = "管理端未提供该功能，或资源已不存在";

// The phases the state went through, without repeats.
class PhaseLog {
 public:
  // The listener runs on every state change, but a phase is appended only when it differs from the
  // last one recorded, so repeated notifications in one phase collapse into a single entry.
  explicit PhaseLog(VpnState& state) : _state(state) {
    _listener = state.addListener([this] {
      if (phases.empty() || phases.back() != _state.phase) phases.push_back(_state.phase);
    });
  }
  // Unsubscribing here matters because the listener captures this; without it a later state change
  // would write into a destroyed log.
  ~PhaseLog() { _state.removeListener(_listener); }
  std::vector<ConnectionPhase> phases;

 private:
  VpnState& _state;
  VpnState::ListenerId _listener;
};

TEST_F(ConnectionTest, ConnectsThroughTheNodeAndDisconnects) {
  signIn();
  PhaseLog log(*state);
  connectTo(tokyo);

  using enum ConnectionPhase;
  // Each phase appears exactly once and in this order, which also proves that no phase was skipped
  // or revisited.
  EXPECT_EQ(log.phases, (std::vector{authorizing, preparing, connecting, verifying, connected}));
  ASSERT_NE(state->evidence, nullptr);
  EXPECT_EQ(state->evidence->exitIp, tokyoExit);
  EXPECT_EQ(state->evidence->exitCountry, "JP");
  EXPECT_TRUE(state->evidence->verified);
  EXPECT_EQ(state->evidence->localProxyPort, observed->real->localHttpPort());
  // Equality holds only because nothing advanced the virtual clock while the connect ran.
  EXPECT_EQ(state->connectedAt, clock.now());
  EXPECT_EQ(state->activeNode->id, tokyo);
  EXPECT_EQ(state->recentNodeIds, std::vector<std::string>{tokyo});
  EXPECT_EQ(state->notice, std::nullopt);
  EXPECT_FALSE(state->connecting());
  const auto grants = grantRequests();

  // Connected: another connect changes nothing and says nothing.
  const auto generation = state->attempt;
  // A connect while connected is ignored: no grant request, no new attempt number and no notice.
  loop.run(state->connect(node("sg-01")));
  EXPECT_EQ(grantRequests(), grants);
  EXPECT_EQ(state->attempt, generation);
  EXPECT_EQ(state->notice, std::nullopt);

  // The pid is read before the disconnect because corePid is cleared by it; signal 0 below only
  // tests whether that process still exists.
  const int pid = *observed->real->corePid();
  loop.run(state->disconnect());
  EXPECT_EQ(state->phase, disconnected);
  EXPECT_EQ(state->activeNode, std::nullopt);
  EXPECT_EQ(state->evidence, nullptr);
  EXPECT_EQ(state->connectedAt, std::nullopt);
  EXPECT_EQ(VpnStateTestPeer::activeProfile(*state), nullptr);
  EXPECT_FALSE(VpnStateTestPeer::leaseExpiresAt(*state).has_value());
  EXPECT_FALSE(observed->real->corePid().has_value());
  EXPECT_NE(::kill(pid, 0), 0) << "the core is gone";
}

TEST_F(ConnectionTest, ARecentConnectionMovesToTheFrontAndClearsItsFailure) {
  signIn();
  // Moving the exit to another country makes the exit check fail, which records a failure against
  // tokyo.
  hosts.setCountry(tokyoExit, "DE");  // the exit no longer matches the grant
  loop.run(state->connect(node(tokyo)));
  ASSERT_EQ(state->phase, ConnectionPhase::failed);
  EXPECT_TRUE(VpnStateTestPeer::failedAt(*state, tokyo).has_value());

  // Connecting elsewhere first lets the later tokyo connect show that it moves to the front of the
  // recent list.
  connectTo("sg-01");
  loop.run(state->disconnect());
  hosts.setCountry(tokyoExit, "JP");
  connectTo(tokyo);
  // The recent list is ordered most recent first.
  EXPECT_EQ(state->recentNodeIds, (std::vector<std::string>{tokyo, "sg-01"}));
  EXPECT_FALSE(VpnStateTestPeer::failedAt(*state, tokyo).has_value());
  EXPECT_FALSE(VpnStateTestPeer::failureMessage(*state, tokyo).has_value());
}

TEST_F(ConnectionTest, DisconnectDuringTheGrantCancelsItQuietly) {
  signIn();
  // The grant's head is held for 30 seconds of virtual time that the test never advances, so the
  // connect stays in authorizing.
  script("POST", "/v1/connect/grants", {.headDelay = 30s, .times = 1});
  Background first(state->connect(node(tokyo)));
  // Waiting until the request has arrived makes the disconnect land while the grant is
  // outstanding.
  loop.runUntil([&] { return grantRequests() == 1; });
  EXPECT_EQ(state->phase, ConnectionPhase::authorizing);
  EXPECT_TRUE(state->connecting());

  // A second connect while one is being made does nothing.
  loop.run(state->connect(node("sg-01")));
  EXPECT_EQ(grantRequests(), 1);
  EXPECT_EQ(state->activeNode->id, tokyo);

  loop.run(state->disconnect());
  loop.runUntil([&] { return first.done(); });
  // The cancelled connect finishes without throwing.
  EXPECT_EQ(first.error(), nullptr);
  EXPECT_EQ(state->phase, ConnectionPhase::disconnected);
  EXPECT_EQ(state->notice, std::nullopt);
  // The core was never asked to connect, since the grant never completed.
  EXPECT_EQ(observed->connects, 0);
  EXPECT_FALSE(VpnStateTestPeer::failedAt(*state, tokyo).has_value());
}

TEST_F(ConnectionTest, DisconnectWhileTheCoreStartsLeavesNothingBehind) {
  signIn();
  Background connecting(state->connect(node(tokyo)));
  // Waiting for the connecting phase means the core start is under way when the disconnect
  // arrives.
  loop.runUntil([&] { return state->phase == ConnectionPhase::connecting; });
  loop.run(state->disconnect());
  loop.runUntil([&] { return connecting.done(); });
  EXPECT_EQ(state->phase, ConnectionPhase::disconnected);
  EXPECT_EQ(state->notice, std::nullopt) << "the superseded connect's failure is dropped";
  EXPECT_FALSE(observed->real->corePid().has_value());
  EXPECT_FALSE(VpnStateTestPeer::failedAt(*state, tokyo).has_value());
}

TEST_F(ConnectionTest, NodesThatCannotBeTriedChangeOnlyTheGeneration) {
  signIn();
  const auto generation = state->attempt;
  const auto before = notifications;
  loop.run(state->connect(node("jp-osaka-cold")));  // neither connectable nor directly testable
  // The attempt number moves on even though nothing was tried, and at most one notification goes
  // out.
  EXPECT_EQ(state->attempt, generation + 1);
  EXPECT_EQ(state->phase, ConnectionPhase::disconnected);
  EXPECT_EQ(state->notice, std::nullopt);
  EXPECT_EQ(grantRequests(), 0);
  EXPECT_LE(notifications - before, 1);
}

TEST_F(ConnectionTest, ADirectlyTestableNodeIsGrantedOnTheAlternatePath) {
  // The fixture is edited before signing in so that the catalog the state loads carries the flag.
  for (auto& item : server.controller().fixture().nodes) {
    auto& entry = item.as_object();
    if (entry.at("id") == "jp-osaka-cold") entry["can_test_direct"] = true;
  }
  signIn();
  connectTo("jp-osaka-cold");
  // The exit the fixture gives this node, reached through its own node on the alternate path.
  EXPECT_EQ(state->evidence->exitIp, "127.0.0.15");
  const auto& grant = server.controller().requests().back();
  ASSERT_EQ(grant.target, "/v1/connect/grants");
  // A directly testable node's grant is asked for with allow_alternate_path set.
  EXPECT_EQ(json::parse(grant.body).as_object().at("allow_alternate_path"), true);
}

TEST_F(ConnectionTest, FailedAttemptsEndFailedAndRecordNodeFailures) {
  signIn();
  struct Case {
    const char* what;
    std::string node;
    std::function<void()> arrange;
    std::string notice;
    bool recorded;  // a failure that says something about the node
  };
  const std::vector<Case> cases{
      {"denied to the account", "us-east-01", [] {}, kForbidden, false},
      {"withdrawn node", tokyo,
       [&] { script("POST", "/v1/connect/grants", {.status = 404, .body = "{}", .times = 1}); }, kGone, true},
      {"server error", "de-fra-01",
       [&] { script("POST", "/v1/connect/grants", {.status = 500, .body = "{}", .times = 1}); },
       "管理端请求失败（HTTP 500）", false},
      {"another exit", tokyo, [&] { hosts.setCountry(tokyoExit, "DE"); },
       "实际出口与已签名授权中的预期出口不符，已停止连接", true},
      {"nothing to verify", "sg-01",
       [&] {
         // Erasing both expected exits leaves the exit check nothing to compare; the erase is
         // never undone, so this case goes last.
         auto& profile = server.controller().fixture().profiles.at("sg-01");
         profile.erase("expected_egress_ip");
         profile.erase("expected_country_code");
       },
       "未能验证此节点的出口", true},
  };
  // The cases share one signed-in state and run in order; each scripted answer covers only the
  // next grant.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    loop.run(state->connect(node(c.node)));
    EXPECT_EQ(state->phase, ConnectionPhase::failed);
    EXPECT_EQ(state->notice, c.notice);
    // Only failures that say something about the node are recorded against it.
    EXPECT_EQ(VpnStateTestPeer::failedAt(*state, c.node).has_value(), c.recorded);
    if (c.recorded) {
      EXPECT_EQ(VpnStateTestPeer::failedAt(*state, c.node), clock.now());
      EXPECT_EQ(VpnStateTestPeer::failureMessage(*state, c.node), c.notice);
    }
    EXPECT_FALSE(observed->real->corePid().has_value()) << "no core is left running";
    // Restores the country changed by the another-exit case so the cases after it verify normally.
    hosts.setCountry(tokyoExit, "JP");
  }
}

TEST_F(ConnectionTest, AnInvalidSessionDuringTheGrantEndsTheSession) {
  signIn();
  // A 401 answer ends the session, and the phase ends disconnected rather than failed.
  script("POST", "/v1/connect/grants", {.status = 401, .body = "{}", .times = 1});
  loop.run(state->connect(node(tokyo)));
  EXPECT_FALSE(state->signedIn());
  EXPECT_EQ(state->notice, "会话已过期，请重新登录");
  EXPECT_EQ(state->phase, ConnectionPhase::disconnected);
}

TEST_F(ConnectionTest, AnAutomaticWalkTriesTheNextNodeAfterNodeFailures) {
  signIn();
  // The three answers are consumed one per candidate, in order: tokyo gets 404, sg-01 gets 404 and
  // de-fra-01 gets 500.
  for (int status : {404, 404, 500}) {
    script("POST", "/v1/connect/grants", {.status = status, .body = "{}", .times = 1});
  }
  // The walk takes its generation from the caller, so the test bumps the attempt itself first.
  const auto generation = ++state->attempt;
  loop.run(VpnStateTestPeer::connectCandidates(*state, {node(tokyo), node("sg-01"), node("de-fra-01")}, generation, {}));
  EXPECT_EQ(state->phase, ConnectionPhase::failed);
  // The notice prefixes the count of nodes tried to the last failure's text.
  EXPECT_EQ(state->notice, "已尝试 3 条线路。管理端请求失败（HTTP 500）");
  EXPECT_TRUE(VpnStateTestPeer::failedAt(*state, tokyo).has_value());
  EXPECT_TRUE(VpnStateTestPeer::failedAt(*state, "sg-01").has_value());
  // A server error is not recorded as the node's failure, matching the single connect above.
  EXPECT_FALSE(VpnStateTestPeer::failedAt(*state, "de-fra-01").has_value());

  // A walk that found nothing to try still ends failed.
  const auto next = ++state->attempt;
  // jp-osaka-cold cannot be tried, so this walk has no candidate at all.
  loop.run(VpnStateTestPeer::connectCandidates(*state, {node("jp-osaka-cold")}, next, {}));
  EXPECT_EQ(state->notice, "没有可连接的节点");
}

TEST_F(ConnectionTest, AnAutomaticWalkReusesTestedGrantsWithEnoughLifeLeft) {
  signIn();
  // Obtains a grant straight from the client with the given lifetime, standing in for one a test
  // pass already fetched.
  auto testedGrant = [&](Duration lifetime) {
    server.controller().grants().lifetime = lifetime;
    auto cancellation = std::make_shared<GrantCancellation>();
    const auto& client = VpnStateTestPeer::api(*state);
    return loop.run(client->grant(tokyo, VpnStateTestPeer::deviceId(*state), false, cancellation));
  };
  struct Case {
    Duration lifetime;
    int newGrants;
  };
  // A 10-minute grant is reused with no new request, while a 10-second one leads to exactly one
  // fresh grant.
  for (const auto& c : {Case{10min, 0}, Case{10s, 1}}) {
    SCOPED_TRACE(c.lifetime.count());
    auto tested = testedGrant(c.lifetime);
    // Restores the default lifetime so that any fresh grant the walk asks for lasts ten minutes.
    server.controller().grants().lifetime = 10min;
    const auto before = grantRequests();
    const auto generation = ++state->attempt;
    // The map from node id to tested grant offers the walk a grant it may reuse.
    loop.run(VpnStateTestPeer::connectCandidates(*state, {node(tokyo)}, generation, {{tokyo, tested}}));
    ASSERT_EQ(state->phase, ConnectionPhase::connected) << state->notice.value_or("");
    EXPECT_EQ(grantRequests() - before, c.newGrants);
    // Disconnecting lets the next case start from a fresh connect.
    loop.run(state->disconnect());
  }
}

}  // namespace
}  // namespace velt::test
