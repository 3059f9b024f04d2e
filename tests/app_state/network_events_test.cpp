// Network changes and sleep under a live connection, on the virtual clock
// with the real supervisor: the test sends the machine's events itself, and
// the route query is a stand-in whose answer it switches (a route, or none
// at all as `ip` reports a machine off the network).

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gio/gio.h>

#include "tests/app_state/connection_fixture.h"
#include "tests/support/played_logind.h"
#include "tests/support/private_bus.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;

class NetworkEventsTest : public ConnectionTest {
 protected:
  NetworkEventsTest() {
    std::filesystem::create_directories(scratch.path() / "net/wlan0/device");
    routeVia("eth0");
    // Each query leaves a line behind, so the test can count the looks.
    const auto route = scratch.path() / "route";
    writeExecutable(scratch.path() / "ip",
                    "#!/bin/sh\necho >> '" + (scratch.path() / "queries").string() + "'\nif [ -e '" + route.string() +
                        "' ]; then cat '" + route.string() +
                        "'; else echo 'RTNETLINK answers: Network is unreachable' >&2; exit 2; fi\n");
  }

  // The route query names `device` from now on.
  void routeVia(const std::string& device) {
    const auto next = scratch.path() / "route.next";
    std::ofstream(next, std::ios::trunc) << R"([{"dev":")" << device << R"("}])";
    std::filesystem::rename(next, scratch.path() / "route");
  }

  // No route leads anywhere from now on: the machine is off the network.
  void networkGone() { std::filesystem::remove(scratch.path() / "route"); }

  int routeQueries() {
    std::ifstream file(scratch.path() / "queries");
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(file), {}, '\n'));
  }

  void networkChange() {
    systemEvents->network.send({});
    loop.runUntilIdle();
  }

  void sleepTransition(SleepTransition transition) {
    systemEvents->sleep.send(transition);
    loop.runUntilIdle();
  }

  std::optional<std::string> boundInterface() { return observed->real->boundInterface(); }

  bool connectedVia(const std::string& device) {
    return state->phase == ConnectionPhase::connected && boundInterface() == device;
  }

  void settleExitCheck() {
    loop.runUntilIdle();
    loop.runUntil([&] { return !VpnStateTestPeer::exitCheckRunning(*state); });
  }
};

TEST_F(NetworkEventsTest, ABurstOfChangesIsLookedAtOnceAndTheRouteDecides) {
  struct Case {
    const char* route;
    const char* what;
  };
  const std::vector<Case> cases{
      {"eth0", "the same interface: one exit check at once, the connection stays"},
      {"wlan0", "another physical interface: one reconnect at once to the same node"},
      {"tun0", "another VPN's tunnel: the reconnect refuses the route"},
  };
  signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    routeVia("eth0");
    connectTo(tokyo);
    ASSERT_EQ(boundInterface(), "eth0");
    const int queries = routeQueries();
    const int connects = observed->connects;
    const int stops = observed->stops;
    const int exitChecks = observed->exitChecks;

    // A cable pulled: its addresses and routes go one report at a time.
    routeVia(c.route);
    networkChange();
    clock.advance(300ms);
    networkChange();
    clock.advance(300ms);
    networkChange();
    clock.advance(999ms);
    EXPECT_EQ(routeQueries(), queries) << "the burst has not settled yet";
    clock.advance(1ms);
    // From here on no time passes: nothing waits out a back-off step or an
    // exit check period.
    if (std::string(c.route) == "eth0") {
      loop.runUntil([&] { return observed->exitChecks == exitChecks + 1; });
      settleExitCheck();
      EXPECT_EQ(observed->connects, connects);
      EXPECT_EQ(observed->stops, stops);
      EXPECT_EQ(state->phase, ConnectionPhase::connected);
    } else if (std::string(c.route) == "wlan0") {
      loop.runUntil([&] { return connectedVia("wlan0"); });
      EXPECT_EQ(state->activeNode->id, tokyo);
      EXPECT_EQ(observed->connects, connects + 1);
      EXPECT_EQ(observed->stops, stops + 1);
      EXPECT_FALSE(state->reconnecting());
    } else {
      loop.runUntil([&] { return state->phase == ConnectionPhase::failed; });
      EXPECT_EQ(state->notice, "无法确认节点走本机物理网络，未借用其他 VPN 或代理连接");
      EXPECT_EQ(observed->stops, stops + 1);
      EXPECT_FALSE(observed->real->corePid().has_value());
    }
    // One look at the burst, plus the new connection's own query.
    const int expectedQueries = std::string(c.route) == "eth0" ? 1 : 2;
    EXPECT_EQ(routeQueries(), queries + expectedQueries);
    if (state->phase == ConnectionPhase::connected) loop.run(state->disconnect());
  }
}

