#pragma once
// The desktop's dark preference, read alike by the launcher (the colour of
// the window's first frame) and by the application (its theme while it
// follows the system): GTK's `gtk-application-prefer-dark-theme`, or GNOME's
// org.gnome.desktop.interface `color-scheme` set to 'prefer-dark', which is
// where a current GNOME desktop keeps its dark style. Either one means dark.
// The GNOME key is read only where its schema is installed; elsewhere the
// GTK setting decides alone.

#include <gtk/gtk.h>

G_BEGIN_DECLS

typedef struct _VeltDarkPreference VeltDarkPreference;

typedef void (*VeltDarkPreferenceChanged)(gpointer user_data);

// Watches `settings` (a screen's GTK settings, referenced while watched; may
// be NULL) and the GNOME key. `changed` (may be NULL) runs on the main
// context whenever either of them changes.
VeltDarkPreference* velt_dark_preference_new(GtkSettings* settings, VeltDarkPreferenceChanged changed,
                                             gpointer user_data);

gboolean velt_dark_preference_get(VeltDarkPreference* preference);

// Stops watching; `changed` never runs afterwards.
void velt_dark_preference_free(VeltDarkPreference* preference);

G_END_DECLS
