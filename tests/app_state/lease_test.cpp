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

TEST_F(LeaseTest, AWithdrawnGrantDisconnectsWithoutReconnecting) {
  signIn();
  connectTo(tokyo);
  script("POST", "/v1/connect/grants", {.status = 403, .body = "{}", .times = 1});
  clock.advance(8min);
  loop.runUntil([&] { return state->phase == ConnectionPhase::disconnected && state->notice; });
  EXPECT_EQ(state->notice, "当前账号无此权限，或节点当前不可连接");
  EXPECT_FALSE(state->reconnecting());
  EXPECT_FALSE(VpnStateTestPeer::hasReconnectIntent(*state));
  EXPECT_FALSE(observed->real->corePid().has_value());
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
