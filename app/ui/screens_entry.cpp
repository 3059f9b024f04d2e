// The entry point the start library calls at the first sign-in: starts the
// one loop, then builds the root, with the submitted login page, into the
// host. The loop lives until the GTK application shuts down.

#include <gio/gio.h>

#include <memory>

#include "app/core/process_spawn.h"
#include "app/loop/main_loop.h"
#include "app/start/screens_handoff.h"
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

extern "C" __attribute__((visibility("default"))) void velt_screens_entry(velt::ui::ScreensHandoff* handoff) {
  // Measurements, grants and probes each hold a few descriptors; a large
  // catalog must not meet the default limit of 1,024.
  velt::raiseDescriptorLimit();
  if (!mainLoop) mainLoop = std::make_unique<velt::MainLoop>();
  if (GApplication* application = g_application_get_default()) {
    g_signal_connect(application, "shutdown", G_CALLBACK(onShutdown), nullptr);
  }

  auto& root = velt::ui::VeltApp::create(
      velt::VpnStateDependencies{},
      velt::ui::SubmittedLogin{std::move(handoff->page), std::move(handoff->account), std::move(handoff->password),
                               std::move(handoff->recovery)});
  gtk_container_add(handoff->host, root.widget());
  gtk_widget_show(root.widget());
  // A logout, `kill` or Ctrl+C takes the connection down as closing the
  // window does, instead of leaving the core and the desktop's proxy behind.
  root.catchExitSignals();
}
