#include "app/start/start_root.h"

#include <dlfcn.h>
#include <gmodule.h>

#include "app/start/own_icons.h"
#include "app/start/screens_handoff.h"
#include "app/start/widget_text.h"

namespace velt::ui {

namespace {

constexpr const char* kHostKey = "velt-start-root";

// The screens library sits next to this one.
std::string screensLibraryPath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&StartRoot::create), &info) || !info.dli_fname) return screensLibraryName;
  g_autofree gchar* directory = g_path_get_dirname(info.dli_fname);
  g_autofree gchar* path = g_build_filename(directory, screensLibraryName, nullptr);
  return path;
}

ScreensEntry loadScreens() {
  const std::string path = screensLibraryPath();
  // Loaded for the life of the process: its static objects and types
  // cannot be unloaded safely.
  GModule* module = g_module_open(path.c_str(), G_MODULE_BIND_LOCAL);
  gpointer symbol = nullptr;
  if (!module) {
    g_warning("Failed to load the screens library %s: %s", path.c_str(), g_module_error());
    return nullptr;
  }
  if (!g_module_symbol(module, screensEntrySymbol, &symbol) || !symbol) {
    g_warning("The screens library %s has no entry point: %s", path.c_str(), g_module_error());
    g_module_close(module);
    return nullptr;
  }
  g_module_make_resident(module);
  return reinterpret_cast<ScreensEntry>(symbol);
}

}  // namespace

void StartRoot::create(GtkContainer* host) {
  auto* root = new StartRoot(host);
  g_object_set_data_full(G_OBJECT(host), kHostKey, root, [](gpointer self) { delete static_cast<StartRoot*>(self); });
}

StartRoot::StartRoot(GtkContainer* host)
    : _host(host), _root(GTK_WIDGET(g_object_ref_sink(newRootOverlay()))) {
  exposeWidgetNamesAsAccessibleIds();
  applyTheme();

  _page = std::make_unique<LoginPage>(
      [this](const std::string& account, const std::string& password) { submit(account, password); });
  // Nothing to check before the first submit: the state comes with it.
  _page->sync(LoginView{.initialized = true});
  gtk_container_add(GTK_CONTAINER(_root), _page->widget());
  gtk_container_add(host, _root);
  gtk_widget_show(_root);
  _exitSignals = std::make_unique<ExitSignals>([this] {
    GtkWidget* window = gtk_widget_get_toplevel(_root);
    if (!GTK_IS_WINDOW(window)) return;
    // An open menu (a field's context menu) would keep the close away.
    dismissGrabs(GTK_WINDOW(window));
    gtk_window_close(GTK_WINDOW(window));
  });
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(host));
  if (GTK_IS_WINDOW(window)) {
    _closeThroughGrabs = std::make_unique<CloseThroughGrabs>(GTK_WINDOW(window));
    useOwnTitleButtonIcons(GTK_WINDOW(window));
  }
  // Never on the start path: the recovery waits for the embedding view's
  // first frame and the window's map (a host without a first frame, as in
  // tests, runs none).
  if (g_signal_lookup("first-frame", G_OBJECT_TYPE(host)) != 0) {
    g_signal_connect(host, "first-frame", G_CALLBACK(onFirstFrame), this);
  }
}

void StartRoot::onFirstFrame(GtkWidget*, gpointer data) {
  auto* self = static_cast<StartRoot*>(data);
  g_signal_handlers_disconnect_by_func(self->_host, reinterpret_cast<gpointer>(onFirstFrame), self);
  // The first frame's handlers show the window; the guard's start would
  // hold its map back and compete with the display for the first frame.
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(self->_host));
  if (GTK_IS_WINDOW(window)) {
    self->_recoveryStart = std::make_unique<OnScreenCall>(GTK_WINDOW(window), [self] { self->startRecovery(); });
  } else {
    self->startRecovery();
  }
}

void StartRoot::startRecovery() {
  if (_recovery) return;
  _recovery = std::make_shared<ProxyRecovery>();
  _recovery->setOnRestored([this] { showRestored(); });
  _recovery->run();
}

void StartRoot::showRestored() {
  if (!_toast) {
    _toast = std::make_unique<Toast>();
    gtk_overlay_add_overlay(GTK_OVERLAY(_root), _toast->widget());
    gtk_widget_show(_toast->widget());
  }
  _toast->present(ProxyRecovery::restoredMessage, 6000);
}

StartRoot::~StartRoot() {
  g_signal_handlers_disconnect_by_func(_host, reinterpret_cast<gpointer>(onFirstFrame), this);
  _recoveryStart.reset();
  if (_recovery) _recovery->setOnRestored(nullptr);
  _toast.reset();
  _exitSignals.reset();
  _closeThroughGrabs.reset();
  g_signal_handlers_disconnect_by_data(_root, this);
  _page.reset();
  gtk_widget_destroy(_root);
  g_object_unref(_root);
}

void StartRoot::submit(const std::string& account, const std::string& password) {
  ScreensEntry entry = loadScreens();
  if (!entry) {
    _page->sync(LoginView{.initialized = true, .notice = "无法加载应用组件，请重新安装青禾专用VPN"});
    return;
  }
  _exitSignals.reset();
  _closeThroughGrabs.reset();
  // The root after sign-in takes the recovery over: one still waiting for
  // the window starts now.
  if (_recoveryStart && _recoveryStart->pending()) startRecovery();
  _recoveryStart.reset();
  if (_recovery) _recovery->setOnRestored(nullptr);
  ScreensHandoff handoff{.host = _host,
                         .page = std::move(_page),
                         .account = account,
                         .password = password,
                         .recovery = std::move(_recovery)};
  gtk_container_remove(GTK_CONTAINER(_root), handoff.page->widget());
  gtk_container_remove(_host, _root);
  entry(&handoff);
  // This object is in the middle of the page's submit: it goes once that
  // has returned.
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer host) {
        g_object_set_data(G_OBJECT(host), kHostKey, nullptr);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(_host), g_object_unref);
}

}  // namespace velt::ui
