#pragma once
// A call that waits for a window to be on screen, mapped by the display.
// Showing a window only queues its map for the display; work started in
// the same turn of the loop (a child process spawned, files read) holds the
// map back and then competes with the display for the first frame.

#include <gtk/gtk.h>

#include <functional>

#include "app/start/toast.h"

namespace velt::ui {

class OnScreenCall {
 public:
  // Calls `call` once, when the loop is next idle after `window`'s
  // map-event, unless this object goes first. A window destroyed before
  // its map gets no call.
  OnScreenCall(GtkWindow* window, std::function<void()> call);
  ~OnScreenCall();
  OnScreenCall(const OnScreenCall&) = delete;
  OnScreenCall& operator=(const OnScreenCall&) = delete;

  // True until the call has been made.
  bool pending() const noexcept { return _window || _whenIdle.pending(); }

 private:
  static gboolean onMapped(GtkWidget* window, GdkEvent* event, gpointer self);
  void stopWatching();

  // Until its map; cleared should the window go first.
  GtkWidget* _window;
  std::function<void()> _call;
  ScheduledCall _whenIdle;
};

}  // namespace velt::ui
