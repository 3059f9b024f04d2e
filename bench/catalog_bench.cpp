// The catalog page with the largest catalog the client takes (as many
// copies of the demo nodes as fit in the controller answer limit), in a
// real window under a virtual X server: sign-in to the page shown, one
// keystroke in the search field, one chip change and one measurement
// result, each until the frame that shows it is drawn, and the frame rate
// while the grid scrolls. With --pass, also a measurement pass over the
// whole catalog through a core that answers at once.
//
// The reference controller runs in a process of its own, so the CPU time
// of the loop's thread is the client's alone: the machine is shared, and
// wall time would mostly measure the other tenants.
//
//   catalog_bench [--nodes N] [--rounds R] [--pass] [--only PART]
//
// PART (sign-in, search, chip, result or scroll) runs that part alone, for
// a profiler.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

// Under callgrind (bench/catalog-bench --instructions) each change is
// counted in instructions as well, which the machine's other tenants do
// not change.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(label)
#define RUNNING_ON_VALGRIND 0
#endif

#include <boost/json/serialize.hpp>

#include "app/api/controller_api.h"
#include "app/api/json_text.h"
#include "app/model/models.h"
#include "app/start/theme.h"
#include "app/ui/catalog_page.h"
#include "app/ui/dashboard.h"
#include "app/ui/node_grid.h"
#include "app/ui/velt_app.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"
#include "tests/ui/state_peer.h"
#include "tools/controller/large_catalog.h"
#include "tools/controller/reference_controller.h"
#include "tools/demo_program/stop_signals.h"

namespace velt {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Peer = VpnStateTestPeer;

struct Arguments {
  std::optional<std::size_t> nodes;
  int rounds = 7;
  bool pass = false;
  // Only this part (sign-in, search, chip, result, scroll), for profiling.
  std::string only;
};

// A core that offers both modes, never connects, and measures a node at
// once with a latency made from its id.
class QuickCore final : public CoreAdapter {
 public:
  std::set<ConnectionMode> modes() const override { return {ConnectionMode::localProxy, ConnectionMode::systemProxy}; }
  Broadcast<CoreExitReport>& failures() override { return _failures; }
  asio::awaitable<void> stop() override { co_return; }
  asio::awaitable<ConnectionEvidence> connect(ProxyProfile, ConnectionMode, PhaseCallback) override {
    co_return ConnectionEvidence{};
  }
  asio::awaitable<void> verifyConnectedExit(ProxyProfile) override { co_return; }
  asio::awaitable<NodeMeasurement> measureNode(ProxyProfile profile, SpeedCallback, MeasurementPace) override {
    NodeMeasurement measurement;
    measurement.latencyMs = 20 + static_cast<int>(std::hash<std::string>{}(profile.nodeId) % 300);
    co_return measurement;
  }
  asio::awaitable<void> cancelMeasurement(std::string) override { co_return; }
  asio::awaitable<void> cancelMeasurements() override { co_return; }

 private:
  Broadcast<CoreExitReport> _failures;
};

// --- The controller's process -----------------------------------------------

struct Controller {
  pid_t pid = -1;
  ControllerSettings settings;
};

// Serves `nodes` from a child process, each node grantable with its
// original's profile when `grantAll`. Forked before GTK or the loop exist.
Controller startController(const json::array& nodes, bool grantAll) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(pipeEnds[0]);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    try {
      loop::MainLoop loop;
      tools::ReferenceController::Options options;
      const auto demoProfiles = options.fixture.profiles;
      options.fixture.nodes = nodes;
      if (grantAll) {
        for (const auto& item : nodes) {
          const std::string id(item.as_object().at("id").as_string());
          // A copy's id is its original's with "-<index>" after it.
          const auto original = demoProfiles.find(id.substr(0, id.rfind('-')));
          if (original != demoProfiles.end()) options.fixture.profiles[id] = original->second;
        }
      }
      tools::ReferenceController controller(std::move(options));
      tools::GlibStopSignals signals;
      const std::string announcement =
          controller.rootUrl() + "\n" + controller.verifyKey() + "\n" + controller.certificates().caPem;
      if (write(pipeEnds[1], announcement.data(), announcement.size()) < 0) _exit(1);
      close(pipeEnds[1]);
      signals.run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "controller: %s\n", e.what());
      _exit(1);
    }
    _exit(0);
  }
  close(pipeEnds[1]);
  std::string announcement;
  char buffer[4096];
  for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) announcement.append(buffer, got);
  close(pipeEnds[0]);
  const auto first = announcement.find('\n');
  const auto second = announcement.find('\n', first + 1);
  if (second == std::string::npos) throw std::runtime_error("the controller did not start");
  Controller controller;
  controller.pid = pid;
  controller.settings.endpoint = announcement.substr(0, first);
  controller.settings.verificationKey = announcement.substr(first + 1, second - first - 1);
  controller.settings.extraTrustPem = announcement.substr(second + 1);
  return controller;
}

