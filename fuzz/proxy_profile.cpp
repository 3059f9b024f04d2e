// The connection profile of a signed grant. A refusal must be the message
// the rules give for the first failing step (whose grant it is before
// anything else); an accepted profile carries exactly what was signed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/api/json_text.h"
#include "app/model/proxy_profile.h"
#include "fuzz/support/contract.h"
#include "fuzz/support/profile_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt;
  using namespace velt::fuzz;
  json::object payload;
  try {
    payload = parseJsonObject(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const FormatError&) {
    return 0;
  }
  const auto now = profileNow();
  const auto expected = profileError(payload, profileNodeId, profileDeviceId, now);
  std::optional<ProxyProfile> profile;
  std::string message;
  try {
    profile = ProxyProfile::fromJson(payload, profileNodeId, profileDeviceId, now);
  } catch (const FormatError& error) {
    message = error.what();
  }
  checkProfileOutcome(payload, expected, profile, message, now);
  return 0;
}
