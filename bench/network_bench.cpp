// Network changes and waking from sleep under a live connection, in one
// process: the reference controller, the test hosts and the stand-in nodes
// run on the loop beside the application state, whose real supervisor runs
// the stand-in core. The machine's events come the way the program hears
// them: GIO's network monitor signals "network-changed" (emitted on it, as
// a benchmark cannot move the machine's routes) while the stand-in route
// query switches its answer between two hardware interfaces, or answers as
// `ip` does on a machine off the network; logind's
// PrepareForSleep arrives on a private system bus where the benchmark plays
// logind, and a sleep moves the wall clock on while the timers' clock stands
// still, as a real suspend does.
//
//   network_bench --core-dir DIR [--runs N]
//
// Prints the time from each interface change to "已连接" on the new
// interface (median, fastest, slowest of N), the time from a network that
// came back to "已连接" on the same node after it was gone (likewise), and
// for N wake cycles with a lease still valid but past its renewal point,
// the time to the renewal and whether the connection dropped.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gio/gio.h>

#include <boost/asio/co_spawn.hpp>

#include "app/app_state/vpn_state.h"
#include "app/core/desktop_xray.h"
#include "app/core/system_events.h"
#include "app/loop/main_loop.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/node_world.h"
#include "tests/support/played_logind.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace velt;
using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;
using SteadyTime = std::chrono::steady_clock::time_point;

// The system clock, with the wall time moved on by every sleep so far.
class SleptClock final : public Clock {
 public:
  Instant now() const override { return systemClock().now() + _slept; }
  MonotonicInstant monotonicNow() const override { return systemClock().monotonicNow(); }
  asio::awaitable<void> sleep(Duration duration) override { return systemClock().sleep(duration); }

  void jump(Duration slept) { _slept += slept; }

 private:
  Duration _slept{};
};

struct Arguments {
  fs::path coreDir;
  int runs = 20;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: network_bench --core-dir DIR [--runs N]\n");
  std::exit(2);
}

Arguments parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--core-dir") {
      arguments.coreDir = value;
    } else if (name == "--runs") {
      arguments.runs = std::atoi(value.c_str());
    } else {
      usage();
    }
  }
  if (arguments.coreDir.empty() || arguments.runs < 1) usage();
  return arguments;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

class Bench {
 public:
  explicit Bench(const Arguments& arguments) : _arguments(arguments) {
    fs::create_directories(_scratch.path() / "net/eth0/device");
    fs::create_directories(_scratch.path() / "net/wlan0/device");
    fs::create_directories(_scratch.path() / "data");
    routeVia("eth0");
    const auto ip = _scratch.path() / "ip";
    const auto route = (_scratch.path() / "route").string();
    std::ofstream(ip) << "#!/bin/sh\nif [ -e '" << route << "' ]; then cat '" << route
                      << "'; else echo 'RTNETLINK answers: Network is unreachable' >&2; exit 2; fi\n";
    fs::permissions(ip, fs::perms::owner_all);
  }

  void run() {
    VpnStateDependencies dependencies;
    dependencies.clock = &_clock;
    dependencies.controller = _server.settings();
    dependencies.createCore = [this] {
      XraySettings settings = _world.xraySettings(_clock);
      settings.executableDirectory = _arguments.coreDir;
      settings.route.ipProgram = (_scratch.path() / "ip").string();
      settings.route.sysClassNet = (_scratch.path() / "net").string();
      _core = std::make_shared<DesktopXray>(settings);
      return _core;
    };
    dependencies.createSystemEvents = [this] { return _events; };
    _state = std::make_shared<VpnState>(dependencies);
    complete(_state->initialize());
    complete(_state->login(tools::demoUsername, tools::demoPassword));
    if (!_state->signedIn()) throw std::runtime_error("sign-in failed: " + _state->notice.value_or(""));
    if (!complete(_events->sleepMonitor().listening())) throw std::runtime_error("the private system bus is not there");
    // The demo node that adds the least delay of its own.
    const auto node = std::find_if(_state->nodes.begin(), _state->nodes.end(),
                                   [](const NodeEntry& entry) { return entry.id == "us-west-01"; });
    if (node == _state->nodes.end()) throw std::runtime_error("the demo catalog has no us-west-01");
    complete(_state->connect(*node));
    if (_state->phase != ConnectionPhase::connected) throw std::runtime_error(_state->notice.value_or("not connected"));

    measureInterfaceChanges();
    measureNetworkReturns();
    measureWakes();

    complete(_state->disconnect());
    _state->dispose();
    _loop.runUntilIdle();
  }

