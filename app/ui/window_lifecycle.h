#pragma once
// The application lifecycle seen through the GTK window: resumed while the
// window is shown and active, inactive while shown behind another window,
// hidden while withdrawn or minimised, detached once it is destroyed.

#include <optional>
#include <vector>

#include <gtk/gtk.h>

#include "app/app_state/lifecycle_binding.h"

namespace velt::ui {

class WindowLifecycle final : public LifecycleBinding {
 public:
  WindowLifecycle() = default;
  ~WindowLifecycle() override;
  WindowLifecycle(const WindowLifecycle&) = delete;
  WindowLifecycle& operator=(const WindowLifecycle&) = delete;

  // Starts following `window`; none before this call. Attaching twice is a
  // programming error.
  void attach(GtkWindow* window);
  // Stops following the window; observers hear nothing more.
  void detach();

  std::optional<AppLifecycleState> currentState() const override { return _state; }
  void addObserver(LifecycleObserver& observer) override;
  void removeObserver(LifecycleObserver& observer) override;

 private:
  void update();

  static void onChanged(GtkWidget* window, gpointer self);
  static void onActiveChanged(GObject* window, GParamSpec* property, gpointer self);
  static gboolean onWindowState(GtkWidget* window, GdkEventWindowState* event, gpointer self);

  GtkWindow* _window = nullptr;
  std::optional<AppLifecycleState> _state;
  std::vector<LifecycleObserver*> _observers;
};

}  // namespace velt::ui
