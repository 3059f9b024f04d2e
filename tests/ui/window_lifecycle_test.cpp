#include "app/ui/window_lifecycle.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include "tests/support/test_loop.h"
#include "tests/ui/ui_fixture.h"

namespace velt {
namespace {

using test::TestLoop;

class Recorder final : public LifecycleObserver {
 public:
  void didChangeAppLifecycleState(AppLifecycleState state) override { seen.push_back(state); }
  std::vector<AppLifecycleState> seen;
};

// The window system's focus change, as the window manager would send it
// (Xvfb runs none).
void sendFocus(Gtk::Window& window, bool in) {
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.in = in;
  event->focus_change.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  gtk_widget_send_focus_change(GTK_WIDGET(window.gobj()), event);
  gdk_event_free(event);
}

// The state polls the catalog while resumed or inactive and stops while
// hidden, so the mapping decides when the program talks to the controller.
TEST(WindowLifecycle, ActiveIsResumedBehindAnotherIsInactiveWithdrawnIsHidden) {
  test::initGtkOnce();
  TestLoop loop;
  Gtk::Window window;
  Recorder recorder;
  ui::WindowLifecycle lifecycle;
  lifecycle.addObserver(recorder);
  lifecycle.attach(window.gobj());
  EXPECT_EQ(lifecycle.currentState(), AppLifecycleState::hidden) << "not shown yet";

  const auto expect = [&](AppLifecycleState state) {
    loop.runUntilIdle();
    EXPECT_EQ(lifecycle.currentState(), state);
    ASSERT_FALSE(recorder.seen.empty());
    EXPECT_EQ(recorder.seen.back(), state) << "observers hear every change";
  };
  window.show();
  loop.runUntil([&] { return window.get_mapped(); });
  sendFocus(window, true);
  expect(AppLifecycleState::resumed);
  sendFocus(window, false);
  expect(AppLifecycleState::inactive);
  window.hide();
  expect(AppLifecycleState::hidden);
  window.show();
  loop.runUntil([&] { return window.get_mapped(); });
  sendFocus(window, true);
  expect(AppLifecycleState::resumed);

  // Only changes are reported.
  for (std::size_t i = 1; i < recorder.seen.size(); ++i) EXPECT_NE(recorder.seen[i], recorder.seen[i - 1]);

  // Detached, or after an observer removed itself, nothing more is heard.
  const auto heard = recorder.seen.size();
  lifecycle.detach();
  window.hide();
  loop.runUntilIdle();
  EXPECT_EQ(recorder.seen.size(), heard);
  lifecycle.removeObserver(recorder);
  lifecycle.attach(window.gobj());
  window.show();
  loop.runUntil([&] { return window.get_mapped(); });
  EXPECT_EQ(recorder.seen.size(), heard);
}

}  // namespace
}  // namespace velt
