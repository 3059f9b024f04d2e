// Work that waits for a window to be on screen: never in the turn of the
// loop that shows the window, only once the display has mapped it.

#include "app/start/on_screen_call.h"

#include <memory>

#include <gtest/gtest.h>

#include "tests/ui/ui_fixture.h"

namespace velt::test {
namespace {

struct Watched {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  bool mapped = false;
  int calls = 0;
  bool mappedAtCall = false;

  Watched() {
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<Watched*>(self)->mapped = true;
                       return FALSE;
                     }),
                     this);
  }
  ~Watched() {
    if (window) gtk_widget_destroy(window);
  }
  std::function<void()> call() {
    return [this] {
      ++calls;
      mappedAtCall = mapped;
    };
  }
};

TEST(OnScreenCall, CallsOnceAfterTheDisplayMappedTheWindow) {
  initGtkOnce();
  TestLoop loop;
  Watched watched;
  ui::OnScreenCall call(GTK_WINDOW(watched.window), watched.call());
  gtk_widget_show(watched.window);
  // Shown, and GTK counts it mapped, but the display has not been told yet.
  EXPECT_TRUE(gtk_widget_get_mapped(watched.window));
  EXPECT_EQ(watched.calls, 0);
  EXPECT_TRUE(call.pending());
  loop.runUntil([&] { return watched.calls > 0; });
  EXPECT_TRUE(watched.mappedAtCall);
  EXPECT_FALSE(call.pending());
  // Shown again, nothing more.
  gtk_widget_hide(watched.window);
  gtk_widget_show(watched.window);
  loop.runUntilIdle();
  EXPECT_EQ(watched.calls, 1);
}

TEST(OnScreenCall, NoCallWhenTheCallOrTheWindowGoesFirst) {
  initGtkOnce();
  TestLoop loop;
  {
    // Gone between the map and the call.
    Watched watched;
    auto call = std::make_unique<ui::OnScreenCall>(GTK_WINDOW(watched.window), watched.call());
    gtk_widget_show(watched.window);
    loop.runUntil([&] { return watched.mapped; });
    call.reset();
    loop.runUntilIdle();
    EXPECT_EQ(watched.calls, 0);
  }
  {
    // Gone before the window was shown.
    Watched watched;
    auto call = std::make_unique<ui::OnScreenCall>(GTK_WINDOW(watched.window), watched.call());
    call.reset();
    gtk_widget_show(watched.window);
    loop.runUntil([&] { return watched.mapped; });
    loop.runUntilIdle();
    EXPECT_EQ(watched.calls, 0);
  }
  {
    // The window destroyed before its map; the call outlives it.
    Watched watched;
    ui::OnScreenCall call(GTK_WINDOW(watched.window), watched.call());
    gtk_widget_destroy(std::exchange(watched.window, nullptr));
    loop.runUntilIdle();
    EXPECT_FALSE(call.pending());
    EXPECT_EQ(watched.calls, 0);
  }
}

}  // namespace
}  // namespace velt::test
