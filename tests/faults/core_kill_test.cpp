// The core ended in every phase a connection passes through, by the kill
// signal, the terminate signal and an exit with an error, in both network
// modes, through the real state and supervisor. After each run: no core
// left but the one a reconnect started, the desktop proxy back on the
// user's values (or on the reconnected connection), no guard or journal
// left, the phase and notice the fault calls for, and a reconnect exactly
// where the connection had been established.

#include <ostream>
#include <set>

#include "tests/faults/fault_fixture.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRefused = "Xray 拒绝此连接配置，未更改网络";
constexpr const char* kDidNotStart = "Xray 未能启动本机网络";
constexpr const char* kExitedWhileVerifying = "Xray 在验证过程中退出";
constexpr const char* kExitRestored = "Xray 已停止，已恢复本次连接的网络设置";

enum class Phase { testRun, readiness, exitCheck, connected, renewal, stopping };

const char* phaseName(Phase phase) {
  switch (phase) {
    case Phase::testRun:
      return "test run";
    case Phase::readiness:
      return "start-up and readiness";
    case Phase::exitCheck:
      return "exit check";
    case Phase::connected:
      return "connected";
    case Phase::renewal:
      return "renewal in flight";
    case Phase::stopping:
      return "stopping";
  }
  return "?";
}

struct CoreKillCase {
  Phase phase;
  CoreEnd end;
  ConnectionMode mode;
};

std::string caseName(const CoreKillCase& c) {
  return std::string(phaseName(c.phase)) + ", " + coreEndName(c.end) + ", " +
         (c.mode == ConnectionMode::systemProxy ? "system proxy" : "local proxy");
}

// Names the case in gtest's listings.
void PrintTo(const CoreKillCase& c, std::ostream* out) { *out << caseName(c); }

using Tally = FaultTally::Clock;

class CoreKillTest : public FaultTest, public ::testing::WithParamInterface<CoreKillCase> {
 protected:
  // What one run ended in: the failure, or the notice it ended with.
  struct Ending {
    std::string failure;
    std::string outcome;
    Tally::duration recovery{};
  };

  // The connection stands (connecting it when it does not).
  bool connected() {
    if (state->phase == ConnectionPhase::connected) return true;
    loop.run(state->connect(node(tokyo)), 30s);
    return state->phase == ConnectionPhase::connected;
  }

  // A connect held in the phase `held` says, the core of that phase ended,
  // and the connect's end: failed with one of `notices`, nothing left, no
  // reconnect.
  Ending failBeforeConnected(CoreEnd end, const std::function<std::optional<int>()>& held,
                             const std::set<std::string>& notices) {
    Ending ending;
    Background connecting(state->connect(node(tokyo)));
    std::optional<int> pid;
    loop.runUntil([&] { return (pid = held()) || connecting.done(); }, 30s);
    if (!pid) return {.failure = "the phase was never reached: " + state->notice.value_or("connected")};
    const auto faulted = Tally::now();
    endProcess(*pid, end);
    loop.runUntil([&] { return connecting.done(); }, 30s);
    // A report of the core's exit, if one is coming, is already queued.
    loop.runUntilIdle();
    ending.recovery = Tally::now() - faulted;
    ending.outcome = state->notice.value_or("");
    if (state->phase != ConnectionPhase::failed) ending.failure = "ended in phase " + std::to_string(int(state->phase));
    else if (!notices.contains(ending.outcome)) ending.failure = "notice " + ending.outcome;
    else if (!noReconnect()) ending.failure = "a reconnect follows";
    else if (VpnStateTestPeer::failedAt(*state, tokyo)) ending.failure = "the node was marked failed";
    else if (auto left = leftovers(userDesktop()); !left.empty()) ending.failure = left;
    else if (!processGone(*pid)) ending.failure = "the ended core is still there";
    return ending;
  }

  // The core of the standing connection ended (`fault` ends it, or the
  // renewal under way when it does): the desktop goes back to the user at
  // once, a reconnect is scheduled without a notice, and once its wait is
  // over the same node is connected again with a new core.
  Ending reconnectAfter(const std::function<void(int)>& fault) {
    Ending ending;
    const int old = *corePid();
    const auto faulted = Tally::now();
    fault(old);
    loop.runUntil([&] { return VpnStateTestPeer::reconnectArmed(*state) || state->phase == ConnectionPhase::failed; },
                  30s);
    if (!VpnStateTestPeer::reconnectArmed(*state)) {
      return {.failure = "no reconnect: " + state->notice.value_or("(no notice)"), .outcome = state->notice.value_or("")};
    }
    if (state->phase != ConnectionPhase::authorizing || state->notice) return {.failure = "a reconnect shows a notice"};
    if (VpnStateTestPeer::renewalInFlight(*state)) return {.failure = "the renewal is still in flight"};
    if (auto left = leftovers(userDesktop()); !left.empty()) return {.failure = "while the reconnect waits: " + left};

    // The back-off's first wait, at once on the virtual clock.
    clock.advance(1s);
    loop.runUntil([&] { return state->phase == ConnectionPhase::connected || state->phase == ConnectionPhase::failed; },
                  30s);
    ending.recovery = Tally::now() - faulted;
    ending.outcome = "reconnected";
    const auto core = corePid();
    if (state->phase != ConnectionPhase::connected) ending.failure = "reconnect failed: " + state->notice.value_or("");
    else if (!core || *core == old) ending.failure = "no new core";
    else if (auto left = leftovers(switchedDesktop(*observed->real->localHttpPort()), core); !left.empty())
      ending.failure = "reconnected: " + left;
    return ending;
  }

