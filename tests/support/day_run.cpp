/*
 * Drives a simulated stretch of Options::length with a connected VPN client. The client talks to a
 * reference controller and a node world on a virtual clock, while the real core supervisor runs
 * real processes. World owns the loop, clocks, temporary data home, controller, nodes, fake system
 * events and the VpnState. run() signs in and connects to the Tokyo node. It then advances the
 * clock in steps that stop at every hour, at a core kill a quarter of the way in, and at a spell
 * of refused grants three fifths in. Each hour it runs a measurement pass, settles, and reports a
 * DaySample of memory, descriptors, child processes and pending waits, while DayCounts tallies
 * connections, grants, renewals and checks.
 */
#include "tests/support/day_run.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_state/vpn_state.h"
#include "app/core/desktop_xray.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/fake_system_events.h"
#include "tests/support/node_world.h"
#include "tests/support/socket_queues.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"
#include "tests/support/virtual_clock.h"

namespace velt::test {

namespace {

using namespace std::chrono_literals;

// The real supervisor, counting what it is asked and what of it is still
// running on real processes.
class WatchedCore final : public CoreAdapter {
 public:
  explicit WatchedCore(std::shared_ptr<DesktopXray> real) : real(std::move(real)) {}

  std::set<ConnectionMode> modes() const override { return real->modes(); }
  Broadcast<CoreExitReport>& failures() override { return real->failures(); }
  asio::awaitable<ConnectionEvidence> connect(ProxyProfile profile, ConnectionMode mode,
                                              PhaseCallback onPhase) override {
    // Working raises inFlight for as long as the call runs, so settle() knows real-process work is
    // still going. The unwrapped forwarding calls, such as modes and interface lookups, are not
    // counted.
    const Working working(*this);
    co_return co_await real->connect(std::move(profile), mode, std::move(onPhase));
  }
  asio::awaitable<void> stop() override {
    const Working working(*this);
    co_await real->stop();
  }
  asio::awaitable<void> verifyConnectedExit(ProxyProfile profile) override {
    const Working working(*this);
    // Counted before the call, so a check that throws is counted in both totals.
    ++exitChecks;
    try {
      co_await real->verifyConnectedExit(std::move(profile));
    } catch (...) {
      ++failedExitChecks;
      throw;
    }
  }
  std::optional<std::string> boundInterface() const override { return real->boundInterface(); }
  asio::awaitable<std::optional<std::string>> physicalInterfaceFor(std::string host) override {
    co_return co_await real->physicalInterfaceFor(std::move(host));
  }
  asio::awaitable<NodeMeasurement> measureNode(ProxyProfile profile, SpeedCallback onProgress,
                                               MeasurementPace pace) override {
    const Working working(*this);
    ++measurements;
    co_return co_await real->measureNode(std::move(profile), std::move(onProgress), pace);
  }
  asio::awaitable<void> cancelMeasurement(std::string nodeId) override {
    const Working working(*this);
    co_await real->cancelMeasurement(std::move(nodeId));
  }
  asio::awaitable<void> cancelMeasurements() override {
    const Working working(*this);
    co_await real->cancelMeasurements();
  }
  std::unique_ptr<MeasurementPassHold> holdMeasurementPass() override { return real->holdMeasurementPass(); }

  std::shared_ptr<DesktopXray> real;
  // Number of wrapped-core calls still running; settle() keeps waiting while it is above zero.
  int inFlight = 0;
  int exitChecks = 0;
  int failedExitChecks = 0;
  int measurements = 0;

 private:
  struct Working {
    explicit Working(WatchedCore& core) : core(core) { ++core.inFlight; }
    ~Working() { --core.inFlight; }
    WatchedCore& core;
  };
};

// Counts the entries the predicate accepts, skipping names that start with a dot; a directory that
// cannot be opened counts zero.
int countEntries(const char* directory, const std::function<bool(const dirent&)>& counts) {
  int count = 0;
  if (DIR* dir = ::opendir(directory)) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.' && counts(*entry)) ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// The count includes the descriptor opendir itself holds while listing.
int openDescriptors() {
  return countEntries("/proc/self/fd", [](const dirent&) { return true; });
}

// Processes whose parent is this one, read from /proc.
int childProcesses() {
  const auto self = ::getpid();
  return countEntries("/proc", [self](const dirent& entry) {
    // Only directories with numeric names under /proc are processes.
    if (entry.d_name[0] < '0' || entry.d_name[0] > '9') return false;
    std::ifstream stat(std::string("/proc/") + entry.d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    long parent = 0;
    std::istringstream rest(line.substr(close + 1));
    // After the last ')' come the state letter and then the parent pid: "42 (a b) S 17 ..." gives
    // S and 17.
    rest >> state >> parent;
    return parent == self;
  });
}

// Reads the VmRSS value, in kB, from /proc/self/status, skipping every other line; gives 0 when
// the line is absent.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    long value = 0;
    if (key == "VmRSS:" && status >> value) return value;
    status.ignore(4096, '\n');
  }
  return 0;
}

// uordblks is the number of heap bytes in use, converted to KiB.
long heapKiB() { return static_cast<long>(::mallinfo2().uordblks / 1024); }

tools::ReferenceController::Options controllerOptions(Clock& clock, Duration length) {
  tools::ReferenceController::Options options;
  options.clock = &clock;
  // One sign-in lasts the whole run.
  options.sessionLifetime = length + 24h;
  return options;
}

// Bound handed to the loop's waits that depend on real processes or sockets.
constexpr auto realGuard = std::chrono::seconds(60);

}  // namespace

// The default member initialisers rely on declaration order: dataHome reads data, server reads
// options and clock, and nodes reads server.
struct DayRun::World {
  explicit World(Options options) : options(std::move(options)) {}

