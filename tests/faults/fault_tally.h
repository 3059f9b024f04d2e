#pragma once
// How many runs a fault case gets and what became of them. The ordinary
// suite runs a short sample; bench/fault-runs sets VELT_FAULT_RUNS and
// gathers the rows every case prints into its tables.

#include <chrono>
#include <map>
#include <string>

namespace velt::test {

// VELT_FAULT_RUNS scaled by `share` (a case that takes seconds a run gets
// a share of it), at least 1; `sample` runs when the variable is unset.
int faultRuns(double share = 1.0, int sample = 1);
// Whether the bench asked for full runs (VELT_FAULT_RUNS is set).
bool fullFaultRuns();

// One case: its runs, the passes among them, the longest recovery and what
// each run ended in. Prints its row when it goes:
//   FAULT-ROW <item> | <case> | <runs> | <passes> | <worst ms> | <outcome> xN; ...
class FaultTally {
 public:
  using Clock = std::chrono::steady_clock;

  FaultTally(std::string item, std::string name);
  ~FaultTally();
  FaultTally(const FaultTally&) = delete;
  FaultTally& operator=(const FaultTally&) = delete;

  // A run that ended as its row says, `recovery` after the fault, with
  // `outcome` (the notice, or what was left) as it ended.
  void pass(Clock::duration recovery, const std::string& outcome);
  // A run that did not; the test fails with `why`.
  void fail(const std::string& why);

 private:
  std::string _item;
  std::string _name;
  int _runs = 0;
  int _passes = 0;
  Clock::duration _worst{};
  std::map<std::string, int> _outcomes;
};

}  // namespace velt::test
