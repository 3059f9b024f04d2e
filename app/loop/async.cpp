#include "app/loop/async.h"

#include <boost/asio/detached.hpp>

namespace velt {

LoopExecutor loopExecutor() {
  auto* loop = MainLoop::current();
  if (!loop) throw std::logic_error("no MainLoop on this thread");
  return loop->executor();
}

bool isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace {

void reportUnlessCancelled(std::exception_ptr error) {
  if (!error || isCancellation(error)) return;
  // The loop's reporter is the one place stray failures end up.
  auto* loop = MainLoop::current();
  if (!loop) return;
  asio::post(loop->executor(), [error] { std::rethrow_exception(error); });
}

}  // namespace

void spawn(asio::awaitable<void> op) { asio::co_spawn(loopExecutor(), std::move(op), reportUnlessCancelled); }

void spawn(asio::awaitable<void> op, asio::cancellation_slot slot) {
  asio::co_spawn(loopExecutor(), std::move(op), asio::bind_cancellation_slot(slot, reportUnlessCancelled));
}

namespace {

// Spawns a timer's coroutine cancellable through `armed->signal`. The
// completion handler holds `armed`: Asio still reaches the signal after the
// coroutine's own frame is gone (a step that did not wait resumes once more
// before completing), so the owner's cancel() must not be what frees it.
template <typename Armed>
void spawnArmed(asio::awaitable<void> op, const std::shared_ptr<Armed>& armed) {
  asio::co_spawn(loopExecutor(), std::move(op),
                 asio::bind_cancellation_slot(armed->signal.slot(),
                                              [armed](std::exception_ptr error) { reportUnlessCancelled(error); }));
}

// The instant `ticks` periods after `started`, or the latest instant there
// is when that lies beyond it.
MonotonicInstant tickInstant(MonotonicInstant started, Duration period, std::int64_t ticks) {
  if (ticks > (MonotonicInstant::max() - started) / period) return MonotonicInstant::max();
  return started + period * ticks;
}

}  // namespace

void Event::set() {
  if (_set) return;
  _set = true;
  auto waiters = std::move(_waiters);
  _waiters.clear();
  for (auto* waiter : waiters) {
    waiter->registered = false;
    waiter->timer.cancel();
  }
}

asio::awaitable<void> Event::wait() {
  if (_set) co_return;
  // A timer that never expires on its own; set() wakes it by cancelling it.
  Waiter waiter{asio::steady_timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max())};
  // The registration goes with the frame, also when the frame is destroyed
  // while suspended (its loop shut down): set() must never meet a freed
  // waiter.
  struct Registration {
    std::list<Waiter*>& waiters;
    std::list<Waiter*>::iterator position;
    Waiter& waiter;
    ~Registration() {
      if (waiter.registered) waiters.erase(position);
    }
  } registration{_waiters, _waiters.insert(_waiters.end(), &waiter), waiter};
  auto [error] = co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)error;
  if (_set) co_return;
  throw boost::system::system_error(asio::error::operation_aborted);
}

void OneShotTimer::start(Clock& clock, Duration delay, std::function<void()> callback) {
  cancel();
  auto armed = std::make_shared<Armed>();
  _armed = armed;
  spawnArmed(
      [](Clock& clock, Duration delay, std::function<void()> callback, std::shared_ptr<Armed> armed) -> asio::awaitable<void> {
        co_await clock.sleep(delay);
        if (armed->cancelled) co_return;
        armed->fired = true;
        callback();
      }(clock, delay, std::move(callback), armed),
      armed);
}

void OneShotTimer::cancel() {
  if (!_armed) return;
  _armed->cancelled = true;
  if (!_armed->fired) {
    // Cancellation is emitted from a step of the loop, never from inside
    // another handler's completion.
    asio::post(loopExecutor(), [armed = _armed] { armed->signal.emit(asio::cancellation_type::terminal); });
  }
  _armed.reset();
}

void PeriodicTimer::start(Clock& clock, Duration period, std::function<void(std::int64_t)> callback) {
  cancel();
  auto armed = std::make_shared<Armed>();
  _armed = armed;
  spawnArmed(
      [](Clock& clock, Duration period, std::function<void(std::int64_t)> callback,
         std::shared_ptr<Armed> armed) -> asio::awaitable<void> {
        // Ticks follow the start instant, so a late wake-up does not drift
        // the schedule; missed periods are counted, not replayed.
        // The schedule is on the monotonic clock: setting the wall clock
        // back must not stall the ticks.
        const auto started = clock.monotonicNow();
        std::int64_t tick = 0;
        for (;;) {
          auto next = tickInstant(started, period, tick + 1);
          co_await clock.sleep(next - clock.monotonicNow());
          if (armed->cancelled) co_return;
          tick = std::max<std::int64_t>(tick + 1, (clock.monotonicNow() - started) / period);
          callback(tick);
          if (armed->cancelled) co_return;
        }
      }(clock, period, std::move(callback), armed),
      armed);
}

void PeriodicTimer::cancel() {
  if (!_armed) return;
  _armed->cancelled = true;
  asio::post(loopExecutor(), [armed = _armed] { armed->signal.emit(asio::cancellation_type::terminal); });
  _armed.reset();
}

}  // namespace velt
