/*
 * Widgets shared by the login page and later screens, each owned by a C++ object through
 * OwnedWidget's single sunk reference. The logo renders into one cached surface sized in device
 * pixels and rebuilds it only when that size changes. The banner is a box holding an icon and a
 * wrapping label. The eye button redraws its icon, tooltip and accessible name only when the
 * visibility it shows changes. Its press handler is swapped on every update. The root overlay
 * paints the theme background itself, since containers paint none of their own.
 */
#include "app/start/shared_widgets.h"

#include <algorithm>
#include <numbers>

#include "app/start/icon_image.h"
#include "app/start/theme.h"
#include "app/start/widget_building.h"
#include "app/start/widget_text.h"

namespace velt::ui {

// Sinking turns a new widget's floating reference into ours, so adding it to a container and
// removing it again never frees it.
OwnedWidget::OwnedWidget(GtkWidget* widget) : _widget(GTK_WIDGET(g_object_ref_sink(widget))) {}

OwnedWidget::~OwnedWidget() {
  // The handlers of the derived class point at this object.
  g_signal_handlers_disconnect_by_data(_widget, this);
  // Destroying detaches the widget from its parent; the unref then drops the last reference this
  // object held.
  gtk_widget_destroy(_widget);
  g_object_unref(_widget);
}

// The square size request is only a minimum; the drawing uses the shorter side of whatever is
// allocated.
KobiLogo::KobiLogo(int size) : OwnedWidget(gtk_drawing_area_new()) {
  GtkWidget* area = widget();
  gtk_widget_set_size_request(area, size, size);
  gtk_widget_set_halign(area, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(area, GTK_ALIGN_CENTER);
  atk_object_set_role(gtk_widget_get_accessible(area), ATK_ROLE_REDUNDANT_OBJECT);
  g_signal_connect(area, "draw", G_CALLBACK(onDraw), this);
}

KobiLogo::~KobiLogo() {
  if (_surface) cairo_surface_destroy(_surface);
}

// The logo is drawn once per size into a surface of the widget's device
// pixels, from the smallest of the drawn sizes that is at least as large
// (the full 512-pixel image is a megabyte decoded).
cairo_surface_t* KobiLogo::surfaceFor(int side, int scale) {
  // Example: side 50 at scale 2 gives 100 device pixels, and the first drawn size of at least 100
  // is 128, so kobi-128.png is loaded; above 256 pixels the full kobi.png is used.
  const int pixels = side * scale;
  // The cache holds a single size; a different size replaces it.
  if (_surface && _surfacePixels == pixels) return _surface;
  if (_surface) cairo_surface_destroy(_surface);
  _surface = nullptr;
  std::string file = "assets/branding/kobi.png";
  for (const int drawn : {64, 128, 256}) {
    if (drawn >= pixels) {
      file = "assets/branding/kobi-" + std::to_string(drawn) + ".png";
      break;
    }
  }
  GdkPixbuf* image = gdk_pixbuf_new_from_file(assetPath(file).c_str(), nullptr);
  // A missing or unreadable file leaves no cached surface, so the next draw tries the load again.
  if (!image) return nullptr;
  const int width = gdk_pixbuf_get_width(image);
  const int height = gdk_pixbuf_get_height(image);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels, pixels);
  cairo_t* cr = cairo_create(surface);
  // Cover the square: the shorter image side fills it.
  const double factor = static_cast<double>(pixels) / std::min(width, height);
  cairo_translate(cr, (pixels - width * factor) / 2, (pixels - height * factor) / 2);
  cairo_scale(cr, factor, factor);
  gdk_cairo_set_source_pixbuf(cr, image, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
  cairo_paint(cr);
  cairo_destroy(cr);
  g_object_unref(image);
  // The device scale makes the surface paint at side logical pixels while it holds side*scale real
  // pixels.
  cairo_surface_set_device_scale(surface, scale, scale);
  _surface = surface;
  _surfacePixels = pixels;
  return _surface;
}

gboolean KobiLogo::onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* self = static_cast<KobiLogo*>(data);
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  const int side = std::min(width, height);
  // The clip is a circle centred in the allocation with the shorter side as its diameter, so a
  // wider allocation still shows a round logo.
  cairo_arc(cr, width / 2.0, height / 2.0, side / 2.0, 0, 2 * std::numbers::pi);
  cairo_clip(cr);
  // A zero-size allocation leaves nothing to draw and skips loading an image.
  if (side <= 0) return TRUE;
  cairo_surface_t* surface = self->surfaceFor(side, gtk_widget_get_scale_factor(widget));
  if (!surface) return TRUE;
  // Integer division centres the square; an odd leftover puts the extra pixel on the right or
  // bottom.
  cairo_set_source_surface(cr, surface, (width - side) / 2, (height - side) / 2);
  cairo_paint(cr);
  // TRUE ends the draw signal here.
  return TRUE;
}

ErrorBanner::ErrorBanner() : OwnedWidget(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12)) {
  GtkWidget* box = widget();
  addClasses(box, {"error-banner"});
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  GtkWidget* icon = newIconImage("velt-dialog-information-symbolic", GTK_ICON_SIZE_LARGE_TOOLBAR);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  // Wraps at word boundaries and, when one word is too long for a line, inside it.
  GtkWidget* message = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  gtk_widget_set_hexpand(message, TRUE);
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(message), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_selectable(GTK_LABEL(message), FALSE);
  pack(box, icon);
  pack(box, message, true);
  gtk_widget_show(icon);
  gtk_widget_show(message);
  _message = GTK_LABEL(message);
}

