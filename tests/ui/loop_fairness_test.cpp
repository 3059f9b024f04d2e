// The loop under GTK: a coroutine that always has more work must not keep
// GTK's idle handlers and redraws from running.

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>
#include <glib.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/window.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/loop/async.h"
#include "tests/support/test_loop.h"
#include "tests/ui/ui_fixture.h"

namespace velt {
namespace {

using test::TestLoop;

TEST(LoopFairness, ABusyCoroutineLeavesIdleHandlersAndRedrawsTheirTurn) {
  test::initGtkOnce();
  TestLoop loop;
  Gtk::Window window;
  Gtk::DrawingArea area;
  int draws = 0;
  area.signal_draw().connect([&](const Cairo::RefPtr<Cairo::Context>&) {
    ++draws;
    return false;
  });
  window.add(area);
  window.set_default_size(200, 100);
  window.show_all();
  loop.runUntil([&] { return draws > 0; });

  // Yields to the loop after every step, so its queue is never empty.
  bool busy = true;
  bool ended = false;
  std::int64_t steps = 0;
  spawn([](bool& busy, bool& ended, std::int64_t& steps) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    while (busy) {
      ++steps;
      co_await asio::post(executor, asio::use_awaitable);
    }
    ended = true;
  }(busy, ended, steps));
  loop.runUntil([&] { return steps > 100; });

  int idles = 0;
  const guint idle = g_idle_add(
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_CONTINUE;
      },
      &idles);
  // Two redraws asked for one after the other, each while the coroutine
  // still runs; a starved loop fails the guard.
  for (int round = 0; round < 2; ++round) {
    const int before = draws;
    area.queue_draw();
    loop.runUntil([&] { return draws > before && idles > round; }, std::chrono::seconds(5));
  }
  // Nor is the coroutine starved in turn.
  const auto stepsBefore = steps;
  loop.runUntil([&] { return steps > stepsBefore + 100; });

  g_source_remove(idle);
  busy = false;
  loop.runUntil([&] { return ended; });
}

}  // namespace
}  // namespace velt
