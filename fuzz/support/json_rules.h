#pragma once
// The field rules of the controller's records, written out plainly as the
// targets' model of what a reader must accept and which message the first
// failing key must give. Independent of the readers under test.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "app/model/models.h"

namespace velt::fuzz {

namespace json = boost::json;

inline const json::value* member(const json::object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->value();
}

inline bool absentOrNull(const json::value* value) { return value == nullptr || value->is_null(); }

inline bool requiredTextOk(const json::value* value) { return value && value->is_string() && !value->get_string().empty(); }

inline bool optionalTextOk(const json::value* value) { return absentOrNull(value) || value->is_string(); }

// A JSON integer of zero or more that fits a signed 64-bit count.
inline std::optional<std::int64_t> countOf(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64() && value->get_int64() >= 0) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  return std::nullopt;
}

inline bool optionalCountOk(const json::value* value) { return absentOrNull(value) || countOf(value).has_value(); }

// "Z" or a sign, two digits, a colon and two digits at the end.
inline bool endsInZone(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') return true;
  if (text.size() < 6) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto zone = text.substr(text.size() - 6);
  return (zone[0] == '+' || zone[0] == '-') && digit(zone[1]) && digit(zone[2]) && zone[3] == ':' &&
         digit(zone[4]) && digit(zone[5]);
}

// The message `timestamp(object, key)` must give, when the model can tell
// without parsing the date: none means "parses or gives 时间不合法".
inline std::optional<std::string> timestampPrecheck(const json::object& object, std::string_view key) {
  const auto* value = member(object, key);
  if (!requiredTextOk(value)) return "数据缺少有效字段：" + std::string(key);
  if (!endsInZone(value->get_string())) return "时间缺少明确时区：" + std::string(key);
  return std::nullopt;
}

// An instant written back as ISO 8601 in UTC with microseconds, for round
// trips through the time readers.
inline std::string isoText(Instant instant) {
  using namespace std::chrono;
  const auto day = floor<days>(instant);
  const year_month_day date{sys_days{day}};
  const auto time = instant - day;
  const auto h = duration_cast<hours>(time);
  const auto m = duration_cast<minutes>(time - h);
  const auto s = duration_cast<seconds>(time - h - m);
  const auto us = duration_cast<microseconds>(time - h - m - s);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<int>(s.count()), static_cast<int>(us.count()));
  return text;
}

// Whether `isoText` can write the instant in the four-digit years the
// readers take.
inline bool writableYear(Instant instant) {
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(instant)};
  return date.year() >= std::chrono::year{0} && date.year() <= std::chrono::year{9999};
}

// Parses fuzz bytes as a JSON value with the default limits, or none.
inline std::optional<json::value> parseLeniently(std::string_view text) {
  boost::system::error_code ec;
  auto value = json::parse(text, ec);
  if (ec) return std::nullopt;
  return value;
}

}  // namespace velt::fuzz
