#include "app/ui/widgets.h"

#include <atk/atk.h>
#include <gdkmm/general.h>
#include <gdkmm/pixbuf.h>
#include <glibmm/main.h>
#include <gtkmm/menuitem.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "app/ui/theme.h"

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

void setText(Gtk::Label& label, const std::string& text) {
  // Bytes, not Glib::ustring's comparison: that one collates by locale and
  // costs more than the whole rest of a sync pass over a large catalog.
  const char* current = gtk_label_get_text(label.gobj());
  if (!current || text != current) label.set_text(text);
}

namespace {

void setAccessibleId(GtkWidget* widget, const char* id) {
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  const char* current = atk_object_get_accessible_id(accessible);
  if (!current || std::strcmp(current, id) != 0) atk_object_set_accessible_id(accessible, id);
}

// Runs for every widget that enters or leaves a window.
gboolean exposeNameOnEntry(GSignalInvocationHint*, guint, const GValue* parameters, gpointer) {
  auto* widget = GTK_WIDGET(g_value_get_object(&parameters[0]));
  // A widget without a name answers with its type's name.
  const char* name = gtk_widget_get_name(widget);
  if (!name || std::strcmp(name, G_OBJECT_TYPE_NAME(widget)) == 0) return TRUE;
  // Leaving a window (being destroyed, mostly) needs no accessible.
  if (!gtk_widget_is_toplevel(gtk_widget_get_toplevel(widget))) return TRUE;
  setAccessibleId(widget, name);
  return TRUE;
}

}  // namespace

void identify(Gtk::Widget& widget, const std::string& name, const std::string& accessibleName) {
  widget.set_name(name);
  setAccessibleId(widget.gobj(), name.c_str());
  if (!accessibleName.empty()) setAccessibleName(widget, accessibleName);
}

void exposeWidgetNamesAsAccessibleIds() {
  // Entering a window is when a widget becomes reachable by assistive
  // tools, and it happens once per widget: cheaper than walking the tree
  // on every sync, and it covers widgets made later (cards, rows, items).
  static const bool installed = [] {
    g_signal_add_emission_hook(g_signal_lookup("hierarchy-changed", GTK_TYPE_WIDGET), 0, exposeNameOnEntry, nullptr,
                               nullptr);
    return true;
  }();
  (void)installed;
}

void setAccessibleName(Gtk::Widget& widget, const std::string& accessibleName) {
  AtkObject* accessible = gtk_widget_get_accessible(widget.gobj());
  const char* current = atk_object_get_name(accessible);
  if (!current || accessibleName != current) atk_object_set_name(accessible, accessibleName.c_str());
}

void setVisible(Gtk::Widget& widget, bool visible) {
  if (widget.get_visible() != visible) widget.set_visible(visible);
}

void setSensitive(Gtk::Widget& widget, bool sensitive) {
  if (widget.get_sensitive() != sensitive) widget.set_sensitive(sensitive);
}

KobiLogo::KobiLogo(int size) : _size(size) {
  set_size_request(size, size);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  atk_object_set_role(get_accessible()->gobj(), ATK_ROLE_REDUNDANT_OBJECT);
}

// The logo is drawn once per size into a surface of the widget's device
// pixels, from the smallest of the drawn sizes that is at least as large
// (the full 512-pixel image is a megabyte decoded).
Cairo::RefPtr<Cairo::ImageSurface> KobiLogo::surfaceFor(int side, int scale) {
  const int pixels = side * scale;
  if (_surface && _surface->get_width() == pixels) return _surface;
  _surface.clear();
  std::string file = "assets/branding/kobi.png";
  for (const int drawn : {64, 128, 256}) {
    if (drawn >= pixels) {
      file = "assets/branding/kobi-" + std::to_string(drawn) + ".png";
      break;
    }
  }
  Glib::RefPtr<Gdk::Pixbuf> image;
  try {
    image = Gdk::Pixbuf::create_from_file(assetPath(file));
  } catch (const Glib::Error&) {
    return {};
  }
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, pixels, pixels);
  auto cr = Cairo::Context::create(surface);
  // Cover the square: the shorter image side fills it.
  const double factor = static_cast<double>(pixels) / std::min(image->get_width(), image->get_height());
  cr->translate((pixels - image->get_width() * factor) / 2, (pixels - image->get_height() * factor) / 2);
  cr->scale(factor, factor);
  Gdk::Cairo::set_source_pixbuf(cr, image, 0, 0);
  cairo_pattern_set_filter(cr->get_source()->cobj(), CAIRO_FILTER_BEST);
  cr->paint();
  cairo_surface_set_device_scale(surface->cobj(), scale, scale);
  _surface = surface;
  return _surface;
}

