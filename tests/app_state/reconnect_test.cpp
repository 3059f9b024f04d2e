// Restoring lost connections with back-off, and the reactions to the
// core's failure stream, on the virtual clock with the real supervisor.

#include <array>

#include "tests/app_state/connection_fixture.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;

// The two core failure events sent below; only the second is sent with its flag true, and the
// tests show that only that one ends a scheduled reconnect, which is then never retried.
constexpr const char* kRestored = "Xray 已停止，已恢复本次连接的网络设置";
constexpr const char* kRestoreFailed = "Xray 已停止，网络恢复失败，请在本机检查系统代理或 TUN 网卡";

class ReconnectTest : public ConnectionTest {
 protected:
  // Connected to Tokyo, then its core dies: a reconnect is scheduled.
  void loseConnection() {
    // Each caller relies on what this leaves behind: the core is killed under a standing
    // connection, and the state is reconnecting, with its first wait one second long.
    connectTo(tokyo);
    killCore();
    loop.runUntil([&] { return state->reconnecting(); });
  }
  // Lets the reconnect that the clock releases after `delay` run until it
  // has been scheduled again or has ended.
  void runReconnect(Duration delay) {
    // Counting grants before the clock moves tells the released attempt's request apart from
    // earlier ones. The wait stops once that attempt has been armed again, has connected or has
    // failed.
    const auto before = grantRequests();
    clock.advance(delay);
    loop.runUntil([&] {
      return grantRequests() > before &&
             (VpnStateTestPeer::reconnectArmed(*state) || state->phase == ConnectionPhase::connected ||
              state->phase == ConnectionPhase::failed);
    });
  }
  // No times limit: every later grant gets this status until clearScripts is called.
  void failGrants(int status) { script("POST", "/v1/connect/grants", {.status = status, .body = "{}"}); }
  // Hands back a reference into the controller's fixture, so a case can edit the catalog entry in
  // place. It throws for an id not in the list.
  json::object& catalogEntry(const std::string& id) {
    for (auto& item : server.controller().fixture().nodes) {
      if (item.as_object().at("id").as_string() == id) return item.as_object();
    }
    throw std::runtime_error("no node " + id);
  }
};

TEST_F(ReconnectTest, ALostConnectionIsRestoredWithGrowingWaits) {
  signIn();
  loseConnection();
  EXPECT_EQ(state->phase, ConnectionPhase::authorizing);
  EXPECT_EQ(state->notice, std::nullopt);
  EXPECT_TRUE(state->connecting());

  failGrants(503);
  // The waits grow 1, 3, 8, 15, 30 and 60 seconds, then stay at 60. For example, the seventh
  // failure still waits 60 seconds, not more.
  const std::array expected{1s, 3s, 8s, 15s, 30s, 60s, 60s};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // Checked before advancing, so a wrong step fails here with its index instead of hanging in
    // runReconnect.
    ASSERT_TRUE(clock.waitsUntil(clock.now() + expected[i]));
    runReconnect(expected[i]);
    EXPECT_TRUE(state->reconnecting());
    EXPECT_EQ(state->notice, std::nullopt) << "a scheduled reconnect shows no reason";
  }

  // Success resets the back-off: the next loss waits one second again.
  server.controller().clearScripts();
  // With the scripts cleared, the attempt released after the last 60-second wait gets a real
  // grant.
  runReconnect(60s);
  ASSERT_EQ(state->phase, ConnectionPhase::connected) << state->notice.value_or("");
  EXPECT_FALSE(state->reconnecting());
  killCore();
  loop.runUntil([&] { return state->reconnecting(); });
  EXPECT_TRUE(clock.waitsUntil(clock.now() + 1s));
}

TEST_F(ReconnectTest, AReconnectEndsOrWaitsByTheKindOfFailure) {
  struct Case {
    int status;
    ConnectionPhase phase;
    std::optional<std::string> notice;
    bool scheduled;
  };
  // 403 and 400 end the attempt with a notice. 503 and 429 keep it scheduled, with no notice and
  // the reconnect intent kept.
  const std::vector<Case> cases{
      {403, ConnectionPhase::failed, "当前账号无此权限，或节点当前不可连接", false},
      {503, ConnectionPhase::authorizing, std::nullopt, true},
      {429, ConnectionPhase::authorizing, std::nullopt, true},
      {400, ConnectionPhase::failed, "管理端请求失败（HTTP 400）", false},
  };
  signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    loseConnection();
    failGrants(c.status);
    runReconnect(1s);
    EXPECT_EQ(state->phase, c.phase);
    EXPECT_EQ(state->notice, c.notice);
    EXPECT_EQ(state->reconnecting(), c.scheduled);
    EXPECT_EQ(VpnStateTestPeer::hasReconnectIntent(*state), c.scheduled);
    server.controller().clearScripts();
    // Disconnecting between cases drops any scheduled reconnect, so the next loseConnection starts
    // from one second again.
    loop.run(state->disconnect());
  }
}

