// The lease watch of a published connection: renewal, expiry and the exit
// re-verification, on the virtual clock with the real supervisor.

#include "tests/app_state/connection_fixture.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;

class LeaseTest : public ConnectionTest {
 protected:
  // Lets the renewal the clock just released (if any) finish.
  void settleRenewal() {
    loop.runUntilIdle();
    loop.runUntil([&] { return !VpnStateTestPeer::renewalInFlight(*state); });
  }
  // Lets the exit check the clock just released finish.
  void settleExitCheck() {
    loop.runUntilIdle();
    loop.runUntil([&] { return !VpnStateTestPeer::exitCheckRunning(*state); });
  }
  std::optional<Instant> leaseExpiry() { return VpnStateTestPeer::leaseExpiresAt(*state); }
  tools::GrantControls& controls() { return server.controller().grants(); }
  json::object& tokyoProfile() { return server.controller().fixture().profiles.at(tokyo); }
};

TEST_F(LeaseTest, AShortLeaseRenewsAtOnceAndAnUnchangedExpiryIsRetried) {
  controls().lifetime = 60s;
  signIn();
  connectTo(tokyo);
  const auto expiry = clock.now() + 60s;
  EXPECT_EQ(leaseExpiry(), expiry);

  // Less than the two-minute lead is left: the renewal starts at once. Its
  // grant repeats the expiry (no time has passed), so it is not applied and
  // is tried again 20 seconds later.
  loop.runUntil([&] { return grantRequests() == 2; });
  settleRenewal();
  EXPECT_EQ(leaseExpiry(), expiry);
  EXPECT_TRUE(VpnStateTestPeer::renewalArmed(*state));
  EXPECT_TRUE(clock.waitsUntil(clock.now() + 20s));

  // The retry's grant ends later and is applied; with less than two
  // minutes left, the next renewal starts at once again.
  clock.advance(20s);
  loop.runUntil([&] { return grantRequests() == 4; });
  settleRenewal();
  EXPECT_EQ(leaseExpiry(), clock.now() + 60s);
  EXPECT_EQ(state->phase, ConnectionPhase::connected);
}

TEST_F(LeaseTest, ALongerLeaseRenewsTwoMinutesBeforeItEnds) {
  signIn();
  connectTo(tokyo);
  clock.advance(8min - 1s);
  settleExitCheck();
  EXPECT_EQ(grantRequests(), 1);
  clock.advance(1s);
  settleRenewal();
  EXPECT_EQ(grantRequests(), 2);
  EXPECT_EQ(leaseExpiry(), clock.now() + 10min);
  EXPECT_EQ(VpnStateTestPeer::activeProfile(*state)->expiresAt, clock.now() + 10min);
}

TEST_F(LeaseTest, ARenewalMustKeepTheTransportAndTheVerifiedExit) {
  signIn();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool applied;
  };
  // The revision case goes last: the client never accepts an older
  // revision of a node once it has seen a newer one.
  const std::vector<Case> cases{
      {"another expected exit address", [&] { tokyoProfile()["expected_egress_ip"] = "127.0.0.99"; }, false},
      {"the verified country alone", [&] { tokyoProfile().erase("expected_egress_ip"); }, true},
      {"another revision", [&] { controls().revision = json::value(13); }, false},
  };
  const auto original = tokyoProfile();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tokyoProfile() = original;
    connectTo(tokyo);
    const auto expiry = leaseExpiry();
    c.arrange();
    clock.advance(8min);
    settleRenewal();
    EXPECT_EQ(state->phase, ConnectionPhase::connected);
    if (c.applied) {
      EXPECT_EQ(leaseExpiry(), clock.now() + 10min);
    } else {
      EXPECT_EQ(leaseExpiry(), expiry);
      // Refused renewals are tried again every 20 seconds.
      const auto before = grantRequests();
      clock.advance(20s);
      settleRenewal();
      EXPECT_EQ(grantRequests(), before + 1);
      EXPECT_EQ(leaseExpiry(), expiry);
    }
    loop.run(state->disconnect());
  }
}