bool KobiLogo::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const int width = get_allocated_width();
  const int height = get_allocated_height();
  const int side = std::min(width, height);
  cr->arc(width / 2.0, height / 2.0, side / 2.0, 0, 2 * std::numbers::pi);
  cr->clip();
  if (side <= 0) return true;
  auto surface = surfaceFor(side, get_scale_factor());
  if (!surface) return true;
  cr->set_source(surface, (width - side) / 2, (height - side) / 2);
  cr->paint();
  return true;
}

ErrorBanner::ErrorBanner() : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12) {
  get_style_context()->add_class("error-banner");
  set_border_width(12);
  _icon.set_from_icon_name("velt-dialog-information-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  _icon.set_valign(Gtk::ALIGN_START);
  _message.set_xalign(0);
  _message.set_hexpand(true);
  _message.set_line_wrap(true);
  _message.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _message.set_selectable(false);
  pack_start(_icon, Gtk::PACK_SHRINK);
  pack_start(_message, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
}

void ErrorBanner::setMessage(const std::string& message) { setText(_message, message); }

PasswordVisibilityButton::PasswordVisibilityButton(std::string label) : _label(std::move(label)) {
  get_style_context()->add_class("icon-button");
  set_relief(Gtk::RELIEF_NONE);
  set_focus_on_click(false);
  set_image(_image);
  set_always_show_image(true);
  update(false, {});
}

void PasswordVisibilityButton::update(bool visible, std::function<void()> onPressed) {
  const bool enabled = static_cast<bool>(onPressed);
  _onPressed = std::move(onPressed);
  if (!_configured || visible != _visible) {
    _image.set_from_icon_name(visible ? "velt-view-conceal-symbolic" : "velt-view-reveal-symbolic", Gtk::ICON_SIZE_BUTTON);
    const std::string action = (visible ? "隐藏" : "显示") + _label;
    set_tooltip_text(action);
    // Without it the name would come from the icon, in English.
    setAccessibleName(*this, action);
  }
  _visible = visible;
  _configured = true;
  if (get_sensitive() != enabled) set_sensitive(enabled);
}

void PasswordVisibilityButton::on_clicked() {
  if (_onPressed) _onPressed();
}

Clamp::Clamp(int maximum) : _maximum(maximum) { set_has_window(false); }

void Clamp::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = 0;
  if (const auto* child = get_child(); child && child->get_visible()) {
    child->get_preferred_width(minimum, natural);
    natural = std::max(minimum, std::min(natural, _maximum));
  }
}

void Clamp::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  minimum = natural = 0;
  if (const auto* child = get_child(); child && child->get_visible()) {
    child->get_preferred_height_for_width(std::min(width, _maximum), minimum, natural);
  }
}

void Clamp::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = 0;
  if (const auto* child = get_child(); child && child->get_visible()) child->get_preferred_height(minimum, natural);
}

void Clamp::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  auto* child = get_child();
  if (!child || !child->get_visible()) return;
  int childMinimum = 0;
  int childNatural = 0;
  child->get_preferred_width(childMinimum, childNatural);
  const int width = std::max(childMinimum, std::min(allocation.get_width(), _maximum));
  Gtk::Allocation inner(allocation.get_x() + std::max(0, (allocation.get_width() - width) / 2), allocation.get_y(),
                        width, allocation.get_height());
  child->size_allocate(inner);
}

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
