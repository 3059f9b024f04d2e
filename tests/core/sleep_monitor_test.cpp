// logind's sleep signal through GDBus, on a private bus where the test plays
// logind: it owns org.freedesktop.login1 and sends PrepareForSleep.

#include "app/core/sleep_monitor.h"

#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "tests/support/played_logind.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"

namespace velt {
namespace {

using test::EnvironmentVariable;
using test::PlayedLogind;
using test::PrivateBus;
using test::TestLoop;

class SleepMonitorTest : public ::testing::Test {
 protected:
  TestLoop loop;
  PrivateBus bus;
  EnvironmentVariable systemBus{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()};
  Broadcast<SleepTransition> transitions;
  std::vector<SleepTransition> seen;
  Broadcast<SleepTransition>::Subscription subscription =
      transitions.subscribe([this](const SleepTransition& transition) { seen.push_back(transition); });
};

TEST_F(SleepMonitorTest, ReportsLogindsPrepareForSleepAndNothingElse) {
  SleepMonitor monitor(transitions);
  ASSERT_TRUE(loop.run(monitor.listening()));
  PlayedLogind logind(bus.address());
  PlayedLogind impostor(bus.address(), PlayedLogind::Name::notOwned);

  // The same signal from a client that is not logind, and logind's with
  // other arguments, are not sleep transitions.
  impostor.prepareForSleep(true);
  logind.prepareForSleep(g_variant_new("(s)", "sleep"));
  logind.prepareForSleep(true);
  logind.prepareForSleep(false);
  loop.runUntil([&] { return seen.size() >= 2; });
  EXPECT_EQ(seen, (std::vector{SleepTransition::sleeping, SleepTransition::woken}));
}

TEST_F(SleepMonitorTest, ABusThatCannotBeReachedMeansNoReports) {
  // Gone before the bus even answered: its late callback finds nothing.
  { SleepMonitor early(transitions); }
  EnvironmentVariable nowhere{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velt-test-bus"};
  SleepMonitor monitor(transitions);
  EXPECT_FALSE(loop.run(monitor.listening()));
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace velt
