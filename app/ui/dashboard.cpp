/*
 * Builds the signed-in screen from plain GTK widgets and keeps it in step with the app state
 * through sync. Navigation is two radio groups, one in the side rail and one in the bottom bar; a
 * toggle sets the selected index and calls sync. sync then checks the same destination in both
 * groups, shows the rail or the bar by width, and syncs and shows only the chosen page. Size
 * allocations only record a width change and ask the app for a later sync. The usage and settings
 * pages are built on first selection; the destructor stops the pulse and disconnects handlers
 * before it releases the pages.
 */
#include "app/ui/dashboard.h"

#include "app/start/icon_image.h"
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

// The index is the page index used throughout: 0 catalog, 1 usage, 2 settings, and the label also
// fills the header's page line.
constexpr std::array<DestinationInfo, 3> destinations{{
    {"连接", "velt-web-browser-symbolic"},
    {"用量", "velt-x-office-presentation-symbolic"},
    {"设置", "velt-emblem-system-symbolic"},
}};

// Each destination button stores its page index under this key for the toggled handler.
constexpr const char* destinationKey = "velt-destination";

// Ellipsized and kept to one line, so a long title cannot widen the header.
GtkWidget* singleLineTitle(const char* text, std::initializer_list<const char*> classes) {
  GtkWidget* label = newLabel(text, classes);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  return label;
}

}  // namespace

Dashboard::Dashboard(VeltApp& app) : OwnedWidget(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)), _app(app) {
  GtkWidget* dashboard = widget();
  gtk_widget_set_name(dashboard, "dashboard");

  // Header bar.
  GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  addClasses(header, {"velt-header"});
  gtk_widget_set_name(header, "compact-header");
  GtkWidget* logoBox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_name(logoBox, "compact-header-logo");
  gtk_widget_set_size_request(logoBox, 44, 44);
  gtk_widget_set_valign(logoBox, GTK_ALIGN_CENTER);
  pack(logoBox, _logo.widget(), true);
  pack(header, logoBox);
  GtkWidget* titles = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_valign(titles, GTK_ALIGN_CENTER);
  pack(titles, singleLineTitle("青禾专用VPN", {"title-large", "title-bold"}));
  // Starts empty; sync sets it to the selected destination's label.
  GtkWidget* pageLabel = singleLineTitle("", {"label-large"});
  gtk_widget_set_name(pageLabel, "compact-header-page");
  _pageLabel = GTK_LABEL(pageLabel);
  pack(titles, pageLabel);
  pack(header, titles, true);
  _refresh = gtk_button_new();
  addClasses(_refresh, {"icon-button"});
  gtk_widget_set_tooltip_text(_refresh, "刷新目录和用量");
  // Icon only: without it the name would come from the icon, in English.
  identify(_refresh, "dashboard-refresh", "刷新目录和用量");
  gtk_widget_set_valign(_refresh, GTK_ALIGN_CENTER);
  gtk_button_set_image(GTK_BUTTON(_refresh), newIconImage("velt-view-refresh-symbolic", GTK_ICON_SIZE_LARGE_TOOLBAR));
  g_signal_connect(_refresh, "clicked", G_CALLBACK(onRefreshClicked), this);
  packEnd(header, _refresh);
  pack(dashboard, header);

  // Side rail, divider and body.
  GtkWidget* rail = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  addClasses(rail, {"nav-rail"});
  // No horizontal scrolling and vertical scrolling as needed, so the rail keeps its width and
  // scrolls in short windows.
  _railScroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(_railScroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_name(_railScroller, "navigation-rail");
  gtk_container_add(GTK_CONTAINER(_railScroller), rail);
  // With no_show_all, a show_all on an ancestor does not reveal the rail, divider or bar; only
  // sync's setVisible decides them.
  gtk_widget_set_no_show_all(_railScroller, TRUE);
  _divider = gtk_separator_new(GTK_ORIENTATION_VERTICAL);
  addClasses(_divider, {"divider"});
  gtk_widget_set_no_show_all(_divider, TRUE);
  _bottomBar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  // Each destination gets a rail button and a bar button. The first of each starts a group, and
  // later ones join it through _destinations[0], which is filled at the end of the first pass
  // before i = 1 reads it.
  for (int i = 0; i < 3; ++i) {
    GtkWidget* railItem = makeDestination(i, "rail-destination-", i == 0 ? nullptr : GTK_WIDGET(_destinations[0].rail));
    pack(rail, railItem);
    GtkWidget* barItem = makeDestination(i, "bar-destination-", i == 0 ? nullptr : GTK_WIDGET(_destinations[0].bar));
    pack(_bottomBar, barItem, true);
    _destinations[i] = {GTK_TOGGLE_BUTTON(railItem), GTK_TOGGLE_BUTTON(barItem)};
  }
  gtk_widget_show_all(rail);

  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* banner = _banner.widget();
  gtk_widget_set_name(banner, "dashboard-notice");
  gtk_widget_set_margin_start(banner, 16);
  gtk_widget_set_margin_end(banner, 16);
  gtk_widget_set_margin_top(banner, 12);
  gtk_widget_set_margin_bottom(banner, 4);
  // Hidden until sync finds a notice.
  gtk_widget_set_no_show_all(banner, TRUE);
  pack(body, banner);
  GtkWidget* progress = gtk_progress_bar_new();
  identify(progress, "refresh-progress", "正在刷新目录和用量");
  gtk_widget_set_no_show_all(progress, TRUE);
  // Each pulse moves the bar by a tenth of its width.
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(progress), 0.1);
  _progress = GTK_PROGRESS_BAR(progress);
  pack(body, progress);

  // The usage and settings pages are made when first chosen.
  GtkWidget* pages = gtk_stack_new();
  _pages = GTK_STACK(pages);
  // Only the catalog page exists from the start.
  _catalogPage = std::make_unique<CatalogPage>(*this);
  gtk_stack_add_named(_pages, _catalogPage->widget(), "catalog");
  gtk_stack_set_transition_type(_pages, GTK_STACK_TRANSITION_TYPE_NONE);
  gtk_widget_set_vexpand(pages, TRUE);
  gtk_widget_set_hexpand(pages, TRUE);
  pack(body, pages, true);

  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  pack(content, _railScroller);
  pack(content, _divider);
  pack(content, body, true);
  pack(dashboard, content, true);

  addClasses(_bottomBar, {"nav-bar"});
  gtk_widget_set_name(_bottomBar, "navigation-bar");
  gtk_widget_set_size_request(_bottomBar, -1, 64);
  gtk_box_set_homogeneous(GTK_BOX(_bottomBar), TRUE);
  gtk_widget_set_no_show_all(_bottomBar, TRUE);
  // The bar itself is no_show_all, so its buttons are shown here one by one; the bar appears once
  // sync makes it visible.
  for (auto& destination : _destinations) gtk_widget_show_all(GTK_WIDGET(destination.bar));
  pack(dashboard, _bottomBar);

  gtk_widget_show_all(header);
  // Plain show for body and content, so their children that start hidden wait for sync.
  gtk_widget_show(body);
  gtk_widget_show_all(pages);
  gtk_widget_show(content);

  // The window's width decides the first layout; later changes arrive with
  // size allocations.
  GtkWidget* toplevel = gtk_widget_get_toplevel(app.widget());
  // A size is read only from a real toplevel window, and a width of 0 is ignored; in both cases
  // _wide keeps its initial value. Example: 1024 gives the rail, 800 the bottom bar.
  if (GTK_IS_WINDOW(toplevel) && gtk_widget_is_toplevel(toplevel)) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(toplevel), &width, &height);
    if (width > 0) _wide = width >= wideLayoutWidth;
  }
  // After the box has placed its children, as the switch reads the width
  // the box was given.
  g_signal_connect_after(dashboard, "size-allocate", G_CALLBACK(onSizeAllocate), this);
}

