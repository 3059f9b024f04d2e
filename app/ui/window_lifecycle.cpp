#include "app/ui/window_lifecycle.h"

#include <algorithm>
#include <stdexcept>

namespace velt::ui {

WindowLifecycle::~WindowLifecycle() { detach(); }

void WindowLifecycle::attach(Gtk::Window& window) {
  if (_window) throw std::logic_error("the lifecycle binding follows one window");
  _window = &window;
  _connections.push_back(window.property_is_active().signal_changed().connect([this] { update(); }));
  _connections.push_back(window.signal_map().connect([this] { update(); }));
  _connections.push_back(window.signal_unmap().connect([this] { update(); }));
  _connections.push_back(window.signal_window_state_event().connect(
      [this](GdkEventWindowState*) {
        update();
        return false;
      },
      true));
  update();
}

void WindowLifecycle::detach() {
  for (auto& connection : _connections) connection.disconnect();
  _connections.clear();
  _window = nullptr;
}

void WindowLifecycle::addObserver(LifecycleObserver& observer) {
  if (std::find(_observers.begin(), _observers.end(), &observer) == _observers.end()) _observers.push_back(&observer);
}

void WindowLifecycle::removeObserver(LifecycleObserver& observer) { std::erase(_observers, &observer); }

void WindowLifecycle::update() {
  if (!_window) return;
  AppLifecycleState next = AppLifecycleState::hidden;
  const auto gdkWindow = _window->get_window();
  const bool iconified = gdkWindow && (gdkWindow->get_state() & Gdk::WINDOW_STATE_ICONIFIED);
  if (_window->get_mapped() && !iconified) {
    next = _window->property_is_active().get_value() ? AppLifecycleState::resumed : AppLifecycleState::inactive;
  }
  if (_state == next) return;
  _state = next;
  // An observer may remove itself while being told.
  const auto observers = _observers;
  for (auto* observer : observers) {
    if (std::find(_observers.begin(), _observers.end(), observer) != _observers.end()) {
      observer->didChangeAppLifecycleState(next);
    }
  }
}

}  // namespace velt::ui