  Ending stopWhileTheCoreEnds(CoreEnd end) {
    Ending ending;
    if (!connected()) return {.failure = "could not connect: " + state->notice.value_or("")};
    clearRecord();
    const int pid = *corePid();
    Background stopping(state->disconnect());
    // In system-proxy mode the desktop is put back first, with the core
    // still running; in local-proxy mode the core lingers after the
    // terminate signal.
    loop.runUntil(
        [&] { return stopping.done() || (state->phase == ConnectionPhase::stopping && (systemMode() || recordedSignal())); },
        30s);
    if (stopping.done()) return {.failure = "the stop ended before the fault"};
    const auto faulted = Tally::now();
    endProcess(pid, end);
    loop.runUntil([&] { return stopping.done(); }, 30s);
    loop.runUntilIdle();
    ending.recovery = Tally::now() - faulted;
    ending.outcome = state->notice.value_or("");
    if (stopping.error()) ending.failure = "the stop failed: " + stopping.failureText();
    else if (state->phase != ConnectionPhase::disconnected) ending.failure = "not disconnected";
    else if (state->notice) ending.failure = "notice " + *state->notice;
    else if (!noReconnect()) ending.failure = "a reconnect follows";
    else if (auto left = leftovers(userDesktop()); !left.empty()) ending.failure = left;
    return ending;
  }

  Ending run(const CoreKillCase& c) {
    clearRecord();
    hosts.clearScripts();
    server.controller().clearScripts();
    switch (c.phase) {
      case Phase::testRun: {
        EnvironmentVariable hang("VELT_STANDIN_HANG_TEST", "1");
        return failBeforeConnected(c.end, [&] { return recordedPid("test"); }, {kRefused});
      }
      case Phase::readiness: {
        EnvironmentVariable late("VELT_STANDIN_PORTS_LATE", "60");
        return failBeforeConnected(
            c.end, [&] { return state->phase == ConnectionPhase::connecting ? recordedPid("run") : std::nullopt; },
            {kDidNotStart, kExitRestored});
      }
      case Phase::exitCheck: {
        hosts.script("/cdn-cgi/trace", {.stall = true, .times = 1});
        const auto seen = hosts.requests().size();
        auto traced = [&] {
          const auto& requests = hosts.requests();
          for (auto i = seen; i < requests.size(); ++i) {
            if (requests[i].target == "/cdn-cgi/trace" && requests[i].peer == tokyoExit) return true;
          }
          return false;
        };
        return failBeforeConnected(
            c.end, [&] { return state->phase == ConnectionPhase::verifying && traced() ? corePid() : std::nullopt; },
            {kExitedWhileVerifying, kExitRestored});
      }
      case Phase::connected:
        if (!connected()) return {.failure = "could not connect: " + state->notice.value_or("")};
        return reconnectAfter([&](int pid) { endProcess(pid, c.end); });
      case Phase::renewal: {
        if (!connected()) return {.failure = "could not connect: " + state->notice.value_or("")};
        // The renewal's grant request is held by the controller.
        script("POST", "/v1/connect/grants", {.stall = true, .times = 1});
        const int before = grantRequests();
        const auto expiry = *VpnStateTestPeer::leaseExpiresAt(*state);
        clock.advance(std::max(Duration::zero(), std::chrono::duration_cast<Duration>(expiry - 120s - clock.now())));
        loop.runUntil([&] { return grantRequests() > before; }, 30s);
        if (!VpnStateTestPeer::renewalInFlight(*state)) return {.failure = "no renewal in flight"};
        return reconnectAfter([&](int pid) { endProcess(pid, c.end); });
      }
      case Phase::stopping: {
        EnvironmentVariable linger("VELT_STANDIN_STOP_SLOWLY", c.end == CoreEnd::terminate ? "0.5" : "10");
        return stopWhileTheCoreEnds(c.end);
      }
    }
    return {.failure = "unknown phase"};
  }
};

TEST_P(CoreKillTest, EndsAsThePhaseCallsFor) {
  const auto c = GetParam();
  // A lease short enough for its renewal to come 5 s after publication.
  server.controller().grants().lifetime = 125s;
  signInWith(c.mode);
  FaultTally tally("1", caseName(c));
  const int runs = faultRuns();
  for (int i = 0; i < runs; ++i) {
    const auto ending = run(c);
    if (ending.failure.empty()) {
      tally.pass(ending.recovery, ending.outcome);
    } else {
      tally.fail(ending.failure);
      // Start the next run from a clean slate.
      try {
        loop.run(state->disconnect(), 30s);
      } catch (...) {
      }
    }
  }
  if (state->phase == ConnectionPhase::connected) {
    loop.run(state->disconnect(), 30s);
    EXPECT_EQ(leftovers(userDesktop()), "");
  }
}

std::vector<CoreKillCase> allCases() {
  std::vector<CoreKillCase> cases;
  for (auto mode : {ConnectionMode::localProxy, ConnectionMode::systemProxy}) {
    for (auto phase : {Phase::testRun, Phase::readiness, Phase::exitCheck, Phase::connected, Phase::renewal,
                       Phase::stopping}) {
      for (auto end : {CoreEnd::kill, CoreEnd::terminate, CoreEnd::errorExit}) cases.push_back({phase, end, mode});
    }
  }
  return cases;
}

std::string testName(const ::testing::TestParamInfo<CoreKillCase>& info) {
  std::string name;
  for (char ch : caseName(info.param)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) name.push_back(ch);
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, CoreKillTest, ::testing::ValuesIn(allCases()), testName);

}  // namespace
}  // namespace velt::test
