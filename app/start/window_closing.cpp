#include "app/start/window_closing.h"

#include <algorithm>
#include <vector>

namespace velt::ui {

namespace {

// GDK has one event handler for the process; the watches share it.
std::vector<CloseThroughGrabs*> watches;

bool holdsInput(GtkWindow* window) {
  GtkWidget* grab = gtk_window_group_get_current_grab(gtk_window_get_group(window));
  return grab && gtk_widget_get_toplevel(grab) != GTK_WIDGET(window);
}

}  // namespace

void dismissGrabs(GtkWindow* window) {
  GtkWindowGroup* group = gtk_window_get_group(window);
  // One grab ends per round; a grab that will not end stops the loop.
  for (int round = 0; round < 16; ++round) {
    GtkWidget* grab = gtk_window_group_get_current_grab(group);
    // A grab inside the window itself (a press on a slider) lets a close through.
    if (!grab || gtk_widget_get_toplevel(grab) == GTK_WIDGET(window)) return;
    if (GTK_IS_MENU_SHELL(grab)) {
      gtk_menu_shell_cancel(GTK_MENU_SHELL(grab));
    } else {
      GtkWidget* top = gtk_widget_get_toplevel(grab);
      if (GTK_IS_DIALOG(top)) gtk_dialog_response(GTK_DIALOG(top), GTK_RESPONSE_DELETE_EVENT);
      if (gtk_window_group_get_current_grab(group) == grab) gtk_widget_hide(top);
    }
    if (gtk_window_group_get_current_grab(group) == grab) return;
  }
}

CloseThroughGrabs::CloseThroughGrabs(GtkWindow* window, std::function<void()> dismiss)
    : _window(window), _dismiss(std::move(dismiss)) {
  if (!_dismiss) _dismiss = [window] { dismissGrabs(window); };
  if (watches.empty()) gdk_event_handler_set(onEvent, nullptr, nullptr);
  watches.push_back(this);
}

CloseThroughGrabs::~CloseThroughGrabs() {
  std::erase(watches, this);
  if (!watches.empty()) return;
  // GTK's own handler, as gtk_init set it.
  gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
}

void CloseThroughGrabs::onEvent(GdkEvent* event, gpointer) {
  if (event->type == GDK_DELETE) {
    // A watch may go while it handles the request.
    const auto current = watches;
    for (auto* watch : current) {
      if (std::ranges::find(watches, watch) != watches.end() && watch->closeRequested(event)) break;
    }
  }
  gtk_main_do_event(event);
}

bool CloseThroughGrabs::closeRequested(GdkEvent* event) {
  if (event->any.window != gtk_widget_get_window(GTK_WIDGET(_window))) return false;
  if (holdsInput(_window)) _dismiss();
  return true;
}

}  // namespace velt::ui
