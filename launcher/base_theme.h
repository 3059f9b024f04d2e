#pragma once
// GTK parses its whole theme before the first window, about as long as the
// rest of an empty window's start. The program's widgets can match only
// half of Adwaita's rules; the sheets cut to those (cut_theme.py) shadow
// GTK's own copies once registered, so that a desktop on Adwaita, and any
// start without a desktop theme, parses half as much. Another theme the
// desktop names is loaded as before.

#include <glib.h>

G_BEGIN_DECLS

// Registers the cut sheets when the running GTK is the one they were cut
// from (another GTK keeps its own sheets). Call before GTK starts: GTK
// loads the theme while it opens the display.
void velt_base_theme_register(void);

G_END_DECLS
