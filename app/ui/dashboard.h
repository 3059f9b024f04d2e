#pragma once
// The signed-in user's screen: the compact header with the refresh action,
// the notice banner, the refresh progress, the selected page, and the three
// destinations in a side rail (wide windows) or a bottom bar (narrow ones).
// Its view state (selected page, catalog search and toggles) lives as long
// as the dashboard; a new sign-in builds a new one.

#include <array>
#include <memory>
#include <string>

#include "app/ui/widgets.h"

namespace velt::ui {

class VeltApp;
class CatalogPage;
class UsagePage;
class SettingsPage;

// Windows at least this wide (logical pixels) get the side rail.
inline constexpr int wideLayoutWidth = 900;

class Dashboard : public OwnedWidget {
 public:
  explicit Dashboard(VeltApp& app);
  ~Dashboard();

  void sync();

  int selectedPage() const noexcept { return _selectedPage; }
  void selectPage(int index);
  bool wide() const noexcept { return _wide; }

  // The catalog's view state.
  std::string query;
  bool favoritesOnly = false;
  bool recentOnly = false;

  VeltApp& app() { return _app; }
  CatalogPage& catalogPage() { return *_catalogPage; }

  // Expires with the dashboard; asynchronous actions of its pages check it
  // before they show anything.
  std::weak_ptr<void> aliveToken() const { return _alive; }

 private:
  struct Destination {
    GtkToggleButton* rail = nullptr;
    GtkToggleButton* bar = nullptr;
  };

  GtkWidget* makeDestination(int index, const char* prefix, GtkWidget* groupMember);
  void syncProgress(bool refreshing);
  void pulse();
  void showPage(GtkWidget* page);
  static void onRefreshClicked(GtkButton* button, gpointer self);
  static void onDestinationToggled(GtkToggleButton* button, gpointer self);
  static void onSizeAllocate(GtkWidget* widget, GdkRectangle* allocation, gpointer self);

  VeltApp& _app;
  std::shared_ptr<void> _alive = std::make_shared<int>(0);
  int _selectedPage = 0;
  bool _wide = true;

  KobiLogo _logo{44};
  ErrorBanner _banner;
  GtkLabel* _pageLabel;
  GtkWidget* _refresh;
  GtkWidget* _railScroller;
  GtkWidget* _divider;
  GtkProgressBar* _progress;
  ScheduledCall _pulse;
  GtkStack* _pages;
  GtkWidget* _bottomBar;
  std::unique_ptr<CatalogPage> _catalogPage;
  std::unique_ptr<UsagePage> _usagePage;
  std::unique_ptr<SettingsPage> _settingsPage;
  std::array<Destination, 3> _destinations;
};

}  // namespace velt::ui
