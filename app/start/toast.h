#pragma once
// The transient message at the bottom of the window, which the login page
// shows too, and calls scheduled on the loop.

#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "app/start/shared_widgets.h"

namespace velt::ui {

// A call the loop makes once, after a delay or when idle, unless cancelled
// first; destroying the object cancels it.
class ScheduledCall {
 public:
  ScheduledCall() = default;
  ScheduledCall(const ScheduledCall&) = delete;
  ScheduledCall& operator=(const ScheduledCall&) = delete;
  ~ScheduledCall() { cancel(); }

  // Replaces any call still pending.
  void after(unsigned milliseconds, std::function<void()> call);
  void whenIdle(std::function<void()> call, int priority = G_PRIORITY_DEFAULT_IDLE);
  void cancel();
  bool pending() const noexcept { return _source != 0; }

 private:
  static gboolean run(gpointer self);

  guint _source = 0;
  std::function<void()> _call;
};

// A transient message at the bottom of the window. Showing one replaces any
// message on screen at once. Assistive tools see it as a notification named
// by its text, which they announce each time a message is shown.
class Toast : public OwnedWidget {
 public:
  Toast();

  void present(const std::string& text, unsigned milliseconds = 4000);
  void dismiss();
  bool showing() const;
  std::string text() const;

 private:
  GtkWidget* _box;
  GtkLabel* _label;
  ScheduledCall _timeout;
};

}  // namespace velt::ui
