#pragma once
// Images of the program's own symbolic icons (app/start/icons), read from
// the library's resources.

#include <gtk/gtk.h>

namespace velt::ui {

// Registers the icon resources, also under the icon theme for the style
// sheet's -gtk-icontheme() names. Safe to call again.
void registerIcons();

// A new image of icon `name` (e.g. "velt-go-next-symbolic") at `size`,
// tinted with the style's colour like a theme's symbolic icon.
GtkWidget* newIconImage(const char* name, GtkIconSize size);

// Shows icon `name` at `size` in an image made by newIconImage or
// gtk_image_new.
void setIconImage(GtkImage* image, const char* name, GtkIconSize size);

// Icon `name` as drawn for `pixels` device pixels (or the nearest larger
// drawing), for GTK calls that take a GIcon; the caller owns it.
GIcon* newOwnIcon(const char* name, int pixels);

}  // namespace velt::ui
