// The answer of `ip -json route get`: the first route's "dev" as the
// interface to bind. Output that is no JSON is passed on as an error; any
// other shape gives no interface; an accepted name is the first route's
// plain interface name, safe to write into the core's configuration.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/system/system_error.hpp>

#include "app/core/physical_route.h"
#include "fuzz/support/contract.h"
#include "fuzz/support/json_rules.h"

namespace {

bool plainName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '.' || c == ':' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt::fuzz;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto document = parseLeniently(output);
  std::optional<std::string> expected;
  if (document && document->is_array() && !document->get_array().empty() &&
      document->get_array().front().is_object()) {
    const auto* dev = member(document->get_array().front().get_object(), "dev");
    if (dev && dev->is_string() && plainName(dev->get_string())) expected = std::string(dev->get_string());
  }
  try {
    const auto name = velt::routeInterfaceName(output);
    expect(document.has_value(), "output that is no JSON gave an answer");
    expect(name == expected, "the first route's plain interface name", name.value_or("(none)"));
  } catch (const boost::system::system_error& error) {
    expect(!document, "JSON output was refused as undecodable", error.what());
  }
  return 0;
}