TEST_F(LeaseTest, ARefusedRenewalEndsTheConnectionWithoutReconnecting) {
  struct Case {
    int status;
    const char* notice;
    bool signedIn;
  };
  // The session's end goes last.
  const std::vector<Case> cases{
      {403, "当前账号无此权限，或节点当前不可连接", true},
      {404, "管理端未提供该功能，或资源已不存在", true},
      {401, "会话已过期，请重新登录", false},
  };
  signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    connectTo(tokyo);
    script("POST", "/v1/connect/grants", {.status = c.status, .body = "{}", .times = 1});
    clock.advance(8min);
    loop.runUntil([&] { return state->phase == ConnectionPhase::disconnected && state->notice; });
    EXPECT_EQ(state->notice, c.notice);
    EXPECT_EQ(state->signedIn(), c.signedIn);
    EXPECT_FALSE(state->reconnecting());
    EXPECT_FALSE(VpnStateTestPeer::hasReconnectIntent(*state));
    EXPECT_FALSE(VpnStateTestPeer::leaseExpiresAt(*state).has_value());
    EXPECT_FALSE(observed->real->corePid().has_value());
    const auto grants = grantRequests();
    clock.advance(10min);
    EXPECT_EQ(grantRequests(), grants) << "nothing is renewed or reconnected";
  }
}

TEST_F(LeaseTest, NoRetryIsArmedWithTwentySecondsOrLessLeft) {
  controls().lifetime = 80s;
  signIn();
  connectTo(tokyo);
  const auto expiry = *leaseExpiry();
  script("POST", "/v1/connect/grants", {.status = 503, .body = "{}"});
  // Less than the lead is left: the first renewal starts at once, then
  // each failure is retried 20 seconds later while more than that is left.
  struct Case {
    Duration left;
    bool retried;
  };
  const std::vector<Case> cases{{80s, true}, {60s, true}, {40s, true}, {20s, false}};
  int renewals = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.count());
    if (c.left != 80s) clock.advance(20s);
    ++renewals;
    loop.runUntil([&] { return grantRequests() == renewals; });
    settleRenewal();
    EXPECT_EQ(expiry - clock.now(), c.left);
    EXPECT_EQ(VpnStateTestPeer::renewalArmed(*state), c.retried);
    EXPECT_EQ(state->phase, ConnectionPhase::connected);
  }
  // The expiry is still armed and reconnects when it comes.
  EXPECT_TRUE(clock.waitsUntil(expiry));
  clock.advance(20s);
  loop.runUntil([&] { return state->reconnecting(); });
  EXPECT_EQ(grantRequests(), renewals);
  EXPECT_EQ(observed->stops, 1);
}

TEST_F(LeaseTest, ALeaseOverAtPublicationEndsAtOnceAndReconnects) {
  controls().lifetime = 60s;
  signIn();
  // The wall clock steps past the expiry right after the core checked the
  // grant for the last time, before the state publishes the connection.
  observed->afterConnect = [&] {
    observed->afterConnect = nullptr;
    clock.jump(2min);
  };
  Background connecting(state->connect(node(tokyo)));
  loop.runUntil([&] { return connecting.done(); });
  EXPECT_EQ(connecting.error(), nullptr);
  loop.runUntil([&] { return state->reconnecting(); });
  EXPECT_EQ(state->phase, ConnectionPhase::authorizing);
  EXPECT_EQ(state->notice, std::nullopt);
  EXPECT_EQ(observed->stops, 1);
  EXPECT_FALSE(observed->real->corePid().has_value());
  EXPECT_EQ(grantRequests(), 1) << "no renewal was tried for a lease already over";
}

TEST_F(LeaseTest, ARenewalThatFailsAfterTheLeaseRanOutEndsTheLease) {
  signIn();
  connectTo(tokyo);
  // The renewal's refusal is held back for 4.5 seconds.
  script("POST", "/v1/connect/grants", {.status = 503, .body = "{}", .headDelay = 4500ms, .times = 1});
  clock.advance(8min);
  loop.runUntil([&] { return grantRequests() == 2; });
  clock.advance(4s);
  // The machine slept meanwhile: the wall clock passed the expiry, the
  // timers' clock did not, and the refusal arrives before the next tick.
  clock.jump(3min);
  clock.advance(500ms);
  loop.runUntil([&] { return state->reconnecting(); });
  EXPECT_EQ(state->phase, ConnectionPhase::authorizing);
  EXPECT_EQ(state->notice, std::nullopt);
  EXPECT_EQ(observed->stops, 1);
  EXPECT_FALSE(VpnStateTestPeer::renewalArmed(*state));
}

