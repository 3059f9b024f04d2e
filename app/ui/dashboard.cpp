#include "app/ui/dashboard.h"

#include <glibmm/main.h>
#include <gtkmm/image.h>

#include "app/ui/catalog_page.h"
#include "app/ui/settings_page.h"
#include "app/ui/usage_page.h"
#include "app/ui/velt_app.h"

namespace velt::ui {

namespace {

struct DestinationInfo {
  const char* label;
  const char* icon;
};

constexpr std::array<DestinationInfo, 3> destinations{{
    {"连接", "velt-web-browser-symbolic"},
    {"用量", "velt-x-office-presentation-symbolic"},
    {"设置", "velt-emblem-system-symbolic"},
}};

}  // namespace

Dashboard::Dashboard(VeltApp& app)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), _app(app), _header(Gtk::ORIENTATION_HORIZONTAL, 12),
      _titles(Gtk::ORIENTATION_VERTICAL), _content(Gtk::ORIENTATION_HORIZONTAL), _rail(Gtk::ORIENTATION_VERTICAL, 12),
      _divider(Gtk::ORIENTATION_VERTICAL), _body(Gtk::ORIENTATION_VERTICAL), _bottomBar(Gtk::ORIENTATION_HORIZONTAL) {
  set_name("dashboard");

  // Header bar.
  _header.get_style_context()->add_class("velt-header");
  _header.set_name("compact-header");
  _logoBox.set_name("compact-header-logo");
  _logoBox.set_size_request(44, 44);
  _logoBox.set_valign(Gtk::ALIGN_CENTER);
  _logoBox.pack_start(placed(_logo), Gtk::PACK_EXPAND_WIDGET);
  _header.pack_start(_logoBox, Gtk::PACK_SHRINK);
  _title.set_text("青禾专用VPN");
  _title.set_xalign(0);
  _title.set_ellipsize(Pango::ELLIPSIZE_END);
  _title.set_single_line_mode(true);
  _title.get_style_context()->add_class("title-large");
  _title.get_style_context()->add_class("title-bold");
  _pageLabel.set_name("compact-header-page");
  _pageLabel.set_xalign(0);
  _pageLabel.set_ellipsize(Pango::ELLIPSIZE_END);
  _pageLabel.set_single_line_mode(true);
  _pageLabel.get_style_context()->add_class("label-large");
  _titles.set_valign(Gtk::ALIGN_CENTER);
  _titles.pack_start(_title, Gtk::PACK_SHRINK);
  _titles.pack_start(_pageLabel, Gtk::PACK_SHRINK);
  _header.pack_start(_titles, Gtk::PACK_EXPAND_WIDGET);
  _refresh.get_style_context()->add_class("icon-button");
  _refresh.set_tooltip_text("刷新目录和用量");
  // Icon only: without it the name would come from the icon, in English.
  identify(_refresh, "dashboard-refresh", "刷新目录和用量");
  _refresh.set_valign(Gtk::ALIGN_CENTER);
  _refreshIcon.set_from_icon_name("velt-view-refresh-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  _refresh.set_image(_refreshIcon);
  _refresh.signal_clicked().connect([this] {
    auto& state = _app.state();
    if (!state.refreshing) state.launch(state.refresh());
  });
  _header.pack_end(_refresh, Gtk::PACK_SHRINK);
  pack_start(_header, Gtk::PACK_SHRINK);

  // Side rail, divider and body.
  _rail.get_style_context()->add_class("nav-rail");
  _railScroller.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _railScroller.set_name("navigation-rail");
  _railScroller.add(_rail);
  _railScroller.set_no_show_all(true);
  _divider.get_style_context()->add_class("divider");
  _divider.set_no_show_all(true);
  for (int i = 0; i < 3; ++i) {
    _destinations[i].rail = makeDestination(i, "rail-destination-", _railGroup);
    _rail.pack_start(*_destinations[i].rail, Gtk::PACK_SHRINK);
    _destinations[i].bar = makeDestination(i, "bar-destination-", _barGroup);
    _bottomBar.pack_start(*_destinations[i].bar, Gtk::PACK_EXPAND_WIDGET);
  }
  _rail.show_all();

  Gtk::Widget& banner = placed(_banner);
  banner.set_name("dashboard-notice");
  banner.set_margin_start(16);
  banner.set_margin_end(16);
  banner.set_margin_top(12);
  banner.set_margin_bottom(4);
  banner.set_no_show_all(true);
  _body.pack_start(banner, Gtk::PACK_SHRINK);
  identify(_progress, "refresh-progress", "正在刷新目录和用量");
  _progress.set_no_show_all(true);
  _progress.set_pulse_step(0.1);
  _body.pack_start(_progress, Gtk::PACK_SHRINK);

  // The usage and settings pages are made when first chosen.
  _catalogPage = std::make_unique<CatalogPage>(*this);
  _pages.add(placed(*_catalogPage), "catalog");
  _pages.set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  _pages.set_vexpand(true);
  _pages.set_hexpand(true);
  _body.pack_start(_pages, Gtk::PACK_EXPAND_WIDGET);

  _content.pack_start(_railScroller, Gtk::PACK_SHRINK);
  _content.pack_start(_divider, Gtk::PACK_SHRINK);
  _content.pack_start(_body, Gtk::PACK_EXPAND_WIDGET);
  pack_start(_content, Gtk::PACK_EXPAND_WIDGET);

  _bottomBar.get_style_context()->add_class("nav-bar");
  _bottomBar.set_name("navigation-bar");
  _bottomBar.set_size_request(-1, 64);
  _bottomBar.set_homogeneous(true);
  _bottomBar.set_no_show_all(true);
  for (auto& destination : _destinations) destination.bar->show_all();
  pack_start(_bottomBar, Gtk::PACK_SHRINK);

  _header.show_all();
  _body.show();
  _pages.show_all();
  _content.show();

  // The window's width decides the first layout; later changes arrive with
  // size allocations.
  if (auto* window = dynamic_cast<Gtk::Window*>(app.get_toplevel()); window && window->get_is_toplevel()) {
    int width = 0;
    int height = 0;
    window->get_size(width, height);
    if (width > 0) _wide = width >= wideLayoutWidth;
  }
}

Dashboard::~Dashboard() {
  _alive.reset();
  _pulse.disconnect();
}

Gtk::RadioButton* Dashboard::makeDestination(int index, const char* prefix, Gtk::RadioButton::Group& group) {
  // A radio button drawn as a plain button: assistive tools read the
  // selected destination as checked and the others as not.
  auto* button = Gtk::make_managed<Gtk::RadioButton>(group);
  button->set_mode(false);
  identify(*button, prefix + std::to_string(index), destinations[index].label);
  button->get_style_context()->add_class("nav-item");
  button->set_relief(Gtk::RELIEF_NONE);
  button->set_focus_on_click(false);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  auto* indicator = Gtk::make_managed<Gtk::Box>();
  indicator->get_style_context()->add_class("nav-indicator");
  indicator->set_halign(Gtk::ALIGN_CENTER);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name(destinations[index].icon, Gtk::ICON_SIZE_LARGE_TOOLBAR);
  indicator->pack_start(*icon, Gtk::PACK_SHRINK);
  auto* label = Gtk::make_managed<Gtk::Label>(destinations[index].label);
  column->pack_start(*indicator, Gtk::PACK_SHRINK);
  column->pack_start(*label, Gtk::PACK_SHRINK);
  column->set_valign(Gtk::ALIGN_CENTER);
  button->add(*column);
  // The group unchecks the previous destination; only the checked one
  // selects its page.
  button->signal_toggled().connect([this, button, index] {
    if (button->get_active()) selectPage(index);
  });
  return button;
}

void Dashboard::selectPage(int index) {
  if (index == _selectedPage) return;
  _selectedPage = index;
  sync();
}

void Dashboard::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  const bool wide = allocation.get_width() >= wideLayoutWidth;
  if (wide != _wide) {
    _wide = wide;
    // Changing visibility inside an allocation would restart it; the switch
    // waits for the next sync pass.
    _app.scheduleSync();
  }
}

