#include "app/ui/velt_app.h"

#include "app/start/exit_signals.h"
#include "app/start/own_icons.h"
#include "app/start/window_closing.h"
#include "app/ui/dashboard.h"

namespace velt::ui {

VeltApp& VeltApp::create(VpnStateDependencies dependencies, std::optional<SubmittedLogin> submitted) {
  return *new VeltApp(std::move(dependencies), std::move(submitted));
}

VeltApp::VeltApp(VpnStateDependencies dependencies, std::optional<SubmittedLogin> submitted)
    : OwnedWidget(newRootOverlay()) {
  exposeWidgetNamesAsAccessibleIds();
  GtkWidget* root = widget();
  g_signal_connect(root, "hierarchy-changed", G_CALLBACK(onHierarchyChanged), this);
  g_signal_connect(root, "destroy", G_CALLBACK(onDestroy), this);
  if (!dependencies.lifecycle) {
    _windowLifecycle = std::make_shared<WindowLifecycle>();
    dependencies.lifecycle = _windowLifecycle;
  }
  _state = std::make_shared<VpnState>(std::move(dependencies));
  _listener = _state->addListener([this] { scheduleSync(); });

  gtk_overlay_add_overlay(GTK_OVERLAY(root), _toast.widget());
  gtk_widget_show(_toast.widget());
  if (submitted) {
    if (submitted->recovery) {
      _recovery = std::move(submitted->recovery);
      _recovery->setOnRestored([this] { _toast.present(ProxyRecovery::restoredMessage, 6000); });
    }
    showLoginPage(std::move(submitted->page));
    _pendingSignIn.emplace(std::move(submitted->account), std::move(submitted->password));
  }
  sync();
}

VeltApp::~VeltApp() {
  // From here on a signal ends the program at once: nothing is left to stop.
  _exitSignals.reset();
  _closeThroughGrabs.reset();
  if (_recovery) _recovery->setOnRestored(nullptr);
  _alive.reset();
  _dialog.reset();
  _released.clear();
  _login.reset();
  _dashboard.reset();
  _pendingSync.cancel();
  if (_window) g_signal_handlers_disconnect_by_data(_window, this);
  // The lifecycle listener goes first, then the state.
  if (_windowLifecycle) _windowLifecycle->detach();
  _state->removeListener(_listener);
  _state->dispose();
}

void VeltApp::keepDialog(std::unique_ptr<ScreenDialog> dialog) {
  if (_dialog) releaseDialog(_dialog.get());
  _dialog = std::move(dialog);
}

void VeltApp::releaseDialog(ScreenDialog* dialog) {
  if (!dialog || dialog != _dialog.get()) return;
  gtk_widget_hide(dialog->widget());
  _released.push_back(std::move(_dialog));
  _releasedDialogs.whenIdle([this] { _released.clear(); });
}

void VeltApp::setThemeMode(ThemeMode mode) {
  if (mode == _themeMode) return;
  _themeMode = mode;
  sync();
}

void VeltApp::onDestroy(GtkWidget*, gpointer self) { delete static_cast<VeltApp*>(self); }

void VeltApp::scheduleSync() {
  if (_pendingSync.pending()) return;
  // Before GTK's resize and redraw steps, so the pass lands in the frame
  // that follows the change.
  _pendingSync.whenIdle([this] { sync(); }, G_PRIORITY_HIGH_IDLE);
}

void VeltApp::sync() {
  _pendingSync.cancel();
  ++_syncCount;
  _theme.apply(brightnessFor(_themeMode, _desktop.get()));
  if (!_state->signedIn()) {
    if (!_login) {
      showLoginPage(std::make_unique<LoginPage>(nullptr));
    }
    _login->sync(LoginView{_state->initialized, _state->sessionBusy, _state->notice});
  } else {
    if (!_dashboard) {
      auto dashboard = std::make_unique<Dashboard>(*this);
      placeScreen(dashboard->widget());
      _login.reset();
      _dashboard = std::move(dashboard);
    }
    _dashboard->sync();
  }
}

void VeltApp::placeScreen(GtkWidget* screen) {
  GtkContainer* root = GTK_CONTAINER(widget());
  if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(root))) gtk_container_remove(root, old);
  gtk_container_add(root, screen);
  gtk_widget_show(screen);
}