// Leases may run for centuries: their timers must still wait. The state
// waits on real timers here (with the virtual clock's dates), since the
// system clock's waits are the ones that could wrap around.
TEST_F(LeaseTest, ALeaseCenturiesLongKeepsItsTimersWaiting) {
  controls().lifetime = std::chrono::duration_cast<Duration>(std::chrono::years(400));
  auto realWaits = dependencies();
  realWaits.clock = &supervisorClock;
  state = std::make_shared<VpnState>(std::move(realWaits));
  loop.run(state->initialize());
  loop.run(state->login(tools::demoUsername, tools::demoPassword));
  ASSERT_TRUE(state->signedIn()) << state->notice.value_or("");
  connectTo(tokyo);
  EXPECT_GT(*leaseExpiry(), clock.now() + std::chrono::years(399));
  EXPECT_TRUE(VpnStateTestPeer::renewalArmed(*state));

  // Long enough for a timer that ended at once to have run several times.
  loop.run(systemClock().sleep(300ms));
  EXPECT_EQ(state->phase, ConnectionPhase::connected);
  EXPECT_EQ(grantRequests(), 1);
  EXPECT_EQ(observed->stops, 0);
  EXPECT_TRUE(VpnStateTestPeer::renewalArmed(*state));
}

TEST_F(LeaseTest, AnExpiredLeaseReconnectsWithAFreshGrant) {
  signIn();
  connectTo(tokyo);
  // Every renewal fails; the lease runs out at ten minutes.
  script("POST", "/v1/connect/grants", {.status = 503, .body = "{}"});
  clock.advance(10min);
  loop.runUntil([&] { return state->reconnecting(); });
  EXPECT_EQ(state->phase, ConnectionPhase::authorizing);
  EXPECT_EQ(state->notice, std::nullopt);
  EXPECT_EQ(observed->stops, 1);
  EXPECT_FALSE(observed->real->corePid().has_value());
  EXPECT_TRUE(clock.waitsUntil(clock.now() + 1s));

  server.controller().clearScripts();
  clock.advance(1s);
  loop.runUntil([&] { return state->phase == ConnectionPhase::connected; });
  EXPECT_EQ(leaseExpiry(), clock.now() + 10min);
  EXPECT_FALSE(state->reconnecting());
}

TEST_F(LeaseTest, ALeaseThatRanOutWhileAsleepEndsAtTheNextTick) {
  signIn();
  connectTo(tokyo);
  // The machine slept: the wall clock moved, the timers' clock did not.
  clock.jump(11min);
  clock.advance(1s);
  loop.runUntil([&] { return state->reconnecting(); });
  EXPECT_EQ(observed->stops, 1);
}

TEST_F(LeaseTest, TwoFailedExitChecksInARowReconnect) {
  signIn();
  connectTo(tokyo);
  auto check = [&](const char* country) {
    hosts.setCountry(tokyoExit, country);
    clock.advance(30s);
    settleExitCheck();
  };
  check("DE");
  EXPECT_EQ(VpnStateTestPeer::exitCheckFailures(*state), 1);
  check("JP");
  EXPECT_EQ(VpnStateTestPeer::exitCheckFailures(*state), 0) << "a good check resets the count";
  check("DE");
  EXPECT_EQ(state->phase, ConnectionPhase::connected);
  check("DE");
  loop.runUntil([&] { return state->reconnecting(); });
  EXPECT_EQ(state->phase, ConnectionPhase::authorizing);
  EXPECT_EQ(observed->exitChecks, 4);
  EXPECT_TRUE(VpnStateTestPeer::hasReconnectIntent(*state));
}

}  // namespace
}  // namespace velt::test
