// The entry point the embedding view calls: initialises gtkmm, the one loop
// and the fonts, then builds the root into the view. The loop lives until
// the GTK application shuts down.

#include <gio/gio.h>
#include <gtkmm/main.h>

#include <cstdio>
#include <memory>

#include <velt_embedding/app_entry.h>

#include "app/loop/main_loop.h"
#include "app/ui/theme.h"
#include "app/ui/velt_app.h"

namespace {

std::unique_ptr<velt::MainLoop> mainLoop;

// Runs before GtkApplication's own shutdown: the root (and with it the
// state) is gone with the window; let cancelled coroutines finish, then end
// the loop while GLib is still intact.
void onShutdown(GApplication*, gpointer) {
  if (!mainLoop) return;
  mainLoop->runUntilIdle();
  mainLoop.reset();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void velt_app_entry(GtkContainer* host, const gchar* assetsPath,
                                                                      gchar** /*arguments*/) {
  // The application takes no command-line arguments.
  Gtk::Main::init_gtkmm_internals();
  if (!mainLoop) mainLoop = std::make_unique<velt::MainLoop>();
  if (GApplication* application = g_application_get_default()) {
    g_signal_connect(application, "shutdown", G_CALLBACK(onShutdown), nullptr);
  }

  velt::ui::setAssetsDirectory(assetsPath ? assetsPath : "");
  if (!velt::ui::registerAppFonts(assetsPath ? assetsPath : "")) {
    std::fprintf(stderr, "velt: the TaviSans font is missing from %s/assets/fonts\n", assetsPath ? assetsPath : "");
  }

  auto* root = Gtk::make_managed<velt::ui::VeltApp>();
  gtk_container_add(host, GTK_WIDGET(root->gobj()));
  root->show();
  // A logout, `kill` or Ctrl+C takes the connection down as closing the
  // window does, instead of leaving the core and the desktop's proxy behind.
  root->catchExitSignals();
}
