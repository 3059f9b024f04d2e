// The root: one sync pass per loop iteration over views that are built
// once, the theme on screen, and the exit hook of the window.

#include <csignal>

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtest/gtest.h>
#include <gtkmm/settings.h>

#include "app/start/exit_signals.h"
#include "app/start/theme.h"
#include "app/ui/connection_confirmation.h"
#include "app/ui/node_details.h"
#include "app/ui/password_dialog.h"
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

// Every way out ends the program whatever is open over the window, which
// holds the input then and makes GTK drop the window's close: a dialog
// counts as answered no, a menu as dismissed.
enum class Opened { confirmation, detailsSheet, passwordDialog, modeMenu, appearanceMenu };
enum class WayOut { sigterm, sigint, sighup, windowManager };

struct OpenAtExit {
  Opened opened;
  WayOut way;
};

std::string caseName(const OpenAtExit& exit) {
  constexpr const char* opened[] = {"Confirmation", "DetailsSheet", "PasswordDialog", "ModeMenu", "AppearanceMenu"};
  constexpr const char* ways[] = {"Sigterm", "Sigint", "Sighup", "WindowManager"};
  return std::string(opened[static_cast<int>(exit.opened)]) + ways[static_cast<int>(exit.way)];
}

void PrintTo(const OpenAtExit& exit, std::ostream* out) { *out << caseName(exit); }

class ExitWhateverIsOpenTest : public RootTest, public ::testing::WithParamInterface<OpenAtExit> {
 protected:
  GtkWidget* currentGrab() { return gtk_window_group_get_current_grab(gtk_window_get_group(window->gobj())); }

  void open(Opened opened) {
    switch (opened) {
      case Opened::confirmation:
        state().setMode(ConnectionMode::systemProxy);
        settle();
        press("compact-auto-connect");
        waitFor([&] { return dynamic_cast<ui::ConnectionModeDialog*>(app->openDialog()) != nullptr; });
        break;
      case Opened::detailsSheet:
        press("node-jp-tokyo-01");
        waitFor([&] { return dynamic_cast<ui::NodeDetailsSheet*>(app->openDialog()) != nullptr; });
        break;
      case Opened::passwordDialog:
        press("rail-destination-2");
        settle();
        press("settings-change-password");
        waitFor([&] { return dynamic_cast<ui::PasswordDialog*>(app->openDialog()) != nullptr; });
        break;
      case Opened::modeMenu:
      case Opened::appearanceMenu: {
        press("rail-destination-2");
        settle();
        auto& dropDown = this->dropDown(opened == Opened::modeMenu ? "settings-mode-selector" : "settings-appearance");
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(dropDown.widget()), TRUE);
        waitFor([&] { return gtk_widget_get_mapped(GTK_WIDGET(dropDown.menu())); });
        break;
      }
    }
    settle();
  }

  void leave(WayOut way) {
    switch (way) {
      case WayOut::sigterm:
        ::raise(SIGTERM);
        break;
      case WayOut::sigint:
        ::raise(SIGINT);
        break;
      case WayOut::sighup:
        ::raise(SIGHUP);
        break;
      case WayOut::windowManager: {
        // As the window manager's close button arrives.
        GdkEvent* event = gdk_event_new(GDK_DELETE);
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window->gobj()))));
        event->any.send_event = TRUE;
        gdk_event_put(event);
        gdk_event_free(event);
        break;
      }
    }
  }
};

TEST_P(ExitWhateverIsOpenTest, EndsTheProgram) {
  const auto [opened, way] = GetParam();
  start();
  signIn();
  app->catchExitSignals();
  open(opened);
  ASSERT_NE(currentGrab(), nullptr) << "nothing holds the input: the case shows nothing";

  leave(way);
  waitFor([&] { return !window->get_visible(); });
  settle();
  EXPECT_EQ(currentGrab(), nullptr);
  EXPECT_TRUE(app->openDialog() == nullptr || !gtk_widget_get_visible(app->openDialog()->widget()));
  // The confirmation's no starts nothing.
  EXPECT_EQ(requests("POST", "/v1/connect/grants"), 0);
  EXPECT_FALSE(state().automaticActive());
  EXPECT_EQ(state().phase, ConnectionPhase::disconnected);
}

INSTANTIATE_TEST_SUITE_P(
    EachDialogSheetAndDropDown, ExitWhateverIsOpenTest,
    ::testing::Values(OpenAtExit{Opened::confirmation, WayOut::sigterm},
                      OpenAtExit{Opened::confirmation, WayOut::windowManager},
                      OpenAtExit{Opened::detailsSheet, WayOut::sigint},
                      OpenAtExit{Opened::detailsSheet, WayOut::windowManager},
                      OpenAtExit{Opened::passwordDialog, WayOut::sighup},
                      OpenAtExit{Opened::passwordDialog, WayOut::windowManager},
                      OpenAtExit{Opened::modeMenu, WayOut::sigterm},
                      OpenAtExit{Opened::modeMenu, WayOut::windowManager},
                      OpenAtExit{Opened::appearanceMenu, WayOut::sigint},
                      OpenAtExit{Opened::appearanceMenu, WayOut::windowManager}),
    [](const ::testing::TestParamInfo<OpenAtExit>& info) { return caseName(info.param); });

}  // namespace
}  // namespace velt::test
