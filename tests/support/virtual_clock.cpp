#include "tests/support/virtual_clock.h"

#include <algorithm>

namespace velt::test {

VirtualClock::VirtualClock(Instant start) : _start(start) {}

asio::awaitable<void> VirtualClock::sleep(Duration duration) {
  if (duration <= Duration::zero()) co_return;
  // A deadline beyond the timeline's end waits until its end, as the
  // system clock's does.
  const Duration deadline = duration > Duration::max() - _elapsed ? Duration::max() : _elapsed + duration;
  Event wake;
  bool registered = true;
  // The wait leaves the list however the frame ends, also when it is
  // destroyed while suspended.
  struct Registration {
    std::list<Wait>& waits;
    std::list<Wait>::iterator position;
    bool& registered;
    ~Registration() {
      if (registered) waits.erase(position);
    }
  } registration{_waits, _waits.insert(_waits.end(), Wait{deadline, &wake, &registered}), registered};
  co_await wake.wait();
}

void VirtualClock::advance(Duration duration) {
  const Duration target = duration > Duration::max() - _elapsed ? Duration::max() : _elapsed + duration;
  auto* loop = MainLoop::current();
  if (loop) loop->runUntilIdle();
  for (;;) {
    auto next = std::min_element(_waits.begin(), _waits.end(),
                                 [](const Wait& a, const Wait& b) { return a.deadline < b.deadline; });
    if (next == _waits.end() || next->deadline > target) break;
    _elapsed = std::max(_elapsed, next->deadline);
    Event* wake = next->wake;
    *next->registered = false;
    _waits.erase(next);
    wake->set();
    if (loop) loop->runUntilIdle();
  }
  _elapsed = std::max(_elapsed, target);
  if (loop) loop->runUntilIdle();
}

}  // namespace velt::test