void stopController(const Controller& controller) {
  kill(controller.pid, SIGTERM);
  int status = 0;
  waitpid(controller.pid, &status, 0);
}

// --- Figures -------------------------------------------------------------------

double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double wallMs() { return std::chrono::duration<double, std::milli>(Steady::now().time_since_epoch()).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

double maximum(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// One kind of change: the loop thread's CPU from the change to the end of
// the frame that shows it, the wall time of the same, and the longest
// single loop iteration in between. Under callgrind each change's
// instructions are dumped under `label`.
struct Series {
  std::string label;
  std::vector<double> cpu;
  std::vector<double> wall;
  std::vector<double> longestStep;

  void print(const char* name) const {
    std::printf("  %-40s %7.2f ms (p90 %6.2f, max %6.2f)  wall %7.2f ms  longest step %6.2f ms  [%zu]\n", name,
                median(cpu), percentile(cpu, 0.9), maximum(cpu), median(wall), median(longestStep), cpu.size());
  }
  bool within(double limitMs) const { return median(cpu) <= limitMs; }
};

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

double residentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// --- The window ------------------------------------------------------------------

class Bench {
 public:
  Bench(ControllerSettings settings, std::size_t nodes) : _nodeCount(nodes) {
    VpnStateDependencies dependencies;
    dependencies.controller = std::move(settings);
    dependencies.createCore = [] { return std::make_shared<QuickCore>(); };
    _window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(_window), 1280, 720);
    _app = &ui::VeltApp::create(std::move(dependencies));
    gtk_container_add(GTK_CONTAINER(_window), _app->widget());
    gtk_widget_show(_app->widget());
    g_signal_connect_after(_window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer self) -> gboolean {
                             auto* bench = static_cast<Bench*>(self);
                             ++bench->_draws;
                             bench->_lastDrawCpu = threadCpuMs();
                             bench->_lastDrawWall = wallMs();
                             return FALSE;
                           }),
                           this);
    gtk_widget_show(_window);
    iterateUntil([&] { return state().initialized; });
  }
  // Takes the root and its state with the window, before the loop goes.
  ~Bench() { gtk_widget_destroy(_window); }

  VpnState& state() { return _app->state(); }
  ui::CatalogPage& page() { return _app->dashboard()->catalogPage(); }
  ui::NodeGrid& grid() { return page().grid(); }

  // Iterates the loop until `done` holds, noting the CPU of the longest
  // iteration.
  void iterateUntil(const std::function<bool()>& done, std::chrono::seconds guard = 120s) {
    // Under valgrind everything takes fifty times as long.
    const auto deadline = Steady::now() + guard * (RUNNING_ON_VALGRIND ? 50 : 1);
    const guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done()) {
      if (Steady::now() > deadline) {
        std::fprintf(stderr, "catalog_bench: gave up waiting\n");
        std::exit(3);
      }
      const double start = threadCpuMs();
      _loop.loop().iterate(true);
      _longestStep = std::max(_longestStep, threadCpuMs() - start);
    }
    g_source_remove(tick);
  }

  // Lets every pending sync, layout, draw and idle step run.
  void settle() {
    iterateUntil([&] {
      _loop.runUntilIdle();
      return !_app->syncPending() && !g_main_context_pending(nullptr);
    });
  }

  // Makes a change and waits for the frame drawn after the sync pass it
  // causes (and after `shown` holds); then lets everything settle. A frame
  // is asked for after the sync in any case (one pixel of the window, which
  // costs nothing to draw), as a change may need none, and each change
  // must end in one for the figures to compare.
  void measure(Series& series, const std::function<void()>& change,
               const std::function<bool()>& shown = [] { return true; }) {
    settle();
    const auto syncsBefore = _app->syncCount();
    std::optional<std::size_t> drawsAtRequest;
    _longestStep = 0;
    const double cpu = threadCpuMs();
    const double wall = wallMs();
    CALLGRIND_TOGGLE_COLLECT;
    change();
    iterateUntil([&] {
      // `shown` after every step: it may watch the steps.
      const bool ready = shown();
      if (_app->syncPending() || _app->syncCount() == syncsBefore || !ready) return false;
      if (!drawsAtRequest) {
        drawsAtRequest = _draws;
        gtk_widget_queue_draw_area(_window, 0, 0, 1, 1);
      }
      return _draws > *drawsAtRequest;
    });
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(series.label.c_str());
    series.cpu.push_back(_lastDrawCpu - cpu);
    series.wall.push_back(_lastDrawWall - wall);
    series.longestStep.push_back(_longestStep);
    if (_verbose) std::fprintf(stderr, "  %.1f ms\n", series.cpu.back());
  }

  // The loop steps of a sign-in that meet the catalog: the one that turns
  // the answer into records, the sync pass that gives the grid its items,
  // and the frame that first shows the cards.
  struct SignInSteps {
    std::vector<double> records;
    std::vector<double> sync;
    std::vector<double> frame;
  };

  void signIn(Series& series, SignInSteps& steps) {
    double lastCpu = 0;
    bool haveRecords = false;
    bool haveItems = false;
    std::optional<std::size_t> drawsWithItems;
    measure(series, [&] {
      lastCpu = threadCpuMs();
      state().launch(state().login(tools::demoUsername, tools::demoPassword));
    },
            [&] {
              // Runs after every loop step: the CPU since the last call is
              // that step's.
              const double now = threadCpuMs();
              const double step = now - lastCpu;
              lastCpu = now;
              if (!haveRecords && state().nodes.size() == _nodeCount) {
                haveRecords = true;
                steps.records.push_back(step);
              }
              const bool items = _app->dashboard() && grid().items().size() == _nodeCount;
              if (!haveItems && items) {
                haveItems = true;
                steps.sync.push_back(step);
                drawsWithItems = _draws;
                // Everything up to here apart from the frame after it.
                CALLGRIND_DUMP_STATS_AT("sign-in to the catalog's sync");
              }
              if (drawsWithItems && _draws > *drawsWithItems) {
                steps.frame.push_back(step);
                drawsWithItems.reset();
              }
              return haveItems && !state().refreshing && !drawsWithItems;
            });
  }

  void signOut() {
    _loop.run(state().logout());
    settle();
  }

  GtkWidget* named(const char* name) { return find(_window, name); }

  // A keystroke at the end of the search field: a character typed, or the
  // last one deleted when `character` is empty.
  void type(const std::string& character) {
    auto* field = GTK_EDITABLE(named("node-search"));
    const int length = gtk_entry_get_text_length(GTK_ENTRY(field));
    if (character.empty()) {
      gtk_editable_delete_text(field, length - 1, length);
    } else {
      gint at = length;
      gtk_editable_insert_text(field, character.c_str(), static_cast<gint>(character.size()), &at);
    }
  }

  void choose(const char* chip) { gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(named(chip)), TRUE); }

  GtkAdjustment* scrolling() {
    return gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(named("compact-catalog")));
  }

  struct FrameRate {
    double framesPerSecond = 0;
    double cpuPerFrame = 0;
    double longestFrameGap = 0;
  };

  // Scrolls the page `pixelsPerFrame` every frame for `seconds`, back to
  // the top from the end, and counts the frames drawn.
  FrameRate scroll(double pixelsPerFrame, std::chrono::milliseconds duration) {
    settle();
    struct Scroller {
      GtkAdjustment* adjustment;
      double step;
    } scroller{scrolling(), pixelsPerFrame};
    const guint ticker = gtk_widget_add_tick_callback(
        _window,
        [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
          auto* s = static_cast<Scroller*>(data);
          const double end = gtk_adjustment_get_upper(s->adjustment) - gtk_adjustment_get_page_size(s->adjustment);
          const double next = gtk_adjustment_get_value(s->adjustment) + s->step;
          gtk_adjustment_set_value(s->adjustment, next > end ? 0 : next);
          return G_SOURCE_CONTINUE;
        },
        &scroller, nullptr);
    const std::size_t drawsBefore = _draws;
    const double cpu = threadCpuMs();
    const auto start = Steady::now();
    CALLGRIND_TOGGLE_COLLECT;
    double lastDraw = wallMs();
    double longestGap = 0;
    std::size_t seen = _draws;
    iterateUntil([&] {
      if (_draws != seen) {
        seen = _draws;
        longestGap = std::max(longestGap, _lastDrawWall - lastDraw);
        lastDraw = _lastDrawWall;
      }
      return Steady::now() - start >= duration;
    });
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    const double cpuUsed = threadCpuMs() - cpu;
    CALLGRIND_TOGGLE_COLLECT;
    gtk_widget_remove_tick_callback(_window, ticker);
    const auto frames = static_cast<double>(_draws - drawsBefore);
    // A named label: the macro's statements outlive a temporary's.
    const std::string label = "scroll " + std::to_string(static_cast<int>(pixelsPerFrame)) + " px a frame, frames " +
                              std::to_string(_draws - drawsBefore);
    CALLGRIND_DUMP_STATS_AT(label.c_str());
    settle();
    gtk_adjustment_set_value(scrolling(), 0);
    settle();
    return {frames / seconds, frames > 0 ? cpuUsed / frames : 0, longestGap};
  }

  struct PassFigures {
    double seconds = 0;
    std::size_t measured = 0;
    std::size_t failed = 0;
    std::size_t candidates = 0;
    std::size_t peakDescriptors = 0;
    double peakResidentMiB = 0;
    double framesPerSecond = 0;
    std::size_t syncs = 0;
    double syncCpuMs = 0;
    std::string notice;
    std::map<std::string, std::size_t> failedBy;
    std::map<std::string, std::size_t> unanswered;
    std::size_t unansweredAllowed = 0;
  };

  // "批量检测" over the whole catalog, while the window redraws every frame.
  PassFigures measureAll() {
    settle();
    PassFigures figures;
    for (const auto& node : state().nodes) {
      if (node.canConnect || node.canTestDirect) ++figures.candidates;
    }
    const guint ticker = gtk_widget_add_tick_callback(
        _window,
        [](GtkWidget* widget, GdkFrameClock*, gpointer) -> gboolean {
          gtk_widget_queue_draw(widget);
          return G_SOURCE_CONTINUE;
        },
        nullptr, nullptr);
    const std::size_t drawsBefore = _draws;
    const auto syncsBefore = _app->syncCount();
    const auto start = Steady::now();
    gtk_button_clicked(GTK_BUTTON(named("compact-batch-measure")));
    iterateUntil(
        [&] {
          figures.peakDescriptors = std::max(figures.peakDescriptors, openDescriptors());
          figures.peakResidentMiB = std::max(figures.peakResidentMiB, residentMiB());
          return state().measuring;
        },
        10s);
    iterateUntil(
        [&] {
          figures.peakDescriptors = std::max(figures.peakDescriptors, openDescriptors());
          figures.peakResidentMiB = std::max(figures.peakResidentMiB, residentMiB());
          return !state().measuring;
        },
        600s);
    figures.seconds = std::chrono::duration<double>(Steady::now() - start).count();
    gtk_widget_remove_tick_callback(_window, ticker);
    figures.framesPerSecond = static_cast<double>(_draws - drawsBefore) / figures.seconds;
    figures.syncs = _app->syncCount() - syncsBefore;
    figures.notice = state().notice.value_or("");
    for (const auto& node : state().nodes) {
      const auto status = state().directTestStatus(node.id);
      if (status == DirectTestStatus::passed) ++figures.measured;
      if (status == DirectTestStatus::failed) {
        ++figures.failed;
        ++figures.failedBy[node.id.substr(0, node.id.rfind('-'))];
      }
      // Left without an answer: counted by the demo node it copies. A node
      // denied to the account gets no grant, and so no answer either way.
      if (status == DirectTestStatus::pending && (node.canConnect || node.canTestDirect)) {
        ++figures.unanswered[node.id.substr(0, node.id.rfind('-'))];
        if (node.authorization != "denied") ++figures.unansweredAllowed;
      }
    }
    settle();
    return figures;
  }

 private:
  static GtkWidget* find(GtkWidget* root, const char* name) {
    if (g_strcmp0(gtk_widget_get_name(root), name) == 0) return root;
    if (!GTK_IS_CONTAINER(root)) return nullptr;
    struct Search {
      const char* name;
      GtkWidget* found = nullptr;
    } search{name};
    gtk_container_forall(
        GTK_CONTAINER(root),
        [](GtkWidget* child, gpointer data) {
          auto* s = static_cast<Search*>(data);
          if (!s->found) s->found = find(child, s->name);
        },
        &search);
    return search.found;
  }

  test::TestLoop _loop;
  test::TemporaryDirectory _data;
  test::EnvironmentVariable _dataHome{"XDG_DATA_HOME", _data.path().string()};
  std::size_t _nodeCount;
  GtkWidget* _window = nullptr;
  ui::VeltApp* _app = nullptr;
  std::size_t _draws = 0;
  double _lastDrawCpu = 0;
  double _lastDrawWall = 0;
  double _longestStep = 0;
  bool _verbose = std::getenv("CATALOG_BENCH_VERBOSE") != nullptr;
};

