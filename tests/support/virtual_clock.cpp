#include "tests/support/virtual_clock.h"

#include <algorithm>

namespace velt::test {

VirtualClock::VirtualClock(Instant start) : _now(start) {}

asio::awaitable<void> VirtualClock::sleep(Duration duration) {
  if (duration <= Duration::zero()) co_return;
  Event wake;
  auto position = _waits.insert(_waits.end(), Wait{_now + duration, &wake});
  try {
    co_await wake.wait();
  } catch (...) {
    _waits.erase(position);
    throw;
  }
}

void VirtualClock::advance(Duration duration) {
  const Instant target = _now + duration;
  auto* loop = MainLoop::current();
  if (loop) loop->runUntilIdle();
  for (;;) {
    auto next = std::min_element(_waits.begin(), _waits.end(),
                                 [](const Wait& a, const Wait& b) { return a.deadline < b.deadline; });
    if (next == _waits.end() || next->deadline > target) break;
    _now = std::max(_now, next->deadline);
    Event* wake = next->wake;
    _waits.erase(next);
    wake->set();
    if (loop) loop->runUntilIdle();
  }
  _now = std::max(_now, target);
  if (loop) loop->runUntilIdle();
}

}  // namespace velt::test
