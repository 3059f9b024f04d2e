#include "app/start/icon_image.h"

#include <algorithm>
#include <string>

#include "app/start/icons/velt_icons.h"

namespace velt::ui {

namespace {

constexpr const char* resourcePath = "/net/qinghevpn/velt/icons";
// The sizes draw_icons.py draws every icon at.
constexpr int drawnSizes[] = {16, 24, 32, 48};
constexpr const char* nameKey = "velt-icon-name";
constexpr const char* sizeKey = "velt-icon-size";
// Set when the pixel size is the one the icon size gave.
constexpr const char* ownPixelSizeKey = "velt-icon-own-pixel-size";

int drawnSizeFor(int pixels) {
  for (const int size : drawnSizes) {
    if (size >= pixels) return size;
  }
  return drawnSizes[std::size(drawnSizes) - 1];
}

// Loads the drawing made for the size in device pixels, so a scaled
// display gets the larger drawing rather than a blurred small one.
void load(GtkImage* image) {
  const auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(image), nameKey));
  if (!name) return;
  const auto size = static_cast<GtkIconSize>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(image), sizeKey)));
  // GTK draws at the image's pixel size (setIconImage sees that it has one).
  const int pixels = gtk_image_get_pixel_size(image) * gtk_widget_get_scale_factor(GTK_WIDGET(image));
  GIcon* icon = newOwnIcon(name, pixels);
  gtk_image_set_from_gicon(image, icon, size);
  g_object_unref(icon);
}

void onScaleChanged(GtkImage* image, GParamSpec*, gpointer) {
  // Unless the image has been given something else since.
  if (gtk_image_get_storage_type(image) == GTK_IMAGE_GICON) load(image);
}

}  // namespace

void registerIcons() {
  static const bool registered = [] {
    velt_icons_register_resource();
    gtk_icon_theme_add_resource_path(gtk_icon_theme_get_default(), resourcePath);
    return true;
  }();
  (void)registered;
}

// A file icon named ".symbolic.png" is tinted as a theme's symbolic icon
// is, and asking for it by file spares GTK reading the desktop's whole icon
// theme before the first frame. The local VFS resolves resource URIs
// itself; the default one could start a desktop file-system service for
// them.
GIcon* newOwnIcon(const char* name, int pixels) {
  registerIcons();
  const std::string side = std::to_string(drawnSizeFor(pixels));
  const std::string uri =
      std::string("resource://") + resourcePath + "/" + side + "x" + side + "/actions/" + name + ".symbolic.png";
  GFile* file = g_vfs_get_file_for_uri(g_vfs_get_local(), uri.c_str());
  GIcon* icon = g_file_icon_new(file);
  g_object_unref(file);
  return icon;
}

GtkWidget* newIconImage(const char* name, GtkIconSize size) {
  GtkWidget* image = gtk_image_new();
  setIconImage(GTK_IMAGE(image), name, size);
  return image;
}

void setIconImage(GtkImage* image, const char* name, GtkIconSize size) {
  registerIcons();
  GObject* object = G_OBJECT(image);
  if (!g_object_get_data(object, nameKey)) {
    g_signal_connect(image, "notify::scale-factor", G_CALLBACK(onScaleChanged), nullptr);
  }
  g_object_set_data_full(object, nameKey, g_strdup(name), g_free);
  g_object_set_data(object, sizeKey, GINT_TO_POINTER(size));
  // GTK measures an image that has a pixel size without decoding it;
  // without one it decodes the file only to learn its size, and once more
  // when the style then changes (the start measures the login page in the
  // hidden window, and the window's appearing restyles it). An image given
  // a pixel size of its own keeps it.
  if (g_object_get_data(object, ownPixelSizeKey) || gtk_image_get_pixel_size(image) <= 0) {
    int width = 0;
    int height = 0;
    gtk_icon_size_lookup(size, &width, &height);
    gtk_image_set_pixel_size(image, std::max(width, height));
    g_object_set_data(object, ownPixelSizeKey, GINT_TO_POINTER(1));
  }
  load(image);
}

}  // namespace velt::ui
