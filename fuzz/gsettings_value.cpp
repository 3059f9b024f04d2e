// The value `gsettings get` prints, as the proxy switch reads it back and
// later writes it back unchanged: the output without surrounding white
// space, and nothing else changed.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/core/system_proxy.h"
#include "fuzz/support/contract.h"

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt::fuzz;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto value = velt::gsettingsValue(output);
  expect(value.empty() || (!space(value.front()) && !space(value.back())), "no surrounding white space", value);
  const auto at = output.find_first_not_of(" \t\n\v\f\r");
  expect(at == std::string_view::npos ? value.empty() : output.substr(at, value.size()) == value,
         "the value is the output from its first non-space byte", value);
  const auto after = output.substr(at == std::string_view::npos ? output.size() : at + value.size());
  expect(after.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos, "only white space is dropped", value);
  // What was printed comes back the same, as restore relies on.
  expectEqual(velt::gsettingsValue(value + "\n"), value, "a printed value reads back unchanged");
  return 0;
}