void VeltApp::showLoginPage(std::unique_ptr<LoginPage> page) {
  page->setSubmit([this](const std::string& account, const std::string& password) { submitLogin(account, password); });
  placeScreen(page->widget());
  _login = std::move(page);
  _dashboard.reset();
}

void VeltApp::submitLogin(const std::string& account, const std::string& password) {
  _state->launch(_state->login(account, password));
  sync();
}

void VeltApp::onHierarchyChanged(GtkWidget* widget, GtkWidget*, gpointer self) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  if (GTK_IS_WINDOW(toplevel) && gtk_widget_is_toplevel(toplevel)) static_cast<VeltApp*>(self)->started(GTK_WINDOW(toplevel));
}

void VeltApp::started(GtkWindow* window) {
  if (_started) return;
  _started = true;
  _window = window;
  if (_windowLifecycle) _windowLifecycle->attach(window);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDeleteEvent), this);
  _closeThroughGrabs = std::make_unique<CloseThroughGrabs>(window, [this] { dismissOpen(); });
  useOwnTitleButtonIcons(window);
  if (_pendingSignIn) {
    auto [account, password] = std::move(*_pendingSignIn);
    _pendingSignIn.reset();
    _state->launch(initializeAndSignIn(_state, std::move(account), std::move(password)));
  } else {
    _state->launch(_state->initialize());
  }
}

asio::awaitable<void> VeltApp::initializeAndSignIn(std::shared_ptr<VpnState> state, std::string account,
                                                   std::string password) {
  co_await state->initialize();
  // A failed initialisation has put its notice on the page; signing in
  // would only replace it with a vaguer one.
  if (state->notice || !state->initialized) co_return;
  auto signIn = state->login(std::move(account), std::move(password));
  co_await std::move(signIn);
}

gboolean VeltApp::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  auto* app = static_cast<VeltApp*>(self);
  if (app->_exitAllowed) return FALSE;
  app->requestExit(ExitRequest::closeWindow);
  return TRUE;
}

void VeltApp::requestExit(ExitRequest request) {
  // Once allowed, the window is already on its way out.
  if (_exitAllowed) return;
  // An open confirmation answered later would start a connection the exit
  // has just taken down, and a dialog or menu would keep the window from
  // closing.
  dismissOpen();
  if (request == ExitRequest::signal) _exitOnSignal = true;
  if (_exitRunning) return;
  _exitRunning = true;
  spawn(runExitHook(_state, _alive, this));
}

void VeltApp::catchExitSignals() {
  if (!_exitSignals) _exitSignals = std::make_unique<ExitSignals>([this] { requestExit(ExitRequest::signal); });
}

asio::awaitable<void> VeltApp::runExitHook(std::shared_ptr<VpnState> state, std::weak_ptr<void> alive,
                                           VeltApp* self) {
  bool mayExit = false;
  try {
    co_await state->stopMeasurements();
    co_await state->disconnect();
    mayExit = true;
  } catch (...) {
    // The exit is cancelled: a connection or a switched system proxy must
    // not outlive the program. The user can close the window again. A
    // signal cannot be answered that way, so then the program ends anyway.
  }
  if (alive.expired()) co_return;
  self->_exitRunning = false;
  if (!(mayExit || self->_exitOnSignal) || !self->_window) co_return;
  self->_exitAllowed = true;
  // Anything opened while the hook ran.
  self->dismissOpen();
  gtk_window_close(self->_window);
}

void VeltApp::dismissOpen() {
  if (ScreenDialog* dialog = _dialog.get()) {
    gtk_dialog_response(dialog->dialog(), GTK_RESPONSE_DELETE_EVENT);
    // Its owner releases it once it has the answer, a step later (the
    // password dialog while it saves keeps it); until then it must not
    // hold the input.
    gtk_widget_hide(dialog->widget());
  }
  if (_window) dismissGrabs(_window);
}

}  // namespace velt::ui
