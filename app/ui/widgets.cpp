#include "app/ui/widgets.h"

#include <atk/atk.h>
#include <glibmm/main.h>
#include <gtkmm/menuitem.h>

#include "app/start/theme.h"

namespace velt::ui {

Gtk::Label* makeLabel(const std::string& text, std::initializer_list<const char*> classes, bool wrap) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  for (const char* name : classes) label->get_style_context()->add_class(name);
  if (wrap) {
    label->set_line_wrap(true);
    label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  }
  return label;
}

void setText(Gtk::Label& label, const std::string& text) { setLabelText(label.gobj(), text); }

void identify(Gtk::Widget& widget, const std::string& name, const std::string& accessibleName) {
  widget.set_name(name);
  setAccessibleId(widget.gobj(), name.c_str());
  if (!accessibleName.empty()) setAccessibleName(widget, accessibleName);
}

void setAccessibleName(Gtk::Widget& widget, const std::string& accessibleName) {
  setAccessibleName(widget.gobj(), accessibleName);
}

Gtk::Widget& placed(const OwnedWidget& element) { return *Glib::wrap(element.widget()); }

void setVisible(Gtk::Widget& widget, bool visible) {
  if (widget.get_visible() != visible) widget.set_visible(visible);
}

void setSensitive(Gtk::Widget& widget, bool sensitive) { setSensitive(widget.gobj(), sensitive); }

Toast::Toast() : _box(Gtk::ORIENTATION_HORIZONTAL) {
  set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_UP);
  set_transition_duration(150);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_END);
  _box.get_style_context()->add_class("toast");
  _label.set_line_wrap(true);
  _box.pack_start(_label, Gtk::PACK_EXPAND_WIDGET);
  add(_box);
  _box.show_all();
  set_name("transient-message");
  // The revealed box comes and goes with the message; screen readers
  // announce a notification when it appears.
  atk_object_set_role(_box.get_accessible()->gobj(), ATK_ROLE_NOTIFICATION);
}

Toast::~Toast() { _timeout.disconnect(); }

void Toast::present(const std::string& text, unsigned milliseconds) {
  // Still on screen (replaced, or sliding away) when already mapped.
  const bool onScreen = _box.get_mapped();
  dismiss();
  _label.set_text(text);
  setAccessibleName(_box, text);
  // Replace at once: no slide between two messages.
  set_transition_duration(0);
  set_reveal_child(true);
  set_transition_duration(150);
  // A message that replaces another one does not map the box again; tell
  // assistive tools it appeared all the same, so the new text is announced.
  if (onScreen) atk_object_notify_state_change(_box.get_accessible()->gobj(), ATK_STATE_SHOWING, TRUE);
  _timeout = Glib::signal_timeout().connect(
      [this] {
        set_reveal_child(false);
        return false;
      },
      milliseconds);
}

void Toast::dismiss() {
  _timeout.disconnect();
  set_reveal_child(false);
}

DropDown::DropDown(std::string hint) : _hint(std::move(hint)), _box(Gtk::ORIENTATION_HORIZONTAL, 8) {
  get_style_context()->add_class("dropdown");
  _value.set_xalign(0);
  set_halign(Gtk::ALIGN_END);
  _arrow.set_from_icon_name("velt-pan-down-symbolic", Gtk::ICON_SIZE_BUTTON);
  _box.pack_start(_value, Gtk::PACK_EXPAND_WIDGET);
  _box.pack_start(_arrow, Gtk::PACK_SHRINK);
  add(_box);
  _box.show_all();
  _menu.set_halign(Gtk::ALIGN_START);
  set_popup(_menu);
  setSelected(-1);
}

void DropDown::setTitle(std::string title) {
  _title = std::move(title);
  syncAccessibleName();
}

void DropDown::setEntries(const std::vector<std::string>& entries, const std::vector<std::string>& keys) {
  if (entries == _entries && keys == _keys) return;
  _entries = entries;
  _keys = keys;
  // Destroying a managed item removes it and frees its wrapper.
  for (auto* child : _menu.get_children()) gtk_widget_destroy(child->gobj());
  const std::string prefix = std::string(get_name()) + "-";
  for (std::size_t i = 0; i < _entries.size(); ++i) {
    auto* item = Gtk::make_managed<Gtk::MenuItem>(_entries[i]);
    item->set_name(prefix + (i < _keys.size() ? _keys[i] : std::to_string(i)));
    item->signal_activate().connect([this, i] { choose(static_cast<int>(i)); });
    _menu.append(*item);
  }
  _menu.show_all();
  setSelected(_selected < static_cast<int>(_entries.size()) ? _selected : -1);
}

void DropDown::setSelected(int index) {
  _selected = index >= 0 && index < static_cast<int>(_entries.size()) ? index : -1;
  auto context = _value.get_style_context();
  if (_selected < 0) {
    setText(_value, _hint);
    context->add_class("hint");
  } else {
    setText(_value, _entries[_selected]);
    context->remove_class("hint");
  }
  syncAccessibleName();
}

void DropDown::syncAccessibleName() {
  // Without a title the shown value alone names it, as GTK does.
  if (!_title.empty()) setAccessibleName(*this, _title + "：" + gtk_label_get_text(_value.gobj()));
}

void DropDown::choose(int index) {
  if (index < 0 || index >= static_cast<int>(_entries.size()) || !is_sensitive()) return;
  if (onChosen) onChosen(index);
}

}  // namespace velt::ui
