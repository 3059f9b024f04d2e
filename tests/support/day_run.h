#pragma once
// A day of a connected desktop on the virtual clock, for the day bench and
// its short run in the tests: the application state signed in and
// connected through the real supervisor and the stand-in core, with the
// reference controller, the stand-in nodes and the test hosts on the same
// loop. Time moves from one wait of the virtual clock to the next, so
// every catalog poll (60 s), lease renewal and exit check (30 s) runs as it
// would; whatever waits on real processes (a core starting or stopping, an
// exit check through the core, a measurement) is waited for in real time
// while virtual time stands still. On each hour a measurement pass runs
// over the catalog, then the process is sampled. Two reconnects happen on
// the way: the core is killed a quarter into the run, and later the
// controller refuses renewals until the lease runs out.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/loop/clock.h"

namespace velt::test {

// The process and the state at the end of an hour.
struct DaySample {
  int hour = 0;
  long residentKiB = 0;  // VmRSS
  long heapKiB = 0;      // bytes in use from malloc
  int descriptors = 0;
  int children = 0;  // child processes, zombies included
  std::size_t pendingWaits = 0;  // on the virtual clock
  std::size_t controllerConnections = 0;
  bool connected = false;
};

// What the run did.
struct DayCounts {
  int catalogLoads = 0;
  int grants = 0;      // connections, reconnects and renewals
  int renewals = 0;    // renewals applied
  int exitChecks = 0;
  int failedExitChecks = 0;  // of a connection that stood meanwhile
  int connections = 0;  // connections published, the first included
  int passes = 0;
  int nodesMeasured = 0;
};

class DayRun {
 public:
  struct Options {
    Duration length = std::chrono::hours(24);
    // Where the stand-in core is; empty: next to the running program.
    std::filesystem::path coreDirectory;
  };

  // Builds the world and the state; runs nothing yet. Creates a loop of its
  // own: no other may exist.
  explicit DayRun(Options options);
  ~DayRun();
  DayRun(const DayRun&) = delete;
  DayRun& operator=(const DayRun&) = delete;

  // Signs in, connects and runs the day, calling `onHour` with each hour's
  // sample. Throws std::runtime_error when the state does not connect, or
  // when a step does not end within the real-time guard.
  void run(const std::function<void(const DaySample&)>& onHour);

  const DayCounts& counts() const;
  // The state's notice at the end ("" without one).
  std::string notice() const;

 private:
  struct World;
  std::unique_ptr<World> _world;
};

}  // namespace velt::test
