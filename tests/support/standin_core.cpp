#include "tests/support/standin_core.h"

#include "tests/support/loopback_port.h"

namespace velt::test {

XraySettings standinXraySettings(const std::filesystem::path& scratch, const std::string& trustedCaPem) {
  XraySettings settings;
  settings.pinnedSha256 = standinXraySha256;
  settings.route = {(scratch / "ip").string(), (scratch / "net").string(), &systemClock()};
  settings.extraTrustPem = trustedCaPem;
  settings.systemProxy = [] { return nullptr; };
  settings.proxyGuard.storageDirectory = scratch / "storage";
  settings.portPicker = unsharedLoopbackPort;
  return settings;
}

}  // namespace velt::test
