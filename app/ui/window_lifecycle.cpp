/*
 * Turns three window flags (mapped, iconified, active) into one lifecycle state. The state is
 * recomputed on four signals: focus, map, unmap and window-state. Observers hear of it only when
 * the computed state differs from the last one.
 */
#include "app/ui/window_lifecycle.h"

#include <algorithm>
#include <stdexcept>

namespace velt::ui {

WindowLifecycle::~WindowLifecycle() { detach(); }

void WindowLifecycle::attach(GtkWindow* window) {
  if (_window) throw std::logic_error("the lifecycle binding follows one window");
  _window = window;
  g_signal_connect(window, "notify::is-active", G_CALLBACK(onActiveChanged), this);
  g_signal_connect(window, "map", G_CALLBACK(onChanged), this);
  g_signal_connect(window, "unmap", G_CALLBACK(onChanged), this);
  g_signal_connect_after(window, "window-state-event", G_CALLBACK(onWindowState), this);
  // Sets the state at once instead of waiting for the first signal.
  update();
}

void WindowLifecycle::onChanged(GtkWidget*, gpointer self) { static_cast<WindowLifecycle*>(self)->update(); }

void WindowLifecycle::onActiveChanged(GObject*, GParamSpec*, gpointer self) {
  static_cast<WindowLifecycle*>(self)->update();
}

gboolean WindowLifecycle::onWindowState(GtkWidget*, GdkEventWindowState*, gpointer self) {
  static_cast<WindowLifecycle*>(self)->update();
  // FALSE lets the other window-state handlers run as well.
  return FALSE;
}

void WindowLifecycle::detach() {
  if (_window) g_signal_handlers_disconnect_by_data(_window, this);
  _window = nullptr;
}

void WindowLifecycle::addObserver(LifecycleObserver& observer) {
  // Adding the same observer twice registers it once.
  if (std::find(_observers.begin(), _observers.end(), &observer) == _observers.end()) _observers.push_back(&observer);
}

void WindowLifecycle::removeObserver(LifecycleObserver& observer) { std::erase(_observers, &observer); }

void WindowLifecycle::update() {
  if (!_window) return;
  AppLifecycleState next = AppLifecycleState::hidden;
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(_window));
  const bool iconified = gdkWindow && (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_ICONIFIED);
  // A window that is mapped and not minimised is resumed when active and inactive otherwise; every
  // other case is hidden.
  if (gtk_widget_get_mapped(GTK_WIDGET(_window)) && !iconified) {
    next = gtk_window_is_active(_window) ? AppLifecycleState::resumed : AppLifecycleState::inactive;
  }
  if (_state == next) return;
  _state = next;
  // An observer may remove itself while being told.
  const auto observers = _observers;
  for (auto* observer : observers) {
    // Iterating a copy and rechecking membership skips an observer that an earlier one removed
    // during this round.
    if (std::find(_observers.begin(), _observers.end(), observer) != _observers.end()) {
      observer->didChangeAppLifecycleState(next);
    }
  }
}

}  // namespace velt::ui
