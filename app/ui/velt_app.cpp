#include "app/ui/velt_app.h"

#include <glibmm/main.h>

#include "app/ui/dashboard.h"
#include "app/start/exit_signals.h"

namespace velt::ui {

VeltApp::VeltApp(VpnStateDependencies dependencies, std::optional<SubmittedLogin> submitted) {
  exposeWidgetNamesAsAccessibleIds();
  get_style_context()->add_class("velt-root");
  set_name("velt-root");
  if (!dependencies.lifecycle) {
    _windowLifecycle = std::make_shared<WindowLifecycle>();
    dependencies.lifecycle = _windowLifecycle;
  }
  _state = std::make_shared<VpnState>(std::move(dependencies));
  _listener = _state->addListener([this] { scheduleSync(); });

  add_overlay(placed(_toast));
  gtk_widget_show(_toast.widget());
  if (submitted) {
    showLoginPage(std::move(submitted->page));
    _pendingSignIn.emplace(std::move(submitted->account), std::move(submitted->password));
  }
  sync();
}

VeltApp::~VeltApp() {
  // From here on a signal ends the program at once: nothing is left to stop.
  _exitSignals.reset();
  _alive.reset();
  _dialog.reset();
  _screenDialog.reset();
  _released.clear();
  _login.reset();
  _pendingSync.disconnect();
  _deleteEvent.disconnect();
  // The lifecycle listener goes first, then the state.
  if (_windowLifecycle) _windowLifecycle->detach();
  _state->removeListener(_listener);
  _state->dispose();
}

void VeltApp::keepDialog(std::unique_ptr<Gtk::Dialog> dialog) {
  if (_dialog) releaseDialog(_dialog.get());
  _dialog = std::move(dialog);
}

void VeltApp::releaseDialog(Gtk::Dialog* dialog) {
  if (!dialog || dialog != _dialog.get()) return;
  dialog->hide();
  std::shared_ptr<Gtk::Dialog> released(_dialog.release());
  Glib::signal_idle().connect_once([released] {});
}

void VeltApp::keepDialog(std::unique_ptr<ScreenDialog> dialog) {
  if (_screenDialog) releaseDialog(_screenDialog.get());
  _screenDialog = std::move(dialog);
}

void VeltApp::releaseDialog(ScreenDialog* dialog) {
  if (!dialog || dialog != _screenDialog.get()) return;
  gtk_widget_hide(dialog->widget());
  _released.push_back(std::move(_screenDialog));
  _releasedDialogs.whenIdle([this] { _released.clear(); });
}

void VeltApp::setThemeMode(ThemeMode mode) {
  if (mode == _themeMode) return;
  _themeMode = mode;
  sync();
}

void VeltApp::scheduleSync() {
  if (_pendingSync.connected()) return;
  // Before GTK's resize and redraw steps, so the pass lands in the frame
  // that follows the change.
  _pendingSync = Glib::signal_idle().connect(
      [this] {
        sync();
        return false;
      },
      Glib::PRIORITY_HIGH_IDLE);
}

void VeltApp::sync() {
  _pendingSync.disconnect();
  ++_syncCount;
  _theme.apply(brightnessFor(_themeMode, _desktop.get()));
  if (!_state->signedIn()) {
    if (!_login) {
      showLoginPage(std::make_unique<LoginPage>(nullptr));
    }
    _login->sync(LoginView{_state->initialized, _state->sessionBusy, _state->notice});
  } else {
    if (!_dashboard) {
      auto* dashboard = Gtk::make_managed<Dashboard>(*this);
      placeScreen(*dashboard);
      _dashboard = dashboard;
      _login.reset();
    }
    _dashboard->sync();
  }
}

void VeltApp::placeScreen(Gtk::Widget& screen) {
  if (auto* old = get_child()) gtk_widget_destroy(old->gobj());
  add(screen);
  screen.show();
}

void VeltApp::showLoginPage(std::unique_ptr<LoginPage> page) {
  page->setSubmit([this](const std::string& account, const std::string& password) { submitLogin(account, password); });
  placeScreen(placed(*page));
  _login = std::move(page);
  _dashboard = nullptr;
}

void VeltApp::submitLogin(const std::string& account, const std::string& password) {
  _state->launch(_state->login(account, password));
  sync();
}

bool VeltApp::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  get_style_context()->render_background(cr, 0, 0, get_allocated_width(), get_allocated_height());
  return Gtk::Overlay::on_draw(cr);
}

void VeltApp::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Overlay::on_hierarchy_changed(previousToplevel);
  if (_started) return;
  auto* toplevel = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (!toplevel || !toplevel->get_is_toplevel()) return;
  _started = true;
  _window = toplevel;
  if (_windowLifecycle) _windowLifecycle->attach(*toplevel);
  _deleteEvent = toplevel->signal_delete_event().connect(sigc::mem_fun(*this, &VeltApp::onDeleteEvent), false);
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

bool VeltApp::onDeleteEvent(GdkEventAny* /*event*/) {
  if (_exitAllowed) return false;
  requestExit(ExitRequest::closeWindow);
  return true;
}

void VeltApp::requestExit(ExitRequest request) {
  // Once allowed, the window is already on its way out.
  if (_exitAllowed) return;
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
  self->_window->close();
}

}  // namespace velt::ui