Dashboard::~Dashboard() {
  // Expiring the token first makes page actions that check it stop before they touch this
  // dashboard.
  _alive.reset();
  // The repeating pulse captures this, so it is cancelled before the object goes.
  _pulse.cancel();
  // These handlers get this as their data; disconnecting them keeps a later click or toggle from
  // reaching a destroyed dashboard.
  for (auto& destination : _destinations) {
    g_signal_handlers_disconnect_by_data(destination.rail, this);
    g_signal_handlers_disconnect_by_data(destination.bar, this);
  }
  g_signal_handlers_disconnect_by_data(_refresh, this);
  // The pages go before the tree that holds them.
  _settingsPage.reset();
  _usagePage.reset();
  _catalogPage.reset();
}

GtkWidget* Dashboard::makeDestination(int index, const char* prefix, GtkWidget* groupMember) {
  // A radio button drawn as a plain button: assistive tools read the
  // selected destination as checked and the others as not.
  GtkWidget* button = gtk_radio_button_new_from_widget(groupMember ? GTK_RADIO_BUTTON(groupMember) : nullptr);
  // FALSE draws the button without a radio indicator.
  gtk_toggle_button_set_mode(GTK_TOGGLE_BUTTON(button), FALSE);
  identify(button, prefix + std::to_string(index), destinations[index].label);
  addClasses(button, {"nav-item"});
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  gtk_widget_set_focus_on_click(button, FALSE);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* indicator = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  addClasses(indicator, {"nav-indicator"});
  gtk_widget_set_halign(indicator, GTK_ALIGN_CENTER);
  pack(indicator, newIconImage(destinations[index].icon, GTK_ICON_SIZE_LARGE_TOOLBAR));
  pack(column, indicator);
  pack(column, gtk_label_new(destinations[index].label));
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  gtk_container_add(GTK_CONTAINER(button), column);
  g_object_set_data(G_OBJECT(button), destinationKey, GINT_TO_POINTER(index));
  // The group unchecks the previous destination; only the checked one
  // selects its page.
  g_signal_connect(button, "toggled", G_CALLBACK(onDestinationToggled), this);
  return button;
}

