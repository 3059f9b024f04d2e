// The root: one sync pass per loop iteration over views that are built
// once, the theme on screen, and the exit hook of the window.

#include <csignal>

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtest/gtest.h>
#include <gtkmm/settings.h>

#include "app/start/exit_signals.h"
#include "app/start/theme.h"
#include "tests/support/desktop_settings.h"
#include "tests/ui/state_peer.h"
#include "tests/ui/ui_fixture.h"

namespace velt::test {
namespace {

class RootTest : public UiTest {
 protected:
  // The colour the root paints at (x, y), as "#RRGGBB".
  std::string colourAt(int x, int y) {
    window->check_resize();  // a theme switch leaves a relayout pending
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, gtk_widget_get_allocated_width(app->widget()),
                                               gtk_widget_get_allocated_height(app->widget()));
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(app->widget(), cr->cobj());
    surface->flush();
    const unsigned char* pixel = surface->get_data() + y * surface->get_stride() + x * 4;
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", pixel[2], pixel[1], pixel[0]);
    return text;
  }

  // Connected (as far as the root can tell) with the stub core, and
  // answering signals as the program does.
  void connectAndCatchSignals() {
    start();
    signIn();
    state().phase = ConnectionPhase::connected;
    state().activeNode = state().nodes.front();
    VpnStateTestPeer::notify(state());
    app->catchExitSignals();
  }
};

// GLib hands a signal to every source watching it in the same loop
// iteration, so once this counter has seen one the root has too.
struct DeliveredSignals {
  int count = 0;
  ui::ExitSignals signals{[this] { ++count; }};
};

TEST_F(RootTest, NotificationsOfOneIterationShareOneSyncAndKeepTheViews) {
  start();
  auto* page = app->loginPage();
  find<Gtk::Entry>("login-account").set_text("typed by the user");
  find<Gtk::Entry>("login-account").grab_focus();
  const auto before = app->syncCount();
  state().setFilter(CatalogFilter::available);
  state().setFilter(CatalogFilter::all);
  state().toggleFavorite("x");
  EXPECT_TRUE(app->syncPending());
  settle();
  EXPECT_EQ(app->syncCount(), before + 1);
  EXPECT_EQ(app->loginPage(), page);
  EXPECT_EQ(find<Gtk::Entry>("login-account").get_text(), "typed by the user");
  // The window's focus widget, whether or not another window holds the display's focus.
  EXPECT_TRUE(find<Gtk::Entry>("login-account").is_focus());
}

TEST_F(RootTest, PaintsTheThemeSurfaceAndSwitchesBrightness) {
  start();
  settle();
  const int x = 8;
  const int y = gtk_widget_get_allocated_height(app->widget()) / 2;
  EXPECT_EQ(app->brightness(), ui::Brightness::light);
  EXPECT_EQ(colourAt(x, y), std::string(ui::taviTheme(ui::Brightness::light).surface));
  app->setThemeMode(ui::ThemeMode::dark);
  settle();
  EXPECT_EQ(colourAt(x, y), std::string(ui::taviTheme(ui::Brightness::dark).surface));
  EXPECT_EQ(colourAt(x, 8), std::string(ui::taviTheme(ui::Brightness::dark).surfaceContainerLow));
}

TEST_F(RootTest, FollowsTheDesktopsDarkPreferenceUntilAChoiceIsMade) {
  start();
  auto settings = Gtk::Settings::get_default();
  settings->property_gtk_application_prefer_dark_theme() = true;
  settle();
  EXPECT_EQ(app->brightness(), ui::Brightness::dark);
  app->setThemeMode(ui::ThemeMode::light);
  settle();
  EXPECT_EQ(app->brightness(), ui::Brightness::light);
  settings->property_gtk_application_prefer_dark_theme() = false;
  app->setThemeMode(ui::ThemeMode::system);
  settle();
  EXPECT_EQ(app->brightness(), ui::Brightness::light);
}

// A current GNOME desktop in dark style sets only its colour scheme, not
// GTK's dark preference.
TEST_F(RootTest, FollowsGnomesColourSchemeLive) {
  // Back to the default for the tests that follow, written in-process so
  // this process sees it before the next test starts.
  struct DefaultSchemeAfterwards {
    ~DefaultSchemeAfterwards() {
      GSettings* settings = g_settings_new("org.gnome.desktop.interface");
      g_settings_reset(settings, "color-scheme");
      g_settings_sync();
      g_object_unref(settings);
    }
  } reset;
  start();
  ASSERT_EQ(app->brightness(), ui::Brightness::light);

  setColorScheme("prefer-dark");
  waitFor([&] { return app->brightness() == ui::Brightness::dark && !app->syncPending(); });
  EXPECT_EQ(colourAt(8, gtk_widget_get_allocated_height(app->widget()) / 2), std::string(ui::taviTheme(ui::Brightness::dark).surface));

  // A choice made in the settings wins; following the system again picks
  // the scheme up at once.
  app->setThemeMode(ui::ThemeMode::light);
  EXPECT_EQ(app->brightness(), ui::Brightness::light);
  app->setThemeMode(ui::ThemeMode::system);
  EXPECT_EQ(app->brightness(), ui::Brightness::dark);

  setColorScheme("prefer-light");
  waitFor([&] { return app->brightness() == ui::Brightness::light; });
}

TEST_F(RootTest, ClosingWaitsForTheDisconnectAndStaysOpenWhenItFails) {
  start();
  core->stopFailure = "停止本机核心失败";
  window->close();
  waitFor([&] { return core->stops == 1 && state().phase == ConnectionPhase::failed; });
  settle();
  EXPECT_TRUE(window->get_visible()) << "a failed disconnect cancels the exit";

  core->stopFailure.reset();
  window->close();
  // The close goes through once the disconnect succeeded (a gtkmm window
  // hides where the program's window is destroyed).
  waitFor([&] { return !window->get_visible(); });
  EXPECT_EQ(core->stops, 2);
  EXPECT_EQ(state().phase, ConnectionPhase::disconnected);
}

// A logout, `kill` or Ctrl+C ends the program through the window's exit
// path: the disconnect runs once, and nothing ends the program before it has.
TEST_F(RootTest, ASignalDisconnectsOnceThenClosesTheWindow) {
  connectAndCatchSignals();
  core->holdStops = true;
  {
    DeliveredSignals delivered;
    ASSERT_EQ(::raise(SIGTERM), 0);
    waitFor([&] { return delivered.count == 1 && core->stops == 1; });
    ::raise(SIGTERM);
    waitFor([&] { return delivered.count == 2; });
    ::raise(SIGINT);
    waitFor([&] { return delivered.count == 3; });
    settle();
    EXPECT_TRUE(window->get_visible()) << "closed before the disconnect ended";

    core->stopReleased.set();
    waitFor([&] { return !window->get_visible(); });
    EXPECT_EQ(state().phase, ConnectionPhase::disconnected);
    ::raise(SIGHUP);
    waitFor([&] { return delivered.count == 4; });
    settle();
    EXPECT_EQ(core->stops, 1);
  }

  // With the root gone there is nothing left to stop: signals take their
  // default action again.
  window.reset();
  loop.runUntilIdle();
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << signal;
  }
}

// A failed disconnect keeps the window open when the user closes it, but a
// signal that arrives meanwhile ends the program once the disconnect is over.
TEST_F(RootTest, ASignalEndsTheProgramEvenWhenTheDisconnectFails) {
  connectAndCatchSignals();
  core->holdStops = true;
  core->stopFailure = "停止本机核心失败";
  DeliveredSignals delivered;
  window->close();
  waitFor([&] { return core->stops == 1; });
  ::raise(SIGTERM);
  waitFor([&] { return delivered.count == 1; });
  settle();
  EXPECT_TRUE(window->get_visible());

  core->stopReleased.set();
  waitFor([&] { return !window->get_visible(); });
  EXPECT_EQ(state().phase, ConnectionPhase::failed);
  EXPECT_EQ(core->stops, 1);
}

}  // namespace
}  // namespace velt::test
