// Two hours of the day run (tests/support/day_run.h) in the ordinary suite:
// polls, renewals, exit checks, two reconnects and two measurement passes
// through the real supervisor, and nothing grows from the first hour to
// the last. bench/day-bench runs the whole day and gives the figures.

#include <vector>

#include <gtest/gtest.h>

#include "tests/support/day_run.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;

TEST(ADay, TwoHoursOfItLeaveNothingBehind) {
  DayRun day({.length = 2h});
  std::vector<DaySample> hours;
  day.run([&](const DaySample& sample) { hours.push_back(sample); });

  ASSERT_EQ(hours.size(), 2u);
  const auto& first = hours.front();
  const auto& last = hours.back();
  EXPECT_TRUE(last.connected) << day.notice();
  EXPECT_EQ(day.notice(), "");

  const auto& counts = day.counts();
  EXPECT_EQ(counts.connections, 3) << "the first connection and two reconnects";
  EXPECT_EQ(counts.passes, 2);
  EXPECT_GE(counts.nodesMeasured, 8);
  // A poll a minute, a renewal every eight minutes of lease, an exit check
  // every 30 seconds, less the minutes around the reconnects.
  EXPECT_GE(counts.catalogLoads, 110);
  EXPECT_GE(counts.renewals, 10);
  EXPECT_GE(counts.exitChecks, 220);
  EXPECT_EQ(counts.failedExitChecks, 0);

  EXPECT_LE(last.descriptors, first.descriptors);
  EXPECT_EQ(last.children, first.children);
  EXPECT_EQ(last.pendingWaits, first.pendingWaits);
  EXPECT_EQ(last.controllerConnections, 0u);
}

}  // namespace
}  // namespace velt::test
