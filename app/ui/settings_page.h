#pragma once
// The third destination: account, password change, version, subscription
// links, network mode, appearance, privacy note and sign-out. Every action
// is an operation of the state; the page keeps nothing of its own.

#include <array>
#include <memory>
#include <string>

#include "app/api/controller_api.h"
#include "app/ui/mode_selector.h"
#include "app/ui/widgets.h"

namespace velt::ui {

class Dashboard;

// "Shadowrocket 订阅链接已复制" or "sing-box 订阅链接已复制".
std::string subscriptionCopiedText(SubscriptionFormat format);

class SettingsPage : public OwnedWidget {
 public:
  explicit SettingsPage(Dashboard& dashboard);
  void sync();

  void openPasswordDialog();
  void copySubscriptionLink(SubscriptionFormat format);

 private:
  struct SubscriptionRow {
    SubscriptionFormat format;
    GtkWidget* button = nullptr;
    GtkWidget* spinner = nullptr;
    GtkWidget* copyIcon = nullptr;
  };

  static void onPasswordClicked(GtkButton* button, gpointer self);
  static void onSubscriptionClicked(GtkButton* button, gpointer self);
  static void onLogoutClicked(GtkButton* button, gpointer self);

  Dashboard& _dashboard;
  GtkLabel* _username = nullptr;
  std::array<SubscriptionRow, 2> _subscriptions;
  std::unique_ptr<ModeSelector> _modeSelector;
  std::unique_ptr<DropDown> _appearance;
  GtkWidget* _logout;
};

}  // namespace velt::ui
