// Measurement passes over a large catalog against measuring one node
// alone, through the program's own code path (the state's measureNodes,
// each node in a stand-in core of its own), with a real window on the same
// loop.
//
//   measure_bench world DIR NODES
//       the machine side in a process of its own: the reference controller
//       with NODES nodes, the trace, 204 and download hosts, and one
//       stand-in node per catalog node, each leaving from a loopback
//       address of its own (127.0.2.x on). Writes DIR/ca.pem and
//       DIR/verify-key, prints "listening on URL", runs until SIGTERM.
//   measure_bench run --world DIR --controller URL --core-dir DIR [--runs N]
//                     [--sizes A,B,...]
//       signs in, then for each size (50 and every node by default) runs
//       passes over the first that many nodes and passes over one node, N
//       of each, while a window draws every frame.
//
// Prints per pass: wall time, the CPU time of this process (and per node,
// beyond what the window alone draws in the same time)
// and of the cores, the window's frame rate, the most cores and the most
// descriptors of this process at once; then per size the medians against
// one node's, the peak resident memory of this process and of the cores,
// and whether any core process or listening socket outlived its pass.
//
// The cores' memory is sampled from /proc by a thread of this benchmark
// (not part of the program) every 20 ms: VmHWM of each live core, summed
// per pass (each core's own peak), and the largest total VmRSS of the
// cores alive at one instant. A core that grows in its last 20 ms is missed
// by the sample. (The kernel's ru_maxrss of the children is no use here:
// a child shares the program's memory until it execs, so it counts the
// program's size.) The sampler's own CPU time is taken out of the
// program's.

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "app/app_state/vpn_state.h"
#include "app/core/desktop_xray.h"
#include "app/loop/main_loop.h"
#include "tools/controller/measurable_fixture.h"
#include "tools/controller/reference_controller.h"
#include "tools/standin_node/standin_node.h"
#include "tools/test_hosts/test_hosts.h"
#include "velt/build_settings.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace velt;
using Steady = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// --- The world ---------------------------------------------------------------

gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

int world(const fs::path& dir, int count) {
  loop::MainLoop mainLoop;
  tools::ReferenceController::Options options;
  options.fixture = tools::measurableFixture(static_cast<std::size_t>(count));
  tools::ReferenceController controller(std::move(options));

  tools::TestHosts::Options hostOptions;
  hostOptions.certificates = tools::issueCertificate(
      tools::Certificates{.caPem = controller.certificates().caPem, .caKeyPem = controller.certificates().caKeyPem},
      {build::traceHost, build::latencyHost, build::downloadHost});
  tools::TestHosts hosts(std::move(hostOptions));

  std::vector<std::unique_ptr<standin::StandinNode>> nodes;
  for (auto& [id, profile] : controller.fixture().profiles) {
    const std::string exit(profile.at("expected_egress_ip").as_string());
    hosts.setCountry(exit, "JP");
    standin::NodeOptions node;
    node.userId = std::string(profile.at("uuid").as_string());
    node.sourceAddress = exit;
    node.destinations = hosts.routes();
    nodes.push_back(std::make_unique<standin::StandinNode>(mainLoop.executor(), node));
    profile["port"] = nodes.back()->port();
  }

  fs::create_directories(dir);
  std::ofstream(dir / "ca.pem", std::ios::binary) << controller.certificates().caPem;
  std::ofstream(dir / "verify-key", std::ios::binary) << controller.verifyKey();
  GMainLoop* glibLoop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, quitLoop, glibLoop);
  g_unix_signal_add(SIGTERM, quitLoop, glibLoop);
  std::printf("listening on %s\n", controller.rootUrl().c_str());
  std::fflush(stdout);
  g_main_loop_run(glibLoop);
  g_main_loop_unref(glibLoop);
  return 0;
}

// --- What this process and its children hold --------------------------------

