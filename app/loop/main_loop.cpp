#include "app/loop/main_loop.h"

#include <poll.h>

#include <cstdio>
#include <exception>
#include <map>
#include <stdexcept>
#include <vector>

#include <glib.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velt::loop {

namespace {

using Clock = std::chrono::steady_clock;

// Ready internal Asio steps run before each wait, for at most this long, so
// a flood of completions cannot hold GLib's iteration.
constexpr auto readyStepBudget = std::chrono::milliseconds(4);
// One dispatch of the queue runs for at most this long.
constexpr auto dispatchBudget = std::chrono::milliseconds(4);
// When the queue has been dispatched in every iteration for longer than
// this, it yields: it drops to idle priority until it is dispatched there,
// so every GLib source that is ready runs first. A frame takes several
// sources in turn (GDK's event flush just below default priority, then
// layout and paint at redraw priority); skipping a single iteration let
// only the first of them run, and a frame then took two yields.
// A yield ends after this long at most, even while GLib keeps some source
// ready all the time: the Asio side is held back, never starved.
constexpr auto yieldAfter = std::chrono::milliseconds(8);
constexpr int yieldPriority = G_PRIORITY_DEFAULT_IDLE;
constexpr guint yieldLimitMs = 50;

MainLoop* currentLoop = nullptr;

void printError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velt: unhandled error in a loop step: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "velt: unhandled error in a loop step\n");
  }
}

}  // namespace

struct MainLoop::SourceFuncs {
  struct Source {
    GSource base;
    MainLoop* loop;
  };

  static gboolean prepare(GSource* source, gint* timeout) {
    return reinterpret_cast<Source*>(source)->loop->prepareQueue(timeout);
  }
  static gboolean check(GSource* source) { return !reinterpret_cast<Source*>(source)->loop->_queue.empty(); }
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<Source*>(source)->loop->dispatchQueue();
    return G_SOURCE_CONTINUE;
  }

  static GSourceFuncs funcs;
};

GSourceFuncs MainLoop::SourceFuncs::funcs = {
    &MainLoop::SourceFuncs::prepare, &MainLoop::SourceFuncs::check, &MainLoop::SourceFuncs::dispatch, nullptr, {}, {}};

namespace detail {

void enqueue(MainLoop* loop, std::unique_ptr<Task> task) {
  // Only this thread queues work, so GLib cannot be blocked in its poll
  // step now; the next prepare sees the queue and waits no longer.
  loop->_queue.push_back(std::move(task));
}

bool dispatchingOn(const MainLoop* loop) { return loop->_dispatching && currentLoop == loop; }

asio::io_context& contextOf(MainLoop* loop) { return loop->context(); }

}  // namespace detail

MainLoop::MainLoop() : _reportError(printError) {
  if (currentLoop) throw std::logic_error("only one MainLoop may exist");
  GMainContext* context = g_main_context_default();
  if (!g_main_context_acquire(context)) throw std::logic_error("the default main context belongs to another thread");
  currentLoop = this;
  _previousPoll = reinterpret_cast<void*>(g_main_context_get_poll_func(context));
  g_main_context_set_poll_func(context, &MainLoop::poll);
  _source = g_source_new(&SourceFuncs::funcs, sizeof(SourceFuncs::Source));
  reinterpret_cast<SourceFuncs::Source*>(_source)->loop = this;
  g_source_set_priority(_source, G_PRIORITY_DEFAULT);
  g_source_set_name(_source, "velt-asio-queue");
  g_source_attach(_source, context);
}

MainLoop::~MainLoop() {
  GMainContext* context = g_main_context_default();
  // Asio first, so destroyed handlers cannot touch a half-torn loop; then the
  // queued steps, whose coroutine frames may own I/O objects.
  _io.stop();
  _io.shutdown();
  while (!_queue.empty()) {
    auto task = std::move(_queue.front());
    _queue.pop_front();
  }
  if (_yieldLimit != 0) g_source_remove(_yieldLimit);
  g_source_destroy(_source);
  g_source_unref(_source);
  g_main_context_set_poll_func(context, reinterpret_cast<GPollFunc>(_previousPoll));
  g_main_context_release(context);
  currentLoop = nullptr;
}

MainLoop* MainLoop::current() noexcept { return currentLoop; }

bool MainLoop::iterate(bool mayBlock) { return g_main_context_iteration(nullptr, mayBlock ? TRUE : FALSE); }

void MainLoop::runUntilIdle() {
  for (;;) {
    bool dispatched = iterate(false);
    if (!dispatched && _queue.empty()) {
      // One more look at Asio: a completion may be ready without a GLib
      // source having fired.
      if (!runReadySteps() && _queue.empty()) return;
    }
  }
}

int MainLoop::poll(GPollFD* fds, unsigned int count, int timeout) {
  return currentLoop->pollStep(fds, count, timeout);
}

bool MainLoop::runReadySteps() {
  bool ran = false;
  const auto start = Clock::now();
  while (_io.poll_one() > 0) {
    ran = true;
    if (Clock::now() - start > readyStepBudget) break;
  }
  if (_io.stopped()) _io.restart();
  return ran;
}

