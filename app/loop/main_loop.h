#pragma once
// One loop for GLib and Asio on the program's only thread.
//
// GLib's main loop (driven by g_application_run or g_main_context_iteration)
// stays the program's loop. MainLoop replaces the poll step of the default
// GMainContext with one that waits on GLib's descriptors and Asio's reactor
// together, and runs every Asio completion and coroutine step through a
// GSource of its own, so application code never runs inside the poll step
// and interleaves with GTK callbacks only at waits.
//
// Build every socket, timer and process from `executor()` (or the
// coroutine's executor), never from `context()` directly: handlers bound to
// the io_context itself would run inside the poll step.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

typedef struct _GSource GSource;
typedef struct _GPollFD GPollFD;

namespace velt::loop {

namespace asio = boost::asio;

class MainLoop;

namespace detail {

// A queued unit of work. Move-only callables (Asio handlers) need their own
// type erasure; std::function would demand copyable targets.
class Task {
 public:
  virtual ~Task() = default;
  virtual void run() = 0;
};

template <typename F>
class TaskFor final : public Task {
 public:
  explicit TaskFor(F&& f) : _f(std::move(f)) {}
  explicit TaskFor(const F& f) : _f(f) {}
  void run() override { _f(); }

 private:
  F _f;
};

void enqueue(MainLoop* loop, std::unique_ptr<Task> task);
bool dispatchingOn(const MainLoop* loop);
asio::io_context& contextOf(MainLoop* loop);

}  // namespace detail

// The executor of the one loop. Its context is the io_context (so I/O
// objects use its reactor); `execute` queues into the loop's GSource, or
// runs inline when it may block and is called from inside that GSource's
// dispatch.
class LoopExecutor {
 public:
  explicit LoopExecutor(MainLoop* loop, bool never = false) noexcept : _loop(loop), _never(never) {}

  asio::io_context& query(asio::execution::context_t) const noexcept { return detail::contextOf(_loop); }

  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return _never ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }

  LoopExecutor require(asio::execution::blocking_t::never_t) const noexcept { return LoopExecutor(_loop, true); }
  LoopExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return LoopExecutor(_loop, false); }

  template <typename F>
  void execute(F&& f) const {
    using Fn = std::decay_t<F>;
    if (!_never && detail::dispatchingOn(_loop)) {
      Fn local(std::forward<F>(f));
      local();
      return;
    }
    detail::enqueue(_loop, std::make_unique<detail::TaskFor<Fn>>(std::forward<F>(f)));
  }

  MainLoop* loop() const noexcept { return _loop; }

  friend bool operator==(const LoopExecutor& a, const LoopExecutor& b) noexcept {
    return a._loop == b._loop && a._never == b._never;
  }
  friend bool operator!=(const LoopExecutor& a, const LoopExecutor& b) noexcept { return !(a == b); }

 private:
  MainLoop* _loop;
  bool _never;
};

// Owns the io_context, the poll step and the queue source of the default
// GMainContext. Exactly one may exist at a time. Destroying it shuts Asio
// down, drops queued work and puts GLib's own poll step back.
class MainLoop {
 public:
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  LoopExecutor executor() noexcept { return LoopExecutor(this); }
  asio::io_context& context() noexcept { return _io; }

  // The loop of this thread, or null.
  static MainLoop* current() noexcept;

  // Runs one GLib iteration; `mayBlock` waits for something to happen.
  // Returns whether a source was dispatched.
  bool iterate(bool mayBlock);

  // Iterates without blocking until no queued work and no ready Asio step
  // is left. Pending I/O and timers do not count as work.
  void runUntilIdle();

  // Whether work is queued for the next dispatch.
  bool hasQueuedWork() const noexcept { return !_queue.empty(); }

  // A stray exception from a queued step never unwinds through GLib's C
  // frames; it goes here (the default prints it on standard error).
  void setErrorReporter(std::function<void(std::exception_ptr)> reporter) { _reportError = std::move(reporter); }

 private:
  friend void detail::enqueue(MainLoop*, std::unique_ptr<detail::Task>);
  friend bool detail::dispatchingOn(const MainLoop*);
  struct SourceFuncs;

  static int poll(GPollFD* fds, unsigned int count, int timeout);
  int pollStep(GPollFD* fds, unsigned int count, int timeout);
  bool runReadySteps();
  // Runs at most one ready Asio step without waiting; gives how many ran.
  std::size_t runReadyStep();
  bool prepareQueue(int* timeout);
  void dispatchQueue();
  void startYield();
  void endYield();

  // The io_context with its shutdown step reachable, so the loop can end
  // Asio's work before dropping its own queue.
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}
    using asio::io_context::shutdown;
  };

  Context _io;
  std::deque<std::unique_ptr<detail::Task>> _queue;
  GSource* _source = nullptr;
  void* _previousPoll = nullptr;
  bool _dispatching = false;
  bool _streak = false;
  // At idle priority, until dispatched there or the limit's timeout fires.
  bool _yielding = false;
  unsigned int _yieldLimit = 0;
  std::chrono::steady_clock::time_point _streakStart{};
  std::function<void(std::exception_ptr)> _reportError;
};

}  // namespace velt::loop