// What the client does with the catalog answer once it has all of it: the
// JSON parse, the records, and freeing the parsed document.
struct RecordsTimes {
  std::vector<double> parse;
  std::vector<double> records;
  std::vector<double> free;
  std::vector<double> total;
};

void timeRecords(const std::string& answer, std::size_t expected, RecordsTimes& times) {
  CALLGRIND_TOGGLE_COLLECT;
  const double start = threadCpuMs();
  std::vector<NodeEntry> nodes;
  double parsed = 0;
  double made = 0;
  {
    const auto object = parseJsonObject(answer);
    parsed = threadCpuMs();
    for (const auto* item : items(object)) nodes.push_back(NodeEntry::fromJson(*item));
    made = threadCpuMs();
  }
  const double freed = threadCpuMs();
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT("catalog answer to records, alone");
  if (nodes.size() != expected) std::exit(4);
  times.parse.push_back(parsed - start);
  times.records.push_back(made - parsed);
  times.free.push_back(freed - made);
  times.total.push_back(freed - start);
}

}  // namespace

int run(const Arguments& arguments, const Controller& controller, const json::array& catalog) {
  const std::size_t nodeCount = catalog.size();
  const std::string answer = json::serialize(json::object{{"items", catalog}});
  const auto wanted = [&](const char* part) { return arguments.only.empty() || arguments.only == part; };
  Bench bench(controller.settings, nodeCount);
  std::printf("catalog page with %zu nodes, a %zu-byte catalog answer (the limit is %zu)\n", nodeCount,
              answer.size(), ControllerApi::maxAnswerBytes);
  std::printf("CPU time of the loop's thread from the change to the end of the frame that shows it: median\n"
              "(p90, max), the wall time of the same (median), and the longest single loop step (median)\n");
  bool met = true;

  RecordsTimes records;
  for (int i = 0; i < arguments.rounds; ++i) timeRecords(answer, nodeCount, records);
  std::printf("  %-40s %7.2f ms (p90 %6.2f): parse %.2f, records %.2f, freeing the document %.2f\n",
              "catalog answer to records, alone", median(records.total), percentile(records.total, 0.9),
              median(records.parse), median(records.records), median(records.free));

  Series signIns{"sign-in: the frame after the catalog's sync"};
  Bench::SignInSteps steps;
  for (int round = 0; round < (wanted("sign-in") ? arguments.rounds : 1); ++round) {
    if (round > 0) bench.signOut();
    bench.signIn(signIns, steps);
  }
  if (wanted("sign-in")) {
    signIns.print("sign-in to the catalog page shown");
    std::printf("    of which the step with the records %.2f ms, the sync %.2f ms, the first frame %.2f ms\n",
                median(steps.records), median(steps.sync), median(steps.frame));
    met = met && median(signIns.longestStep) <= 16;
  }
  auto& state = bench.state();

  // A keystroke at a time: narrowing to one node in six (the Tokyo
  // copies), then widening again; a CJK query the same way.
  if (wanted("search")) {
    Series keystrokes{"search keystroke"};
    for (int round = 0; round < arguments.rounds; ++round) {
      for (const char* character : {"t", "o", "k", "y", "o"}) bench.measure(keystrokes, [&] { bench.type(character); });
      for (int i = 0; i < 5; ++i) bench.measure(keystrokes, [&] { bench.type(""); });
      for (const char* character : {"东", "京"}) bench.measure(keystrokes, [&] { bench.type(character); });
      for (int i = 0; i < 2; ++i) bench.measure(keystrokes, [&] { bench.type(""); });
    }
    keystrokes.print("search keystroke synced");
    met = met && keystrokes.within(16);
  }

  // Every third node measured and every seventh failed, so each chip
  // shows a part of the catalog.
  for (std::size_t i = 0; i < state.nodes.size(); ++i) {
    if (i % 7 == 0) {
      Peer::failed(state, state.nodes[i].id);
    } else if (i % 3 == 0) {
      Peer::measured(state, state.nodes[i].id, 20 + static_cast<int>(i % 200));
    }
  }
  Peer::notify(state);
  if (wanted("chip")) {
    Series chips{"chip change"};
    for (int round = 0; round < arguments.rounds; ++round) {
      for (const char* chip : {"catalog-filter-available", "catalog-filter-unavailable", "catalog-filter-untested",
                               "catalog-filter-all"}) {
        bench.measure(chips, [&] { bench.choose(chip); });
      }
    }
    chips.print("chip change synced");
    met = met && chips.within(16);
  }

  // One result of a running pass over the whole catalog: the node leaves
  // the queue with its measurement, the next one's probe starts.
  if (wanted("result")) {
    std::vector<std::string> queued;
    for (const auto& node : state.nodes) {
      queued.push_back(node.id);
      Peer::queue(state, node.id);
    }
    Peer::notify(state);
    Series results{"measurement result"};
    const int resultCount = 20 * arguments.rounds;
    for (int i = 0; i < resultCount && i + 1 < static_cast<int>(queued.size()); ++i) {
      bench.measure(results, [&] {
        const auto& id = queued[static_cast<std::size_t>(i)];
        Peer::measured(state, id, 30 + i % 100);
        state.pendingMeasurements.erase(id);
        Peer::queue(state, queued[static_cast<std::size_t>(i) + 1], true);
        Peer::notify(state);
      });
    }
    Peer::clearProgress(state);
    Peer::notify(state);
    bench.settle();
    results.print("measurement result synced");
    met = met && results.within(16);
  }

  // Scrolling: a quick flick (3,000 pixels a second at 60 frames a
  // second) and a scroll bar dragged a view's height every frame.
  if (wanted("scroll")) {
    const auto flick = bench.scroll(50, 4s);
    const double page = gtk_adjustment_get_page_size(bench.scrolling());
    const auto drag = bench.scroll(page, 4s);
    std::printf("scrolling the grid (%.0f pixels of content, %zu cards made)\n",
                gtk_adjustment_get_upper(bench.scrolling()), bench.grid().cardCount());
    std::printf("  %-40s %5.1f frames/s, %.2f ms CPU per frame, longest gap %.1f ms\n", "3,000 px/s",
                flick.framesPerSecond, flick.cpuPerFrame, flick.longestFrameGap);
    std::printf("  %-40s %5.1f frames/s, %.2f ms CPU per frame, longest gap %.1f ms\n", "a view's height per frame",
                drag.framesPerSecond, drag.cpuPerFrame, drag.longestFrameGap);
  }

  if (arguments.pass) {
    const auto pass = bench.measureAll();
    std::printf("a pass over the whole catalog (a core that answers at once, a grant per node; the controller\n"
                "denies the copies of the node denied to the account)\n");
    std::printf("  %zu candidates: %zu measured, %zu failed, in %.1f s; peak %zu descriptors, %.1f MiB resident;\n"
                "  %.1f frames/s while the window redraws every frame; %zu sync passes\n",
                pass.candidates, pass.measured, pass.failed, pass.seconds, pass.peakDescriptors,
                pass.peakResidentMiB, pass.framesPerSecond, pass.syncs);
    if (!pass.notice.empty()) std::printf("  notice: %s\n", pass.notice.c_str());
    for (const auto& [original, count] : pass.failedBy) {
      std::printf("  %zu copies of %s failed\n", count, original.c_str());
    }
    for (const auto& [original, count] : pass.unanswered) {
      std::printf("  %zu copies of %s left without an answer\n", count, original.c_str());
    }
    met = met && pass.unansweredAllowed == 0 && pass.measured > 0;
  }
  std::printf("target: each change shown within a frame, 16 ms (median; for the sign-in, its longest step): %s\n",
              met ? "met" : "MISSED");
  return met ? 0 : 1;
}

}  // namespace velt

