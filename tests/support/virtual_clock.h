#pragma once
// A clock whose time moves only when a test says so. Waits complete in
// deadline order as `advance` passes their deadlines, and the loop runs the
// woken steps before time moves on, so chains of timers behave as they would
// in real time.

#include <list>

#include "app/loop/async.h"
#include "app/loop/clock.h"

namespace velt::test {

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(Instant start = Instant(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1)));

  Instant now() const override { return _now; }
  asio::awaitable<void> sleep(Duration duration) override;

  // Moves time forward by `duration`, firing every wait whose deadline is
  // passed and running the loop until idle after each firing.
  void advance(Duration duration);

  // Sets the wall clock without firing anything (the machine's clock was
  // changed); waits keep their own deadlines.
  void jump(Duration offset) { _now += offset; }

  // Waits not yet fired.
  std::size_t pendingWaits() const { return _waits.size(); }

  // Whether a wait not yet fired ends exactly at `deadline`: a test can let
  // a known delay pass once whoever takes it has started waiting.
  bool waitsUntil(Instant deadline) const {
    for (const auto& wait : _waits) {
      if (wait.deadline == deadline) return true;
    }
    return false;
  }

 private:
  struct Wait {
    Instant deadline;
    Event* wake;
  };
  Instant _now;
  std::list<Wait> _waits;
};

}  // namespace velt::test
