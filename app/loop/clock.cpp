#include "app/loop/clock.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velt {

namespace {

// A steady timer counts nanoseconds in 64 bits: a wait of about 292 years
// or more would wrap around and end at once (an expiry centuries ahead would
// fire its lease timers in a loop). Longer waits are taken in steps of at
// most this, each re-armed against the same deadline.
constexpr Duration kLongestTimerStep = std::chrono::days(7);

}  // namespace

Instant SystemClock::now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

MonotonicInstant SystemClock::monotonicNow() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

asio::awaitable<void> SystemClock::sleep(Duration duration) {
  const MonotonicInstant start = monotonicNow();
  const MonotonicInstant deadline =
      duration > MonotonicInstant::max() - start ? MonotonicInstant::max() : start + duration;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // At least one wait, also for a deadline already passed: the caller
  // always gets a suspension it can be cancelled in.
  do {
    timer.expires_after(std::clamp(deadline - monotonicNow(), Duration::zero(), kLongestTimerStep));
    co_await timer.async_wait(asio::use_awaitable);
  } while (monotonicNow() < deadline);
}

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace velt