void ErrorBanner::setMessage(const std::string& message) { setLabelText(_message, message); }

// A copy of the label's current text.
std::string ErrorBanner::message() const { return gtk_label_get_text(_message); }

namespace {

// Paints the style context's background over the whole allocation; FALSE lets the overlay then
// draw its children on top.
gboolean paintSurface(GtkWidget* widget, cairo_t* cr, gpointer) {
  gtk_render_background(gtk_widget_get_style_context(widget), cr, 0, 0, gtk_widget_get_allocated_width(widget),
                        gtk_widget_get_allocated_height(widget));
  return FALSE;
}

}  // namespace

GtkWidget* newRootOverlay() {
  GtkWidget* root = gtk_overlay_new();
  // Both the widget name and the style class make it selectable by CSS; the theme's rules give
  // .velt-root the surface colour.
  gtk_widget_set_name(root, "velt-root");
  addClasses(root, {"velt-root"});
  g_signal_connect(root, "draw", G_CALLBACK(paintSurface), nullptr);
  return root;
}

PasswordVisibilityButton::PasswordVisibilityButton(std::string label)
    : OwnedWidget(gtk_button_new()), _label(std::move(label)) {
  GtkWidget* button = widget();
  addClasses(button, {"icon-button"});
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  gtk_widget_set_focus_on_click(button, FALSE);
  GtkWidget* image = gtk_image_new();
  gtk_button_set_image(GTK_BUTTON(button), image);
  gtk_button_set_always_show_image(GTK_BUTTON(button), TRUE);
  _image = GTK_IMAGE(image);
  g_signal_connect(button, "clicked", G_CALLBACK(onClicked), this);
  // Starts with the reveal icon and, with no handler, disabled.
  update(false, {});
}

PasswordVisibilityButton::~PasswordVisibilityButton() = default;

void PasswordVisibilityButton::update(bool visible, std::function<void()> onPressed) {
  const bool enabled = static_cast<bool>(onPressed);
  _onPressed = std::move(onPressed);
  GtkWidget* button = widget();
  // _configured forces the first call to set the icon and texts even though _visible already
  // starts false.
  if (!_configured || visible != _visible) {
    setIconImage(_image, visible ? "velt-view-conceal-symbolic" : "velt-view-reveal-symbolic", GTK_ICON_SIZE_BUTTON);
    // The action word followed by the label, so the default label reads as show or hide the
    // password.
    const std::string action = (visible ? "隐藏" : "显示") + _label;
    gtk_widget_set_tooltip_text(button, action.c_str());
    // Without it the name would come from the icon, in English.
    setAccessibleName(button, action);
  }
  _visible = visible;
  _configured = true;
  // The button is enabled exactly when a non-empty handler was passed.
  setSensitive(button, enabled);
}

void PasswordVisibilityButton::onClicked(GtkButton*, gpointer data) {
  // The click calls whatever handler the latest update stored.
  auto* self = static_cast<PasswordVisibilityButton*>(data);
  // A copy: the handler may replace itself through update().
  if (auto pressed = self->_onPressed) pressed();
}

}  // namespace velt::ui
