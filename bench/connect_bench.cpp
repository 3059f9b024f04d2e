// Connect and disconnect cycles of the application state against the demo
// world running in another process (velt-controller --demo-nodes: the
// reference controller, the stand-in nodes and the test hosts), with the
// real supervisor running the stand-in core.
//
//   connect_bench --controller URL --ca FILE --verify-key KEY --core-dir DIR [--cycles N]
//
// For every cycle it times connect() from the call to the published
// connection, and the CPU time this process spent meanwhile: the controller,
// the nodes, the test hosts and the core all run in other processes, so
// that CPU time is what our own code cost (the state, the HTTPS client and
// its TLS, the supervisor and the exit probe, starting the children); the
// rest of the wall time is waiting for them. It prints the medians, and the
// resident memory after the tenth and after the last cycle.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "app/app_state/vpn_state.h"
#include "app/core/desktop_xray.h"
#include "app/loop/main_loop.h"

namespace {

namespace fs = std::filesystem;
using namespace velt;
using Millis = std::chrono::duration<double, std::milli>;

struct Arguments {
  std::string controller;
  fs::path ca;
  std::string verifyKey;
  fs::path coreDir;
  int cycles = 100;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: connect_bench --controller URL --ca FILE --verify-key KEY --core-dir DIR [--cycles N]\n");
  std::exit(2);
}

Arguments parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--controller") {
      arguments.controller = value;
    } else if (name == "--ca") {
      arguments.ca = value;
    } else if (name == "--verify-key") {
      arguments.verifyKey = value;
    } else if (name == "--core-dir") {
      arguments.coreDir = value;
    } else if (name == "--cycles") {
      arguments.cycles = std::atoi(value.c_str());
    } else {
      usage();
    }
  }
  if (arguments.controller.empty() || arguments.ca.empty() || arguments.verifyKey.empty() ||
      arguments.coreDir.empty() || arguments.cycles < 11) {
    usage();
  }
  return arguments;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double cpuMillis() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto millis = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return millis(usage.ru_utime) + millis(usage.ru_stime);
}

double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs `op` on the loop to completion.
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

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  const fs::path scratch = fs::temp_directory_path() / ("velt-connect-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch / "net/eth0/device");
  fs::create_directories(scratch / "data");
  // The nodes are on loopback: the route query names a hardware interface,
  // as a route to a real node would.
  {
    std::ofstream ip(scratch / "ip");
    ip << "#!/bin/sh\necho '[{\"dev\":\"eth0\"}]'\n";
  }
  fs::permissions(scratch / "ip", fs::perms::owner_all);
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);

  int status = 0;
  try {
    loop::MainLoop mainLoop;
    const std::string ca = readFile(arguments.ca);
    VpnStateDependencies dependencies;
    dependencies.controller.endpoint = arguments.controller;
    dependencies.controller.verificationKey = arguments.verifyKey;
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
    run(mainLoop, state->login("demo", "demo-password-1"));
    if (!state->signedIn()) throw std::runtime_error("sign-in failed: " + state->notice.value_or(""));
    // The demo node that adds the least delay of its own (5 ms a connection),
    // so the figure stays about our code.
    const auto node = std::find_if(state->nodes.begin(), state->nodes.end(),
                                   [](const NodeEntry& entry) { return entry.id == "us-west-01"; });
    if (node == state->nodes.end()) throw std::runtime_error("the demo catalog has no us-west-01");

    std::vector<double> wall;
    std::vector<double> cpu;
    double residentAfterTenth = 0;
    for (int cycle = 1; cycle <= arguments.cycles; ++cycle) {
      const auto started = std::chrono::steady_clock::now();
      const double cpuStarted = cpuMillis();
      run(mainLoop, state->connect(*node));
      if (state->phase != ConnectionPhase::connected) {
        throw std::runtime_error("cycle " + std::to_string(cycle) + ": " + state->notice.value_or("not connected"));
      }
      wall.push_back(Millis(std::chrono::steady_clock::now() - started).count());
      cpu.push_back(cpuMillis() - cpuStarted);
      run(mainLoop, state->disconnect());
      if (cycle == 10) residentAfterTenth = residentMiB();
    }
    const double residentAfterLast = residentMiB();
    run(mainLoop, state->logout());
    state->dispose();
    mainLoop.runUntilIdle();

    const double wallMedian = median(wall);
    const double cpuMedian = median(cpu);
    std::printf("cycles: %d\n", arguments.cycles);
    std::printf("connect, median: %.1f ms (fastest %.1f ms)\n", wallMedian, *std::min_element(wall.begin(), wall.end()));
    std::printf("our own code during connect, median: %.1f ms CPU (%.0f %% of the connect)\n", cpuMedian,
                100.0 * cpuMedian / wallMedian);
    std::printf("resident after cycle 10: %.2f MiB, after cycle %d: %.2f MiB (%+.2f MiB)\n", residentAfterTenth,
                arguments.cycles, residentAfterLast, residentAfterLast - residentAfterTenth);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connect_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return status;
}
