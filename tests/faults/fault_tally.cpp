/*
 * Sets how many runs each fault case gets and tallies their results. faultRuns scales
 * VELT_FAULT_RUNS, or gives the sample count when the variable is unset or empty. Each FaultTally
 * counts runs, passes, the longest recovery and outcomes keyed by text. Its destructor prints one
 * FAULT-ROW line.
 */
#include "tests/faults/fault_tally.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace velt::test {

int faultRuns(double share, int sample) {
  const char* runs = std::getenv("VELT_FAULT_RUNS");
  if (!runs || !*runs) return sample;
  // VELT_FAULT_RUNS=100 with share 0.04 gives 4 runs. A value of 10 gives lround(0.4)=0, raised to
  // 1, as is a non-numeric value.
  return std::max(1, static_cast<int>(std::lround(std::atoi(runs) * share)));
}

bool fullFaultRuns() {
  const char* runs = std::getenv("VELT_FAULT_RUNS");
  return runs && *runs;
}

FaultTally::FaultTally(std::string item, std::string name) : _item(std::move(item)), _name(std::move(name)) {}

FaultTally::~FaultTally() {
  std::string outcomes;
  for (const auto& [outcome, count] : _outcomes) {
    if (!outcomes.empty()) outcomes += "; ";
    outcomes += outcome + " x" + std::to_string(count);
  }
  const auto worst = std::chrono::duration_cast<std::chrono::milliseconds>(_worst).count();
  std::printf("FAULT-ROW %s | %s | %d | %d | %lld | %s\n", _item.c_str(), _name.c_str(), _runs, _passes,
              static_cast<long long>(worst), outcomes.c_str());
  std::fflush(stdout);
}

void FaultTally::pass(Clock::duration recovery, const std::string& outcome) {
  ++_runs;
  ++_passes;
  _worst = std::max(_worst, recovery);
  // An empty outcome is counted as "(no notice)".
  ++_outcomes[outcome.empty() ? "(no notice)" : outcome];
}

void FaultTally::fail(const std::string& why) {
  ++_runs;
  // A failure does not update _worst or _passes.
  ++_outcomes["FAILED: " + why];
  ADD_FAILURE() << _name << ", run " << _runs << ": " << why;
}

}  // namespace velt::test
