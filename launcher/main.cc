#include <pango/pangocairo.h>

#include "base_theme.h"
#include "my_application.h"
#include "seatless_display.h"

int main(int argc, char** argv) {
  velt_base_theme_register();
  velt_seatless_display_prepare();
  // The first frame is text. Pango's font map, made now, loads fontconfig's
  // configuration on Pango's own thread while GTK opens the display and
  // parses its theme; the application then finds it loaded.
  pango_cairo_font_map_get_default();
  g_set_application_name(VELT_APPLICATION_TITLE);
  g_autoptr(MyApplication) app = my_application_new();
  return g_application_run(G_APPLICATION(app), argc, argv);
}
