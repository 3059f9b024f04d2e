#pragma once
// A call that waits for a window to be on screen: the display has mapped
// it and the loop has painted it. Showing a window only queues its map for
// the display; work started in the same turn of the loop (a child process
// spawned, a file read) delays the map and then competes with the display
// for the first frame.

#include <gtk/gtk.h>

#include <functional>

#include "app/start/toast.h"

namespace velt::ui {

class OnScreenCall {
 public:
  // Calls `call` once, after `window`'s map and the paint that follows it,
  // unless this object goes first. A window destroyed before its map gets
  // no call.
  OnScreenCall(GtkWindow* window, std::function<void()> call);
  ~OnScreenCall();
  OnScreenCall(const OnScreenCall&) = delete;
  OnScreenCall& operator=(const OnScreenCall&) = delete;

  // True until the call has been made.
  bool pending() const noexcept { return _window || _afterPaint.pending(); }

 private:
  static gboolean onMapped(GtkWidget* window, GdkEvent* event, gpointer self);
  void stopWatching();

  // Until its map; cleared should the window go first.
  GtkWidget* _window;
  std::function<void()> _call;
  ScheduledCall _afterPaint;
};

}  // namespace velt::ui