TEST_F(NetworkEventsTest, ABurstThatNeverPausesIsLookedAtWithinThreeSeconds) {
  signIn();
  connectTo(tokyo);
  const int queries = routeQueries();
  // A flapping link reports a change every half second for ten seconds:
  // each stretch of it is looked at 3 seconds after its first change.
  int looks = 0;
  for (auto elapsed = 0ms; elapsed < 10s;) {
    networkChange();
    clock.advance(500ms);
    elapsed += 500ms;
    if (elapsed % 3s == 0ms) {
      ++looks;
      loop.runUntil([&] { return routeQueries() == queries + looks; });
    }
  }
  EXPECT_EQ(looks, 3);
  // The last stretch settles a second after its last change.
  clock.advance(500ms);
  loop.runUntil([&] { return routeQueries() == queries + 4; });
  settleExitCheck();
  EXPECT_EQ(state->phase, ConnectionPhase::connected);
  EXPECT_EQ(observed->stops, 0);
}

TEST_F(NetworkEventsTest, ANetworkGoneForFiveSecondsIsWaitedForAndTheSameNodeComesBack) {
  struct Case {
    const char* what;
    std::function<void()> lose;
  };
  const std::vector<Case> cases{
      {"the look at a change finds no route",
       [&] {
         networkChange();
         clock.advance(1s);
       }},
      {"the reconnect after the core failed finds no route",
       [&] {
         killCore();
         loop.runUntil([&] { return state->reconnecting() && VpnStateTestPeer::reconnectArmed(*state); });
         clock.advance(1s);
       }},
  };
  signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    routeVia("eth0");
    connectTo(tokyo);

    networkGone();
    const Instant gone = clock.now();
    c.lose();
    loop.runUntil([&] {
      return state->waitingForNetwork() && VpnStateTestPeer::reconnectArmed(*state) && observed->inFlight == 0;
    });
    EXPECT_FALSE(observed->real->corePid().has_value());
    EXPECT_TRUE(state->reconnecting());
    EXPECT_TRUE(VpnStateTestPeer::hasReconnectIntent(*state));
    EXPECT_EQ(state->notice, std::nullopt);

    // The back-off comes round while it waits: only the route is asked
    // for, never a grant, and it waits on.
    const int grants = grantRequests();
    const int queries = routeQueries();
    while (clock.now() - gone < 5s) {
      clock.advance(1s);
      loop.runUntil([&] { return VpnStateTestPeer::reconnectArmed(*state); });
      ASSERT_TRUE(state->waitingForNetwork());
    }
    EXPECT_GT(routeQueries(), queries);
    EXPECT_EQ(grantRequests(), grants);

    // Back after five seconds: the change, not the back-off, reconnects.
    routeVia("eth0");
    const Instant back = clock.now();
    networkChange();
    clock.advance(1s);
    loop.runUntil([&] { return connectedVia("eth0"); });
    EXPECT_LE(clock.now() - back, 5s);
    EXPECT_EQ(state->activeNode->id, tokyo);
    EXPECT_FALSE(state->waitingForNetwork());
    EXPECT_EQ(grantRequests(), grants + 1);
    loop.run(state->disconnect());
  }
}

TEST_F(NetworkEventsTest, ChangesWhileDisconnectedAreIgnored) {
  signIn();
  networkChange();
  clock.advance(2s);
  EXPECT_EQ(routeQueries(), 0);
  EXPECT_EQ(state->phase, ConnectionPhase::disconnected);
}

TEST_F(NetworkEventsTest, AReconnectWaitingOutItsBackOffStartsOnAChange) {
  signIn();
  connectTo(tokyo);
  // The first reconnect fails on the way: the next one waits 3 seconds.
  script("POST", "/v1/connect/grants", {.status = 503, .body = "{}", .times = 1});
  killCore();
  loop.runUntil([&] { return state->reconnecting() && VpnStateTestPeer::reconnectArmed(*state); });
  clock.advance(1s);
  loop.runUntil([&] { return grantRequests() == 2 && VpnStateTestPeer::reconnectArmed(*state); });
  ASSERT_TRUE(clock.waitsUntil(clock.now() + 3s));

  networkChange();
  clock.advance(1s);
  loop.runUntil([&] { return state->phase == ConnectionPhase::connected; });
  EXPECT_EQ(state->activeNode->id, tokyo);
  EXPECT_EQ(grantRequests(), 3);
}

TEST_F(NetworkEventsTest, AChangeWhileConnectingIsLookedAtOnceTheConnectionStands) {
  signIn();
  // The exit check of the connect takes a second, long enough for a change
  // to settle before the connection is published.
  hosts.script("/cdn-cgi/trace", {.body = {{.bytes = "ip=127.0.0.11\nloc=JP\n"}}, .headDelay = 1s, .times = 1});
  state->launch(state->connect(node(tokyo)));
  // The core is bound to eth0 by now.
  loop.runUntil([&] { return state->phase == ConnectionPhase::verifying; });
  routeVia("wlan0");
  networkChange();
  clock.advance(1s);
  loop.runUntil([&] { return connectedVia("wlan0"); });
  EXPECT_EQ(observed->connects, 2);
  EXPECT_EQ(state->activeNode->id, tokyo);
}

