// The automatic connection with the real supervisor, the stand-in core and
// stand-in nodes: the quick test of every candidate, the ranking, the walk
// with the test's grants, and every way a run ends early.

#include <set>

#include "tests/app_state/connection_fixture.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSessionExpired = "会话已过期，请重新登录";
constexpr const char* kNoneVerified = "已检测 5 台，没有同时通过出口和延迟验证的可连接节点。";
constexpr const char* singapore = "sg-01";
constexpr const char* frankfurt = "de-fra-01";
// The exits of the granted candidates but Frankfurt's.
const std::vector<std::string> kOtherExits{"127.0.0.11", "127.0.0.12", "127.0.0.13"};

class AutomaticTest : public ConnectionTest {
 protected:
  // Latency answers that are no answer, from the given exits or from all.
  void failLatency(const std::vector<std::string>& exits) {
    for (const auto& exit : exits) hosts.script("/generate_204", {.status = 500, .peer = exit});
  }

  json::object& catalogEntry(const std::string& id) {
    for (auto& item : server.controller().fixture().nodes) {
      if (item.as_object().at("id").as_string() == id) return item.as_object();
    }
    throw std::runtime_error("no node " + id);
  }

  // Makes every other catalog node neither connectable nor directly
  // testable, so a run tests only these (and starts fewer cores).
  void keepCandidates(const std::set<std::string>& ids) {
    for (auto& item : server.controller().fixture().nodes) {
      auto& entry = item.as_object();
      if (ids.contains(std::string(entry.at("id").as_string()))) continue;
      entry["can_connect"] = false;
      entry["can_test_direct"] = false;
    }
  }

  // The run is over and left nothing of itself behind.
  void expectRunOver() {
    EXPECT_EQ(state->automaticAttempt, std::nullopt);
    EXPECT_FALSE(state->automaticConnecting);
    EXPECT_FALSE(VpnStateTestPeer::automaticCancellationsHeld(*state));
    EXPECT_FALSE(state->connecting());
    EXPECT_TRUE(state->pendingMeasurements.empty());
    EXPECT_TRUE(VpnStateTestPeer::measuringNodes(*state).empty());
    EXPECT_EQ(VpnStateTestPeer::focusNodeId(*state), std::nullopt);
    EXPECT_EQ(VpnStateTestPeer::liveSpeeds(*state), 0u);
  }
};

TEST_F(AutomaticTest, ConnectsTheBestTestedNodeWithTheGrantOfItsTest) {
  signIn();
  failLatency(kOtherExits);  // only Frankfurt proves a latency
  int grantsWhenConnecting = -1;
  bool testingSeen = false;
  state->addListener([&] {
    testingSeen = testingSeen || state->testingAutomatically();
    if (state->automaticConnecting && grantsWhenConnecting < 0) grantsWhenConnecting = grantRequests();
  });
  const auto catalogs = catalogRequests();
  loop.run(state->connectAutomatically());

  ASSERT_EQ(state->phase, ConnectionPhase::connected) << state->notice.value_or("");
  EXPECT_TRUE(testingSeen);
  EXPECT_EQ(state->activeNode->id, frankfurt);
  EXPECT_EQ(state->evidence->exitIp, "127.0.0.14");
  // Five candidates granted while testing (Virginia refused), none after.
  EXPECT_EQ(grantRequests(), 5);
  EXPECT_EQ(grantsWhenConnecting, 5);
  EXPECT_EQ(observed->connects, 1);
  EXPECT_EQ(state->automaticTotal, 5);
  EXPECT_EQ(state->automaticDone, 5);
  EXPECT_EQ(catalogRequests() - catalogs, 2);
  // Measured without a latency: a failure of the node.
  EXPECT_EQ(VpnStateTestPeer::failureMessage(*state, tokyo), "Google 204 延迟测试返回异常");
  EXPECT_EQ(state->directTestStatus(tokyo), DirectTestStatus::failed);
  EXPECT_EQ(state->directTestStatus(frankfurt), DirectTestStatus::passed);
  EXPECT_EQ(state->notice, std::nullopt);
  expectRunOver();
}

TEST_F(AutomaticTest, ARunThatFindsNothingToConnectEndsFailed) {
  signIn();
  auto& usage = server.controller().fixture().usage;
  const auto usedBytes = usage.at("used_bytes");
  const auto nodes = server.controller().fixture().nodes;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string notice;
    int grants;
    int tested;
  };
  const std::vector<Case> cases{
      {"no candidate proves a latency", [&] { failLatency({""}); }, kNoneVerified, 5, 5},
      {"the quota is used up",
       [&] {
         usage["used_bytes"] = usage.at("quota_bytes");
         loop.run(state->refresh());
       },
       "本月账号额度已用完", 0, 0},
      {"no candidate in the catalog",
       [&] {
         for (auto& item : server.controller().fixture().nodes) {
           item.as_object()["can_connect"] = false;
           item.as_object()["can_test_direct"] = false;
         }
       },
       "当前没有可检测的节点", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const auto grants = grantRequests();
    observed->measured.clear();
    loop.run(state->connectAutomatically());
    EXPECT_EQ(state->phase, ConnectionPhase::failed);
    EXPECT_EQ(state->notice, c.notice);
    EXPECT_EQ(grantRequests() - grants, c.grants);
    EXPECT_EQ(state->automaticTotal, c.tested);
    EXPECT_EQ(state->automaticDone, c.tested);
    EXPECT_EQ(observed->connects, 0);
    expectRunOver();

    hosts.clearScripts();
    usage["used_bytes"] = usedBytes;
    server.controller().fixture().nodes = nodes;
    loop.run(state->refresh());
  }
}

