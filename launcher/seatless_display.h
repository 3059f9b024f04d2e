#pragma once
// A Wayland display without a seat (a headless session, a kiosk) has no
// keyboard and no pointer, and GTK 3's Wayland backend does not check for
// that: it asks the missing seat for its keyboard whenever it needs a
// keymap (every window of a GtkApplication builds its key table, and
// entries ask for the text direction) and for its pointer whenever a
// tooltip changes, and logs a failed assertion each time. The program
// cannot leave those out (its window belongs to the application, its
// controls carry tooltips). Where the display has no seat, those
// assertions say nothing but that, and GTK goes on without the device, so
// they are left unprinted; every other message, and these anywhere else,
// is printed as before.

#include <glib.h>

G_BEGIN_DECLS

// Call before GTK starts: GTK asks for the keymap while it starts.
void velt_seatless_display_prepare(void);

G_END_DECLS
