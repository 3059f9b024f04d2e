/*
 * Runs one parameterised hostile-controller case end to end. runCase prepares the state (signing
 * in, and connecting for a renewal or reconnect), lets the case script the controller, and starts
 * the operation. It then drives the virtual clock with driveUntil until the operation's settled
 * predicate holds, and checks the end state against the case's Ends value. driveUntil alternates
 * two steps: settle, which drains the event loop and any queued socket bytes, and advancing the
 * clock to its next wait. It never advances the clock while the supervised core has work in
 * flight, because that work runs in real time.
 */
#include "tests/e2e/hostile_fixture.h"

#include <dirent.h>

#include <memory>

#include "tests/support/socket_queues.h"

namespace velt::test {

namespace {

using namespace std::chrono_literals;

// How far past its own end a case may run before it counts as hung.
constexpr Duration hangMargin = 2min;

// Open descriptors of this process.
int openDescriptors() {
  // The count includes the directory's own entries and the descriptor opendir holds while reading,
  // so it means something only when compared with another count made the same way.
  int count = 0;
  // If the directory cannot be opened, the count stays 0.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// duration_cast truncates toward zero, so 1999 µs gives 1; virtual times are compared at this
// whole-millisecond granularity.
long milliseconds(Duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// True only in AddressSanitizer builds, where GCC defines __SANITIZE_ADDRESS__; runCase skips the
// peak-memory bound there, since the sanitizer's own allocations count as resident memory.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

// The failure's message, or "" when there was none.
std::string failureMessage(const std::exception_ptr& error) {
  if (!error) return "";
  // An ApiFailure gives its bare message. Any other std::exception gets a prefix so that it can
  // never equal an expected message. A thrown value that is not a std::exception propagates out of
  // this function.
  try {
    std::rethrow_exception(error);
  } catch (const ApiFailure& failure) {
    return failure.message();
  } catch (const std::exception& e) {
    return std::string("(not an ApiFailure) ") + e.what();
  }
}

}  // namespace

// Each round first settles. If the core is busy, it runs the loop in real time until the core is
// idle and starts the round over, so done is only judged once all in-flight work has been
// delivered. Only then does it jump the clock to the next pending wait.
Duration HostileAnswer::driveUntil(const std::function<bool()>& done, Duration limit) {
  const auto start = clock.monotonicNow();
  // The supervisor waits for its processes in real time: while it works,
  // virtual time stands still.
  const auto coreBusy = [&] { return observed && observed->inFlight > 0; };
  for (;;) {
    settle();
    if (coreBusy()) {
      loop.runUntil([&] { return !coreBusy(); });
      continue;
    }
    if (done()) break;
    const auto elapsed = clock.monotonicNow() - start;
    const auto next = clock.untilNextWait();
    // Example: limit 120 s, elapsed 90 s, next wait 40 s; 90 + 40 = 130 > 120, so the round fails
    // at 90 s without advancing. A clock with no pending wait also fails, since nothing could ever
    // change.
    if (!next || elapsed + *next > limit) {
      ADD_FAILURE() << "still running after " << milliseconds(elapsed) << " ms of virtual time";
      break;
    }
    clock.advance(*next);
  }
  // Only virtual time counts; the real time spent waiting on the core adds nothing.
  return clock.monotonicNow() - start;
}

// runUntilIdle can return while bytes still sit in socket buffers between client and controller.
// The loop then runs until those buffers are drained, and then to idle again. This repeats until
// an idle loop finds nothing queued.
void HostileAnswer::settle() {
  for (;;) {
    loop.runUntilIdle();
    if (!socketBytesQueued()) return;
    loop.runUntil([] { return !socketBytesQueued(); });
  }
}

void HostileAnswer::driveUntilSent(const std::string& path, int before) {
  // The catalog poll is counted with catalogRequests; every other timer request is counted as a
  // POST to its path.
  const bool poll = path == "/v1/catalog";
  // The timer must send its request within 10 minutes of virtual time, or driveUntil records a
  // failure.
  driveUntil([&] { return (poll ? catalogRequests() : posts(path)) > before; }, 10min);
}

void HostileAnswer::runCase(const HostileCase& c) {
  const auto op = c.operation;
  // A login case only starts the fixture, so the arranged script also governs the sign-in; every
  // other case signs in first.
  if (op == Operation::login) {
    start();
  } else {
    signIn();
  }
  // A reconnect needs a standing connection whose core can be killed.
  if (op == Operation::reconnect) connectTo(tokyo);
  if (op == Operation::renewal) {
    // Renewed 30 s after the connection stands, before the first catalog
    // poll.
    grants().lifetime = std::chrono::seconds(150);
    connectTo(tokyo);
  }
  // arrange runs after setup, so its script affects only the operation's own answers.
  c.arrange(*this);

  // These snapshots are taken after arrange and before the operation. They let refused cases check
  // that nothing changed, and retried renewals check that the lease stands.
  const auto catalogBefore = state->catalogUpdatedAt;
  const auto nodesBefore = state->nodes.size();
  const bool usageBefore = state->usage.has_value();
  const auto leaseBefore = VpnStateTestPeer::leaseExpiresAt(*state);
  const int descriptorsBefore = openDescriptors();
  // The constructor resets the kernel's high-water mark, so growth covers only the operation and
  // the driving that follows.
  PeakMemory memory;

  // Each operation started (a timer's, once it has sent its request), and
  // when it has settled.
  std::optional<Background<void>> running;
  // The default predicate dereferences running. The poll, renewal and reconnect cases never
  // emplace it, and each of them replaces this predicate.
  std::function<bool()> settled = [&] { return running->done(); };
  // Written through a reference by the subscription coroutine with the result of the copy.
  bool copied = false;
  switch (op) {
    case Operation::login:
      running.emplace(state->login(tools::demoUsername, tools::demoPassword));
      break;
    case Operation::catalog:
    case Operation::usage:
      running.emplace(state->refresh());
      break;
    case Operation::poll:
      // Timer operations are not started here. Time is driven until the timer has sent its
      // request, and the operation has settled once that request is no longer pending.
      driveUntilSent("/v1/catalog", catalogRequests());
      settled = [&] { return !VpnStateTestPeer::catalogRequestPending(*state); };
      break;
    case Operation::grant:
      running.emplace(state->connect(node(tokyo)));
      break;
    case Operation::renewal:
      driveUntilSent("/v1/connect/grants", grantRequests());
      settled = [&] { return !VpnStateTestPeer::renewalInFlight(*state) && !state->connecting(); };
      break;
    case Operation::reconnect: {
      // The core dies; the state hears of it from the supervisor, in real
      // time, and schedules the reconnect.
      killCore();
      // The death is noticed in real time. The grant count is taken only afterwards, so settling
      // requires at least one new grant request, followed by connected, failed, or a re-armed
      // reconnect timer.
      loop.runUntil([&] { return state->reconnecting(); });
      const int before = grantRequests();
      settled = [&, before] {
        if (grantRequests() == before) return false;
        return state->phase == ConnectionPhase::connected || state->phase == ConnectionPhase::failed ||
               VpnStateTestPeer::reconnectArmed(*state);
      };
      break;
    }
    case Operation::password:
      running.emplace(state->changePassword(tools::demoPassword, "another-password-2"));
      break;
    case Operation::logout:
      running.emplace(state->logout());
      break;
    case Operation::subscription:
    case Operation::singBoxLink: {
      const auto format =
          op == Operation::singBoxLink ? SubscriptionFormat::singBox : SubscriptionFormat::shadowrocket;
      // The coroutine holds its own shared_ptr to the state for as long as it runs; the link
      // handler discards the link, and only the returned flag is kept.
      auto copy = [](std::shared_ptr<VpnState> state, SubscriptionFormat format, bool& copied) -> asio::awaitable<void> {
        VpnState::LinkHandler onLink = [](std::string) -> asio::awaitable<void> { co_return; };
        copied = co_await state->copySubscriptionLink(std::move(onLink), format);
      };
      running.emplace(copy(state, format, copied));
      break;
    }
  }
  const auto realStart = std::chrono::steady_clock::now();
  const auto took = driveUntil(settled, c.endsAt + hangMargin);
  const auto realTook = std::chrono::steady_clock::now() - realStart;
  // Read before the checks, so the cleanup that follows does not count.
  const long peak = memory.growthKiB();

  RecordProperty("virtual_ms", std::to_string(milliseconds(took)));
  RecordProperty("real_ms", std::to_string(milliseconds(std::chrono::duration_cast<Duration>(realTook))));
  RecordProperty("peak_kib", std::to_string(peak));
  EXPECT_EQ(milliseconds(took), milliseconds(c.endsAt)) << "virtual time to the end";
  if (!sanitized()) {
    // Converts the bound to KiB: the default of 24 MiB gives 24576 KiB.
    EXPECT_LT(peak, c.peakMiB * 1024) << "peak resident growth in KiB";
  }

  // Only operations started as a Background can have thrown; timer cases compare against "".
  const std::string thrown = running ? failureMessage(running->error()) : "";
  const auto notice = state->notice.value_or("");
  EXPECT_FALSE(state->sessionBusy);
  EXPECT_FALSE(state->refreshing);
  switch (c.ends) {
    case Ends::refused:
      // A refused login leaves the state signed out; any other refused operation leaves it signed
      // in.
      EXPECT_EQ(state->signedIn(), op != Operation::login);
      if (op == Operation::password) {
        EXPECT_EQ(thrown, c.message);
        EXPECT_EQ(notice, "") << "the dialog shows it, not the notice";
      } else {
        EXPECT_EQ(notice, c.message);
        EXPECT_EQ(thrown, "");
      }
      if (op == Operation::catalog) {
        EXPECT_EQ(state->nodes.size(), nodesBefore);
        EXPECT_EQ(state->catalogUpdatedAt, catalogBefore);
      }
      if (op == Operation::usage) {
        EXPECT_EQ(state->usage.has_value(), usageBefore);
      }
      if (op == Operation::grant || op == Operation::reconnect) {
        EXPECT_EQ(state->phase, ConnectionPhase::failed);
        EXPECT_FALSE(state->connecting());
        EXPECT_FALSE(observed->real->corePid().has_value()) << "no core for a refused grant";
      }
      if (op == Operation::reconnect) {
        EXPECT_FALSE(VpnStateTestPeer::hasReconnectIntent(*state)) << "a permanent failure drops the intent";
      }
      if (op == Operation::subscription || op == Operation::singBoxLink) {
        EXPECT_FALSE(copied);
        EXPECT_EQ(state->copyingSubscription, std::nullopt);
      }
      break;
    case Ends::accepted:
      EXPECT_TRUE(state->signedIn());
      EXPECT_EQ(notice, "");
      EXPECT_EQ(thrown, "");
      if (op == Operation::catalog) {
        EXPECT_EQ(state->catalogUpdatedAt, clock.now());
      }
      if (op == Operation::grant || op == Operation::reconnect) {
        EXPECT_EQ(state->phase, ConnectionPhase::connected);
      }
      if (op == Operation::renewal) {
        EXPECT_EQ(state->phase, ConnectionPhase::connected);
        EXPECT_GT(VpnStateTestPeer::leaseExpiresAt(*state), leaseBefore);
      }
      break;
    case Ends::retried:
      EXPECT_TRUE(state->signedIn());
      EXPECT_EQ(notice, "") << "a failed renewal or poll is silent";
      if (op == Operation::poll) {
        EXPECT_EQ(state->nodes.size(), nodesBefore);
        EXPECT_TRUE(VpnStateTestPeer::pollArmed(*state));
        // A failed poll re-arms the poll timer for 60 s later; this branch checks that the clock
        // holds that wait.
        EXPECT_TRUE(clock.waitsUntil(clock.now() + std::chrono::seconds(60)));
      } else if (op == Operation::reconnect) {
        EXPECT_TRUE(state->reconnecting());
        EXPECT_EQ(state->phase, ConnectionPhase::authorizing);
        EXPECT_TRUE(VpnStateTestPeer::reconnectArmed(*state));
        EXPECT_TRUE(clock.waitsUntil(clock.now() + std::chrono::seconds(3)));
      } else {
        EXPECT_EQ(state->phase, ConnectionPhase::connected);
        EXPECT_EQ(VpnStateTestPeer::leaseExpiresAt(*state), leaseBefore);
        EXPECT_TRUE(VpnStateTestPeer::renewalArmed(*state));
        EXPECT_TRUE(clock.waitsUntil(clock.now() + std::chrono::seconds(20)));
      }
      break;
    case Ends::disconnected:
      EXPECT_TRUE(state->signedIn());
      EXPECT_EQ(notice, c.message);
      EXPECT_EQ(state->phase, ConnectionPhase::disconnected);
      EXPECT_FALSE(state->reconnecting());
      EXPECT_FALSE(observed->real->corePid().has_value());
      break;
    // An ended session also clears the node list.
    case Ends::sessionEnded:
      EXPECT_FALSE(state->signedIn());
      EXPECT_EQ(notice, c.message);
      if (op == Operation::password) {
        EXPECT_EQ(thrown, c.message);
      }
      EXPECT_TRUE(state->nodes.empty());
      break;
  }
  if (c.check) c.check(*this);

  // The client has let go of every connection: once the controller has
  // noticed (a dripping or stalled controller notices at its next write),
  // none is open and no descriptor is left behind.
  driveUntil([&] { return controller().openConnections() == 0; }, std::chrono::minutes(1));
  // The descriptor comparison is made only when the state ended not connected; a connected end is
  // exempt.
  if (state->phase != ConnectionPhase::connected) {
    EXPECT_LE(openDescriptors(), descriptorsBefore) << "no descriptor is left behind";
  }
}

}  // namespace velt::test