void Dashboard::syncProgress(bool refreshing) {
  _progress.set_visible(refreshing);
  if (refreshing && !_pulse.connected()) {
    _progress.pulse();
    _pulse = Glib::signal_timeout().connect(
        [this] {
          _progress.pulse();
          return true;
        },
        100);
  } else if (!refreshing) {
    _pulse.disconnect();
  }
}

void Dashboard::sync() {
  const auto& state = _app.state();

  if (state.notice) _banner.setMessage(*state.notice);
  placed(_banner).set_visible(state.notice.has_value());
  syncProgress(state.refreshing);
  _refresh.set_sensitive(!state.refreshing);

  const int page = _selectedPage == 1 || _selectedPage == 2 ? _selectedPage : 0;
  setText(_pageLabel, destinations[page].label);
  // Checking one unchecks the rest of its group.
  if (!_destinations[page].rail->get_active()) _destinations[page].rail->set_active(true);
  if (!_destinations[page].bar->get_active()) _destinations[page].bar->set_active(true);

  _railScroller.set_visible(_wide);
  _divider.set_visible(_wide);
  _bottomBar.set_visible(!_wide);

  // Only the page on show is synced: the usage page has a row for every
  // node. A page chosen is synced before it shows, so it is current at once.
  if (page == 1) {
    if (!_usagePage) _usagePage = &addPage(Gtk::make_managed<UsagePage>(*this), "usage");
    _usagePage->sync();
    _pages.set_visible_child(*_usagePage);
  } else if (page == 2) {
    if (!_settingsPage) _settingsPage = &addPage(Gtk::make_managed<SettingsPage>(*this), "settings");
    _settingsPage->sync();
    _pages.set_visible_child(*_settingsPage);
  } else {
    _catalogPage->sync();
    _pages.set_visible_child(placed(*_catalogPage));
  }
}

template <typename Page>
Page& Dashboard::addPage(Page* page, const char* name) {
  _pages.add(*page, name);
  page->show_all();
  return *page;
}

}  // namespace velt::ui
