#pragma once
// Closing the window whatever is open over it. While a modal dialog or a
// menu holds the input, GTK drops every close request of the window under
// it (gtk_main_do_event ignores a delete event outside the current grab):
// gtk_window_close() and the window manager's close button do nothing, and
// a program asked to end by a signal or a logout stays.

#include <functional>

#include <gtk/gtk.h>

namespace velt::ui {

// Ends whatever holds the input of `window`'s group from outside it: a menu
// is dismissed, a modal dialog answered GTK_RESPONSE_DELETE_EVENT (as its
// close button would) and hidden if it stays.
void dismissGrabs(GtkWindow* window);

// While it lives, a close request of the window manager for `window` that
// GTK would drop runs `dismiss` first (which must end the grabs; it
// defaults to dismissGrabs) and then reaches the window as usual.
class CloseThroughGrabs {
 public:
  CloseThroughGrabs(GtkWindow* window, std::function<void()> dismiss = {});
  ~CloseThroughGrabs();
  CloseThroughGrabs(const CloseThroughGrabs&) = delete;
  CloseThroughGrabs& operator=(const CloseThroughGrabs&) = delete;

 private:
  static void onEvent(GdkEvent* event, gpointer data);
  // True when it handled a close request of its window.
  bool closeRequested(GdkEvent* event);

  GtkWindow* _window;
  std::function<void()> _dismiss;
};

}  // namespace velt::ui
