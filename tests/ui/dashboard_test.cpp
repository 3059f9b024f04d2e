// The dashboard frame and the usage page in a real window.

#include <algorithm>

#include <gtest/gtest.h>
#include <gtkmm/progressbar.h>

#include "app/ui/usage_page.h"
#include "tests/ui/ui_fixture.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;

// Builds a catalog node that can connect, with a `server_traffic` object for the usage page's
// per-node row.
json::object trafficNode(std::string id, std::string name, json::object traffic) {
  return json::object{{"id", std::move(id)}, {"name", std::move(name)}, {"country", "JP"},
                      {"tier", "primary"},   {"can_connect", true},    {"server_traffic", std::move(traffic)}};
}

json::object usage(std::int64_t quota, std::int64_t used) {
  // Up takes a quarter of `used` and down takes the rest, so the two sum to `used`; e.g. 10 gives
  // 2 up and 8 down.
  return json::object{{"total_up_bytes", used / 4}, {"total_down_bytes", used - used / 4}, {"quota_bytes", quota},
                      {"used_bytes", used}, {"items", json::array{}}};
}

json::object sample(std::string_view status, std::int64_t used, std::int64_t quota, std::string_view unit) {
  // Received takes half and transmitted the remainder; e.g. 4,000,000 splits into 2,000,000 each.
  return json::object{{"status", status},         {"received_bytes", used / 2},
                      {"transmitted_bytes", used - used / 2}, {"used_bytes", used},
                      {"interface_name", "eth0"}, {"observed_at", "2026-01-01T00:00:00Z"},
                      {"quota_bytes", quota},     {"quota_unit", unit}};
}

class DashboardTest : public UiTest {
 protected:
  std::string pageLabel() { return find<Gtk::Label>("compact-header-page").get_text(); }
  // A row's last visible text is its usage line, e.g. "1.50 TB / 2 TB".
  std::string rowText(const std::string& id) { return visibleTexts(find("server-traffic-" + id)).back(); }
  // Reports the visibility of the row's first progress bar, or false when the row has none.
  bool rowHasBar(const std::string& id) {
    for (auto* child : find<Gtk::Box>("server-traffic-" + id).get_children()) {
      if (dynamic_cast<Gtk::ProgressBar*>(child)) return child->get_visible();
    }
    return false;
  }
  // Returns the first bar's fraction, or -1 when the row has no bar.
  double rowBar(const std::string& id) {
    for (auto* child : find<Gtk::Box>("server-traffic-" + id).get_children()) {
      if (auto* bar = dynamic_cast<Gtk::ProgressBar*>(child)) return bar->get_fraction();
    }
    return -1;
  }
};

TEST_F(DashboardTest, HeaderDestinationsAndTheCatalogHeading) {
  start();
  signIn();
  EXPECT_TRUE(shown("compact-header-logo"));
  // The allocated width is read after layout, so this checks the rendered logo size rather than a
  // request.
  EXPECT_EQ(find("compact-header-logo").get_allocated_width(), 44);
  EXPECT_EQ(firstLabel(find("compact-header")), "青禾专用VPN");
  EXPECT_EQ(pageLabel(), "连接");
  EXPECT_TRUE(shown("compact-catalog"));
  // The connection card comes first, then the catalog's heading.
  const auto catalogTexts = visibleTexts(find("compact-catalog"));
  // The connection card's title comes first among the catalog's visible texts.
  EXPECT_EQ(catalogTexts.front(), "未连接");
  EXPECT_NE(std::find(catalogTexts.begin(), catalogTexts.end(), "自建节点"), catalogTexts.end());
  EXPECT_TRUE(std::string(find<Gtk::Label>("catalog-sync-line").get_text()).starts_with("最近同步："));
  EXPECT_EQ(find("dashboard-refresh").get_tooltip_text(), "刷新目录和用量");

  // Rail destinations are numbered 0 for connection, 1 for usage and 2 for settings, and only the
  // chosen one is checked.
  press("rail-destination-1");
  settle();
  EXPECT_EQ(pageLabel(), "用量");
  EXPECT_TRUE(shown("usage-page"));
  EXPECT_TRUE(find("rail-destination-1").get_state_flags() & Gtk::STATE_FLAG_CHECKED);
  EXPECT_FALSE(find("rail-destination-0").get_state_flags() & Gtk::STATE_FLAG_CHECKED);
  press("rail-destination-2");
  settle();
  EXPECT_EQ(pageLabel(), "设置");
  EXPECT_TRUE(shown("settings-page"));
}

TEST_F(DashboardTest, RailFromNineHundredPixelsAndBottomBarBelow) {
  // A 900-pixel width still gets the rail; 899 is the first width that gets the bottom bar.
  start(900, 700);
  signIn();
  EXPECT_TRUE(shown("navigation-rail"));
  EXPECT_FALSE(shown("navigation-bar"));
  press("rail-destination-1");
  settle();

  // Resizing and relayout happen asynchronously, so the test waits until the bar shows with its
  // laid-out height.
  window->resize(899, 700);
  // The bar is 64 pixels high once laid out.
  waitFor([&] { return shown("navigation-bar") && find("navigation-bar").get_allocated_height() == 64; });
  settle();
  EXPECT_FALSE(shown("navigation-rail"));
  EXPECT_EQ(pageLabel(), "用量") << "the selected page survives the switch";
  EXPECT_TRUE(shown("usage-page"));

  press("bar-destination-2");
  settle();
  EXPECT_EQ(pageLabel(), "设置");
  window->resize(1000, 700);
  waitFor([&] { return shown("navigation-rail"); });
  EXPECT_EQ(pageLabel(), "设置");
}

