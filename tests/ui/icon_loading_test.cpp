// Every screen a signed-in user can reach draws its icons from our own PNGs:
// one theme SVG icon, ours or one GTK's widgets ask for, would map librsvg
// and the SVG pixbuf loader (about 6.5 MiB) into the process for good.

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <gtkmm/expander.h>
#include <gtkmm/menu.h>

#include "app/ui/connection_confirmation.h"
#include "app/ui/node_details.h"
#include "app/ui/password_dialog.h"
#include "app/ui/widgets.h"
#include "tests/ui/state_peer.h"
#include "tests/ui/ui_fixture.h"

namespace velt::test {
namespace {

// The SVG renderer or its pixbuf loader, if either is mapped.
std::string svgLibraryMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    for (const char* library : {"librsvg", "libpixbufloader-svg", "libpixbufloader_svg"}) {
      if (line.find(library) != std::string::npos) return line.substr(line.find('/'));
    }
  }
  return {};
}

class IconLoadingTest : public UiTest {
 protected:
  Gtk::Button& inDialog(const std::string& name) {
    Gtk::Widget* dialog = Glib::wrap(app->openDialog()->widget());
    auto* button = dynamic_cast<Gtk::Button*>(findWidget(*dialog, name));
    if (!button) throw std::runtime_error("no button named " + name + " in the open dialog");
    return *button;
  }
  void openAndCloseMenu(const std::string& dropDown) {
    auto* button = GTK_TOGGLE_BUTTON(find(dropDown).gobj());
    gtk_toggle_button_set_active(button, TRUE);
    settle();
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(this->dropDown(dropDown).menu()))) << dropDown;
    gtk_toggle_button_set_active(button, FALSE);
    settle();
  }
};

TEST_F(IconLoadingTest, SignedInScreensAndDialogsLoadNoSvgRenderer) {
  start();
  signIn();
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"favourite star turned on",
       [&] {
         press("node-jp-tokyo-01-favorite");
         settle();
       }},
      {"details sheet",
       [&] {
         press("node-jp-tokyo-01");
         settle();
         ASSERT_NE(dynamic_cast<ui::NodeDetailsSheet*>(app->openDialog()), nullptr);
         inDialog("node-details-close").clicked();
         settle();
       }},
      {"system-proxy question",
       [&] {
         state().setMode(ConnectionMode::systemProxy);
         settle();
         press("node-jp-tokyo-01");
         settle();
         inDialog("compact-node-connect").clicked();
         waitFor([&] { return dynamic_cast<ui::ConnectionModeDialog*>(app->openDialog()) != nullptr; });
         settle();
         inDialog("confirm-connection-mode-cancel").clicked();
         settle();
       }},
      {"connection card with its details closed and open",
       [&] {
         state().phase = ConnectionPhase::connected;
         state().activeNode = state().nodes.front();
         state().evidence = std::make_shared<ConnectionEvidence>(
             ConnectionEvidence{.exitIp = "203.0.113.7", .exitCountry = "JP", .verified = true, .localProxyPort = 18080});
         state().connectedAt = state().now();
         VpnStateTestPeer::notify(state());
         settle();
         ASSERT_TRUE(shown("compact-connection-details"));
         find<Gtk::Expander>("compact-connection-details").set_expanded(true);
         settle();
       }},
      {"usage page",
       [&] {
         press("rail-destination-1");
         settle();
       }},
      {"settings page with its drop-down menus and a bottom message",
       [&] {
         press("rail-destination-2");
         settle();
         openAndCloseMenu("settings-mode-selector");
         openAndCloseMenu("settings-appearance");
         press("subscription-shadowrocket");
         settle();
       }},
      {"password dialog",
       [&] {
         press("settings-change-password");
         settle();
         auto* dialog = dynamic_cast<ui::PasswordDialog*>(app->openDialog());
         ASSERT_NE(dialog, nullptr);
         gtk_dialog_response(dialog->dialog(), GTK_RESPONSE_CANCEL);
         settle();
       }},
  };
  ASSERT_EQ(svgLibraryMapped(), "") << "after sign-in, on the catalog page (or by an earlier test in this process)";
  for (const auto& [screen, visit] : steps) {
    visit();
    if (HasFatalFailure()) return;
    ASSERT_EQ(svgLibraryMapped(), "") << "after the " << screen;
  }
}

}  // namespace
}  // namespace velt::test