  Options options;
  TestLoop loop;
  VirtualClock clock;
  RealWaitsClock supervisorClock{clock};
  TemporaryDirectory data;
  EnvironmentVariable dataHome{"XDG_DATA_HOME", data.path().string()};
  ControllerFixture server{controllerOptions(clock, options.length)};
  NodeWorld nodes{server.controller().fixture()};
  std::shared_ptr<FakeSystemEvents> events = std::make_shared<FakeSystemEvents>();
  // Set by createCore whenever VpnState builds a core; a later build replaces it, so the totals
  // come from the latest core.
  std::shared_ptr<WatchedCore> core;
  std::shared_ptr<VpnState> state;
  DayCounts counts;
  // Whether the state stood connected when it last changed. Here, not in
  // run(): the state's listener still hears the disconnect at the end.
  bool wasConnected = false;
  // Requests of the controller already counted.
  std::size_t seenRequests = 0;

  tools::ReferenceController& controller() { return server.controller(); }

  // Counts the requests the controller read since the last look.
  void countRequests(int& grants, int& catalogLoads) {
    const auto& requests = controller().requests();
    // seenRequests persists between calls, so each request is counted once; it goes back to zero
    // when the controller forgets its requests.
    for (; seenRequests < requests.size(); ++seenRequests) {
      const auto& target = requests[seenRequests].target;
      if (target == "/v1/connect/grants") ++grants;
      if (target == "/v1/catalog") ++catalogLoads;
    }
  }

  // Lets what runs on real processes and what is on its way between
  // sockets finish.
  void settle() {
    // After each wait, the loop runs again, because finishing core calls or draining sockets can
    // queue more work. It returns only when the loop is idle, no core call is in flight and no
    // socket bytes are queued.
    for (;;) {
      loop.runUntilIdle();
      if (core->inFlight > 0) {
        loop.runUntil([&] { return core->inFlight == 0; }, realGuard);
      } else if (socketBytesQueued()) {
        loop.runUntil([] { return !socketBytesQueued(); }, realGuard);
      } else {
        return;
      }
    }
  }

  DaySample sample(int hour) {
    DaySample s;
    s.hour = hour;
    s.residentKiB = residentKiB();
    s.heapKiB = heapKiB();
    s.descriptors = openDescriptors();
    s.children = childProcesses();
    s.pendingWaits = clock.pendingWaits();
    s.controllerConnections = controller().openConnections();
    s.connected = state->phase == ConnectionPhase::connected;
    return s;
  }
};

DayRun::DayRun(Options options) : _world(std::make_unique<World>(std::move(options))) {}

DayRun::~DayRun() {
  auto& w = *_world;
  // Nothing to tear down when run() never built the state.
  if (!w.state) return;
  try {
    // Disconnect errors are swallowed, because a throwing destructor would terminate the program
    // and dispose must still run.
    w.loop.run(w.state->disconnect());
  } catch (...) {
  }
  w.state->dispose();
  // Lets work queued by the disconnect and the dispose run before World is destroyed.
  w.loop.runUntilIdle();
}

const DayCounts& DayRun::counts() const { return _world->counts; }

std::string DayRun::notice() const { return _world->state ? _world->state->notice.value_or("") : ""; }

void DayRun::run(const std::function<void(const DaySample&)>& onHour) {
  auto& w = *_world;
  VpnStateDependencies dependencies;
  dependencies.clock = &w.clock;
  dependencies.controller = w.server.settings();
  dependencies.controller.connect = w.server.directConnection();
  // Every request for system events gets the same shared fake.
  dependencies.createSystemEvents = [events = w.events] { return events; };
  // Captures the world by reference so the core it builds stays reachable for the kill and the
  // counters. An empty coreDirectory keeps the node world's executable directory.
  dependencies.createCore = [&w] {
    XraySettings settings = w.nodes.xraySettings(w.supervisorClock);
    if (!w.options.coreDirectory.empty()) settings.executableDirectory = w.options.coreDirectory;
    w.core = std::make_shared<WatchedCore>(std::make_shared<DesktopXray>(std::move(settings)));
    return w.core;
  };
  w.state = std::make_shared<VpnState>(dependencies);
  auto& state = *w.state;
  // Counts each rise into connected: connected, then reconnecting, then connected again counts
  // two.
  state.addListener([&w] {
    const bool connected = w.state->phase == ConnectionPhase::connected;
    if (connected && !w.wasConnected) ++w.counts.connections;
    w.wasConnected = connected;
  });

  w.loop.run(state.initialize());
  w.loop.run(state.login(tools::demoUsername, tools::demoPassword), realGuard);
  if (!state.signedIn()) throw std::runtime_error("not signed in: " + state.notice.value_or(""));
  const auto tokyo = std::find_if(state.nodes.begin(), state.nodes.end(),
                                  [](const NodeEntry& node) { return node.id == "jp-tokyo-01"; });
  if (tokyo == state.nodes.end()) throw std::runtime_error("no Tokyo node in the catalog");
  w.loop.run(state.connect(*tokyo), realGuard);
  if (state.phase != ConnectionPhase::connected) throw std::runtime_error("not connected: " + state.notice.value_or(""));

  const Duration length = w.options.length;
  // The cast truncates: a length of 90 minutes gives 1 hour, so only one sample is taken.
  const auto hours = static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(length).count());
  // Off the hour, so they never meet a measurement pass.
  const Duration killAt = length / 4 + 7min;
  // For a 24h length, killAt is 6h07m and refuseAt is 14h24m plus 3min, which is 14h27m.
  const Duration refuseAt = length * 3 / 5 + 3min;
  bool killed = false;
  bool refusing = false;
  bool refused = false;
  int nextHour = 1;
  const auto start = w.clock.monotonicNow();
  const auto elapsed = [&] { return w.clock.monotonicNow() - start; };
  // The sign-in and connect requests are counted before the loop starts.
  w.countRequests(w.counts.grants, w.counts.catalogLoads);

