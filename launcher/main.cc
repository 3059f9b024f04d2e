#include "base_theme.h"
#include "my_application.h"

int main(int argc, char** argv) {
  velt_base_theme_register();
  g_set_application_name(VELT_APPLICATION_TITLE);
  g_autoptr(MyApplication) app = my_application_new();
  return g_application_run(G_APPLICATION(app), argc, argv);
}
