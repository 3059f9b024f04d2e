/*
 * Gives the screens two GTK helpers. ScreenDialog keeps a dialog's window alive when it is closed.
 * DropDown is a menu button whose label shows either a hint or the selected entry, with a menu
 * built from its entries. The button carries a pointer back to its DropDown so `of` can find it
 * from any widget. Picking a menu item goes through `choose` to `onChosen`. The label changes only
 * through `setSelected`, which `setEntries` also calls to keep the selection in range.
 */
#include "app/ui/widgets.h"

#include <atk/atk.h>

#include "app/start/icon_image.h"
#include "app/start/theme.h"

namespace velt::ui {

ScreenDialog::ScreenDialog(GtkWidget* dialog) : OwnedWidget(dialog) {
  // Escape or the window manager's close: GtkDialog's own handler answers
  // GTK_RESPONSE_DELETE_EVENT, once; the window stays for its owner to hide
  // and free.
  g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_true), nullptr);
}

ScreenDialog::~ScreenDialog() = default;

namespace {

constexpr const char* dropDownKey = "velt-drop-down";
constexpr const char* entryIndexKey = "velt-entry-index";

}  // namespace

DropDown::DropDown(std::string hint) : OwnedWidget(gtk_menu_button_new()), _hint(std::move(hint)) {
  GtkWidget* button = widget();
  // Read back by `of`; the destructor clears it so a lookup after destruction returns null.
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
  // No entries yet, so this shows the hint and sets the accessible name.
  setSelected(-1);
}

DropDown::~DropDown() {
  g_object_set_data(G_OBJECT(widget()), dropDownKey, nullptr);
  // Drops every handler bound to this object on the menu and its items, so a later activation
  // cannot call into freed memory.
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
  // Identical lists leave the existing menu items untouched.
  if (entries == _entries && keys == _keys) return;
  _entries = entries;
  _keys = keys;
  gtk_container_foreach(GTK_CONTAINER(_menu), [](GtkWidget* item, gpointer) { gtk_widget_destroy(item); }, nullptr);
  // Item names follow the button's name: a button named "settings-appearance" with keys {"system",
  // "dark"} gives "settings-appearance-dark" for entry 1, and with no keys entry 2 becomes
  // "settings-appearance-2".
  const std::string prefix = std::string(gtk_widget_get_name(widget())) + "-";
  for (std::size_t i = 0; i < _entries.size(); ++i) {
    GtkWidget* item = gtk_menu_item_new_with_label(_entries[i].c_str());
    gtk_widget_set_name(item, (prefix + (i < _keys.size() ? _keys[i] : std::to_string(i))).c_str());
    // The index is stored as a pointer-sized integer and read back in onItemActivated.
    g_object_set_data(G_OBJECT(item), entryIndexKey, GSIZE_TO_POINTER(i));
    g_signal_connect(item, "activate", G_CALLBACK(onItemActivated), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(_menu), item);
  }
  gtk_widget_show_all(GTK_WIDGET(_menu));
  // A selection still in range is kept; with _selected 3 and two new entries it falls back to -1,
  // the hint.
  setSelected(_selected < static_cast<int>(_entries.size()) ? _selected : -1);
}

void DropDown::onItemActivated(GtkMenuItem* item, gpointer self) {
  const auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), entryIndexKey));
  static_cast<DropDown*>(self)->choose(static_cast<int>(index));
}

void DropDown::setSelected(int index) {
  // Any index outside the entries, negative ones included, becomes -1.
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
  // Does not change `_selected`: the handler of `onChosen` must call setSelected for the label to
  // follow.
  if (index < 0 || index >= static_cast<int>(_entries.size()) || !gtk_widget_is_sensitive(widget())) return;
  if (onChosen) onChosen(index);
}

}  // namespace velt::ui