// A /proc file, or "" once its process is gone (reading one that went away
// midway fails, which a stream would throw for).
std::string readProc(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string statusField(const std::string& status, const char* name) {
  const auto at = status.find(name);
  if (at == std::string::npos) return {};
  const auto end = status.find('\n', at);
  return status.substr(at + std::strlen(name), end - at - std::strlen(name));
}

long statusKiB(const std::string& status, const char* name) {
  const std::string value = statusField(status, name);
  return value.empty() ? -1 : std::atol(value.c_str());
}

// The children of this process: the program starts every child from its
// one loop thread, the main thread.
std::vector<pid_t> children() {
  const std::string self = std::to_string(::getpid());
  std::istringstream list(readProc("/proc/" + self + "/task/" + self + "/children"));
  std::vector<pid_t> pids;
  pid_t pid = 0;
  while (list >> pid) pids.push_back(pid);
  return pids;
}

std::string commandName(pid_t pid) {
  std::string name = readProc("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Local ports of the listening TCP sockets `pid` holds.
std::set<int> listeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = fs::read_symlink(fd.path(), ec);
    if (ec) continue;
    const std::string text = target.string();
    if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(readProc(table));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;
      ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// Samples the cores' memory from a thread of its own, so a saturated loop
// does not delay the samples.
class CoreSampler {
 public:
  CoreSampler() : _thread([this] { sample(); }) {}
  ~CoreSampler() {
    _stop = true;
    _thread.join();
  }

  struct Window {
    std::size_t cores = 0;         // distinct cores seen
    std::size_t mostAtOnce = 0;    // cores alive in one sample
    std::size_t mostDescriptors = 0;  // this process's open descriptors in one sample
    double samplerCpuMs = 0;          // this sampler's own CPU time, not the program's
    long sumOfPeaksKiB = 0;        // each core's own VmHWM, summed
    long largestTotalKiB = 0;      // total VmRSS of the cores in one sample
    long largestCoreKiB = 0;
  };

  // Starts a new window and gives the one that ends.
  Window restart() {
    std::lock_guard lock(_mutex);
    Window window = _window;
    for (const auto& [pid, peak] : _peaks) {
      window.sumOfPeaksKiB += peak;
      window.largestCoreKiB = std::max(window.largestCoreKiB, peak);
    }
    window.cores = _peaks.size();
    window.samplerCpuMs = _cpuMs - _cpuAtRestart;
    _cpuAtRestart = _cpuMs;
    _peaks.clear();
    _window = {};
    return window;
  }

 private:
  void sample() {
    while (!_stop) {
      std::map<pid_t, long> now;
      long total = 0;
      for (pid_t pid : children()) {
        if (commandName(pid) != "xray") continue;
        const std::string status = readProc("/proc/" + std::to_string(pid) + "/status");
        const long peak = statusKiB(status, "VmHWM:");
        if (peak < 0) continue;  // gone, or a zombie
        now[pid] = peak;
        total += std::max(0L, statusKiB(status, "VmRSS:"));
      }
      std::size_t descriptors = 0;
      std::error_code ec;
      for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++descriptors;
      }
      {
        std::lock_guard lock(_mutex);
        _window.mostDescriptors = std::max(_window.mostDescriptors, descriptors);
        rusage own{};
        getrusage(RUSAGE_THREAD, &own);
        _cpuMs = own.ru_utime.tv_sec * 1000.0 + own.ru_utime.tv_usec / 1000.0 + own.ru_stime.tv_sec * 1000.0 +
                 own.ru_stime.tv_usec / 1000.0;
        for (const auto& [pid, peak] : now) _peaks[pid] = std::max(_peaks[pid], peak);
        _window.mostAtOnce = std::max(_window.mostAtOnce, now.size());
        _window.largestTotalKiB = std::max(_window.largestTotalKiB, total);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::atomic<bool> _stop{false};
  std::mutex _mutex;
  std::map<pid_t, long> _peaks;
  Window _window;
  double _cpuMs = 0;
  double _cpuAtRestart = 0;
  std::thread _thread;
};

double cpuMillis(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto millis = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return millis(usage.ru_utime) + millis(usage.ru_stime);
}

long selfKiB(const char* field) { return statusKiB(readProc("/proc/self/status"), field); }

// --- The window ----------------------------------------------------------------

// Frames of a window that redraws on every tick of its frame clock.
struct Frames {
  bool counting = false;
  int count = 0;
  Steady::time_point first{};
  Steady::time_point last{};

  void start() {
    counting = true;
    count = 0;
  }
  double stop() {
    counting = false;
    const double seconds = std::chrono::duration<double>(last - first).count();
    return count > 1 && seconds > 0 ? (count - 1) / seconds : 0.0;
  }
};

gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  // Something that changes every frame, so each one really draws.
  const int frame = static_cast<Frames*>(data)->count;
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  cairo_set_source_rgb(cr, 0.95, 0.95, 0.97);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
  cairo_rectangle(cr, (frame * 7) % std::max(1, width - 40), height / 2.0 - 20, 40, 40);
  cairo_fill(cr);
  return FALSE;
}

GtkWidget* makeWindow(Frames& frames) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 600);
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(onDraw), &frames);
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_widget_show_all(window);
  gtk_widget_add_tick_callback(
      area,
      [](GtkWidget* widget, GdkFrameClock*, gpointer data) -> gboolean {
        auto* f = static_cast<Frames*>(data);
        if (f->counting) {
          const auto now = Steady::now();
          if (f->count == 0) f->first = now;
          f->last = now;
          ++f->count;
        }
        gtk_widget_queue_draw(widget);
        return G_SOURCE_CONTINUE;
      },
      &frames, nullptr);
  return window;
}

// --- The passes ----------------------------------------------------------------

template <typename T>
void run(loop::MainLoop& mainLoop, asio::awaitable<T> op) {
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(mainLoop.executor(), std::move(op), [&](std::exception_ptr error, auto...) {
    failure = error;
    finished = true;
  });
  while (!finished) mainLoop.iterate(true);
  if (failure) std::rethrow_exception(failure);
}

struct Arguments {
  fs::path world;
  std::string controller;
  fs::path coreDir;
  int runs = 3;
  // Pass sizes; 0 stands for every node.
  std::vector<std::size_t> sizes{50, 0};
};

struct Pass {
  std::size_t nodes = 0;
  double wallMs = 0;
  double cpuMs = 0;
  // cpuMs less what the window alone draws in the same time.
  double measuringCpuMs = 0;
  double coresCpuMs = 0;
  double frameRate = 0;
  std::size_t measured = 0;  // passed, with a download rate
  CoreSampler::Window cores;
  std::vector<std::string> leftovers;
};

int bench(const Arguments& arguments) {
  const fs::path scratch = fs::temp_directory_path() / ("velt-measure-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch / "net/eth0/device");
  fs::create_directories(scratch / "data");
  // The nodes are on loopback: the route query names a hardware interface,
  // as a route to a real node would.
  std::ofstream(scratch / "ip") << "#!/bin/sh\necho '[{\"dev\":\"eth0\"}]'\n";
  fs::permissions(scratch / "ip", fs::perms::owner_all);
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);

  int status = 0;
  try {
    loop::MainLoop mainLoop;
    Frames frames;
    GtkWidget* window = makeWindow(frames);
    const std::string ca = readFile(arguments.world / "ca.pem");
    VpnStateDependencies dependencies;
    dependencies.controller.endpoint = arguments.controller;
    dependencies.controller.verificationKey = readFile(arguments.world / "verify-key");
    dependencies.controller.extraTrustPem = ca;
    dependencies.createCore = [&] {
      XraySettings settings;
      settings.executableDirectory = arguments.coreDir;
      settings.route.ipProgram = (scratch / "ip").string();
      settings.route.sysClassNet = (scratch / "net").string();
      settings.extraTrustPem = ca;
      settings.systemProxy = [] { return nullptr; };
      return std::make_shared<DesktopXray>(settings);
    };
    auto state = std::make_shared<VpnState>(dependencies);
    run(mainLoop, state->initialize());
    run(mainLoop, state->login(tools::demoUsername, tools::demoPassword));
    if (!state->signedIn()) throw std::runtime_error("sign-in failed: " + state->notice.value_or(""));
    const std::vector<NodeEntry> all = state->nodes;
    const std::vector<NodeEntry> one{all.front()};
    const long residentBefore = selfKiB("VmRSS:");
    const std::set<int> listenersBefore = listeningPorts(::getpid());

    CoreSampler sampler;
    auto measure = [&](const std::vector<NodeEntry>& nodes) {
      std::map<std::string, const NodeMeasurement*> earlier;
      for (const auto& node : nodes) {
        const auto* found = state->measurements.find(node.id);
        earlier[node.id] = found ? found->get() : nullptr;
      }
      sampler.restart();
      Pass pass;
      pass.nodes = nodes.size();
      const double cpu = cpuMillis(RUSAGE_SELF);
      const double coresCpu = cpuMillis(RUSAGE_CHILDREN);
      frames.start();
      const auto started = Steady::now();
      run(mainLoop, state->measureNodes(nodes));
      pass.wallMs = Millis(Steady::now() - started).count();
      pass.frameRate = frames.stop();
      pass.cpuMs = cpuMillis(RUSAGE_SELF) - cpu;
      pass.coresCpuMs = cpuMillis(RUSAGE_CHILDREN) - coresCpu;
      pass.cores = sampler.restart();
      // The sampler is the benchmark's, not the program's.
      pass.cpuMs -= pass.cores.samplerCpuMs;
      for (const auto& node : nodes) {
        const auto* found = state->measurements.find(node.id);
        const bool fresh = found && found->get() != earlier[node.id];
        if (fresh && (*found)->downloadMbps && state->directTestStatus(node.id) == DirectTestStatus::passed) {
          ++pass.measured;
        }
      }
      if (pass.measured != pass.nodes && state->notice) std::printf("  notice: %s\n", state->notice->c_str());
      for (pid_t pid : children()) pass.leftovers.push_back("process " + std::to_string(pid) + " (" + commandName(pid) + ")");
      for (int port : listeningPorts(::getpid())) {
        if (!listenersBefore.contains(port)) pass.leftovers.push_back("listening port " + std::to_string(port));
      }
      return pass;
    };

    // One pass alone first: the window's first frames and the first core
    // start are not what is measured.
    measure(one);
    // What the window costs by itself while nothing is measured, so that
    // the measuring's own share of a pass can be told apart.
    double windowCpuPerMs = 0;
    {
      sampler.restart();
      const double cpu = cpuMillis(RUSAGE_SELF);
      const auto started = Steady::now();
      while (Steady::now() - started < std::chrono::seconds(3)) mainLoop.iterate(true);
      const double took = Millis(Steady::now() - started).count();
      windowCpuPerMs = (cpuMillis(RUSAGE_SELF) - cpu - sampler.restart().samplerCpuMs) / took;
      std::printf("the window alone: %.1f ms of CPU per second\n", windowCpuPerMs * 1000);
    }
    std::printf("%-6s %9s %10s %8s %11s %8s %9s %6s %6s %12s %12s\n", "nodes", "wall ms", "own CPU ms", "measuring",
                "cores CPU ms", "frames/s", "measured", "cores", "fds", "sum of peaks", "most at once");
    std::map<std::size_t, std::vector<Pass>> bySize;
    std::size_t leftovers = 0;
    auto show = [&](Pass pass) {
      pass.measuringCpuMs = pass.cpuMs - windowCpuPerMs * pass.wallMs;
      std::printf("%-6zu %9.0f %10.0f %8.1f %11.0f %8.1f %6zu/%-3zu %6zu %6zu %8.1f MiB %8.1f MiB\n", pass.nodes,
                  pass.wallMs, pass.cpuMs, pass.measuringCpuMs / static_cast<double>(pass.nodes), pass.coresCpuMs,
                  pass.frameRate, pass.measured, pass.nodes, pass.cores.mostAtOnce, pass.cores.mostDescriptors,
                  pass.cores.sumOfPeaksKiB / 1024.0, pass.cores.largestTotalKiB / 1024.0);
      std::fflush(stdout);
      for (const auto& leftover : pass.leftovers) std::printf("  left behind: %s\n", leftover.c_str());
      leftovers += pass.leftovers.size();
      if (pass.measured != pass.nodes) status = 1;
      bySize[pass.nodes].push_back(pass);
    };
    for (int i = 0; i < arguments.runs; ++i) {
      for (const std::size_t size : arguments.sizes) {
        const std::size_t count = size == 0 ? all.size() : std::min(size, all.size());
        show(measure(std::vector<NodeEntry>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count))));
        show(measure(one));
      }
    }

    std::printf("\n");
    std::vector<double> wallOne;
    for (const auto& pass : bySize[1]) wallOne.push_back(pass.wallMs);
    for (const auto& [size, passes] : bySize) {
      if (size == 1) continue;
      std::vector<double> wall, frameRates, perNode, measuringPerNode;
      std::size_t mostCores = 0, mostDescriptors = 0;
      long sumOfPeaks = 0, largestTotal = 0;
      for (const auto& pass : passes) {
        wall.push_back(pass.wallMs);
        frameRates.push_back(pass.frameRate);
        perNode.push_back(pass.cpuMs / static_cast<double>(pass.nodes));
        measuringPerNode.push_back(pass.measuringCpuMs / static_cast<double>(pass.nodes));
        mostCores = std::max(mostCores, pass.cores.mostAtOnce);
        mostDescriptors = std::max(mostDescriptors, pass.cores.mostDescriptors);
        sumOfPeaks = std::max(sumOfPeaks, pass.cores.sumOfPeaksKiB);
        largestTotal = std::max(largestTotal, pass.cores.largestTotalKiB);
      }
      const double slowestFrames = *std::min_element(frameRates.begin(), frameRates.end());
      std::printf("%zu nodes in one pass, median %.0f ms = %.1f x one node alone (median %.0f ms)\n", size,
                  median(wall), median(wall) / median(wallOne), median(wallOne));
      std::printf("  window: median %.1f frames/s, slowest pass %.1f (target >= 55)\n", median(frameRates),
                  slowestFrames);
      std::printf("  this process's CPU per measured node: median %.1f ms, %.1f ms beyond the window's drawing "
                  "(target <= 10)\n",
                  median(perNode), median(measuringPerNode));
      std::printf("  most cores at once %zu; most open descriptors of this process %zu\n", mostCores,
                  mostDescriptors);
      std::printf("  cores: each core's peak summed %.1f MiB, most resident at one instant %.1f MiB\n",
                  sumOfPeaks / 1024.0, largestTotal / 1024.0);
      if (slowestFrames < 55 || median(measuringPerNode) > 10) status = 1;
    }
    std::printf("this process: peak resident %.1f MiB (VmHWM; %.1f MiB resident before the passes)\n",
                selfKiB("VmHWM:") / 1024.0, residentBefore / 1024.0);
    std::printf("left behind after the passes: %zu core processes or listening ports\n", leftovers);
    if (leftovers > 0) status = 1;

    state->dispose();
    mainLoop.runUntilIdle();
    gtk_widget_destroy(window);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "measure_bench: %s\n", e.what());
    status = 2;
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return status;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: measure_bench world DIR NODES\n"
               "       measure_bench run --world DIR --controller URL --core-dir DIR [--runs N] [--sizes A,B]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "world") return world(argv[2], std::atoi(argv[3]));
  if (argc < 2 || std::string(argv[1]) != "run") usage();
  Arguments arguments;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--world") {
      arguments.world = value;
    } else if (name == "--controller") {
      arguments.controller = value;
    } else if (name == "--core-dir") {
      arguments.coreDir = value;
    } else if (name == "--runs") {
      arguments.runs = std::max(1, std::atoi(value.c_str()));
    } else if (name == "--sizes") {
      arguments.sizes.clear();
      std::istringstream list(value);
      std::string item;
      while (std::getline(list, item, ',')) arguments.sizes.push_back(static_cast<std::size_t>(std::atol(item.c_str())));
    } else {
      usage();
    }
  }
  if (arguments.world.empty() || arguments.controller.empty() || arguments.coreDir.empty()) usage();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run (bench/measure-bench does)\n");
    return 2;
  }
  return bench(arguments);
}
