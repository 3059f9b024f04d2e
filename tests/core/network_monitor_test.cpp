// GIO's network monitor as the program follows it. The machine's routes
// cannot be changed from a test, so the monitor's own signal is emitted.

#include "app/core/network_monitor.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "tests/support/test_loop.h"

namespace velt {
namespace {

using test::TestLoop;

// GIO's monitor with no source of its own: only what the test emits.
GNetworkMonitor* quietMonitor() {
  g_vfs_get_default();
  GIOExtensionPoint* point = g_io_extension_point_lookup(G_NETWORK_MONITOR_EXTENSION_POINT_NAME);
  GIOExtension* base = g_io_extension_point_get_extension_by_name(point, "base");
  return static_cast<GNetworkMonitor*>(g_initable_new(g_io_extension_get_type(base), nullptr, nullptr, nullptr));
}

TEST(NetworkMonitor, TheProgramFollowsGiosNetlinkMonitor) {
  TestLoop loop;
  Broadcast<NetworkChange> changes;
  NetworkMonitor monitor(changes);
  // Not NetworkManager's, which asks the system bus with a blocking call
  // when it is made.
  ASSERT_NE(monitor.monitor(), nullptr);
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(monitor.monitor()), "GNetworkMonitorNetlink");
}

TEST(NetworkMonitor, EverySignalIsAChangeOnTheLoopUntilTheMonitorGoes) {
  TestLoop loop;
  Broadcast<NetworkChange> changes;
  int seen = 0;
  auto subscription = changes.subscribe([&](const NetworkChange&) { ++seen; });
  GNetworkMonitor* gio = quietMonitor();
  ASSERT_NE(gio, nullptr);
  {
    NetworkMonitor monitor(changes, gio);
    g_signal_emit_by_name(gio, "network-changed", TRUE);
    g_signal_emit_by_name(gio, "network-changed", FALSE);
    EXPECT_EQ(seen, 0) << "delivered as steps of the loop, not inside GLib's emission";
    loop.runUntilIdle();
    EXPECT_EQ(seen, 2);
  }
  g_signal_emit_by_name(gio, "network-changed", TRUE);
  loop.runUntilIdle();
  EXPECT_EQ(seen, 2);
  g_object_unref(gio);
}

}  // namespace
}  // namespace velt
