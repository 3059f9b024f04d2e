#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "app/loop/async.h"
#include "tests/support/test_loop.h"
#include "tests/support/virtual_clock.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using test::TestLoop;
using test::VirtualClock;
using tcp = asio::ip::tcp;

TEST(MainLoop, RunsCoroutinesAndGlibSourcesOnOneThread) {
  TestLoop t;
  std::vector<std::string> order;
  g_idle_add(
      [](gpointer data) -> gboolean {
        static_cast<std::vector<std::string>*>(data)->push_back("glib idle");
        return G_SOURCE_REMOVE;
      },
      &order);
  auto value = t.run([](std::vector<std::string>& order) -> asio::awaitable<int> {
    order.push_back("coroutine");
    co_await systemClock().sleep(5ms);
    order.push_back("after timer");
    co_return 42;
  }(order));
  EXPECT_EQ(value, 42);
  EXPECT_EQ(order.front(), "coroutine");
  // The idle source runs on the same loop, while the coroutine waits or,
  // on a loaded machine where the timer is already due, right after.
  t.runUntil([&] { return std::find(order.begin(), order.end(), "glib idle") != order.end(); });
}

TEST(MainLoop, SocketsCompleteThroughTheLoop) {
  TestLoop t;
  auto echoed = t.run([]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto server = co_await acceptor.async_accept(asio::use_awaitable);
    co_await asio::async_write(client, asio::buffer(std::string("ping")), asio::use_awaitable);
    std::array<char, 4> data{};
    co_await asio::async_read(server, asio::buffer(data), asio::use_awaitable);
    co_return std::string(data.begin(), data.end());
  }());
  EXPECT_EQ(echoed, "ping");
}

TEST(MainLoop, GlibTimeoutFiresWhileAsioWaits) {
  TestLoop t;
  bool fired = false;
  g_timeout_add(
      10, [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &fired);
  // The coroutine waits far longer than the GLib timeout; the loop must not
  // sleep through GLib's deadline.
  bool cancelled = false;
  asio::cancellation_signal stop;
  spawn(
      [](bool& cancelled) -> asio::awaitable<void> {
        try {
          co_await systemClock().sleep(10s);
        } catch (const boost::system::system_error&) {
          cancelled = true;
        }
      }(cancelled),
      stop.slot());
  t.runUntil([&] { return fired; }, 2s);
  asio::post(t.loop().executor(), [&] { stop.emit(asio::cancellation_type::terminal); });
  t.runUntil([&] { return cancelled; }, 2s);
}

TEST(MainLoop, StrayExceptionsAreReportedNotPropagated) {
  TestLoop t;
  std::string reported;
  t.loop().setErrorReporter([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      reported = error.what();
    }
  });
  spawn([]() -> asio::awaitable<void> {
    co_await asio::post(asio::use_awaitable);
    throw std::runtime_error("boom");
  }());
  t.runUntil([&] { return !reported.empty(); });
  EXPECT_EQ(reported, "boom");
}

// One frame of GTK's, as its frame clock runs it: an event flush just below
// default priority, then a paint at redraw priority.
struct FrameLog {
  const long* steps = nullptr;  // the busy coroutine's, as each phase saw it
  std::vector<long> flushed;
  std::vector<long> painted;
  long idles = 0;
};

gboolean paintPhase(gpointer data);

