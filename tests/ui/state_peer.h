#pragma once
// Puts the state into measurement and connection situations for the screen
// tests without running real measurements or connections: the progress sets
// that have no public field, and the notification.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state/vpn_state.h"

namespace velt {

class VpnStateTestPeer {
 public:
  static void notify(VpnState& state) { state._notify(); }

  // The node waits in a running pass; `probing` when its probe runs, with
  // `speed` once the download reports one.
  static void queue(VpnState& state, const std::string& id, bool probing = false,
                    std::optional<double> speed = std::nullopt) {
    state.pendingMeasurements.insert(id);
    if (probing) state._measuringNodes.insert(id);
    if (speed) state._liveSpeeds.set(id, *speed);
  }

  static void clearProgress(VpnState& state) { state._clearProbeProgress(); }

  // The node address a scheduled reconnect waits to find a route to.
  static void awaitRoute(VpnState& state, std::optional<std::string> host) { state._awaitedHost = std::move(host); }

  // A measurement recorded now.
  static void measured(VpnState& state, const std::string& id, int latencyMs) {
    auto measurement = std::make_shared<NodeMeasurement>();
    measurement->latencyMs = latencyMs;
    state.measurements.set(id, measurement);
    state._measuredAt.set(id, state.now());
  }

  // A failure recorded now.
  static void failed(VpnState& state, const std::string& id) {
    state._failureMessages.set(id, "节点测试未完成，请检查本机网络和节点状态");
    state._failedAt.set(id, state.now());
  }
};

}  // namespace velt
