#pragma once
// The root of the first frame: the theme, following the desktop, and the
// login page, with nothing of the state behind it. The first submit loads
// the screens library and hands the page over; the start root then leaves
// the host and is deleted once the submit has returned.

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "app/start/exit_signals.h"
#include "app/start/login_page.h"
#include "app/start/on_screen_call.h"
#include "app/start/proxy_recovery.h"
#include "app/start/theme.h"
#include "app/start/toast.h"
#include "app/start/window_closing.h"

namespace velt::ui {

class StartRoot {
 public:
  // Builds the root into `host`; the host owns the start root from then on.
  static void create(GtkContainer* host);

  ~StartRoot();
  StartRoot(const StartRoot&) = delete;
  StartRoot& operator=(const StartRoot&) = delete;

 private:
  explicit StartRoot(GtkContainer* host);
  void submit(const std::string& account, const std::string& password);
  void applyTheme() { _theme.apply(_desktop.get()); }
  static void onFirstFrame(GtkWidget* host, gpointer self);
  void startRecovery();
  void showRestored();

  GtkContainer* _host;
  GtkWidget* _root;
  ThemeController _theme;
  DesktopBrightness _desktop{[this] { applyTheme(); }};
  std::unique_ptr<LoginPage> _page;
  // Started once the first frame is on screen; handed on at sign-in.
  std::shared_ptr<ProxyRecovery> _recovery;
  // The recovery's start, once the window the first frame showed is on
  // screen.
  std::unique_ptr<OnScreenCall> _recoveryStart;
  // Made only when there is something to say.
  std::unique_ptr<Toast> _toast;
  // A logout, `kill` or Ctrl+C closes the window, as the root after sign-in
  // answers them with its exit hook (which takes over at the handoff).
  std::unique_ptr<ExitSignals> _exitSignals;
  // The window manager's close reaches the window while a menu is open.
  std::unique_ptr<CloseThroughGrabs> _closeThroughGrabs;
};

}  // namespace velt::ui
