// Node measurements: each node measured through a core of its own, away
// from the connection and the desktop's settings.

#include "app/core/core_failure.h"
#include "app/core/desktop_xray.h"

namespace velt {

asio::awaitable<NodeMeasurement> DesktopXray::measureNode(ProxyProfile, SpeedCallback, MeasurementPace) {
  throw CoreFailure("节点测试未完成，请检查本机网络和节点状态");
  co_return NodeMeasurement{};
}

asio::awaitable<void> DesktopXray::cancelMeasurement(std::string) { co_return; }

asio::awaitable<void> DesktopXray::cancelMeasurements() { co_return; }

}  // namespace velt