void Dashboard::onRefreshClicked(GtkButton*, gpointer self) {
  auto& state = static_cast<Dashboard*>(self)->_app.state();
  // Ignored while a refresh already runs; sync also makes the button insensitive then.
  if (!state.refreshing) state.launch(state.refresh());
}

void Dashboard::onDestinationToggled(GtkToggleButton* button, gpointer self) {
  // Both the newly checked button and the one it unchecks emit toggled; only the active one
  // selects.
  if (gtk_toggle_button_get_active(button)) {
    static_cast<Dashboard*>(self)->selectPage(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), destinationKey)));
  }
}

void Dashboard::selectPage(int index) {
  // Ends the loop that starts when sync checks the other group's button: that toggle comes back
  // here with the same index and stops.
  if (index == _selectedPage) return;
  _selectedPage = index;
  sync();
}

void Dashboard::onSizeAllocate(GtkWidget*, GdkRectangle* allocation, gpointer self) {
  auto* dashboard = static_cast<Dashboard*>(self);
  // Example: 900 and over gives the side rail; 899 gives the bottom bar.
  const bool wide = allocation->width >= wideLayoutWidth;
  if (wide != dashboard->_wide) {
    dashboard->_wide = wide;
    // Changing visibility inside an allocation would restart it; the switch
    // waits for the next sync pass.
    dashboard->_app.scheduleSync();
  }
}

void Dashboard::syncProgress(bool refreshing) {
  setVisible(GTK_WIDGET(_progress), refreshing);
  // Starts the pulse chain only when none is pending, so repeated syncs do not stack timers.
  if (refreshing && !_pulse.pending()) {
    pulse();
  } else if (!refreshing) {
    _pulse.cancel();
  }
}

void Dashboard::pulse() {
  // With a 100 ms delay this moves the bar ten times a second.
  gtk_progress_bar_pulse(_progress);
  // Again until the refresh ends.
  _pulse.after(100, [this] { pulse(); });
}

void Dashboard::showPage(GtkWidget* page) {
  // Compared first, so an unchanged page is not set again.
  if (gtk_stack_get_visible_child(_pages) != page) gtk_stack_set_visible_child(_pages, page);
}

void Dashboard::sync() {
  const auto& state = _app.state();

  // The banner keeps its last message while hidden; the message changes only when a notice exists.
  if (state.notice) _banner.setMessage(*state.notice);
  setVisible(_banner.widget(), state.notice.has_value());
  syncProgress(state.refreshing);
  setSensitive(_refresh, !state.refreshing);

  // Any index other than 1 or 2 falls back to the catalog, so an out-of-range selection still
  // shows a page and a valid label.
  const int page = _selectedPage == 1 || _selectedPage == 2 ? _selectedPage : 0;
  setLabelText(_pageLabel, destinations[page].label);
  // Checking one unchecks the rest of its group.
  if (!gtk_toggle_button_get_active(_destinations[page].rail)) gtk_toggle_button_set_active(_destinations[page].rail, TRUE);
  if (!gtk_toggle_button_get_active(_destinations[page].bar)) gtk_toggle_button_set_active(_destinations[page].bar, TRUE);

  // The rail and divider show together, and the bottom bar only when they don't.
  setVisible(_railScroller, _wide);
  setVisible(_divider, _wide);
  setVisible(_bottomBar, !_wide);

  // Only the page on show is synced: the usage page has a row for every
  // node. A page chosen is synced before it shows, so it is current at once.
  if (page == 1) {
    // Built on its first visit, added to the stack by name and shown, then synced below like any
    // later visit.
    if (!_usagePage) {
      _usagePage = std::make_unique<UsagePage>(*this);
      gtk_stack_add_named(_pages, _usagePage->widget(), "usage");
      gtk_widget_show_all(_usagePage->widget());
    }
    _usagePage->sync();
    showPage(_usagePage->widget());
  } else if (page == 2) {
    if (!_settingsPage) {
      _settingsPage = std::make_unique<SettingsPage>(*this);
      gtk_stack_add_named(_pages, _settingsPage->widget(), "settings");
      gtk_widget_show_all(_settingsPage->widget());
    }
    _settingsPage->sync();
    showPage(_settingsPage->widget());
  } else {
    _catalogPage->sync();
    showPage(_catalogPage->widget());
  }
}

}  // namespace velt::ui
