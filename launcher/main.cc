#include "base_theme.h"
#include "my_application.h"
#include "seatless_display.h"

int main(int argc, char** argv) {
  velt_base_theme_register();
  velt_seatless_display_prepare();
  g_set_application_name(VELT_APPLICATION_TITLE);
  g_autoptr(MyApplication) app = my_application_new();
  return g_application_run(G_APPLICATION(app), argc, argv);
}