TEST_F(AutomaticTest, ANodeThatLeftTheCatalogWhileTestedIsNotRanked) {
  keepCandidates({tokyo, singapore});
  signIn();
  failLatency({"127.0.0.12"});  // only Tokyo proves a latency
  // Withdrawn the moment it has passed (before, its grant would be
  // refused), so that the refresh after the pass always sees it gone.
  bool withdrawn = false;
  state->addListener([&] {
    if (withdrawn || !state->measurements.contains(tokyo)) return;
    withdrawn = true;
    catalogEntry(tokyo)["can_connect"] = false;
    catalogEntry(tokyo)["can_test_direct"] = false;
  });
  Background run(state->connectAutomatically());
  loop.runUntil([&] { return run.done(); });
  ASSERT_TRUE(withdrawn);

  EXPECT_EQ(state->directTestStatus(tokyo), DirectTestStatus::passed);
  EXPECT_EQ(state->phase, ConnectionPhase::failed);
  EXPECT_EQ(state->notice, "已检测 2 台，没有同时通过出口和延迟验证的可连接节点。");
  EXPECT_EQ(observed->connects, 0);
  expectRunOver();
}

TEST_F(AutomaticTest, StoppingTheTestIsADisconnect) {
  keepCandidates({tokyo, singapore});
  signIn();
  // Tokyo's download goes on and on, so the test is still running.
  tools::HostAnswer endless;
  endless.framing = tools::HostAnswer::Framing::chunked;
  for (int i = 0; i < 100; ++i) endless.body.push_back(tools::Piece{.delay = 50ms, .filler = 1000});
  endless.stallBody = true;
  endless.peer = tokyoExit;
  hosts.script("/__down", endless);

  struct Case {
    const char* what;
    std::function<asio::awaitable<void>()> stop;
  };
  const std::vector<Case> cases{
      {"disconnect", [&] { return state->disconnect(); }},
      {"stop measuring", [&] { return state->stopMeasurements(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Background run(state->connectAutomatically());
    loop.runUntil([&] { return state->liveSpeedFor(tokyo).has_value(); });
    ASSERT_TRUE(state->testingAutomatically());
    loop.run(c.stop());
    loop.runUntil([&] { return run.done(); });
    EXPECT_EQ(run.error(), nullptr);
    EXPECT_EQ(state->phase, ConnectionPhase::disconnected);
    EXPECT_EQ(state->notice, std::nullopt);
    EXPECT_EQ(observed->connects, 0);
    // The cut-off probe is no failure of the node.
    EXPECT_EQ(VpnStateTestPeer::failureMessage(*state, tokyo), std::nullopt);
    expectRunOver();
  }
  loop.runUntil([&] { return standins.at(tokyo)->openConnections() == 0; });
}

TEST_F(AutomaticTest, ASilentNodeIsGivenUpAfter20Seconds) {
  // The supervisor would wait a minute for Tokyo's exit; the quick pass's
  // own limit ends it first.
  tuneCore = [](XraySettings& settings) { settings.quickMeasurement.exitProbe = 60s; };
  hosts.script("/cdn-cgi/trace", {.stall = true, .peer = tokyoExit});
  keepCandidates({tokyo, singapore});
  signIn();
  struct Case {
    const char* what;
    bool stopConfirmed;
  };
  for (const auto& c : {Case{"its measurement stops", true}, Case{"its stop is not confirmed", false}}) {
    SCOPED_TRACE(c.what);
    observed->holdMeasurementCancel = !c.stopConfirmed;
    Background run(state->connectAutomatically());
    loop.runUntil([&] {
      return state->automaticTotal == 2 && state->automaticDone == 1 && state->isMeasuringNode(tokyo);
    });
    const Instant timedOutAt = clock.now() + 20s;
    clock.advance(20s);
    if (!c.stopConfirmed) {
      loop.runUntil([&] { return clock.waitsUntil(clock.now() + 10s); });
      clock.advance(10s);
    }
    loop.runUntil([&] { return run.done(); });

    if (c.stopConfirmed) {
      EXPECT_EQ(state->phase, ConnectionPhase::connected) << state->notice.value_or("");
      EXPECT_EQ(state->activeNode->id, singapore);
      EXPECT_EQ(VpnStateTestPeer::failureMessage(*state, tokyo), "节点检测超时");
      EXPECT_EQ(VpnStateTestPeer::failedAt(*state, tokyo), timedOutAt);
      loop.run(state->disconnect());
    } else {
      EXPECT_EQ(state->phase, ConnectionPhase::failed);
      EXPECT_EQ(state->notice, "无法确认测速已停止，请重试");
      EXPECT_EQ(observed->connects, 1) << "only the first run connected";
    }
    EXPECT_EQ(state->automaticDone, 2);
    expectRunOver();
  }
}

TEST_F(AutomaticTest, TheCatalogRefreshIsWaitedForSixSecondsAtMost) {
  signIn();
  {
    SCOPED_TRACE("a catalog that does not answer in time");
    script("GET", "/v1/catalog", {.body = catalogBody(), .headDelay = 30s, .times = 1});
    const auto catalogs = catalogRequests();
    Background run(state->connectAutomatically());
    loop.runUntil([&] { return catalogRequests() > catalogs && clock.waitsUntil(clock.now() + 6s); });
    clock.advance(6s);
    // Testing goes on with the catalog the state had.
    loop.runUntil([&] { return state->automaticTotal == 5; });
    loop.run(state->disconnect());
    loop.runUntil([&] { return run.done(); });
    expectRunOver();
  }
  {
    SCOPED_TRACE("the session has ended");
    clock.advance(30s);  // the held catalog answer goes out first
    finishCatalogLoad();
    script("GET", "/v1/catalog", {.status = 401, .body = "{}", .times = 1});
    loop.run(state->connectAutomatically());
    EXPECT_FALSE(state->signedIn());
    EXPECT_EQ(state->notice, kSessionExpired);
    EXPECT_EQ(state->phase, ConnectionPhase::disconnected);
    expectRunOver();
  }
}

TEST_F(AutomaticTest, AnInvalidSessionWhileTestingEndsTheSessionAndTheRun) {
  keepCandidates({tokyo, singapore});
  signIn();
  // One grant finds the session gone; the other never answers and must be
  // cancelled rather than waited for.
  script("POST", "/v1/connect/grants", {.status = 401, .body = "{}", .times = 1});
  script("POST", "/v1/connect/grants", {.stall = true});
  loop.run(state->connectAutomatically());
  EXPECT_FALSE(state->signedIn());
  EXPECT_EQ(state->notice, kSessionExpired);
  EXPECT_EQ(state->phase, ConnectionPhase::disconnected);
  EXPECT_TRUE(observed->measured.empty());
  EXPECT_EQ(observed->connects, 0);
  expectRunOver();
}

TEST_F(AutomaticTest, TheWalkFollowsTheScoreAcrossPassingNodes) {
  constexpr const char* losAngeles = "us-west-01";
  keepCandidates({tokyo, singapore, losAngeles});
  // Only what the run measures tells the three apart: no provider, memory
  // or load figures in the catalog, and latencies far apart.
  for (const std::string id : {tokyo, singapore, losAngeles}) {
    auto& entry = catalogEntry(id);
    for (const auto* key : {"provider_capacity_bytes", "provider_remaining_bytes", "provider_used_bytes",
                            "provider_usage_status", "provider_reset_at", "provider_observed_at",
                            "recent_score_active_accounts", "recent_score_active_accounts_observed_at",
                            "memory_usage_percent", "memory_usage_observed_at"}) {
      entry.erase(key);
    }
  }
  hosts.script("/generate_204", {.status = 204, .headDelay = 300ms, .peer = tokyoExit});
  hosts.script("/generate_204", {.status = 204, .headDelay = 1500ms, .peer = "127.0.0.12"});
  signIn();

  // Once testing is over, the two best exits move elsewhere: their
  // connections fail and the walk goes on down the ranking.
  std::vector<std::string> tried;
  state->addListener([&] {
    if (!state->automaticConnecting || state->phase != ConnectionPhase::authorizing) return;
    if (tried.empty()) {
      hosts.setCountry("127.0.0.13", "DE");
      hosts.setCountry(tokyoExit, "DE");
    }
    if (tried.empty() || tried.back() != state->activeNode->id) tried.push_back(state->activeNode->id);
  });
  loop.run(state->connectAutomatically());

  ASSERT_EQ(state->phase, ConnectionPhase::connected) << state->notice.value_or("");
  EXPECT_EQ(tried, (std::vector<std::string>{losAngeles, tokyo, singapore}));
  EXPECT_EQ(state->activeNode->id, singapore);
  EXPECT_EQ(observed->connects, 3);
  EXPECT_EQ(grantRequests(), 3) << "every node was connected with the grant of its test";
  for (const std::string id : {losAngeles, tokyo}) {
    EXPECT_EQ(VpnStateTestPeer::failureMessage(*state, id), "实际出口与已签名授权中的预期出口不符，已停止连接") << id;
  }
  EXPECT_EQ(state->notice, std::nullopt);
  expectRunOver();
}

}  // namespace
}  // namespace velt::test
