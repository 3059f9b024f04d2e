#include "base_theme.h"

#include <gtk/gtk.h>

// Generated as C, without a C++ guard.
extern "C" {
#include "base_theme_resource.h"
}

void velt_base_theme_register(void) {
  g_autofree gchar* running =
      g_strdup_printf("%u.%u.%u", gtk_get_major_version(), gtk_get_minor_version(), gtk_get_micro_version());
  // The last resource registered is looked in first.
  if (g_strcmp0(running, VELT_BASE_THEME_GTK_VERSION) == 0) velt_base_theme_resource_register_resource();
}
