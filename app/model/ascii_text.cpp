/*
 * Locale-independent text helpers: the whole-string case maps, the case-blind comparison and the
 * trimming apply the header's per-byte ASCII rules to each char. fixedDecimal formats through
 * std::to_chars, which does not consult the C locale.
 */
#include "app/model/ascii_text.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace velt {

std::string asciiLower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return asciiLower(c); });
  return out;
}

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return asciiUpper(c); });
  return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  // Texts of different lengths always compare unequal.
  return std::ranges::equal(a, b, [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

std::string_view trimAsciiSpace(std::string_view text) noexcept {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string fixedDecimal(double value, int decimals) {
  // Room for the largest double written out in full (309 digits) and the
  // fraction.
  std::array<char, 400> buffer{};
  const auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
  // Any error reported by to_chars gives an empty string rather than a partial one.
  if (error != std::errc{}) return {};
  return std::string(buffer.data(), end);
}

}  // namespace velt
