#pragma once
// The machine side of a connection, for tests that connect for real: the
// trace, 204 and download hosts, one stand-in node per grantable node of a
// controller fixture (listening where the profile says after this rewrites
// its port, and leaving from the profile's expected exit, so the trace
// host reports each node's own exit), and a route query that names a
// hardware-backed interface, since no route on loopback ever leaves
// through one. Construct it after the TestLoop.

#include <map>
#include <memory>
#include <string>

#include "app/core/desktop_xray.h"
#include "tests/support/temp_environment.h"
#include "tools/controller/reference_controller.h"
#include "tools/standin_node/standin_node.h"
#include "tools/test_hosts/test_hosts.h"

namespace velt::test {

class NodeWorld {
 public:
  explicit NodeWorld(tools::Fixture& fixture);

  // Supervisor settings for this world: the stand-in core next to the test
  // program, the stand-in route query, the test hosts' CA, no desktop
  // proxy. `clock` is the supervisor's.
  XraySettings xraySettings(Clock& clock) const;

  tools::TestHosts hosts;
  // By node id.
  std::map<std::string, std::unique_ptr<standin::StandinNode>> nodes;

 private:
  TemporaryDirectory _scratch;
};

}  // namespace velt::test
