#pragma once
// The signed-in user's screen: the compact header with the refresh action,
// the notice banner, the refresh progress, the selected page, and the three
// destinations in a side rail (wide windows) or a bottom bar (narrow ones).
// Its view state (selected page, catalog search and toggles) lives as long
// as the dashboard; a new sign-in builds a new one.

#include <array>
#include <memory>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/radiobutton.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/stack.h>
#include <sigc++/connection.h>

#include "app/ui/widgets.h"

namespace velt::ui {

class VeltApp;
class CatalogPage;
class UsagePage;
class SettingsPage;

// Windows at least this wide (logical pixels) get the side rail.
inline constexpr int wideLayoutWidth = 900;

class Dashboard : public Gtk::Box {
 public:
  explicit Dashboard(VeltApp& app);
  ~Dashboard() override;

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

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  struct Destination {
    Gtk::RadioButton* rail = nullptr;
    Gtk::RadioButton* bar = nullptr;
  };

  Gtk::RadioButton* makeDestination(int index, const char* prefix, Gtk::RadioButton::Group& group);
  void syncProgress(bool refreshing);
  template <typename Page>
  Page& addPage(Page* page, const char* name);

  VeltApp& _app;
  std::shared_ptr<void> _alive = std::make_shared<int>(0);
  int _selectedPage = 0;
  bool _wide = true;

  Gtk::Box _header;
  Gtk::Box _logoBox;
  KobiLogo _logo{44};
  Gtk::Box _titles;
  Gtk::Label _title;
  Gtk::Label _pageLabel;
  Gtk::Button _refresh;
  Gtk::Image _refreshIcon;

  Gtk::Box _content;
  Gtk::ScrolledWindow _railScroller;
  Gtk::Box _rail;
  Gtk::Separator _divider;
  Gtk::Box _body;
  ErrorBanner _banner;
  Gtk::ProgressBar _progress;
  sigc::connection _pulse;
  Gtk::Stack _pages;
  std::unique_ptr<CatalogPage> _catalogPage;
  UsagePage* _usagePage = nullptr;
  SettingsPage* _settingsPage = nullptr;
  Gtk::Box _bottomBar;
  Gtk::RadioButton::Group _railGroup;
  Gtk::RadioButton::Group _barGroup;
  std::array<Destination, 3> _destinations;
};

}  // namespace velt::ui
