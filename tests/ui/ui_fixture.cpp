#include "tests/ui/ui_fixture.h"

#include <gtkmm/main.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>

#include "app/start/theme.h"
#include "app/ui/widgets.h"
#include "tests/support/desktop_settings.h"
#include "tests/support/fake_system_events.h"

// GTK, fontconfig and Pango keep process-wide caches they never free; the
// sanitizer build's leak check reports our own leaks only.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libpango\nleak:libgtk-3\nleak:libgdk-3\nleak:libgtkmm\nleak:libgdkmm\n"
         "leak:libglibmm\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libcairo\n"
         "leak:libharfbuzz\nleak:libX11\nleak:libatk\nleak:libgdk_pixbuf\n";
}

namespace velt::test {

void initGtkOnce() {
  static bool done = [] {
    // The desktop's settings are the tests' own: a dark desktop running
    // the tests must not turn them dark.
    static TemporaryDirectory config;
    isolateDesktopSettings(config.path());
    int argc = 0;
    char** argv = nullptr;
    if (!gtk_init_check(&argc, &argv)) throw std::runtime_error("no display: run the UI tests under xvfb-run");
    Gtk::Main::init_gtkmm_internals();
    ui::setAssetsDirectory(VELT_TEST_ASSETS_DIR);
    if (!ui::registerAppFonts(VELT_TEST_ASSETS_DIR)) throw std::runtime_error("TaviSans is missing");
    return true;
  }();
  (void)done;
}

namespace {

void collect(GtkWidget* widget, const std::function<bool(GtkWidget*)>& visit) {
  if (!visit(widget)) return;
  if (GTK_IS_CONTAINER(widget)) {
    std::vector<GtkWidget*> children;
    gtk_container_forall(
        GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) { static_cast<std::vector<GtkWidget*>*>(data)->push_back(child); },
        &children);
    for (auto* child : children) collect(child, visit);
  }
}

}  // namespace

Gtk::Widget* findWidget(Gtk::Widget& root, const std::string& name) {
  GtkWidget* found = nullptr;
  collect(root.gobj(), [&](GtkWidget* widget) {
    if (found) return false;
    if (name == gtk_widget_get_name(widget)) found = widget;
    return !found;
  });
  return found ? Glib::wrap(found) : nullptr;
}

std::vector<std::string> visibleTexts(Gtk::Widget& root) {
  std::vector<std::string> texts;
  collect(root.gobj(), [&](GtkWidget* widget) {
    if (!gtk_widget_get_visible(widget)) return false;
    if (GTK_IS_LABEL(widget)) texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    return true;
  });
  return texts;
}

std::string firstLabel(Gtk::Widget& root) {
  auto texts = visibleTexts(root);
  return texts.empty() ? std::string() : texts.front();
}

UiTest::UiTest() { initGtkOnce(); }

UiTest::~UiTest() {
  // The window takes the root and with it the state; then let cancelled
  // work end before the loop goes.
  window.reset();
  loop.runUntilIdle();
}

void UiTest::start(int width, int height, std::optional<ui::SubmittedLogin> submitted) {
  VpnStateDependencies dependencies;
  dependencies.controller = server.settings();
  dependencies.createCore = makeCore ? makeCore : [core = core] { return std::shared_ptr<CoreAdapter>(core); };
  // The screens' tests follow no network and no sleep of the machine.
  dependencies.createSystemEvents = [] { return std::make_shared<FakeSystemEvents>(); };
  window = std::make_unique<Gtk::Window>();
  window->set_default_size(width, height);
  app = &ui::VeltApp::create(std::move(dependencies), std::move(submitted));
  gtk_container_add(GTK_CONTAINER(window->gobj()), app->widget());
  gtk_widget_show(app->widget());
  window->show();
  waitFor([&] { return state().initialized && !app->syncPending(); });
}

void UiTest::signIn() {
  find<Gtk::Entry>("login-account").set_text(tools::demoUsername);
  find<Gtk::Entry>("login-password").set_text(tools::demoPassword);
  press("login-submit");
  waitFor([&] { return app->dashboard() && state().usage && !state().refreshing; });
  settle();
}

void UiTest::waitFor(const std::function<bool()>& done) { loop.runUntil(done); }

void UiTest::settle() {
  waitFor([&] {
    while (gtk_events_pending()) gtk_main_iteration_do(false);
    loop.runUntilIdle();
    // The frame clock's layout step may still be waiting for its tick;
    // widgets placed in layout (the grid's cards) must be there now.
    if (window && window->get_visible()) gtk_container_check_resize(GTK_CONTAINER(window->gobj()));
    // Until nothing is left: the grid makes the cards next to the view and
    // measures names in idle steps after a layout.
    return (!app || !app->syncPending()) && !gtk_events_pending();
  });
}

bool UiTest::shown(const std::string& name) {
  Gtk::Widget* widget = findWidget(*window, name);
  for (auto* w = widget; w; w = w->get_parent()) {
    if (!w->get_visible()) return false;
  }
  return widget && widget->get_mapped();
}

void UiTest::press(const std::string& name) {
  auto& button = find<Gtk::Button>(name);
  ASSERT_TRUE(button.is_sensitive()) << name << " is disabled";
  ASSERT_TRUE(button.get_mapped()) << name << " is not on screen";
  button.clicked();
}

void UiTest::choose(const std::string& dropDown, const std::string& text) {
  auto& menuButton = this->dropDown(dropDown);
  ASSERT_TRUE(gtk_widget_is_sensitive(menuButton.widget())) << dropDown << " is disabled";
  auto* menu = Glib::wrap(menuButton.menu());
  for (auto* child : menu->get_children()) {
    auto* item = dynamic_cast<Gtk::MenuItem*>(child);
    if (item && item->get_label() == text) {
      item->activate();
      return;
    }
  }
  FAIL() << dropDown << " has no entry " << text;
}

int UiTest::requests(const std::string& method, const std::string& path) {
  int count = 0;
  for (const auto& request : server.controller().requests()) {
    if (request.method == method && request.target == path) ++count;
  }
  return count;
}

}  // namespace velt::test
