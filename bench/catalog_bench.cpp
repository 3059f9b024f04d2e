// The catalog page with 1,000 nodes: how long one sync pass takes after one
// state change (the page updates the cards on show in place), and how long
// its first sync of 1,000 nodes it has not shown takes (the grid makes cards
// only for the rows near the view, in the layout that follows). A real window
// (run under a virtual X server), a state signed in against the in-process
// reference controller; everything on the one loop.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/ui/catalog_page.h"
#include "app/ui/dashboard.h"
#include "app/start/theme.h"
#include "app/ui/velt_app.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"

namespace velt {

namespace {

constexpr int nodeCount = 1000;

// A core that offers both modes and is never asked to connect.
class IdleCore final : public CoreAdapter {
 public:
  std::set<ConnectionMode> modes() const override { return {ConnectionMode::localProxy, ConnectionMode::systemProxy}; }
  Broadcast<CoreExitReport>& failures() override { return _failures; }
  asio::awaitable<void> stop() override { co_return; }
  asio::awaitable<ConnectionEvidence> connect(ProxyProfile, ConnectionMode, PhaseCallback) override {
    co_return ConnectionEvidence{};
  }
  asio::awaitable<void> verifyConnectedExit(ProxyProfile) override { co_return; }
  asio::awaitable<NodeMeasurement> measureNode(ProxyProfile, SpeedCallback, MeasurementPace) override {
    co_return NodeMeasurement{};
  }
  asio::awaitable<void> cancelMeasurement(std::string) override { co_return; }
  asio::awaitable<void> cancelMeasurements() override { co_return; }

 private:
  Broadcast<CoreExitReport> _failures;
};

json::array catalog() {
  static const char* countries[] = {"JP", "US", "DE", "SG", "HK", "GB", "NL", "SE", "TR", "ZA", "Mars", "Texas"};
  static const char* tiers[] = {"primary", "standard", "specialty", "cold"};
  json::array nodes;
  for (int i = 0; i < nodeCount; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "node-%04d", i);
    json::object node{
        {"id", id},
        {"name", std::string("节点 ") + std::to_string(i) + (i % 7 == 0 ? " 备用线路（长名称换行测试）" : "")},
        {"country", countries[i % 12]},
        {"tier", tiers[i % 4]},
        {"can_connect", i % 5 != 0},
        {"can_test_direct", i % 10 != 0},
        {"latency_ms", 20 + i % 180},
    };
    if (i % 9 == 0) node["authorization"] = "denied";
    nodes.push_back(std::move(node));
  }
  return nodes;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The CPU time the loop's thread spends in `f`: the machine is shared, and
// wall time would mostly measure the other tenants.
template <typename F>
double timeMs(F&& f) {
  const double start = threadCpuMs();
  f();
  return threadCpuMs() - start;
}

}  // namespace

int run() {
  test::TestLoop loop;
  test::TemporaryDirectory data;
  test::EnvironmentVariable dataHome{"XDG_DATA_HOME", data.path().string()};
  test::ControllerFixture server;
  server.controller().fixture().nodes = catalog();

  VpnStateDependencies dependencies;
  dependencies.controller = server.settings();
  dependencies.createCore = [] { return std::make_shared<IdleCore>(); };
  // Destroyed before the loop, taking the root and its state with it.
  std::unique_ptr<GtkWidget, decltype(&gtk_widget_destroy)> window(gtk_window_new(GTK_WINDOW_TOPLEVEL),
                                                                   gtk_widget_destroy);
  gtk_window_set_default_size(GTK_WINDOW(window.get()), 1280, 720);
  auto* app = &ui::VeltApp::create(std::move(dependencies));
  gtk_container_add(GTK_CONTAINER(window.get()), app->widget());
  gtk_widget_show(app->widget());
  gtk_widget_show(window.get());

  auto& state = app->state();
  // Lets every pending sync, layout and draw run.
  const auto settle = [&] {
    loop.runUntil([&] {
      while (gtk_events_pending()) gtk_main_iteration_do(false);
      loop.runUntilIdle();
      return !app->syncPending() && !gtk_events_pending();
    });
  };
  loop.runUntil([&] { return state.initialized; });
  loop.run(state.login(tools::demoUsername, tools::demoPassword));
  loop.runUntil([&] { return app->dashboard() && state.nodes.size() == nodeCount && !state.refreshing; });
  settle();
  auto& page = app->dashboard()->catalogPage();

  // First sync: the page meets 1,000 nodes it has not shown.
  std::vector<double> builds;
  std::vector<double> layouts;
  for (int round = 0; round < 7; ++round) {
    auto nodes = std::move(state.nodes);
    state.nodes.clear();
    page.sync();
    settle();
    state.nodes = std::move(nodes);
    builds.push_back(timeMs([&] { page.sync(); }));
    layouts.push_back(timeMs(settle));
  }

  // One state change, then one sync pass of the page. The change is a
  // favourite toggled on alternating nodes (one card's star changes);
  // the whole dashboard's pass is timed too.
  std::vector<double> pageSyncs;
  std::vector<double> dashboardSyncs;
  std::vector<double> idleSyncs;
  std::vector<double> filterSyncs;
  for (int i = 0; i < 400; ++i) {
    state.toggleFavorite("node-" + std::string(i % 2 ? "0500" : "0007"));
    pageSyncs.push_back(timeMs([&] { page.sync(); }));
    settle();
    state.toggleFavorite("node-" + std::string(i % 2 ? "0501" : "0008"));
    dashboardSyncs.push_back(timeMs([&] { app->dashboard()->sync(); }));
    settle();
    // Nothing changed (the once-a-second notification while connected).
    idleSyncs.push_back(timeMs([&] { page.sync(); }));
  }
  // The heaviest single change: a filter that hides or shows most cards.
  for (int i = 0; i < 40; ++i) {
    state.setFilter(i % 2 ? CatalogFilter::all : CatalogFilter::untested);
    filterSyncs.push_back(timeMs([&] { page.sync(); }));
    settle();
  }

  std::printf("catalog page with %d nodes (CPU time of the loop's thread; medians, p90 in brackets)\n", nodeCount);
  std::printf("  first sync of 1,000 new nodes:            %.2f ms (%.2f)\n", median(builds), percentile(builds, 0.9));
  std::printf("  first layout and draw after it:           %.2f ms (%.2f)\n", median(layouts),
              percentile(layouts, 0.9));
  std::printf("  page sync after one change (favourite):   %.3f ms (%.3f)\n", median(pageSyncs),
              percentile(pageSyncs, 0.9));
  std::printf("  dashboard sync after one change:          %.3f ms (%.3f)\n", median(dashboardSyncs),
              percentile(dashboardSyncs, 0.9));
  std::printf("  page sync without a change:               %.3f ms (%.3f)\n", median(idleSyncs),
              percentile(idleSyncs, 0.9));
  std::printf("  page sync after a filter change:          %.3f ms (%.3f)\n", median(filterSyncs),
              percentile(filterSyncs, 0.9));
  const bool met = median(pageSyncs) <= 4.0;
  std::printf("target: one change re-syncs the page in at most 4 ms (median): %s\n", met ? "met" : "MISSED");
  return met ? 0 : 1;
}

}  // namespace velt

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run under xvfb-run (bench/catalog-bench does)\n");
    return 2;
  }
  velt::ui::setAssetsDirectory(VELT_BENCH_ASSETS_DIR);
  velt::ui::registerAppFonts(VELT_BENCH_ASSETS_DIR);
  return velt::run();
}
