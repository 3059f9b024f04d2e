#include "app/start/on_screen_call.h"

#include <utility>

namespace velt::ui {

OnScreenCall::OnScreenCall(GtkWindow* window, std::function<void()> call)
    : _window(GTK_WIDGET(window)), _call(std::move(call)) {
  g_object_add_weak_pointer(G_OBJECT(_window), reinterpret_cast<gpointer*>(&_window));
  // The display's own word that the window is mapped (GDK makes it up at
  // once where the display sends none, as on Wayland).
  g_signal_connect(_window, "map-event", G_CALLBACK(onMapped), this);
}

OnScreenCall::~OnScreenCall() { stopWatching(); }

void OnScreenCall::stopWatching() {
  if (!_window) return;
  g_signal_handlers_disconnect_by_func(_window, reinterpret_cast<gpointer>(onMapped), this);
  g_object_remove_weak_pointer(G_OBJECT(_window), reinterpret_cast<gpointer*>(&_window));
  _window = nullptr;
}

gboolean OnScreenCall::onMapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<OnScreenCall*>(data);
  self->stopWatching();
  // Below everything else the loop has to do: the events the map brings
  // (its expose among them) go first.
  self->_whenIdle.whenIdle(std::move(self->_call), G_PRIORITY_LOW);
  return FALSE;
}

}  // namespace velt::ui
