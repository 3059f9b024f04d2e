#include "app/ui/widgets.h"

#include <atk/atk.h>

#include "app/start/icon_image.h"
#include "app/start/theme.h"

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

ScreenDialog::ScreenDialog(GtkWidget* dialog) : OwnedWidget(dialog) {}

ScreenDialog::~ScreenDialog() = default;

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

namespace {

constexpr const char* dropDownKey = "velt-drop-down";
constexpr const char* entryIndexKey = "velt-entry-index";

}  // namespace

DropDown::DropDown(std::string hint) : OwnedWidget(gtk_menu_button_new()), _hint(std::move(hint)) {
  GtkWidget* button = widget();
  g_object_set_data(G_OBJECT(button), dropDownKey, this);
  addClasses(button, {"dropdown"});
  gtk_widget_set_halign(button, GTK_ALIGN_END);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* value = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(value), 0);
  _value = GTK_LABEL(value);
  pack(box, value, true);
  pack(box, newIconImage("velt-pan-down-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_container_add(GTK_CONTAINER(button), box);
  gtk_widget_show_all(box);
  GtkWidget* menu = gtk_menu_new();
  gtk_widget_set_halign(menu, GTK_ALIGN_START);
  _menu = GTK_MENU(menu);
  // The button holds the menu from here on.
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), menu);
  setSelected(-1);
}

DropDown::~DropDown() {
  g_object_set_data(G_OBJECT(widget()), dropDownKey, nullptr);
  g_signal_handlers_disconnect_by_data(_menu, this);
  gtk_container_foreach(GTK_CONTAINER(_menu), [](GtkWidget* item, gpointer self) {
    g_signal_handlers_disconnect_by_data(item, self);
  }, this);
}

DropDown* DropDown::of(GtkWidget* widget) {
  return widget ? static_cast<DropDown*>(g_object_get_data(G_OBJECT(widget), dropDownKey)) : nullptr;
}

void DropDown::setTitle(std::string title) {
  _title = std::move(title);
  syncAccessibleName();
}

void DropDown::setEntries(const std::vector<std::string>& entries, const std::vector<std::string>& keys) {
  if (entries == _entries && keys == _keys) return;
  _entries = entries;
  _keys = keys;
  gtk_container_foreach(GTK_CONTAINER(_menu), [](GtkWidget* item, gpointer) { gtk_widget_destroy(item); }, nullptr);
  const std::string prefix = std::string(gtk_widget_get_name(widget())) + "-";
  for (std::size_t i = 0; i < _entries.size(); ++i) {
    GtkWidget* item = gtk_menu_item_new_with_label(_entries[i].c_str());
    gtk_widget_set_name(item, (prefix + (i < _keys.size() ? _keys[i] : std::to_string(i))).c_str());
    g_object_set_data(G_OBJECT(item), entryIndexKey, GSIZE_TO_POINTER(i));
    g_signal_connect(item, "activate", G_CALLBACK(onItemActivated), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(_menu), item);
  }
  gtk_widget_show_all(GTK_WIDGET(_menu));
  setSelected(_selected < static_cast<int>(_entries.size()) ? _selected : -1);
}

void DropDown::onItemActivated(GtkMenuItem* item, gpointer self) {
  const auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), entryIndexKey));
  static_cast<DropDown*>(self)->choose(static_cast<int>(index));
}

void DropDown::setSelected(int index) {
  _selected = index >= 0 && index < static_cast<int>(_entries.size()) ? index : -1;
  GtkWidget* value = GTK_WIDGET(_value);
  if (_selected < 0) {
    setLabelText(_value, _hint);
    setClass(value, "hint", true);
  } else {
    setLabelText(_value, _entries[_selected]);
    setClass(value, "hint", false);
  }
  syncAccessibleName();
}

std::string DropDown::shownText() const { return gtk_label_get_text(_value); }

void DropDown::syncAccessibleName() {
  // Without a title the shown value alone names it, as GTK does.
  if (!_title.empty()) setAccessibleName(widget(), _title + "：" + gtk_label_get_text(_value));
}

void DropDown::choose(int index) {
  if (index < 0 || index >= static_cast<int>(_entries.size()) || !gtk_widget_is_sensitive(widget())) return;
  if (onChosen) onChosen(index);
}

}  // namespace velt::ui
