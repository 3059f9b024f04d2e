#pragma once
// Proof that a connection leaves where its grant said: what the trace host
// saw through the local core. Shared by reference once made.

#include <cstdint>
#include <optional>
#include <string>

namespace velt {

struct ConnectionEvidence {
  // The exit address exactly as the trace host wrote it (not normalised).
  std::string exitIp;
  // Two capital letters, as the trace host wrote them.
  std::string exitCountry;
  // True when the grant named an exit address, a country or both and all it
  // named matched; false when it named neither and nothing was compared.
  bool verified = false;
  // The local HTTP inbound of the connection; none for a re-verification
  // and for a measurement.
  std::optional<std::uint16_t> localProxyPort;
};

}  // namespace velt
