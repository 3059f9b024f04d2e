#pragma once
// Small asynchronous building blocks shared by every subsystem: spawning a
// coroutine on the one loop, an event many coroutines await, a race against
// a time limit, a shared pending operation, cancellable timers and a
// broadcast stream.

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/loop/clock.h"
#include "app/loop/main_loop.h"

namespace velt {

using loop::LoopExecutor;
using loop::MainLoop;

// The loop's executor. Valid while a MainLoop exists.
LoopExecutor loopExecutor();

// Runs `op` on the loop without waiting for it. A stray exception becomes a
// report of the loop, never a crash; a cancelled coroutine ends quietly.
void spawn(asio::awaitable<void> op);

// As spawn, bound to `slot` so the owner can cancel it. The signal behind
// `slot` must live until the operation has completed, which may be a step
// after the coroutine's frame is gone.
void spawn(asio::awaitable<void> op, asio::cancellation_slot slot);

// Whether `error` is the end of a cancelled wait.
bool isCancellation(const std::exception_ptr& error);

// A time limit passed. Lower layers turn it into their finished messages.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("operation timed out") {}
};

// A one-way latch that any number of coroutines wait for. Waiting is
// cancellable per waiter; setting wakes every waiter.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool isSet() const noexcept { return _set; }
  void set();

  // Completes once the event is set (at once if it is). Cancellation ends
  // this wait with asio::error::operation_aborted.
  asio::awaitable<void> wait();

 private:
  struct Waiter {
    asio::steady_timer timer;
    bool registered = true;
  };
  bool _set = false;
  std::list<Waiter*> _waiters;
};

namespace detail {

template <typename T>
struct Outcome {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Value> value;
  std::exception_ptr error;
};

}  // namespace detail

// Races `op` against `limit` on `clock`: whichever ends first wins, the
// other is cancelled and awaited. Throws TimeoutError when the limit passes
// first; otherwise gives the result of `op` or rethrows its failure.
template <typename T>
asio::awaitable<T> withTimeout(Clock& clock, Duration limit, asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  // The time limit is launched first: it always suspends, so it is ready to
  // be cancelled however fast `op` completes.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, clock.sleep(limit), asio::deferred),
                                                       asio::co_spawn(ex, std::move(op), asio::deferred));
  if constexpr (std::is_void_v<T>) {
    auto [order, timerError, opError] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) {
      if (opError) std::rethrow_exception(opError);
      co_return;
    }
    if (timerError) std::rethrow_exception(timerError);
    throw TimeoutError();
  } else {
    auto [order, timerError, opError, value] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) {
      if (opError) std::rethrow_exception(opError);
      co_return std::move(value);
    }
    if (timerError) std::rethrow_exception(timerError);
    throw TimeoutError();
  }
}

// One running operation that many callers await: the first caller starts
// it, later callers join it and all see the same result or failure.
// Cancelling one waiter only ends that waiter's wait.
template <typename T>
class SharedTask {
 public:
  SharedTask() = default;

  static SharedTask start(asio::awaitable<T> op) {
    SharedTask task;
    task._state = std::make_shared<State>();
    spawn(run(task._state, std::move(op)));
    return task;
  }

  explicit operator bool() const noexcept { return static_cast<bool>(_state); }
  bool done() const noexcept { return _state && _state->finished.isSet(); }
  friend bool operator==(const SharedTask& a, const SharedTask& b) noexcept { return a._state == b._state; }

  asio::awaitable<T> wait() const {
    auto state = _state;
    co_await state->finished.wait();
    if (state->outcome.error) std::rethrow_exception(state->outcome.error);
    if constexpr (!std::is_void_v<T>) co_return *state->outcome.value;
  }

 private:
  struct State {
    Event finished;
    detail::Outcome<T> outcome;
  };

  static asio::awaitable<void> run(std::shared_ptr<State> state, asio::awaitable<T> op) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        state->outcome.value.emplace();
      } else {
        state->outcome.value.emplace(co_await std::move(op));
      }
    } catch (...) {
      state->outcome.error = std::current_exception();
    }
    state->finished.set();
  }

  std::shared_ptr<State> _state;
};

// A one-shot timer on a clock that runs a callback on the loop. Cancelling
// or restarting guarantees the old callback never runs.
class OneShotTimer {
 public:
  OneShotTimer() = default;
  ~OneShotTimer() { cancel(); }
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  void start(Clock& clock, Duration delay, std::function<void()> callback);
  void cancel();
  bool active() const noexcept { return _armed && !_armed->cancelled && !_armed->fired; }

 private:
  struct Armed {
    asio::cancellation_signal signal;
    bool cancelled = false;
    bool fired = false;
  };
  std::shared_ptr<Armed> _armed;
};

// A periodic timer; the callback receives the number of whole periods
// elapsed since start (1 at the first tick).
class PeriodicTimer {
 public:
  PeriodicTimer() = default;
  ~PeriodicTimer() { cancel(); }
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  void start(Clock& clock, Duration period, std::function<void(std::int64_t tick)> callback);
  void cancel();
  bool active() const noexcept { return _armed && !_armed->cancelled; }

 private:
  struct Armed {
    asio::cancellation_signal signal;
    bool cancelled = false;
  };
  std::shared_ptr<Armed> _armed;
};

// A stream of values delivered to every current subscriber, each delivery a
// separate step on the loop. A subscription ends when cancelled or
// destroyed; values sent before it ended but not yet delivered are dropped.
template <typename T>
class Broadcast {
 public:
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept : _subscribers(std::move(other._subscribers)), _id(other._id) {}
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        cancel();
        _subscribers = std::move(other._subscribers);
        _id = other._id;
      }
      return *this;
    }
    ~Subscription() { cancel(); }

    void cancel() {
      if (auto subscribers = _subscribers.lock()) subscribers->erase(_id);
      _subscribers.reset();
    }
    bool active() const { return !_subscribers.expired(); }

   private:
    friend class Broadcast;
    using Map = std::map<std::uint64_t, std::function<void(const T&)>>;
    Subscription(std::weak_ptr<Map> subscribers, std::uint64_t id) : _subscribers(std::move(subscribers)), _id(id) {}
    std::weak_ptr<Map> _subscribers;
    std::uint64_t _id = 0;
  };

  Subscription subscribe(std::function<void(const T&)> listener) {
    auto id = ++_nextId;
    _subscribers->emplace(id, std::move(listener));
    return Subscription(_subscribers, id);
  }

  void send(T value) {
    auto shared = std::make_shared<T>(std::move(value));
    for (auto& [id, listener] : *_subscribers) {
      asio::post(loopExecutor(), [weak = std::weak_ptr(_subscribers), id = id, shared] {
        auto subscribers = weak.lock();
        if (!subscribers) return;
        auto it = subscribers->find(id);
        if (it != subscribers->end()) it->second(*shared);
      });
    }
  }

 private:
  using Map = typename Subscription::Map;
  std::shared_ptr<Map> _subscribers = std::make_shared<Map>();
  std::uint64_t _nextId = 0;
};

}  // namespace velt
