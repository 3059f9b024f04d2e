// A day of a connected desktop on the virtual clock, in one process: the
// application state with the real supervisor and the stand-in core,
// against the reference controller, the stand-in nodes and the test hosts
// on the same loop (tests/support/day_run.h: catalog polls, renewals,
// exit checks every 30 s, two reconnects, a measurement pass every hour).
//
//   day_bench --core-dir DIR [--hours N]
//
// Prints one line per hour (resident memory, heap in use, descriptors,
// child processes, pending timers of the virtual clock), then the growth
// from the first hour to the last (target: resident memory under 2 MiB, no
// growth in the others) and what the day did.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "tests/support/day_run.h"

namespace {

using namespace velt;

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: day_bench --core-dir DIR [--hours N]\n");
  std::exit(2);
}

double mebibytes(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  test::DayRun::Options options;
  int hours = 24;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--core-dir") {
      options.coreDirectory = argv[i + 1];
    } else if (name == "--hours") {
      hours = std::atoi(argv[i + 1]);
    } else {
      usage();
    }
  }
  if (options.coreDirectory.empty() || hours < 2) usage();
  options.length = std::chrono::hours(hours);

  try {
    std::vector<test::DaySample> samples;
    const auto started = std::chrono::steady_clock::now();
    test::DayRun day(options);
    day.run([&](const test::DaySample& s) {
      samples.push_back(s);
      std::printf("hour %2d: resident %.2f MiB, heap %.2f MiB, %d descriptors, %d child processes, %zu timers, %s\n",
                  s.hour, mebibytes(s.residentKiB), mebibytes(s.heapKiB), s.descriptors, s.children, s.pendingWaits,
                  s.connected ? "connected" : "NOT CONNECTED");
      std::fflush(stdout);
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto& first = samples.front();
    const auto& last = samples.back();
    const auto& counts = day.counts();
    std::printf("\nfrom hour %d to hour %d: resident %+.2f MiB, heap %+.2f MiB, descriptors %+d, child processes %+d, "
                "timers %+ld\n",
                first.hour, last.hour, mebibytes(last.residentKiB - first.residentKiB),
                mebibytes(last.heapKiB - first.heapKiB), last.descriptors - first.descriptors,
                last.children - first.children,
                static_cast<long>(last.pendingWaits) - static_cast<long>(first.pendingWaits));
    std::printf("the day: %d catalog loads, %d grants (%d renewals), %d exit checks (%d failed), %d connections "
                "(%d reconnects), %d measurement passes over %d nodes; %.1f s of real time\n",
                counts.catalogLoads, counts.grants, counts.renewals, counts.exitChecks, counts.failedExitChecks,
                counts.connections, counts.connections - 1, counts.passes, counts.nodesMeasured, seconds);
    if (!day.notice().empty()) std::printf("notice at the end: %s\n", day.notice().c_str());
    const bool held = last.connected && last.residentKiB - first.residentKiB < 2048 &&
                      last.descriptors <= first.descriptors && last.children == first.children &&
                      last.pendingWaits == first.pendingWaits && counts.connections == 3;
    std::printf("%s\n", held ? "held: every target met" : "MISSED a target");
    return held ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "day_bench: %s\n", e.what());
    return 1;
  }
}