TEST_F(DashboardTest, RefreshShowsProgressDisablesItselfAndReportsFailure) {
  start();
  signIn();
  // A single 500 response delayed by 300 ms keeps the refresh visibly in progress long enough to
  // observe.
  server.controller().script("GET", "/v1/me/usage",
                             {.status = 500, .body = R"({"error":"boom"})", .headDelay = 300ms, .times = 1});
  press("dashboard-refresh");
  // Waits until refreshing has started and its sync has reached the widgets.
  waitFor([&] { return state().refreshing && !app->syncPending(); });
  EXPECT_TRUE(shown("refresh-progress"));
  EXPECT_FALSE(find("dashboard-refresh").is_sensitive());

  waitFor([&] { return !state().refreshing && !app->syncPending(); });
  EXPECT_FALSE(shown("refresh-progress"));
  EXPECT_TRUE(find("dashboard-refresh").is_sensitive());
  ASSERT_TRUE(shown("dashboard-notice"));
  // The notice text comes from the failed refresh's state notice.
  EXPECT_EQ(firstLabel(find("dashboard-notice")), *state().notice);
  // The notice stays on every page.
  press("rail-destination-2");
  settle();
  EXPECT_TRUE(shown("dashboard-notice"));
}

TEST_F(DashboardTest, UsagePageShowsAccountAndEveryNodeAgainstItsQuota) {
  auto& fixture = server.controller().fixture();
  fixture.nodes = json::array{
      trafficNode("a", "东京 01", sample("current", 1'500'000'000'000, 2'000'000'000'000, "decimal")),
      trafficNode("b", "新加坡 01", sample("stale", 4'000'000, 800'000'000'000, "decimal")),
      trafficNode("c", "伦敦 01", json::object{{"status", "multiple_interfaces"}, {"quota_bytes", 1099511627776}, {"quota_unit", "binary"}}),
  };
  // 3 GiB used of 4 GiB gives "3.00 GiB / 4.00 GiB" and a fraction of 0.75.
  fixture.usage = usage(4 * 1024LL * 1024 * 1024, 3 * 1024LL * 1024 * 1024);
  start();
  signIn();
  // Made when first chosen, current when it shows.
  EXPECT_FALSE(has("usage-page"));
  press("rail-destination-1");
  settle();
  EXPECT_TRUE(shown("usage-page"));

  EXPECT_EQ(find<Gtk::Label>("usage-account-line").get_text(), "已用 3.00 GiB / 4.00 GiB");
  EXPECT_TRUE(shown("usage-account-bar"));
  EXPECT_DOUBLE_EQ(find<Gtk::ProgressBar>("usage-account-bar").get_fraction(), 0.75);
  EXPECT_FALSE(shown("usage-nodes-missing"));

  // Decimal units: 1.5e12 of 2e12 bytes shows "1.50 TB / 2 TB" and a fraction of 0.75.
  EXPECT_EQ(rowText("a"), "1.50 TB / 2 TB");
  EXPECT_DOUBLE_EQ(rowBar("a"), 0.75);
  // 4,000,000 bytes is 0.004 GB, shown as "<0.01 GB", and the stale status adds "旧样本".
  EXPECT_EQ(rowText("b"), "<0.01 GB / 800 GB · 旧样本");
  // With no used bytes the value reads "未知" and the row has no bar.
  EXPECT_EQ(rowText("c"), "未知 / 1 TB");
  EXPECT_FALSE(rowHasBar("c"));

  // A new catalog reuses the rows by id and follows the catalog's order.
  Gtk::Widget* rowA = &find("server-traffic-a");
  // The new catalog holds c and then a, and drops b.
  fixture.nodes = json::array{fixture.nodes[2], fixture.nodes[0]};
  // A zero quota reads as unlimited ("不限额"), and the account bar is hidden.
  fixture.usage = usage(0, 10);
  press("dashboard-refresh");
  waitFor([&] { return !state().refreshing && state().nodes.size() == 2; });
  settle();
  // The same widget address shows that a's row was reused rather than rebuilt.
  EXPECT_EQ(&find("server-traffic-a"), rowA);
  EXPECT_FALSE(has("server-traffic-b"));
  auto rows = dynamic_cast<Gtk::Box*>(rowA->get_parent())->get_children();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->get_name(), "server-traffic-c");
  EXPECT_EQ(find<Gtk::Label>("usage-account-line").get_text(), "已用 10 B / 不限额");
  EXPECT_FALSE(shown("usage-account-bar"));
}

}  // namespace
}  // namespace velt::test