std::size_t MainLoop::runReadyStep() {
  const std::size_t ran = _io.poll_one();
  if (_io.stopped()) _io.restart();
  return ran;
}

int MainLoop::pollStep(GPollFD* fds, unsigned int count, int timeout) {
  static_assert(sizeof(GPollFD) == sizeof(pollfd), "GPollFD must match struct pollfd");
  auto* pfds = reinterpret_cast<pollfd*>(fds);

  if (runReadySteps() || !_queue.empty()) timeout = 0;

  // GDK asks for timeout 0 when events are already queued; honour it or
  // input is lost.
  int ready = ::poll(pfds, count, 0);
  if (ready != 0 || timeout == 0) return ready;

  // Wait on GLib's descriptors through Asio's reactor, registered for this
  // wait only: the reactor is edge-triggered, and a permanent registration
  // could miss a level that is already high.
  struct Wake {
    bool fired = false;
  };
  auto wake = std::make_shared<Wake>();
  std::map<int, short> wanted;
  for (unsigned int i = 0; i < count; ++i) {
    if (pfds[i].fd >= 0 && pfds[i].events != 0) wanted[pfds[i].fd] |= pfds[i].events;
  }
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> descriptors;
  descriptors.reserve(wanted.size());
  for (auto [fd, events] : wanted) {
    auto descriptor = std::make_unique<asio::posix::stream_descriptor>(_io);
    boost::system::error_code ec;
    descriptor->assign(fd, ec);
    if (ec) {
      // A descriptor Asio cannot watch (a regular file, say) is always
      // ready for poll(2); let GLib look at it without waiting.
      descriptor.reset();
      for (auto& d : descriptors) d->release();
      return ::poll(pfds, count, 0);
    }
    auto onReady = [wake](const boost::system::error_code& error) {
      if (!error) wake->fired = true;
    };
    if (events & (POLLIN | POLLPRI)) descriptor->async_wait(asio::posix::stream_descriptor::wait_read, onReady);
    if (events & POLLOUT) descriptor->async_wait(asio::posix::stream_descriptor::wait_write, onReady);
    if (!(events & (POLLIN | POLLPRI | POLLOUT))) descriptor->async_wait(asio::posix::stream_descriptor::wait_error, onReady);
    descriptors.push_back(std::move(descriptor));
  }

  asio::steady_timer timer(_io);
  if (timeout > 0) {
    timer.expires_after(std::chrono::milliseconds(timeout));
    timer.async_wait([wake](const boost::system::error_code& error) {
      if (!error) wake->fired = true;
    });
  }

  while (!wake->fired && _queue.empty()) {
    if (_io.run_one() == 0) {
      _io.restart();
      break;
    }
  }

  timer.cancel();
  for (auto& d : descriptors) d->release();
  descriptors.clear();
  // The cancelled waits complete with operation_aborted; run them now so
  // they do not count as work in the next step.
  while (_io.poll_one() > 0) {
  }
  if (_io.stopped()) _io.restart();

  return ::poll(pfds, count, 0);
}

bool MainLoop::prepareQueue(int* timeout) {
  if (_queue.empty()) {
    _streak = false;
    return FALSE;
  }
  *timeout = 0;
  return TRUE;
}

void MainLoop::dispatchQueue() {
  const auto start = Clock::now();
  // Dispatched at idle priority: nothing else was ready, the yield is over.
  if (_yielding) endYield();
  if (!_streak) {
    _streak = true;
    _streakStart = start;
  }
  _dispatching = true;
  for (bool withinBudget = true; withinBudget;) {
    while (!_queue.empty()) {
      auto task = std::move(_queue.front());
      _queue.pop_front();
      try {
        task->run();
      } catch (...) {
        if (_reportError) _reportError(std::current_exception());
      }
      task.reset();
      withinBudget = Clock::now() - start <= dispatchBudget;
      if (!withinBudget) break;
    }
    // I/O that is ready by now completes in this dispatch: a download or a
    // handshake is a chain of such steps, and each would otherwise cost a
    // whole GLib iteration (every source's prepare and check, and a poll).
    if (withinBudget && runReadyStep() == 0) break;
  }
  _dispatching = false;
  if (!_queue.empty() && Clock::now() - _streakStart > yieldAfter) startYield();
}

// Priorities change only in a dispatch: GLib walks its source lists during
// prepare and check, and a priority change moves the source between them.
void MainLoop::startYield() {
  g_source_set_priority(_source, yieldPriority);
  _yielding = true;
  _yieldLimit = g_timeout_add(yieldLimitMs, [](gpointer data) -> gboolean {
    auto* loop = static_cast<MainLoop*>(data);
    loop->_yieldLimit = 0;
    loop->endYield();
    return G_SOURCE_REMOVE;
  }, this);
}

void MainLoop::endYield() {
  if (!_yielding) return;
  g_source_set_priority(_source, G_PRIORITY_DEFAULT);
  _yielding = false;
  _streak = false;
  if (_yieldLimit != 0) g_source_remove(_yieldLimit);
  _yieldLimit = 0;
}

}  // namespace velt::loop