int main(int argc, char** argv) {
  velt::Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--pass") {
      arguments.pass = true;
    } else if (name == "--only" && i + 1 < argc) {
      arguments.only = argv[++i];
    } else if ((name == "--nodes" || name == "--rounds") && i + 1 < argc) {
      const long value = std::strtol(argv[++i], nullptr, 10);
      if (value <= 0) {
        std::fprintf(stderr, "%s needs a positive number\n", name.c_str());
        return 2;
      }
      if (name == "--nodes") arguments.nodes = static_cast<std::size_t>(value);
      if (name == "--rounds") arguments.rounds = static_cast<int>(value);
    } else {
      std::fprintf(stderr, "usage: catalog_bench [--nodes N] [--rounds R] [--pass] [--only PART]\n");
      return 2;
    }
  }
  const auto demo = velt::tools::demoFixture().nodes;
  const auto catalog = arguments.nodes ? velt::tools::manyNodes(demo, *arguments.nodes)
                                       : velt::tools::largestCatalog(demo, velt::ControllerApi::maxAnswerBytes);
  // Forked before GTK and the loop exist.
  const auto controller = velt::startController(catalog, arguments.pass);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run under xvfb-run (bench/catalog-bench does)\n");
    velt::stopController(controller);
    return 2;
  }
  velt::ui::setAssetsDirectory(VELT_BENCH_ASSETS_DIR);
  velt::ui::registerAppFonts(VELT_BENCH_ASSETS_DIR);
  const int result = velt::run(arguments, controller, catalog);
  velt::stopController(controller);
  return result;
}