  // The kill and the refusal are checked before the hour, and each `continue` re-checks
  // everything, so several events due at once all take effect before time moves on.
  while (nextHour <= hours) {
    const Duration hourAt = std::chrono::hours(nextHour);
    if (!killed && elapsed() >= killAt) {
      // The core dies as a crashing core does; the state reconnects.
      killed = true;
      const auto pid = w.core->real->corePid();
      if (!pid) throw std::runtime_error("no core to kill");
      ::kill(*pid, SIGKILL);
      // Waits until the state has noticed the dead core before going on.
      w.loop.runUntil([&] { return state.phase != ConnectionPhase::connected; }, realGuard);
      continue;
    }
    if (!refused && elapsed() >= refuseAt) {
      // Every renewal is refused until the lease has run out.
      refused = refusing = true;
      // From now on, every POST to the grants endpoint is answered with status 503.
      w.controller().script("POST", "/v1/connect/grants", {.status = 503});
      continue;
    }
    if (elapsed() >= hourAt) {
      w.loop.run(state.measureNodes(state.nodes), realGuard);
      ++w.counts.passes;
      w.settle();
      w.countRequests(w.counts.grants, w.counts.catalogLoads);
      // The world keeps what it was asked; a day of it is not the
      // program's memory.
      w.controller().forgetRequests();
      w.nodes.hosts.forgetRequests();
      // The request list was just cleared, so counting restarts from its beginning.
      w.seenRequests = 0;
      onHour(w.sample(nextHour));
      ++nextHour;
      continue;
    }

    // The step is the shortest of the times to the next hour, the kill, the refusal and the
    // clock's next pending wait, so no event is jumped over. For example, at 6h00 with killAt at
    // 6h07 the step is 7min, unless a wait is due sooner.
    Duration step = hourAt - elapsed();
    if (!killed) step = std::min(step, killAt - elapsed());
    if (!refused) step = std::min(step, refuseAt - elapsed());
    if (const auto next = w.clock.untilNextWait()) step = std::min(step, *next);

    // attempt marks the connection attempt: if it changes during the step, the state has started a
    // new one.
    const auto generation = state.attempt;
    const bool connectedBefore = state.phase == ConnectionPhase::connected;
    int grants = 0;
    int catalogLoads = 0;
    const int failedBefore = w.core->failedExitChecks;
    w.clock.advance(step);
    w.settle();
    // A check that a disconnect cut short (the lease ran out meanwhile)
    // did not fail on the connection it checked.
    if (state.attempt == generation) w.counts.failedExitChecks += w.core->failedExitChecks - failedBefore;
    w.countRequests(grants, catalogLoads);
    w.counts.grants += grants;
    w.counts.catalogLoads += catalogLoads;
    // Grants count as renewals only when one attempt stayed connected across the whole step and
    // grants were not being refused; a reconnect's grant is not a renewal.
    if (connectedBefore && state.phase == ConnectionPhase::connected && state.attempt == generation && !refusing) {
      w.counts.renewals += grants;
    }
    // Once the refused renewals have made the state leave connected, the scripted 503 is dropped
    // so that the reconnect can get a grant.
    if (refusing && state.phase != ConnectionPhase::connected) {
      // The lease ran out: the reconnect may have its grant.
      w.controller().clearScripts();
      refusing = false;
    }
  }
  // These totals come from the last core built, so calls made on an earlier core are not included.
  w.counts.exitChecks = w.core->exitChecks;
  w.counts.nodesMeasured = w.core->measurements;
}

}  // namespace velt::test