 private:
  void measureInterfaceChanges() {
    std::vector<double> times;
    for (int run = 1; run <= _arguments.runs; ++run) {
      const std::string next = _core->boundInterface() == "eth0" ? "wlan0" : "eth0";
      const auto generation = _state->attempt;
      routeVia(next);
      const auto started = std::chrono::steady_clock::now();
      g_signal_emit_by_name(_events->networkMonitor().monitor(), "network-changed", TRUE);
      iterateUntil(started + 60s, [&] {
        return _state->phase == ConnectionPhase::connected && _state->attempt != generation &&
               _core->boundInterface() == next;
      });
      if (_core->boundInterface() != next) {
        throw std::runtime_error("run " + std::to_string(run) + ": not connected again: " +
                                 _state->notice.value_or("(no notice)"));
      }
      times.push_back(Millis(std::chrono::steady_clock::now() - started).count());
    }
    std::printf("interface change to 已连接 again, %d runs: median %.0f ms, fastest %.0f ms, slowest %.0f ms\n",
                _arguments.runs, median(times), *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()));
  }

  void measureNetworkReturns() {
    std::vector<double> times;
    for (int run = 1; run <= _arguments.runs; ++run) {
      const std::string node = _state->activeNode->id;
      const std::string device = _core->boundInterface().value_or("eth0");
      // The network goes: no route leads anywhere.
      fs::remove(_scratch.path() / "route");
      g_signal_emit_by_name(_events->networkMonitor().monitor(), "network-changed", FALSE);
      iterateUntil(std::chrono::steady_clock::now() + 60s,
                   [&] { return _state->waitingForNetwork() && !_core->corePid(); });
      if (!_state->waitingForNetwork()) {
        throw std::runtime_error("run " + std::to_string(run) + ": not waiting for the network: " +
                                 _state->notice.value_or("(no notice)"));
      }
      // ... and comes back.
      routeVia(device);
      const auto started = std::chrono::steady_clock::now();
      g_signal_emit_by_name(_events->networkMonitor().monitor(), "network-changed", TRUE);
      iterateUntil(started + 60s, [&] {
        return _state->phase == ConnectionPhase::connected && _state->activeNode->id == node;
      });
      if (_state->phase != ConnectionPhase::connected) {
        throw std::runtime_error("run " + std::to_string(run) + ": not connected again: " +
                                 _state->notice.value_or("(no notice)"));
      }
      times.push_back(Millis(std::chrono::steady_clock::now() - started).count());
    }
    std::printf("network back to 已连接 on the same node, %d runs: median %.0f ms, fastest %.0f ms, slowest %.0f ms\n",
                _arguments.runs, median(times), *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()));
  }

  void measureWakes() {
    // Every reconnect of the interface changes took a fresh grant.
    _leaseEnds = _clock.now() + lease();
    test::PlayedLogind logind(_bus.address());
    std::vector<double> times;
    int drops = 0;
    for (int cycle = 1; cycle <= _arguments.runs; ++cycle) {
      const auto generation = _state->attempt;
      const auto pid = _core->corePid();
      const int grants = grantRequests();
      logind.prepareForSleep(true);
      iterateFor(100ms);
      // The sleep ends with a minute of the lease left: past its renewal
      // point.
      _clock.jump(_leaseEnds - _clock.now() - 1min);
      const auto started = std::chrono::steady_clock::now();
      logind.prepareForSleep(false);
      iterateUntil(started + 30s, [&] { return grantRequests() > grants && _server.controller().openConnections() == 0; });
      _loop.runUntilIdle();
      times.push_back(Millis(std::chrono::steady_clock::now() - started).count());
      const Instant renewedLeaseEnds = _clock.now() + lease();
      // Past the old expiry: a lease that was not renewed ends at the next
      // tick.
      _clock.jump(2min);
      iterateFor(1500ms);
      const bool dropped =
          _state->phase != ConnectionPhase::connected || _state->attempt != generation || _core->corePid() != pid;
      _leaseEnds = renewedLeaseEnds;
      if (dropped) {
        ++drops;
        // Back up for the next cycle.
        iterateUntil(std::chrono::steady_clock::now() + 60s,
                     [&] { return _state->phase == ConnectionPhase::connected; });
        _leaseEnds = _clock.now() + lease();
      }
    }
    std::printf("wake with a valid lease past its renewal point, %d cycles: %d without a drop; "
                "wake to renewed: median %.0f ms, slowest %.0f ms\n",
                _arguments.runs, _arguments.runs - drops, median(times),
                *std::max_element(times.begin(), times.end()));
  }

  void routeVia(const std::string& device) {
    const auto next = _scratch.path() / "route.next";
    std::ofstream(next, std::ios::trunc) << R"([{"dev":")" << device << R"("}])";
    fs::rename(next, _scratch.path() / "route");
  }

  // How long the controller's grants last.
  Duration lease() { return _server.controller().grants().lifetime; }

  int grantRequests() {
    const auto& all = _server.controller().requests();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [](const tools::RecordedRequest& request) {
      return request.method == "POST" && request.target == "/v1/connect/grants";
    }));
  }

  void iterateUntil(SteadyTime deadline, const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) _loop.iterate(true);
  }

  void iterateFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    iterateUntil(deadline, [] { return false; });
  }

  template <typename T>
  T complete(asio::awaitable<T> op) {
    bool finished = false;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    asio::co_spawn(_loop.executor(), std::move(op), [&](std::exception_ptr error, auto... result) {
      failure = error;
      if constexpr (!std::is_void_v<T>) {
        if (!error) value.emplace(std::move(result)...);
      }
      finished = true;
    });
    while (!finished) _loop.iterate(true);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

  const Arguments& _arguments;
  loop::MainLoop _loop;
  test::TemporaryDirectory _scratch;
  test::EnvironmentVariable _dataHome{"XDG_DATA_HOME", (_scratch.path() / "data").string()};
  test::PrivateBus _bus;
  test::EnvironmentVariable _systemBus{"DBUS_SYSTEM_BUS_ADDRESS", _bus.address()};
  SleptClock _clock;
  test::ControllerFixture _server{_clock};
  test::NodeWorld _world{_server.controller().fixture()};
  std::shared_ptr<DesktopSystemEvents> _events = std::make_shared<DesktopSystemEvents>();
  std::shared_ptr<DesktopXray> _core;
  std::shared_ptr<VpnState> _state;
  // When the connection's lease ends, as the controller grants them.
  Instant _leaseEnds;
};

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  try {
    Bench bench(arguments);
    bench.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "network_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
