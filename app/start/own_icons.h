#pragma once
// GTK's own widgets that ask the desktop's icon theme for an icon by name,
// which CSS cannot redirect, given ours instead: the title bar's window
// buttons (client-side decorations, as on Wayland) and a password field's
// Caps Lock warning. A theme icon would make GTK read the desktop's icon
// theme and, in most themes, load the SVG renderer for it.

#include <gtk/gtk.h>

namespace velt::ui {

// The window buttons of `window`'s title bar, and those of every title bar
// GTK builds from now on (it builds them again as the window is maximised
// or the desktop's button layout changes), show our icons. Safe to call
// again.
void useOwnTitleButtonIcons(GtkWindow* window);

// `entry`, a field that hides what is typed, warns of Caps Lock with our
// icon in place of GTK's own warning: while it has the focus and hides its
// text, Caps Lock shows the icon at its end with GTK's tooltip.
void warnOfCapsLock(GtkEntry* entry);

// Shows or takes away the warning; warnOfCapsLock calls it as the keyboard
// and the field change.
void showCapsLockWarning(GtkEntry* entry, bool shown);

}  // namespace velt::ui