TEST_F(ReconnectTest, TheNodeIsLookedUpAgainBeforeReconnecting) {
  signIn();
  struct Case {
    const char* what;
    std::function<void(json::object&)> change;
    ConnectionPhase phase;
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases{
      {"denied to the account",
       [](json::object& entry) {
         entry["authorization"] = "denied";
         entry["can_connect"] = false;
       },
       ConnectionPhase::failed, "原节点已不再可连接，请重新选择节点"},
      {"gone from the catalog", [](json::object& entry) { entry["id"] = "jp-tokyo-02"; }, ConnectionPhase::failed,
       "原节点已不再可连接，请重新选择节点"},
      {"not connectable for now",
       [](json::object& entry) {
         entry["can_connect"] = false;
         entry["can_test_direct"] = false;
       },
       ConnectionPhase::authorizing, std::nullopt},
  };
  // A copy of the untouched entry. It is restored after each case by matching either id, because
  // one case renames the entry.
  const auto original = catalogEntry(tokyo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loseConnection();
    auto& entry = catalogEntry(tokyo);
    c.change(entry);
    // The refresh lets the state see the edited catalog before the one-second reconnect fires.
    loop.run(state->refresh());
    // Counted after the refresh, so only the reconnect's own lookup is compared below.
    const auto catalogs = catalogRequests();
    clock.advance(1s);
    loop.runUntil([&] { return state->phase == ConnectionPhase::failed || VpnStateTestPeer::reconnectArmed(*state); });
    EXPECT_EQ(state->phase, c.phase);
    EXPECT_EQ(state->notice, c.notice);
    if (c.phase == ConnectionPhase::authorizing) {
      EXPECT_EQ(catalogRequests(), catalogs + 1) << "an entry that cannot connect is looked up again";
    }
    EXPECT_EQ(state->reconnecting(), c.phase == ConnectionPhase::authorizing);
    for (auto& item : server.controller().fixture().nodes) {
      if (const auto& id = item.as_object().at("id").as_string(); id == "jp-tokyo-02" || id == tokyo) item = original;
    }
    loop.run(state->refresh());
    loop.run(state->disconnect());
  }
}

TEST_F(ReconnectTest, ChangingTheAccountDropsAPendingReconnect) {
  signIn();
  loseConnection();
  loop.run(state->logout());
  // The same account signs in again, but the earlier reconnect is gone: no grant is asked for when
  // its one-second wait has passed.
  loop.run(state->login(tools::demoUsername, tools::demoPassword));
  ASSERT_TRUE(state->signedIn());
  const auto grants = grantRequests();
  clock.advance(1s);
  loop.runUntilIdle();
  EXPECT_EQ(grantRequests(), grants);
  EXPECT_EQ(state->phase, ConnectionPhase::disconnected);
}

TEST_F(ReconnectTest, CoreFailuresOutsideAConnectionEndTheAttempt) {
  signIn();
  // While the grant is still outstanding the core reports a failure: the
  // attempt ends, nothing is scheduled.
  script("POST", "/v1/connect/grants", {.headDelay = 30s, .times = 1});
  Background connecting(state->connect(node(tokyo)));
  loop.runUntil([&] { return grantRequests() == 1; });
  observed->events.send({kRestored, false});
  loop.runUntil([&] { return state->phase == ConnectionPhase::failed; });
  EXPECT_EQ(state->notice, kRestored);
  EXPECT_FALSE(state->reconnecting());
  loop.runUntil([&] { return connecting.done(); });
  // The older attempt finishing later must not move the phase away from failed.
  EXPECT_EQ(state->phase, ConnectionPhase::failed) << "the stale attempt changes nothing";
}

TEST_F(ReconnectTest, DuringAScheduledReconnectOnlyAFailedRestoreCounts) {
  signIn();
  loseConnection();
  // Sent with its flag false: this event alone does not cancel the scheduled reconnect.
  observed->events.send({kRestored, false});
  loop.runUntilIdle();
  EXPECT_TRUE(state->reconnecting()) << "ignored while the reconnect is under way";

  observed->events.send({kRestoreFailed, true});
  loop.runUntil([&] { return state->phase == ConnectionPhase::failed; });
  EXPECT_EQ(state->notice, kRestoreFailed);
  EXPECT_FALSE(state->reconnecting());
  EXPECT_FALSE(VpnStateTestPeer::hasReconnectIntent(*state));
  const auto grants = grantRequests();
  // Two minutes would cover several back-off steps, so a retry would have shown up as a grant.
  clock.advance(2min);
  EXPECT_EQ(grantRequests(), grants) << "a failed restore is never retried";
}

TEST_F(ReconnectTest, AFailedRestoreOfAStandingConnectionIsNotRetried) {
  signIn();
  connectTo(tokyo);
  observed->events.send({kRestoreFailed, true});
  loop.runUntil([&] { return state->phase == ConnectionPhase::failed; });
  EXPECT_EQ(state->notice, kRestoreFailed);
  EXPECT_FALSE(state->reconnecting());
  EXPECT_EQ(state->evidence, nullptr);
}

// A reason becomes the notice only when the reconnect cannot even be
// scheduled: here because the month's quota ran out meanwhile.
TEST_F(ReconnectTest, ALossThatCannotBeRestoredShowsWhy) {
  // Saved so each case can put the usage back and refresh before the next one.
  auto& usage = server.controller().fixture().usage;
  const auto usedBytes = usage.at("used_bytes");
  auto useUpQuota = [&] {
    usage["used_bytes"] = usage.at("quota_bytes");
    loop.run(state->refresh());
    ASSERT_TRUE(state->quotaExhausted());
  };
  // Each call advances 30 seconds and waits until the exit check it starts has finished. With the
  // exit reporting DE, two calls in a row give the "failed twice" loss.
  auto failExitCheck = [&] {
    clock.advance(30s);
    loop.runUntilIdle();
    loop.runUntil([&] { return !VpnStateTestPeer::exitCheckRunning(*state); });
  };
  struct Case {
    const char* what;
    std::function<void()> lose;  // from a standing connection to the refusal
    std::string notice;
  };
  const std::vector<Case> cases{
      {"the core stopped",
       [&] {
         useUpQuota();
         killCore();
       },
       kRestored},
      {"the lease ran out",
       [&] {
         useUpQuota();
         // The jump moves the wall clock past the ten-minute lease. The following second of timer
         // time lets the expiry be noticed.
         clock.jump(11min);
         clock.advance(1s);
       },
       "连接授权到期"},
      {"the exit failed twice",
       [&] {
         useUpQuota();
         hosts.setCountry(tokyoExit, "DE");
         failExitCheck();
         failExitCheck();
       },
       "连续两次无法验证 VPN 出口"},
      {"the node could not be looked up again",
       [&] {
         // Here the quota runs out only after the reconnect is scheduled. The catalog lookup made
         // when it fires then answers 503, and that lookup failure becomes the notice.
         killCore();
         loop.runUntil([&] { return state->reconnecting(); });
         useUpQuota();
         script("GET", "/v1/catalog", {.status = 503, .body = "{}", .times = 1});
         clock.advance(1s);
       },
       "暂时无法取得原节点状态"},
      {"the reconnect failed",
       [&] {
         killCore();
         loop.runUntil([&] { return state->reconnecting(); });
         // The 503 is held for five seconds, so the quota can be used up while the grant is still
         // in flight. The final advance then delivers the failure.
         script("POST", "/v1/connect/grants", {.status = 503, .body = "{}", .headDelay = 5s, .times = 1});
         const auto grants = grantRequests();
         clock.advance(1s);
         loop.runUntil([&] { return grantRequests() == grants + 1; });
         useUpQuota();
         clock.advance(5s);
       },
       "自动重连未成功。管理端请求失败（HTTP 503）"},
  };
  signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    connectTo(tokyo);
    c.lose();
    // Whatever the loss, each case must end failed, with no reconnect, no intent and no core left
    // running.
    loop.runUntil([&] { return state->phase == ConnectionPhase::failed; });
    EXPECT_EQ(state->notice, c.notice);
    EXPECT_FALSE(state->reconnecting());
    EXPECT_FALSE(VpnStateTestPeer::hasReconnectIntent(*state));
    EXPECT_FALSE(observed->real->corePid().has_value());

    // Puts back the grant scripts, the exit country and the usage, then refreshes, so the next
    // case starts from a connectable, unexhausted account.
    server.controller().clearScripts();
    hosts.setCountry(tokyoExit, "JP");
    usage["used_bytes"] = usedBytes;
    loop.run(state->refresh());
  }
}

}  // namespace
}  // namespace velt::test
