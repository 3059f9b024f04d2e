/*
 * Turns byte counts, traffic amounts, instants, durations, country strings and tier strings into
 * the texts the screens show. Each function depends only on its arguments and keeps no state;
 * rounding comes from fixedDecimal and case folding from the ASCII helpers of the model layer.
 */
#include "app/ui/texts.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <utility>

#include "app/model/ascii_text.h"

namespace velt::ui {

std::string byteText(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr std::array<const char*, 6> units{"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The loop starts at B and divides by 1024 until the value is below 1024 or the unit is PiB; 5
  // 368 709 120 bytes takes three divisions to reach 5.00 GiB.
  while (value >= 1024 && unit + 1 < units.size()) {
    value /= 1024;
    ++unit;
  }
  return fixedDecimal(value, 2) + " " + units[unit];
}

std::string nodeTrafficText(std::int64_t bytes, bool binary, Compact compact) {
  const double base = binary ? 1024.0 : 1000.0;
  // Starts in giga units and moves up at most once: 1.5e12 bytes with base 1000 is 1500 GB, which
  // becomes 1.50 TB.
  double value = static_cast<double>(bytes) / (base * base * base);
  std::string unit = "GB";
  if (value >= base) {
    value /= base;
    unit = "TB";
  }
  // Only positive amounts under 0.01 take the "<" form; zero goes through fixedDecimal like any
  // other value.
  if (value > 0 && value < 0.01) return "<0.01 " + unit;
  std::string text = fixedDecimal(value, 2);
  // For example "3.00" trims to "3" and "2.50" to "2.5".
  if (compact == Compact::yes) {
    // The text always has two decimals, so trimming trailing zeros and then
    // a bare point touches the fraction only.
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text + " " + unit;
}

std::string timeText(std::optional<Instant> instant) {
  if (!instant) return "未知";
  // Floors to whole seconds, so a fraction of a second never rounds the shown time up; localtime_r
  // writes into a local struct instead of a shared static one.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(*instant);
  const std::time_t time = seconds.time_since_epoch().count();
  std::tm local{};
  localtime_r(&time, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

std::string durationText(Duration duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  const auto minutes = seconds / 60;
  // The % operator keeps the sign of the dividend, so -7 % 60 is -7; adding 60 and taking % again
  // gives 53.
  const auto remainder = [](std::int64_t value) { return ((value % 60) + 60) % 60; };
  std::string hours = std::to_string(seconds / 3600);
  // Pads to two digits only: 100 hours read "100".
  if (hours.size() < 2) hours.insert(0, 2 - hours.size(), '0');
  char rest[16];
  std::snprintf(rest, sizeof rest, ":%02lld:%02lld", static_cast<long long>(remainder(minutes)),
                static_cast<long long>(remainder(seconds)));
  return hours + rest;
}

std::string countryName(std::string_view country) {
  if (country.empty()) return "国家未知";
  // Keys are stored upper-case because the input is upper-cased before the linear scan; the array
  // size must match the number of pairs.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 23> names{{
      {"DE", "德国"},          {"GERMANY", "德国"},      {"JP", "日本"},
      {"JAPAN", "日本"},       {"US", "美国"},           {"USA", "美国"},
      {"UNITED STATES", "美国"}, {"TEXAS", "美国 · Texas"}, {"GB", "英国"},
      {"UK", "英国"},          {"UNITED KINGDOM", "英国"}, {"NL", "荷兰"},
      {"NETHERLANDS", "荷兰"}, {"ZA", "南非"},           {"SOUTH AFRICA", "南非"},
      {"SE", "瑞典"},          {"SWEDEN", "瑞典"},       {"TR", "土耳其"},
      {"TURKEY", "土耳其"},    {"SG", "新加坡"},         {"SINGAPORE", "新加坡"},
      {"HK", "香港"},          {"HONG KONG", "香港"},
  }};
  const std::string key = asciiUpper(country);
  for (const auto& [code, name] : names) {
    if (code == key) return std::string(name);
  }
  // Unmatched input comes back as given, not upper-cased.
  return std::string(country);
}

std::string tierName(std::string_view tier) {
  if (tier.empty()) return "等级未知";
  const std::string key = asciiLower(tier);
  if (key == "primary") return "主力";
  if (key == "standard") return "一般";
  if (key == "specialty" || key == "cold") return "冷门";
  return std::string(tier);
}

}  // namespace velt::ui
