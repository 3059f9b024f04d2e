#pragma once
// The third destination: account, password change, version, subscription
// links, network mode, appearance, privacy note and sign-out. Every action
// is an operation of the state; the page keeps nothing of its own.

#include <array>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>

#include "app/api/controller_api.h"
#include "app/ui/mode_selector.h"
#include "app/ui/widgets.h"

namespace velt::ui {

class Dashboard;

// "Shadowrocket 订阅链接已复制" or "sing-box 订阅链接已复制".
std::string subscriptionCopiedText(SubscriptionFormat format);

class SettingsPage : public Gtk::ScrolledWindow {
 public:
  explicit SettingsPage(Dashboard& dashboard);
  void sync();

  void openPasswordDialog();
  void copySubscriptionLink(SubscriptionFormat format);

 private:
  struct SubscriptionRow {
    SubscriptionFormat format;
    Gtk::Button* button = nullptr;
    Gtk::Spinner* spinner = nullptr;
    Gtk::Image* copyIcon = nullptr;
  };

  Dashboard& _dashboard;
  Gtk::Box _column;
  Gtk::Label* _username = nullptr;
  std::array<SubscriptionRow, 2> _subscriptions;
  std::unique_ptr<ModeSelector> _modeSelector;
  std::unique_ptr<DropDown> _appearance;
  Gtk::Button _logout;
};

}  // namespace velt::ui