gboolean flushPhase(gpointer data) {
  auto* log = static_cast<FrameLog*>(data);
  log->flushed.push_back(*log->steps);
  g_idle_add_full(G_PRIORITY_HIGH_IDLE + 20, paintPhase, data, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean paintPhase(gpointer data) {
  auto* log = static_cast<FrameLog*>(data);
  log->painted.push_back(*log->steps);
  // The next frame is due a little later, as at 60 frames/s.
  if (log->painted.size() < 20) g_timeout_add_full(G_PRIORITY_DEFAULT + 1, 16, flushPhase, data, nullptr);
  return G_SOURCE_REMOVE;
}

TEST(MainLoop, BusyQueueYieldsToEveryReadyGlibSourceInTurn) {
  TestLoop t;
  bool stop = false;
  bool stopped = false;
  long steps = 0;
  spawn([](bool& stop, bool& stopped, long& steps) -> asio::awaitable<void> {
    while (!stop) {
      ++steps;
      co_await asio::post(asio::use_awaitable);
    }
    stopped = true;
  }(stop, stopped, steps));
  FrameLog log;
  log.steps = &steps;
  g_idle_add_full(G_PRIORITY_DEFAULT + 1, flushPhase, &log, nullptr);
  const guint idle = g_idle_add(
      [](gpointer data) -> gboolean {
        ++static_cast<FrameLog*>(data)->idles;
        return G_SOURCE_CONTINUE;
      },
      &log);

  t.runUntil([&] { return log.painted.size() == 20; }, 10s);
  g_source_remove(idle);
  stop = true;
  t.runUntil([&] { return stopped; });

  // Each yield lets a whole frame through: the queue never runs between a
  // flush and its paint, so one frame costs one yield, not two.
  EXPECT_EQ(log.flushed, log.painted);
  // Neither side starves: the busy coroutine goes on between frames, and
  // default idle handlers get their turn.
  EXPECT_LT(log.painted.front(), log.painted.back());
  EXPECT_GT(log.idles, 0);
}

TEST(MainLoop, BusyQueueGoesOnWhileGlibKeepsASourceReady) {
  TestLoop t;
  long steps = 0;
  spawn([](long& steps) -> asio::awaitable<void> {
    for (;;) {
      ++steps;
      co_await asio::post(asio::use_awaitable);
    }
  }(steps));
  long flushes = 0;
  const guint flood = g_idle_add_full(
      G_PRIORITY_DEFAULT + 1,
      [](gpointer data) -> gboolean {
        ++*static_cast<long*>(data);
        return G_SOURCE_CONTINUE;
      },
      &flushes, nullptr);
  // The coroutine goes on after the first yield, which ends by its time
  // limit since the flood never stops.
  std::optional<long> atFirstFlush;
  t.runUntil([&] {
    if (flushes > 0 && !atFirstFlush) atFirstFlush = steps;
    return atFirstFlush && steps > *atFirstFlush + 1000;
  }, 5s);
  g_source_remove(flood);
}

TEST(MainLoop, DestroyingWithSuspendedCoroutinesIsClean) {
  // Frames suspended on I/O and timers are destroyed with the loop; the
  // sanitizer build checks nothing leaks or is used after free.
  auto t = std::make_unique<TestLoop>();
  auto ex = t->loop().executor();
  auto acceptor = std::make_shared<tcp::acceptor>(ex, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  spawn([](std::shared_ptr<tcp::acceptor> acceptor) -> asio::awaitable<void> {
    co_await acceptor->async_accept(asio::use_awaitable);
  }(acceptor));
  spawn([]() -> asio::awaitable<void> { co_await systemClock().sleep(1h); }());
  t->loop().runUntilIdle();
  acceptor.reset();
  t.reset();
  SUCCEED();
}

TEST(Async, WithTimeoutGivesResultOrTimeout) {
  TestLoop t;
  auto fast = t.run(withTimeout(systemClock(), 1s, []() -> asio::awaitable<int> { co_return 7; }()));
  EXPECT_EQ(fast, 7);
  EXPECT_THROW(t.run(withTimeout(systemClock(), 20ms,
                                 []() -> asio::awaitable<void> { co_await systemClock().sleep(10s); }())),
               TimeoutError);
  // A failure wins the race as much as a result does: the limit is not
  // waited out.
  const auto started = std::chrono::steady_clock::now();
  try {
    t.run(withTimeout(systemClock(), 10s, []() -> asio::awaitable<void> {
      co_await asio::post(asio::use_awaitable);
      throw std::runtime_error("inner");
    }()));
    FAIL() << "no failure";
  } catch (const TimeoutError&) {
    FAIL() << "the failure became a timeout";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "inner");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Async, SharedTaskRunsOnceForEveryWaiter) {
  TestLoop t;
  VirtualClock clock;
  int runs = 0;
  auto task = SharedTask<int>::start([](VirtualClock& clock, int& runs) -> asio::awaitable<int> {
    ++runs;
    co_await clock.sleep(5s);
    co_return 3;
  }(clock, runs));
  int total = 0;
  for (int i = 0; i < 3; ++i) {
    spawn([](SharedTask<int> task, int& total) -> asio::awaitable<void> { total += co_await task.wait(); }(task, total));
  }
  t.runUntilIdle();
  EXPECT_EQ(total, 0);
  clock.advance(5s);
  EXPECT_EQ(total, 9);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(task.done());
}

TEST(Async, SharedTaskFailureReachesEveryWaiter) {
  TestLoop t;
  auto task = SharedTask<void>::start([]() -> asio::awaitable<void> {
    co_await asio::post(asio::use_awaitable);
    throw std::runtime_error("worker failed");
  }());
  EXPECT_THROW(t.run(task.wait()), std::runtime_error);
  EXPECT_THROW(t.run(task.wait()), std::runtime_error);
}

TEST(Async, TimersOnVirtualClock) {
  TestLoop t;
  VirtualClock clock;
  std::vector<std::int64_t> ticks;
  int shots = 0;
  PeriodicTimer periodic;
  OneShotTimer oneShot;
  OneShotTimer cancelled;
  periodic.start(clock, 1s, [&](std::int64_t tick) { ticks.push_back(tick); });
  oneShot.start(clock, 60s, [&] { ++shots; });
  cancelled.start(clock, 30s, [&] { ++shots; });
  t.runUntilIdle();
  clock.advance(3s);
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{1, 2, 3}));
  cancelled.cancel();
  clock.advance(60s);
  EXPECT_EQ(shots, 1);
  EXPECT_FALSE(oneShot.active());
  EXPECT_EQ(ticks.size(), 63u);
  periodic.cancel();
  clock.advance(10s);
  EXPECT_EQ(ticks.size(), 63u);
}

TEST(Async, RestartingAOneShotTimerDropsTheOldCallback) {
  TestLoop t;
  VirtualClock clock;
  std::vector<std::string> fired;
  OneShotTimer timer;
  timer.start(clock, 10s, [&] { fired.push_back("old"); });
  clock.advance(5s);
  // Later than the old deadline, and then sooner than it.
  timer.start(clock, 10s, [&] { fired.push_back("later"); });
  clock.advance(5s);
  EXPECT_TRUE(fired.empty()) << "the old deadline passed";
  EXPECT_TRUE(timer.active());
  timer.start(clock, 1s, [&] { fired.push_back("sooner"); });
  clock.advance(10s);
  EXPECT_EQ(fired, std::vector<std::string>{"sooner"});
  EXPECT_FALSE(timer.active());

  // Restarted from its own callback, as a poll re-arms itself: each run
  // fires once.
  int runs = 0;
  std::function<void()> rearm = [&] {
    if (++runs < 3) timer.start(clock, 1s, rearm);
  };
  timer.start(clock, 1s, rearm);
  clock.advance(10s);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(clock.pendingWaits(), 0u);
}

// Steady timers count nanoseconds in 64 bits, so a wait of about 292 years
// or more used to wrap around and end at once: a lease expiring centuries
// ahead fired its timers in a loop. Such waits must still wait, on the
// system clock and on the virtual one.
TEST(Async, WaitsCenturiesAheadStillWait) {
  TestLoop t;
  const std::array<Duration, 3> delays{std::chrono::duration_cast<Duration>(std::chrono::years(300)),
                                       std::chrono::duration_cast<Duration>(std::chrono::years(100000)),
                                       Duration::max()};
  for (const auto delay : delays) {
    SCOPED_TRACE(delay.count());
    EXPECT_THROW(t.run(withTimeout(systemClock(), 50ms, systemClock().sleep(delay))), TimeoutError);

    int shots = 0;
    std::vector<std::int64_t> ticks;
    OneShotTimer oneShot;
    PeriodicTimer periodic;
    oneShot.start(systemClock(), delay, [&] { ++shots; });
    periodic.start(systemClock(), delay, [&](std::int64_t tick) { ticks.push_back(tick); });
    t.run(systemClock().sleep(50ms));
    EXPECT_EQ(shots, 0);
    EXPECT_TRUE(ticks.empty());
    EXPECT_TRUE(oneShot.active());

    VirtualClock clock;
    OneShotTimer virtualShot;
    virtualShot.start(clock, delay, [&] { ++shots; });
    clock.advance(std::chrono::days(365));
    EXPECT_EQ(shots, 0);
    EXPECT_TRUE(virtualShot.active());
  }
}

// A deadline already passed fires without a wait, and what the callback
// starts may cancel the timer in the very next step (an expired lease ends
// the connection, which clears the lease timers) while the timer's own
// operation is still winding down: its cancellation signal must outlive it.
TEST(Async, AOneShotTimerCancelledRightAfterFiringAtOnce) {
  TestLoop t;
  VirtualClock clock;
  int shots = 0;
  OneShotTimer timer;
  timer.start(clock, 0s, [&] {
    ++shots;
    asio::post(loopExecutor(), [&] { timer.cancel(); });
  });
  t.runUntilIdle();
  EXPECT_EQ(shots, 1);
  EXPECT_FALSE(timer.active());
}

// GLib's descriptors are polled together with asio's reactor; one that is
// readable before the loop starts waiting must still wake it, also while a
// coroutine holds a long asio wait.
TEST(MainLoop, AGlibDescriptorReadableBeforeTheWaitIsSeen) {
  TestLoop t;
  asio::cancellation_signal stop;
  spawn(systemClock().sleep(60s), stop.slot());
  t.runUntilIdle();

  std::array<int, 2> pipe{};
  ASSERT_EQ(::pipe(pipe.data()), 0);
  ASSERT_EQ(::write(pipe[1], "x", 1), 1);
  int calls = 0;
  const guint source = g_unix_fd_add(
      pipe[0], G_IO_IN,
      [](int fd, GIOCondition, gpointer data) -> gboolean {
        char byte = 0;
        if (::read(fd, &byte, 1) == 1) ++*static_cast<int*>(data);
        return G_SOURCE_CONTINUE;
      },
      &calls);
  // Blocking iterations only: a descriptor the poll missed would leave the
  // loop asleep until the one-second alarm.
  const auto awaitCalls = [&](int count) {
    bool alarm = false;
    const guint alarmSource = g_timeout_add(
        1000,
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &alarm);
    while (calls < count && !alarm) t.loop().iterate(true);
    EXPECT_FALSE(alarm) << "the loop slept through a readable descriptor";
    if (!alarm) g_source_remove(alarmSource);
  };
  awaitCalls(1);
  // And a second byte, once the source has been polled before.
  ASSERT_EQ(::write(pipe[1], "y", 1), 1);
  awaitCalls(2);

  g_source_remove(source);
  ::close(pipe[0]);
  ::close(pipe[1]);
  asio::post(t.loop().executor(), [&] { stop.emit(asio::cancellation_type::terminal); });
  t.runUntilIdle();
}

TEST(Async, BroadcastDeliversToCurrentSubscribers) {
  TestLoop t;
  Broadcast<std::string> stream;
  std::vector<std::string> first, second;
  auto a = stream.subscribe([&](const std::string& s) { first.push_back(s); });
  auto b = stream.subscribe([&](const std::string& s) { second.push_back(s); });
  stream.send("one");
  b.cancel();
  stream.send("two");
  t.runUntilIdle();
  EXPECT_EQ(first, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(second.empty());
}

}  // namespace
}  // namespace velt
