/*
 * Merges two desktop dark-preference sources into one boolean and one change callback: a
 * GtkSettings object and, where installed, the GNOME interface settings. The constructor
 * references the GTK settings and connects both sources' change signals to report_change, which
 * forwards to the caller's callback with its user_data. The free function disconnects both
 * handlers before dropping the references, so the callback cannot run after the struct is freed.
 * Nothing is cached; every get reads both sources again.
 */
#include "velt_embedding/dark_preference.h"

struct _VeltDarkPreference {
  GtkSettings* gtk;
  // Each handler id is meaningful only while its object pointer is non-NULL; otherwise it stays 0
  // from g_new0, and free checks the pointer rather than the id.
  gulong gtk_handler;
  // NULL where the schema (or its key, before GNOME 42) is not installed.
  GSettings* gnome;
  gulong gnome_handler;
  VeltDarkPreferenceChanged changed;
  gpointer user_data;
};

static constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
static constexpr const char* kColorScheme = "color-scheme";

// g_settings_new would abort the program on a missing schema; look first.
static GSettings* gnome_interface_settings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  // Passing TRUE also searches parent schema sources; a missing schema gives NULL.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
  if (!schema) return nullptr;
  GSettings* settings = nullptr;
  // When the key is absent, settings stays NULL. In every path past this point, the reference
  // returned by lookup is released just below.
  if (g_settings_schema_has_key(schema, kColorScheme)) settings = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  return settings;
}

static gboolean gnome_prefers_dark(GSettings* settings) {
  gchar* scheme = g_settings_get_string(settings, kColorScheme);
  // g_strcmp0 tolerates NULL, and every value other than 'prefer-dark' counts as not dark.
  const gboolean dark = g_strcmp0(scheme, "prefer-dark") == 0;
  g_free(scheme);
  return dark;
}

static void report_change(VeltDarkPreference* self) {
  if (self->changed) self->changed(self->user_data);
}

VeltDarkPreference* velt_dark_preference_new(GtkSettings* settings, VeltDarkPreferenceChanged changed,
                                             gpointer user_data) {
  auto* self = g_new0(VeltDarkPreference, 1);
  self->changed = changed;
  self->user_data = user_data;
  if (settings) {
    self->gtk = GTK_SETTINGS(g_object_ref(settings));
    // Swapped connection: self arrives as report_change's only argument.
    self->gtk_handler = g_signal_connect_swapped(self->gtk, "notify::gtk-application-prefer-dark-theme",
                                                 G_CALLBACK(report_change), self);
  }
  self->gnome = gnome_interface_settings();
  if (self->gnome) {
    self->gnome_handler =
        g_signal_connect_swapped(self->gnome, "changed::color-scheme", G_CALLBACK(report_change), self);
    // GSettings reports changes only of keys read since a handler was
    // connected.
    gnome_prefers_dark(self->gnome);
  }
  return self;
}

gboolean velt_dark_preference_get(VeltDarkPreference* self) {
  gboolean dark = FALSE;
  if (self->gtk) g_object_get(self->gtk, "gtk-application-prefer-dark-theme", &dark, nullptr);
  // GNOME is asked only when GTK says not dark, so either source alone yields TRUE.
  if (!dark && self->gnome) dark = gnome_prefers_dark(self->gnome);
  return dark;
}

void velt_dark_preference_free(VeltDarkPreference* self) {
  if (!self) return;
  if (self->gtk) {
    g_signal_handler_disconnect(self->gtk, self->gtk_handler);
    g_object_unref(self->gtk);
  }
  if (self->gnome) {
    g_signal_handler_disconnect(self->gnome, self->gnome_handler);
    g_object_unref(self->gnome);
  }
  g_free(self);
}
