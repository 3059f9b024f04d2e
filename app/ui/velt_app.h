#pragma once
// The root of the user interface. It owns the one VpnState for the life of
// the program, picks the top-level screen (login page or dashboard), applies
// the theme, hosts the transient bottom message and holds the exit hook that
// takes a connection down before the window may close.
//
// Views are built once and re-synced: every notification of the state
// schedules one sync pass (all notifications of one loop iteration share
// it). A new login page or dashboard is built only when the screen changes,
// so signing out and in again starts both with fresh view state.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>


#include "app/app_state/vpn_state.h"
#include "app/start/login_page.h"
#include "app/start/proxy_recovery.h"
#include "app/start/theme.h"
#include "app/ui/widgets.h"
#include "app/ui/window_lifecycle.h"

namespace velt::ui {

class CloseThroughGrabs;
class Dashboard;
class ExitSignals;

// Who asks the program to end. Closing the window is a request the exit
// hook may refuse (the disconnect failed); a signal is not: the program
// ends once the disconnect has had its chance.
enum class ExitRequest { closeWindow, signal };

// A login page built before the state existed, submitted with what was
// typed: the root shows it and signs in once the state is initialised.
struct SubmittedLogin {
  std::unique_ptr<LoginPage> page;
  std::string account;
  std::string password;
  // The recovery of a proxy an earlier run left switched, if the page
  // started one: its message now goes to this root's bottom message.
  std::shared_ptr<ProxyRecovery> recovery;
};

class VeltApp : public OwnedWidget {
 public:
  // `dependencies.lifecycle` defaults to the window this root is placed in.
  // The root lives as long as its widget: destroying the widget (or the
  // window it is in) deletes it.
  static VeltApp& create(VpnStateDependencies dependencies = {}, std::optional<SubmittedLogin> submitted = {});

  VpnState& state() { return *_state; }
  const std::shared_ptr<VpnState>& sharedState() const { return _state; }

  ThemeMode themeMode() const noexcept { return _themeMode; }
  // The appearance callback of the settings page: switches every screen.
  void setThemeMode(ThemeMode mode);
  Brightness brightness() const noexcept { return _theme.brightness(); }

  Toast& toast() { return _toast; }

  // The screen on show; exactly one of them is non-null.
  LoginPage* loginPage() const noexcept { return _login.get(); }
  Dashboard* dashboard() const noexcept { return _dashboard.get(); }

  // Asks for a sync pass in the next loop iteration (at most one pending).
  void scheduleSync();
  bool syncPending() const { return _pendingSync.pending(); }
  // Number of sync passes run so far.
  std::uint64_t syncCount() const noexcept { return _syncCount; }

  // Keeps a dialog alive while it is open; it may outlive the screen that
  // opened it. `releaseDialog` frees it in a later loop iteration (never
  // inside its own signal handler).
  void keepDialog(std::unique_ptr<ScreenDialog> dialog);
  void releaseDialog(ScreenDialog* dialog);
  ScreenDialog* openDialog() const noexcept { return _dialog.get(); }
  GtkWindow* window() const noexcept { return _window; }

  // Runs the exit hook (stop measurements, disconnect, which restores the
  // system proxy) and then closes the window. Joins an exit hook already
  // running; a signal makes it close the window even when it fails.
  // Whatever is open over the window goes first: the open dialog counts as
  // answered no, a menu as dismissed.
  void requestExit(ExitRequest request);
  // Answers SIGTERM, SIGINT and SIGHUP with requestExit(ExitRequest::signal)
  // for as long as the root lives.
  void catchExitSignals();

  // A token that expires with the root: coroutines of the screens check it
  // after each wait before touching a widget.
  std::weak_ptr<void> aliveToken() const { return _alive; }

 private:
  VeltApp(VpnStateDependencies dependencies, std::optional<SubmittedLogin> submitted);
  ~VeltApp();

  void sync();
  // Answers the open dialog no and closes it, and dismisses any menu.
  void dismissOpen();
  void placeScreen(GtkWidget* screen);
  void showLoginPage(std::unique_ptr<LoginPage> page);
  void submitLogin(const std::string& account, const std::string& password);
  void started(GtkWindow* window);
  static void onHierarchyChanged(GtkWidget* widget, GtkWidget* previousToplevel, gpointer self);
  static gboolean onDeleteEvent(GtkWidget* window, GdkEvent* event, gpointer self);
  static void onDestroy(GtkWidget* widget, gpointer self);
  static asio::awaitable<void> initializeAndSignIn(std::shared_ptr<VpnState> state, std::string account,
                                                  std::string password);
  static asio::awaitable<void> runExitHook(std::shared_ptr<VpnState> state, std::weak_ptr<void> alive,
                                           VeltApp* self);

  std::shared_ptr<void> _alive = std::make_shared<int>(0);
  std::shared_ptr<WindowLifecycle> _windowLifecycle;
  std::shared_ptr<VpnState> _state;
  VpnState::ListenerId _listener = 0;
  ThemeController _theme;
  ThemeMode _themeMode = ThemeMode::system;
  DesktopBrightness _desktop{[this] {
    if (_themeMode == ThemeMode::system) scheduleSync();
  }};
  Toast _toast;
  std::shared_ptr<ProxyRecovery> _recovery;
  std::unique_ptr<LoginPage> _login;
  // The account and password of a submitted page, signed in with once the
  // state is initialised.
  std::optional<std::pair<std::string, std::string>> _pendingSignIn;
  std::unique_ptr<Dashboard> _dashboard;
  GtkWindow* _window = nullptr;
  std::unique_ptr<ScreenDialog> _dialog;
  ScheduledCall _releasedDialogs;
  std::vector<std::unique_ptr<ScreenDialog>> _released;
  bool _started = false;
  bool _exitRunning = false;
  bool _exitAllowed = false;
  bool _exitOnSignal = false;
  std::unique_ptr<ExitSignals> _exitSignals;
  std::unique_ptr<CloseThroughGrabs> _closeThroughGrabs;
  std::uint64_t _syncCount = 0;
  ScheduledCall _pendingSync;
};

}  // namespace velt::ui
