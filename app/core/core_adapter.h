#pragma once
// What the application state needs from the local core. DesktopXray is the
// program's implementation; tests may substitute their own.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/core/connection_evidence.h"
#include "app/core/node_measurement.h"
#include "app/loop/async.h"
#include "app/model/connection_enums.h"
#include "app/model/proxy_profile.h"

namespace velt {

// An unexpected exit of an established core, as the failure stream reports
// it: the finished text, and whether the desktop's network settings could
// be put back (a failed restore is never retried).
struct CoreExitReport {
  std::string message;
  bool restoreFailed = false;
};

// Keeps what the sessions of one measurement pass share (the checked core
// executable) for as long as it lives.
class MeasurementPassHold {
 public:
  virtual ~MeasurementPassHold() = default;
};

class CoreAdapter {
 public:
  using PhaseCallback = std::function<void(ConnectionPhase)>;
  // Intermediate download rates in megabits per second.
  using SpeedCallback = std::function<void(double)>;

  virtual ~CoreAdapter() = default;

  // The network modes this build can run: localProxy, plus systemProxy when
  // the desktop's proxy settings can be switched. Never pac or tunnel.
  virtual std::set<ConnectionMode> modes() const = 0;

  // Reports of an unexpected core exit. Late subscribers get no past
  // reports.
  virtual Broadcast<CoreExitReport>& failures() = 0;

  // Connects through the node of `profile`, tearing down whatever ran
  // before, and calls `onPhase` with preparing, connecting and verifying as
  // it gets there. Gives the verified evidence. Throws CoreFailure; a newer
  // connect or a stop ends it with "连接操作已取消".
  virtual asio::awaitable<ConnectionEvidence> connect(ProxyProfile profile, ConnectionMode mode,
                                                      PhaseCallback onPhase) = 0;

  // Tears down the current connection (cancelling one being made) and
  // completes when it is down; throws CoreFailure when a teardown step
  // failed.
  virtual asio::awaitable<void> stop() = 0;

  // Proves again that the running connection leaves where `profile` says;
  // throws CoreFailure when it cannot.
  virtual asio::awaitable<void> verifyConnectedExit(ProxyProfile profile) = 0;

  // The physical interface the established connection's outbound is bound
  // to; none while no connection stands. A core that binds its outbound to
  // no interface keeps the default (none), and its user can then only check
  // the exit again.
  virtual std::optional<std::string> boundInterface() const { return std::nullopt; }

  // The physical interface that routes to `host` now, checked as a new
  // connection's would be; none when no physical interface does, or the
  // route could not be queried. Throws NoRouteFailure (physical_route.h)
  // when no route leads to `host` at all. Cancelling ends the query.
  virtual asio::awaitable<std::optional<std::string>> physicalInterfaceFor(std::string /*host*/) {
    co_return std::nullopt;
  }

  // Measures the node of `profile` in a core of its own, away from the
  // connection. Gives the measurement even when the latency or download
  // test failed; throws CoreFailure when the node could not be measured.
  virtual asio::awaitable<NodeMeasurement> measureNode(ProxyProfile profile, SpeedCallback onProgress,
                                                       MeasurementPace pace) = 0;

  // Cancels the measurement of `nodeId`, if any, and completes once its
  // teardown has finished.
  virtual asio::awaitable<void> cancelMeasurement(std::string nodeId) = 0;

  // Stops every running node measurement and completes when all are gone.
  virtual asio::awaitable<void> cancelMeasurements() = 0;

  // Lets the measurements started while the hold lives share their checks;
  // none where nothing is shared.
  virtual std::unique_ptr<MeasurementPassHold> holdMeasurementPass() { return nullptr; }
};

}  // namespace velt
