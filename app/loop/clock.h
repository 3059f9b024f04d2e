#pragma once
// The one source of "now" and of every wait of the application. Tests swap
// in a virtual clock and run minutes of leases, polls and back-off in
// milliseconds.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace velt {

namespace asio = boost::asio;

// A UTC instant with microsecond precision.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;
using Duration = std::chrono::microseconds;
// A reading of a clock that only moves forward, for measuring durations: a
// step of the wall clock never shortens or stretches one.
using MonotonicInstant = std::chrono::time_point<std::chrono::steady_clock, Duration>;

class Clock {
 public:
  virtual ~Clock() = default;

  // The present instant (UTC).
  virtual Instant now() const = 0;

  // The present reading of the monotonic clock that `sleep` waits on.
  virtual MonotonicInstant monotonicNow() const = 0;

  // Completes after `duration` (at once when it is not positive), however
  // long that is: a wait beyond what the platform's timers hold is still a
  // wait, never an immediate end. A terminal cancellation ends the wait with
  // asio::error::operation_aborted.
  virtual asio::awaitable<void> sleep(Duration duration) = 0;
};

// Wall-clock "now" and steady-clock waits on the calling coroutine's
// executor.
class SystemClock final : public Clock {
 public:
  Instant now() const override;
  MonotonicInstant monotonicNow() const override;
  asio::awaitable<void> sleep(Duration duration) override;
};

// The program's clock: a process-wide SystemClock.
Clock& systemClock();

}  // namespace velt
