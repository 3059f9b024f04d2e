#include "app/start/toast.h"

#include <atk/atk.h>

#include "app/start/widget_building.h"
#include "app/start/widget_text.h"

namespace velt::ui {

void ScheduledCall::after(unsigned milliseconds, std::function<void()> call) {
  cancel();
  _call = std::move(call);
  _source = g_timeout_add(milliseconds, run, this);
}

void ScheduledCall::whenIdle(std::function<void()> call, int priority) {
  cancel();
  _call = std::move(call);
  _source = g_idle_add_full(priority, run, this, nullptr);
}

void ScheduledCall::cancel() {
  if (_source != 0) g_source_remove(_source);
  _source = 0;
  _call = nullptr;
}

gboolean ScheduledCall::run(gpointer self) {
  auto* scheduled = static_cast<ScheduledCall*>(self);
  // The call may schedule again or destroy this object.
  scheduled->_source = 0;
  auto call = std::move(scheduled->_call);
  scheduled->_call = nullptr;
  call();
  return G_SOURCE_REMOVE;
}

Toast::Toast() : OwnedWidget(gtk_revealer_new()) {
  GtkRevealer* revealer = GTK_REVEALER(widget());
  gtk_revealer_set_transition_type(revealer, GTK_REVEALER_TRANSITION_TYPE_SLIDE_UP);
  gtk_revealer_set_transition_duration(revealer, 150);
  gtk_widget_set_halign(widget(), GTK_ALIGN_CENTER);
  gtk_widget_set_valign(widget(), GTK_ALIGN_END);
  _box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  addClasses(_box, {"toast"});
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  pack(_box, label, true);
  _label = GTK_LABEL(label);
  gtk_container_add(GTK_CONTAINER(revealer), _box);
  gtk_widget_show_all(_box);
  gtk_widget_set_name(widget(), "transient-message");
  // The revealed box comes and goes with the message; screen readers
  // announce a notification when it appears.
  atk_object_set_role(gtk_widget_get_accessible(_box), ATK_ROLE_NOTIFICATION);
}

void Toast::present(const std::string& text, unsigned milliseconds) {
  GtkRevealer* revealer = GTK_REVEALER(widget());
  // Still on screen (replaced, or sliding away) when already mapped.
  const bool onScreen = gtk_widget_get_mapped(_box);
  dismiss();
  gtk_label_set_text(_label, text.c_str());
  setAccessibleName(_box, text);
  // Replace at once: no slide between two messages.
  gtk_revealer_set_transition_duration(revealer, 0);
  gtk_revealer_set_reveal_child(revealer, TRUE);
  gtk_revealer_set_transition_duration(revealer, 150);
  // A message that replaces another one does not map the box again; tell
  // assistive tools it appeared all the same, so the new text is announced.
  if (onScreen) atk_object_notify_state_change(gtk_widget_get_accessible(_box), ATK_STATE_SHOWING, TRUE);
  _timeout.after(milliseconds, [this] { gtk_revealer_set_reveal_child(GTK_REVEALER(widget()), FALSE); });
}

void Toast::dismiss() {
  _timeout.cancel();
  gtk_revealer_set_reveal_child(GTK_REVEALER(widget()), FALSE);
}

bool Toast::showing() const { return gtk_revealer_get_reveal_child(GTK_REVEALER(widget())); }

std::string Toast::text() const { return gtk_label_get_text(_label); }

}  // namespace velt::ui
