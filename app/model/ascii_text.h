#pragma once
// Text rules that read the same in every locale. GTK's start sets the C
// library's locale from the environment, after which <cctype> maps 'i' to a
// dotless capital under Turkish rules and printf writes "1,50" under German
// ones. Every text the program compares (country codes, tiers, host names,
// environment names, program output) or formats for the user goes through
// these instead.

#include <string>
#include <string_view>

namespace velt {

constexpr bool isAsciiSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool isAsciiUpper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool isAsciiLower(char c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool isAsciiAlpha(char c) noexcept { return isAsciiUpper(c) || isAsciiLower(c); }

// Only A-Z and a-z change; every other byte (UTF-8 sequences included)
// stays as it is.
constexpr char asciiLower(char c) noexcept { return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiUpper(char c) noexcept { return isAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;

// `text` without leading and trailing ASCII white space.
std::string_view trimAsciiSpace(std::string_view text) noexcept;

// `value` with exactly `decimals` digits after a '.', rounded to nearest
// ("1.50", "12.5"); "nan", "inf" and "-inf" for values that are no number.
std::string fixedDecimal(double value, int decimals);

}  // namespace velt
