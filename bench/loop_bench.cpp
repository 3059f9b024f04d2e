// Measures the one loop under GTK: idle cost, Asio timer lateness while GTK
// is idle, and GTK timeout lateness and frame rate while the Asio side is
// busy. Run through bench/loop-bench, which supplies a display.
//
//   loop_bench idle SECONDS   runs the loop with nothing scheduled
//   loop_bench timers         Asio timer lateness, GTK idle
//   loop_bench busy           GTK lateness and frames, Asio busy

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "app/loop/async.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace asio = boost::asio;

// Sorts its own copy and picks the element at floor(p × (n − 1)). For example, with 300 values and
// p = 0.99 the index is 296, and p = 1.0 gives the maximum. An empty set gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

// Shows the window before returning, so every mode runs its loop with a mapped 640×360 window and
// a drawing area in it.
GtkWidget* makeWindow() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 360);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_widget_show_all(window);
  return window;
}

// Set by whichever callback or coroutine ends the current mode. It is never reset, because each
// process runs a single mode.
bool finished = false;

// Each iteration may block until a source is ready. The loop returns only after something sets
// finished.
void runUntilFinished() {
  while (!finished) g_main_context_iteration(nullptr, TRUE);
}

int idle(int seconds) {
  velt::loop::MainLoop loop;
  GtkWidget* window = makeWindow();
  (void)window;
  // Fires once and then removes itself. A seconds value of 0, which atoi gives for non-numeric
  // text, ends the run almost at once.
  g_timeout_add_seconds(static_cast<guint>(seconds), [](gpointer) -> gboolean {
    finished = true;
    return G_SOURCE_REMOVE;
  }, nullptr);
  runUntilFinished();
  std::printf("idle: ran %d s with nothing scheduled\n", seconds);
  return 0;
}

// Waits on 300 fresh 10 ms timers one after another, about 3 s in all. Each sample is how many
// milliseconds the wake came after the expiry that was set when the timer was made.
asio::awaitable<void> measureTimers(std::vector<double>& lateness) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 300; ++i) {
    asio::steady_timer timer(ex, 10ms);
    // Taken before waiting, so setup time before the wait does not count as lateness.
    const auto deadline = timer.expiry();
    co_await timer.async_wait(asio::use_awaitable);
    lateness.push_back(std::chrono::duration<double, std::milli>(Steady::now() - deadline).count());
  }
  finished = true;
}

int timers() {
  velt::loop::MainLoop loop;
  makeWindow();
  std::vector<double> lateness;
  // The coroutine writes into this local vector. runUntilFinished returns only after the
  // coroutine's last push, so the report sees all 300 entries.
  velt::spawn(measureTimers(lateness));
  runUntilFinished();
  std::printf("asio timer lateness, GTK idle: p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu timers)\n",
              percentile(lateness, 0.5), percentile(lateness, 0.99), percentile(lateness, 1.0), lateness.size());
  return 0;
}

// Keeps the Asio side busy: a loopback ping-pong and a stream of posted
// steps, each doing a little work.
asio::awaitable<void> pingPong(bool& stop) {
  using tcp = asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the kernel pick a free port, which local_endpoint then reports for the connect.
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(ex);
  co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto b = co_await acceptor.async_accept(asio::use_awaitable);
  char byte = 'x';
  while (!stop) {
    co_await asio::async_write(a, asio::buffer(&byte, 1), asio::use_awaitable);
    co_await asio::async_read(b, asio::buffer(&byte, 1), asio::use_awaitable);
  }
}

// Each step does 2000 additions, then posts itself back to the executor, so other handlers can run
// between steps. volatile keeps the additions from being optimised away.
asio::awaitable<void> spin(bool& stop, long& steps) {
  volatile double sink = 0;
  while (!stop) {
    for (int i = 0; i < 2000; ++i) sink = sink + i * 0.5;
    ++steps;
    co_await asio::post(asio::use_awaitable);
  }
}

// Shared by the timeout and the tick callback through their data pointer. It lives on busy's stack
// for the whole run.
struct BusyState {
  std::vector<double> lateness;
  Steady::time_point expected;
  int frames = 0;
  Steady::time_point firstFrame{};
  Steady::time_point lastFrame{};
};

int busy() {
  velt::loop::MainLoop loop;
  GtkWidget* window = makeWindow();
  bool stop = false;
  long steps = 0;
  velt::spawn(pingPong(stop));
  velt::spawn(spin(stop, steps));
  BusyState state;
  state.expected = Steady::now() + 10ms;
  g_timeout_add(10, [](gpointer data) -> gboolean {
    auto* s = static_cast<BusyState*>(data);
    auto now = Steady::now();
    s->lateness.push_back(std::chrono::duration<double, std::milli>(now - s->expected).count());
    // Re-based on the actual firing time, so each sample is one interval's overrun rather than
    // accumulated drift. For example, a firing at 12 ms gives 2 ms of lateness and sets the next
    // expected time to 22 ms.
    s->expected = now + 10ms;
    if (s->lateness.size() >= 300) {
      finished = true;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }, &state);
  // Runs on every frame-clock tick. Queueing a draw keeps the clock producing frames.
  gtk_widget_add_tick_callback(window, [](GtkWidget* widget, GdkFrameClock*, gpointer data) -> gboolean {
    auto* s = static_cast<BusyState*>(data);
    auto now = Steady::now();
    if (s->frames == 0) s->firstFrame = now;
    s->lastFrame = now;
    ++s->frames;
    gtk_widget_queue_draw(widget);
    return G_SOURCE_CONTINUE;
  }, &state, nullptr);
  runUntilFinished();
  stop = true;
  // The rate counts intervals between ticks, not ticks. For example, 181 frames over 3.0 s gives
  // (181 − 1) / 3 = 60 frames/s. A single frame gives 0 seconds and so a reported rate of 0.
  double seconds = std::chrono::duration<double>(state.lastFrame - state.firstFrame).count();
  std::printf("GTK 10 ms timeout lateness, Asio busy: p50 %.3f ms, p99 %.3f ms\n", percentile(state.lateness, 0.5),
              percentile(state.lateness, 0.99));
  std::printf("frame rate, Asio busy: %.1f frames/s (%d frames); busy Asio steps: %ld\n",
              seconds > 0 ? (state.frames - 1) / seconds : 0.0, state.frames, steps);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // Only idle takes an argument, and it defaults to 10 seconds. Any other first argument prints
  // the usage and exits with 2.
  if (argc >= 2 && std::strcmp(argv[1], "idle") == 0) return idle(argc >= 3 ? std::atoi(argv[2]) : 10);
  if (argc >= 2 && std::strcmp(argv[1], "timers") == 0) return timers();
  if (argc >= 2 && std::strcmp(argv[1], "busy") == 0) return busy();
  std::fprintf(stderr, "usage: loop_bench idle SECONDS | timers | busy\n");
  return 2;
}
