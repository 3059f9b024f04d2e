// "批量检测" over a catalog of 200 nodes from the real window: the real
// supervisor starts a stand-in core per node, cores that take their time
// to listen and to go, while a watchdog on the loop and the window's frame
// count show that nothing ever holds the loop up.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include <glib.h>

#include "tests/support/live_cores.h"
#include "tests/support/proc_files.h"
#include "tests/support/node_world.h"
#include "tests/ui/ui_fixture.h"
#include "tools/controller/measurable_fixture.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kNodes = 200;
constexpr std::size_t kPool = 8;
// The longest the loop may go without coming round. AddressSanitizer's
// build runs the same steps several times slower (seen: just over a
// second), so it gets more room; a step that blocks still exceeds either.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kLongestStep = 3s;
#else
constexpr auto kLongestStep = 1s;
#endif

// This program's children that have ended and are not reaped yet.
std::size_t zombieChildren() {
  std::size_t zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readProcFile(entry.path() / "stat");
    const auto command = stat.rfind(") ");
    if (command == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + command + 2, "%c %d", &state, &parent) != 2) continue;
    if (parent == ::getpid() && state == 'Z') ++zombies;
  }
  return zombies;
}

// The calling thread's clock less the time it waited, runnable, for a
// processor: a step that holds the loop up shows on it, a machine busy with
// other tests does not.
Steady::time_point ownTime() {
  std::ifstream in("/proc/thread-self/schedstat");
  unsigned long long onProcessor = 0;
  unsigned long long waiting = 0;
  in >> onProcessor >> waiting;
  return Steady::now() - std::chrono::nanoseconds(waiting);
}

// Watches the loop from the inside and from a thread of its own: a beat
// every 50 ms on the loop notes the longest gap between two beats (on the
// loop thread's own time) and the most cores seen at once; the thread ends
// a loop that stopped beating altogether, which a test could otherwise
// only hang on.
class LoopWatch {
 public:
  LoopWatch() {
    _lastBeat = ownTime();
    _beat = g_timeout_add_full(G_PRIORITY_HIGH, 50, &LoopWatch::beat, this, nullptr);
    _watcher = std::thread([this] {
      while (!_stop) {
        std::this_thread::sleep_for(100ms);
        if (Steady::now() - Steady::time_point(Steady::duration(_lastBeatTicks.load())) > 30s) {
          std::fprintf(stderr, "the loop has not come round for 30 s: a step blocks\n");
          std::abort();
        }
      }
    });
  }
  ~LoopWatch() {
    g_source_remove(_beat);
    _stop = true;
    _watcher.join();
  }

  Steady::duration longestGap() const { return _longestGap; }
  std::size_t mostCores() const { return _mostCores; }

 private:
  static gboolean beat(gpointer data) {
    auto& self = *static_cast<LoopWatch*>(data);
    const auto now = ownTime();
    self._longestGap = std::max(self._longestGap, now - self._lastBeat);
    self._lastBeat = now;
    self._lastBeatTicks = Steady::now().time_since_epoch().count();
    self._mostCores = std::max(self._mostCores, liveCores().size());
    return G_SOURCE_CONTINUE;
  }

  guint _beat = 0;
  Steady::time_point _lastBeat;
  std::atomic<Steady::rep> _lastBeatTicks{Steady::now().time_since_epoch().count()};
  Steady::duration _longestGap{};
  std::size_t _mostCores = 0;
  std::atomic<bool> _stop{false};
  std::thread _watcher;
};

class LargePass : public UiTest {
 protected:
  LargePass() {
    makeCore = [this] { return std::make_shared<DesktopXray>(world.xraySettings(systemClock())); };
  }

  // The window's frames, each asking for the next, as an animation does;
  // the longest wait for a frame since the last call, on the loop thread's
  // own time.
  struct Frames {
    std::size_t count = 0;
    Steady::time_point last;
    Steady::duration longestGap{};
  };
  void keepDrawing() {
    _frames.last = ownTime();
    gtk_widget_add_tick_callback(
        GTK_WIDGET(window->gobj()),
        [](GtkWidget* widget, GdkFrameClock*, gpointer data) -> gboolean {
          auto& frames = *static_cast<Frames*>(data);
          const auto now = ownTime();
          ++frames.count;
          frames.longestGap = std::max(frames.longestGap, now - frames.last);
          frames.last = now;
          gtk_widget_queue_draw(widget);
          return G_SOURCE_CONTINUE;
        },
        &_frames, nullptr);
  }
  Steady::duration takeLongestFrameGap() { return std::exchange(_frames.longestGap, {}); }

  tools::Fixture& fixture = server.controller().fixture() = tools::measurableFixture(kNodes);
  NodeWorld world{fixture};
  // Cores as slow as real ones to listen and to go.
  EnvironmentVariable lateStart{"VELT_STANDIN_PORTS_LATE", "0.1"};
  EnvironmentVariable slowStop{"VELT_STANDIN_STOP_SLOWLY", "0.1"};
  Frames _frames;
};

TEST_F(LargePass, MeasuresEveryNodeAFewAtATimeWhileTheWindowKeepsDrawing) {
  start();
  signIn();
  keepDrawing();
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    LoopWatch watch;
    const auto framesBefore = _frames.count;
    takeLongestFrameGap();
    press("compact-batch-measure");
    waitFor([&] { return state().measuring; });
    loop.runUntil([&] { return !state().measuring; }, 240s);

    EXPECT_EQ(state().notice, std::nullopt);
    EXPECT_EQ(state().measurements.size(), kNodes);
    for (const auto& node : state().nodes) {
      const auto* measurement = state().measurements.find(node.id);
      ASSERT_NE(measurement, nullptr) << node.id;
      EXPECT_GE((*measurement)->latencyMs, 1) << node.id;
      EXPECT_EQ(state().directTestStatus(node.id), DirectTestStatus::passed) << node.id;
    }
    EXPECT_LT(watch.longestGap(), kLongestStep) << "one step of the loop took "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(watch.longestGap()).count()
                                      << " ms";
    EXPECT_LE(watch.mostCores(), kPool);
    EXPECT_GE(watch.mostCores(), 2u);
    // The window drew all along: never that long without a frame. (Its
    // frame rate is the measure benchmark's.)
    EXPECT_GT(_frames.count, framesBefore);
    const auto frameGap = takeLongestFrameGap();
    EXPECT_LT(frameGap, kLongestStep) << "no frame for "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(frameGap).count() << " ms";
    waitFor([&] { return liveCores().empty() && zombieChildren() == 0; });
  }
}

}  // namespace
}  // namespace velt::test