TEST_F(NetworkEventsTest, WakingRenewsALeaseThatSleptPastItsRenewal) {
  struct Case {
    const char* what;
    std::function<void()> beforeSleep;
    Duration slept;
  };
  const std::vector<Case> cases{
      {"renewal due during the sleep", [] {}, 9min},
      {"renewal under way when the machine went to sleep",
       [&] {
         script("POST", "/v1/connect/grants", {.stall = true, .times = 1});
         const int grants = grantRequests();
         clock.advance(8min);
         loop.runUntil([&] { return grantRequests() == grants + 1; });
         settleExitCheck();
       },
       1min},
  };
  signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    connectTo(tokyo);
    const auto generation = state->attempt;
    c.beforeSleep();
    const int stops = observed->stops;
    const int exitChecks = observed->exitChecks;
    const int grants = grantRequests();

    sleepTransition(SleepTransition::sleeping);
    // The wall clock moved on, the timers' clock did not.
    clock.jump(c.slept);
    sleepTransition(SleepTransition::woken);
    loop.runUntil([&] {
      return grantRequests() == grants + 1 && !VpnStateTestPeer::renewalInFlight(*state) &&
             !VpnStateTestPeer::exitCheckRunning(*state);
    });
    EXPECT_EQ(VpnStateTestPeer::leaseExpiresAt(*state), clock.now() + 10min);
    EXPECT_EQ(observed->exitChecks, exitChecks + 1);

    // The old expiry passes without a drop.
    clock.advance(2min);
    EXPECT_EQ(state->phase, ConnectionPhase::connected);
    EXPECT_EQ(state->attempt, generation);
    EXPECT_EQ(observed->stops, stops);
    loop.run(state->disconnect());
  }
}

TEST_F(NetworkEventsTest, ALeaseThatRanOutDuringSleepReconnectsOnWakeWithTheIntentKept) {
  signIn();
  connectTo(tokyo);
  sleepTransition(SleepTransition::sleeping);
  clock.jump(11min);
  sleepTransition(SleepTransition::woken);
  // At once, not at the next tick.
  loop.runUntil([&] { return state->reconnecting() && observed->stops == 1; });
  EXPECT_TRUE(VpnStateTestPeer::hasReconnectIntent(*state));
  clock.advance(1s);
  loop.runUntil([&] { return state->phase == ConnectionPhase::connected; });
  EXPECT_EQ(state->activeNode->id, tokyo);
  EXPECT_EQ(VpnStateTestPeer::leaseExpiresAt(*state), clock.now() + 10min);
}

TEST_F(NetworkEventsTest, ChangesWhileAsleepAreLookedAtOnWake) {
  signIn();
  connectTo(tokyo);
  const int queries = routeQueries();
  sleepTransition(SleepTransition::sleeping);
  // The network goes down for the sleep and comes back elsewhere.
  routeVia("wlan0");
  networkChange();
  clock.advance(2s);
  EXPECT_EQ(routeQueries(), queries);
  EXPECT_EQ(observed->stops, 0);

  sleepTransition(SleepTransition::woken);
  clock.advance(1s);
  loop.runUntil([&] { return connectedVia("wlan0"); });
  EXPECT_EQ(observed->connects, 2);
}

TEST_F(NetworkEventsTest, TheProgramsOwnSourcesReachTheState) {
  PrivateBus bus;
  EnvironmentVariable systemBus{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()};
  std::shared_ptr<DesktopSystemEvents> events;
  makeSystemEvents = [&] {
    events = std::make_shared<DesktopSystemEvents>();
    return events;
  };
  signIn();
  ASSERT_TRUE(loop.run(events->sleepMonitor().listening()));
  connectTo(tokyo);

  PlayedLogind logind(bus.address());
  logind.prepareForSleep(true);
  clock.jump(9min);
  logind.prepareForSleep(false);
  loop.runUntil([&] { return grantRequests() == 2 && !VpnStateTestPeer::renewalInFlight(*state); });
  EXPECT_EQ(VpnStateTestPeer::leaseExpiresAt(*state), clock.now() + 10min);

  const int queries = routeQueries();
  g_signal_emit_by_name(events->networkMonitor().monitor(), "network-changed", TRUE);
  loop.runUntilIdle();
  clock.advance(1s);
  loop.runUntil([&] { return routeQueries() == queries + 1; });
  EXPECT_EQ(state->phase, ConnectionPhase::connected);
}

}  // namespace
}  // namespace velt::test
