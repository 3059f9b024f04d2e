/*
 * Drives a signed-in app through its screens and dialogs in a fixed order and hands each stop to a
 * caller-supplied check. tour builds a table of named steps whose lambdas press buttons, change
 * the state and settle the loop, then runs the check with each step's name. Dialogs and menus get
 * an extra check while they are open. Steps lean on what earlier ones leave behind: the password
 * step presses a button on the settings page that the step before it opened, and the mode set to
 * system proxy is never put back. A fatal assertion inside a step ends the tour before that step's
 * check.
 */
#include "tests/ui/screen_tour.h"

#include <utility>

#include <gtkmm/expander.h>

#include "app/ui/connection_confirmation.h"
#include "app/ui/node_details.h"
#include "app/ui/password_dialog.h"
#include "app/ui/widgets.h"
#include "tests/ui/state_peer.h"

namespace velt::test {

// Needs a dialog to be open, because the result of openDialog() is used without a test. Throwing
// on a missing name makes the test fail at the lookup instead of on a null reference.
Gtk::Button& ScreenTourTest::inDialog(const std::string& name) {
  Gtk::Widget* dialog = Glib::wrap(app->openDialog()->widget());
  auto* button = dynamic_cast<Gtk::Button*>(findWidget(*dialog, name));
  if (!button) throw std::runtime_error("no button named " + name + " in the open dialog");
  return *button;
}

// The named widget must be a GtkToggleButton, because its gobj() is cast directly. Settling after
// each toggle lets the menu map before the check and unmap again, so the next step does not start
// with a popup over the page.
void ScreenTourTest::openAndCloseMenu(const std::string& dropDown, const Check& check) {
  auto* button = GTK_TOGGLE_BUTTON(find(dropDown).gobj());
  gtk_toggle_button_set_active(button, TRUE);
  settle();
  EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(this->dropDown(dropDown).menu()))) << dropDown;
  check(dropDown + " menu, open");
  gtk_toggle_button_set_active(button, FALSE);
  settle();
}

// signIn starts from the login page, so start() must have run before tour is called.
void ScreenTourTest::tour(const Check& check) {
  signIn();
  // The catalog step does nothing, so its check sees the page exactly as signIn left it.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"catalog page", [] {}},
      {"favourite star turned on",
       [&] {
         press("node-jp-tokyo-01-favorite");
         settle();
       }},
      {"details sheet",
       [&] {
         press("node-jp-tokyo-01");
         settle();
         // An ASSERT in a lambda returns only from that lambda; the HasFatalFailure test in the
         // loop below is what stops the tour.
         ASSERT_NE(dynamic_cast<ui::NodeDetailsSheet*>(app->openDialog()), nullptr);
         check("details sheet, open");
         inDialog("node-details-close").clicked();
         settle();
       }},
      {"system-proxy question",
       [&] {
         // In system-proxy mode, pressing connect asks the mode question instead of connecting.
         state().setMode(ConnectionMode::systemProxy);
         settle();
         press("node-jp-tokyo-01");
         settle();
         inDialog("compact-node-connect").clicked();
         // The question dialog takes the node sheet's place only after the loop has run, so this
         // polls for it instead of settling once.
         waitFor([&] { return dynamic_cast<ui::ConnectionModeDialog*>(app->openDialog()) != nullptr; });
         settle();
         check("system-proxy question, open");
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
         // Fields written directly raise no change notice, so the peer sends one to make the
         // screens redraw as connected.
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
         openAndCloseMenu("settings-mode-selector", check);
         openAndCloseMenu("settings-appearance", check);
         press("subscription-shadowrocket");
         settle();
       }},
      {"password dialog",
       [&] {
         press("settings-change-password");
         settle();
         auto* dialog = dynamic_cast<ui::PasswordDialog*>(app->openDialog());
         ASSERT_NE(dialog, nullptr);
         check("password dialog, open");
         gtk_dialog_response(dialog->dialog(), GTK_RESPONSE_CANCEL);
         settle();
       }},
  };
  // HasFatalFailure is tested twice: once so that a step that broke is not checked, and once so
  // that a fatal check ends the tour.
  for (const auto& [screen, visit] : steps) {
    visit();
    if (HasFatalFailure()) return;
    check(screen);
    if (HasFatalFailure()) return;
  }
}

}  // namespace velt::test
