#pragma once
// Which network interface would carry traffic to a node, and whether it is a
// physical device: a tunnel to the node must never ride on another VPN or
// proxy. The name is then bound into the core's configuration.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/core/core_failure.h"
#include "app/loop/clock.h"

namespace velt {

// Where the route query and the interface check look. Production uses the
// defaults; tests point them at a stand-in `ip` and a directory of their own.
struct PhysicalRouteSettings {
  std::string ipProgram = "ip";
  std::string sysClassNet = "/sys/class/net";
  Clock* clock = &systemClock();
};

// No route leads to the node at all: the machine is off the network for
// now (the Wi-Fi dropped, the cable is out), which says nothing about the
// node. The user sees the same text as for a route that is not physical;
// the state waits for the network instead of giving up.
class NoRouteFailure final : public CoreFailure {
 public:
  explicit NoRouteFailure(std::string host);
  // The node address no route leads to.
  const std::string& host() const noexcept { return _host; }

 private:
  std::string _host;
};

// The interface named by the first route of `ip -json route get` output,
// when it is a plain interface name (1 to 32 of A-Z a-z 0-9 _ . : -); none
// for any other shape. Throws boost::system::system_error for output that
// is not JSON.
std::optional<std::string> routeInterfaceName(std::string_view ipOutput);

// The name of the physical interface that routes to `host`, which must be a
// numeric IP address. Throws CoreFailure (not retryable) when `host` is not
// an IP literal or the route does not leave through a hardware-backed
// interface, NoRouteFailure when `ip` finds no route at all ("Network is
// unreachable"). A route query that cannot be run, does not finish within
// 6 s (TimeoutError) or prints undecodable output is passed on as it is.
// Cancelling ends the query and kills it.
asio::awaitable<std::string> resolvePhysicalInterface(std::string host, PhysicalRouteSettings settings = {});

}  // namespace velt
