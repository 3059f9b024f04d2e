#pragma once
// What the first frame hands to the later screens. The start library shows
// the login page alone; the first submit loads the screens library (the
// state, the controller client and every other screen) and passes it the
// page, now in the middle of a sign-in, with what was typed.

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "app/start/login_page.h"
#include "app/start/proxy_recovery.h"

namespace velt::ui {

struct ScreensHandoff {
  // The container the root is built into (the start's root has left it).
  GtkContainer* host = nullptr;
  std::unique_ptr<LoginPage> page;
  std::string account;
  std::string password;
  // The recovery of a proxy an earlier run left switched, when started: the
  // root takes over showing its message.
  std::shared_ptr<ProxyRecovery> recovery;
};

// The library's file name, next to the start library, and its one export.
inline constexpr const char* screensLibraryName = "libvelt-screens.so";
inline constexpr const char* screensEntrySymbol = "velt_screens_entry";
using ScreensEntry = void (*)(ScreensHandoff* handoff);

}  // namespace velt::ui
