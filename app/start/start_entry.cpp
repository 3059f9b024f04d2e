// The entry point the embedding view calls: registers the fonts and builds
// the first frame, the login page, on the GTK C API. The state, the
// controller client and the other screens come with the first sign-in.

#include <gtk/gtk.h>

#include <cstdio>

#include <velt_embedding/app_entry.h>

#include "app/start/start_root.h"
#include "app/start/theme.h"

extern "C" __attribute__((visibility("default"))) void velt_app_entry(GtkContainer* host, const gchar* assetsPath,
                                                                      gchar** /*arguments*/) {
  // The application takes no command-line arguments.
  const char* assets = assetsPath ? assetsPath : "";
  velt::ui::setAssetsDirectory(assets);
  if (!velt::ui::registerAppFonts(assets)) {
    std::fprintf(stderr, "velt: the TaviSans font is missing from %s/assets/fonts\n", assets);
  }
  velt::ui::StartRoot::create(host);
}
