#pragma once
// A clock whose time moves only when a test says so. Waits complete in
// deadline order as `advance` passes their deadlines, and the loop runs the
// woken steps before time moves on, so chains of timers behave as they would
// in real time.

#include <algorithm>
#include <list>
#include <optional>

#include "app/loop/async.h"
#include "app/loop/clock.h"

namespace velt::test {

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(Instant start = Instant(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1)));
  // Waits still registered are left to their frames, which may outlive the
  // clock until the loop goes.
  ~VirtualClock() override {
    for (auto& wait : _waits) *wait.registered = false;
  }
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  Instant now() const override { return _start + _elapsed + _jumped; }
  // Moves with `advance`, not with `jump`.
  MonotonicInstant monotonicNow() const override { return MonotonicInstant(_elapsed); }
  // Waits are on the monotonic timeline, as real timers are.
  asio::awaitable<void> sleep(Duration duration) override;

  // Moves time forward by `duration`, firing every wait whose deadline is
  // passed and running the loop until idle after each firing.
  void advance(Duration duration);

  // Sets the wall clock without moving the timers' clock (the machine's
  // clock was changed, or it slept): no wait fires.
  void jump(Duration offset) { _jumped += offset; }

  // Waits not yet fired.
  std::size_t pendingWaits() const { return _waits.size(); }

  // How far ahead the earliest wait not yet fired ends; none without waits.
  // A test can move time from one event to the next instead of in steps.
  std::optional<Duration> untilNextWait() const {
    if (_waits.empty()) return std::nullopt;
    Duration next = Duration::max();
    for (const auto& wait : _waits) next = std::min(next, wait.deadline);
    return next - _elapsed;
  }

  // Whether a wait not yet fired ends exactly at the wall instant
  // `deadline`: a test can let a known delay pass once whoever takes it has
  // started waiting.
  bool waitsUntil(Instant deadline) const {
    // Compared on the timeline, where a wait without end still fits.
    const Duration offset = deadline - _start - _jumped;
    for (const auto& wait : _waits) {
      if (wait.deadline == offset) return true;
    }
    return false;
  }

 private:
  struct Wait {
    Duration deadline;  // on the monotonic timeline
    Event* wake;
    bool* registered;
  };
  Instant _start;
  Duration _elapsed{};
  Duration _jumped{};
  std::list<Wait> _waits;
};

// The date of another clock with real waits: for the parts of a test world
// that must agree with the virtual date (a grant's expiry) but wait on real
// processes and sockets (the core supervisor's readiness polls and limits).
class RealWaitsClock final : public Clock {
 public:
  explicit RealWaitsClock(Clock& dates) : _dates(dates) {}
  Instant now() const override { return _dates.now(); }
  MonotonicInstant monotonicNow() const override { return systemClock().monotonicNow(); }
  asio::awaitable<void> sleep(Duration duration) override { return systemClock().sleep(duration); }

 private:
  Clock& _dates;
};

}  // namespace velt::test
