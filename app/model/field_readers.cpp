/*
 * Turns single JSON members into typed values, throwing FormatError with a fixed message followed
 * by the key. parseIso uses IsoScanner to split a time text into an IsoTime. timestamp then
 * demands an explicit zone and converts with zonedInstant. optionalTime also accepts zone-less
 * texts and resolves them through localInstant and the C library's local rules. decodeUrlBase64
 * validates padding and length before feeding each character's six-bit value through a bit
 * accumulator.
 */
#include "app/model/field_readers.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "app/model/ascii_text.h"
#include "app/model/json_values.h"

namespace velt {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Builds the text every keyed FormatError carries: the fixed message with the JSON key appended.
std::string withKey(std::string_view message, std::string_view key) {
  std::string text{message};
  text += key;
  return text;
}

// An ISO 8601 date, or date-time in the extended format, split into its
// parts. The zone is absent for a local time.
struct IsoTime {
  std::chrono::year_month_day date;
  bool hasTime = false;
  microseconds timeOfDay{0};
  std::optional<minutes> offset;
};

// Cursor for parseIso: each reader advances _position only over what it matched and leaves it
// untouched on failure, so alternatives such as 'T' then ' ' can be tried in turn.
class IsoScanner {
 public:
  explicit IsoScanner(std::string_view text) : _text(text) {}

  bool atEnd() const { return _position == _text.size(); }

  bool accept(char c) {
    if (atEnd() || _text[_position] != c) {
      return false;
    }
    ++_position;
    return true;
  }

  // Exactly `count` digits as a number, or none without consuming anything.
  std::optional<int> digits(std::size_t count) {
    // The length test comes first so the loop never reads past the end.
    if (_text.size() - _position < count) {
      return std::nullopt;
    }
    int result = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = _text[_position + i];
      if (!isAsciiDigit(c)) {
        return std::nullopt;
      }
      result = result * 10 + (c - '0');
    }
    _position += count;
    return result;
  }

  // One or more digits of a decimal fraction, kept to microseconds; finer
  // digits are dropped rather than rounded so no instant moves forward.
  std::optional<microseconds> fraction() {
    const std::size_t start = _position;
    std::int64_t micros = 0;
    while (!atEnd() && isAsciiDigit(_text[_position])) {
      // Digits past the sixth are still consumed, so the scan ends after the whole fraction, but
      // they add nothing.
      if (_position - start < 6) {
        micros = micros * 10 + (_text[_position] - '0');
      }
      ++_position;
    }
    if (_position == start) {
      return std::nullopt;
    }
    // Scales short fractions up to microseconds: ".5" reads 5, then five multiplications by 10
    // give 500000 µs; ".1234567" keeps 123456.
    for (std::size_t used = _position - start; used < 6; ++used) {
      micros *= 10;
    }
    return microseconds{micros};
  }

 private:
  std::string_view _text;
  std::size_t _position = 0;
};

// Accepts YYYY-MM-DD, optionally followed by 'T' or a space and hh. Then come optional :mm, :ss
// and .fraction, each allowed only after the one before. A zone of 'Z' or ±hh:mm may follow. A
// bare date returns with hasTime false and no offset.
std::optional<IsoTime> parseIso(std::string_view text) {
  IsoScanner scan{text};
  IsoTime result;

  const auto year = scan.digits(4);
  if (!year || !scan.accept('-')) {
    return std::nullopt;
  }
  const auto month = scan.digits(2);
  if (!month || !scan.accept('-')) {
    return std::nullopt;
  }
  const auto day = scan.digits(2);
  if (!day) {
    return std::nullopt;
  }
  result.date = std::chrono::year{*year} / std::chrono::month{static_cast<unsigned>(*month)} /
                std::chrono::day{static_cast<unsigned>(*day)};
  // Rejects impossible dates such as month 13 or February 30, which the digit counts alone allow.
  if (!result.date.ok()) {
    return std::nullopt;
  }
  if (scan.atEnd()) {
    return result;
  }

  if (!scan.accept('T') && !scan.accept(' ')) {
    return std::nullopt;
  }
  const auto hour = scan.digits(2);
  // Hours stop at 23 and seconds at 59, so "24:00" and a leap second ":60" are both rejected.
  if (!hour || *hour > 23) {
    return std::nullopt;
  }
  result.hasTime = true;
  result.timeOfDay = hours{*hour};
  if (scan.accept(':')) {
    const auto minute = scan.digits(2);
    if (!minute || *minute > 59) {
      return std::nullopt;
    }
    result.timeOfDay += minutes{*minute};
    if (scan.accept(':')) {
      const auto second = scan.digits(2);
      if (!second || *second > 59) {
        return std::nullopt;
      }
      result.timeOfDay += seconds{*second};
      if (scan.accept('.')) {
        const auto fraction = scan.fraction();
        if (!fraction) {
          return std::nullopt;
        }
        result.timeOfDay += *fraction;
      }
    }
  }

  if (scan.accept('Z')) {
    result.offset = minutes{0};
  } else if (const bool east = scan.accept('+'); east || scan.accept('-')) {
    const auto offsetHours = scan.digits(2);
    if (!offsetHours || *offsetHours > 23 || !scan.accept(':')) {
      return std::nullopt;
    }
    const auto offsetMinutes = scan.digits(2);
    if (!offsetMinutes || *offsetMinutes > 59) {
      return std::nullopt;
    }
    const minutes offset = hours{*offsetHours} + minutes{*offsetMinutes};
    result.offset = east ? offset : -offset;
  }
  // Any leftover text, such as seconds in the zone, rejects the whole value.
  if (!scan.atEnd()) {
    return std::nullopt;
  }
  return result;
}

// The zone test comes before parsing so that a time without zone is told
// apart from a malformed one.
bool endsInExplicitZone(std::string_view text) {
  if (text.ends_with('Z')) {
    return true;
  }
  if (text.size() < 6) {
    return false;
  }
  const std::string_view zone = text.substr(text.size() - 6);
  return (zone[0] == '+' || zone[0] == '-') && isAsciiDigit(zone[1]) && isAsciiDigit(zone[2]) && zone[3] == ':' &&
         isAsciiDigit(zone[4]) && isAsciiDigit(zone[5]);
}

Instant zonedInstant(const IsoTime& time) {
  // Subtracts the offset to reach UTC: 12:00 at +05:30 becomes 06:30 UTC. Callers pass only an
  // IsoTime whose offset is set.
  return Instant{std::chrono::sys_days{time.date}} + time.timeOfDay - *time.offset;
}

// A time without zone is wall-clock time here; the C library knows the
// local rules, daylight saving included.
std::optional<Instant> localInstant(const IsoTime& time) {
  // For 13:45:07.25, wholeSeconds is 49507 s, giving tm_hour 13, tm_min 45 (2707 s into the hour)
  // and tm_sec 7. The 0.25 s is added back after mktime.
  const auto wholeSeconds = std::chrono::floor<seconds>(time.timeOfDay);
  std::tm local{};
  local.tm_year = static_cast<int>(time.date.year()) - 1900;
  local.tm_mon = static_cast<int>(static_cast<unsigned>(time.date.month())) - 1;
  local.tm_mday = static_cast<int>(static_cast<unsigned>(time.date.day()));
  local.tm_hour = static_cast<int>(std::chrono::floor<hours>(wholeSeconds).count());
  local.tm_min = static_cast<int>(std::chrono::floor<minutes>(wholeSeconds % hours{1}).count());
  local.tm_sec = static_cast<int>((wholeSeconds % minutes{1}).count());
  // -1 lets mktime decide from the local rules whether daylight saving applies.
  local.tm_isdst = -1;
  // A result of -1 is also the valid answer for one second before the epoch. errno is therefore
  // cleared first, and failure is assumed only when it was set.
  errno = 0;
  const std::time_t epochSeconds = std::mktime(&local);
  if (epochSeconds == static_cast<std::time_t>(-1) && errno != 0) {
    return std::nullopt;
  }
  return Instant{seconds{epochSeconds}} + (time.timeOfDay - wholeSeconds);
}

// Maps one base64url character to its six-bit value, with '-' and '_' taking the slots standard
// base64 gives '+' and '/'. Any other byte, '=' included, gives -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (isAsciiDigit(c)) {
    return c - '0' + 52;
  }
  if (c == '-') {
    return 62;
  }
  if (c == '_') {
    return 63;
  }
  return -1;
}

}  // namespace

std::string field(const json::object& object, std::string_view key, Optional optional) {
  const json::value* value = object.if_contains(key);
  if (optional == Optional::yes && (value == nullptr || value->is_null())) {
    return {};
  }
  const json::string* text = value == nullptr ? nullptr : value->if_string();
  if (text == nullptr || (optional == Optional::no && text->empty())) {
    throw FormatError(withKey("数据缺少有效字段：", key));
  }
  return std::string{text->data(), text->size()};
}

std::int64_t number(const json::object& object, std::string_view key, Optional optional) {
  const json::value* value = object.if_contains(key);
  if (optional == Optional::yes && (value == nullptr || value->is_null())) {
    return 0;
  }
  // Negative numbers, numbers with a fraction or exponent, and integers above the int64 maximum
  // all fail here, including for optional keys that are present.
  const auto result = detail::nonNegativeInteger(value);
  if (!result) {
    throw FormatError(withKey("数值不合法：", key));
  }
  return *result;
}

Instant timestamp(const json::object& object, std::string_view key) {
  const std::string text = field(object, key);
  if (!endsInExplicitZone(text)) {
    throw FormatError(withKey("时间缺少明确时区：", key));
  }
  const auto parsed = parseIso(text);
  // Parse failures and out-of-range parts such as hour 25 get the invalid-time message.
  if (!parsed || !parsed->hasTime || !parsed->offset) {
    throw FormatError(withKey("时间不合法：", key));
  }
  return zonedInstant(*parsed);
}

std::optional<Instant> optionalTime(const json::value* value) {
  const json::string* text = value == nullptr ? nullptr : value->if_string();
  if (text == nullptr) {
    return std::nullopt;
  }
  const auto parsed = parseIso(std::string_view{text->data(), text->size()});
  if (!parsed) {
    return std::nullopt;
  }
  // Zoned texts convert exactly; zone-less ones, bare dates included as local midnight, go through
  // localInstant.
  if (parsed->offset) {
    return zonedInstant(*parsed);
  }
  return localInstant(*parsed);
}

std::vector<const json::object*> items(const json::object& object) {
  const json::value* member = object.if_contains("items");
  const json::array* list = member == nullptr ? nullptr : member->if_array();
  if (list == nullptr) {
    throw FormatError("数据缺少列表");
  }
  // The pointers refer into `object`, which must outlive the result. One non-object element throws
  // and discards the whole list.
  std::vector<const json::object*> result;
  result.reserve(list->size());
  for (const json::value& element : *list) {
    result.push_back(&objectOf(element));
  }
  return result;
}

const json::object& objectOf(const json::value& value) {
  const json::object* object = value.if_object();
  if (object == nullptr) {
    throw FormatError("数据不是 JSON 对象");
  }
  return *object;
}

std::string decodeUrlBase64(std::string_view text) {
  // find gives npos when there is no '=', so min clamps the data length to the whole text.
  const std::size_t dataLength = std::min(text.find('='), text.size());
  const std::string_view data = text.substr(0, dataLength);
  const std::size_t padding = text.size() - dataLength;
  const bool onlyPadding = text.substr(dataLength).find_first_not_of('=') == std::string_view::npos;
  if (data.empty() || padding > 2 || !onlyPadding) {
    throw FormatError("无效的 Base64URL 内容");
  }
  // Short padding is completed, as senders often drop it; a length no
  // encoder produces, or more padding than the length needs, is refused.
  const std::size_t remainder = data.size() % 4;
  // A remainder of 1 leaves six stray bits and never a whole byte. Otherwise padding may only
  // complete the last group: remainder 2 allows up to two '=', remainder 3 allows one, and
  // remainder 0 allows none.
  if (remainder == 1 || padding > (4 - remainder) % 4) {
    throw FormatError("无效的 Base64URL 内容");
  }

  std::string bytes;
  bytes.reserve(data.size() * 3 / 4);
  // bits collects sextets; once eight or more are pending, the top eight form the next byte. For
  // "QQ" (16, 16), bits reaches 1040 with 12 pending, and (1040 >> 4) & 0xFF gives byte 65. Bits
  // shifted past 32 have already been emitted.
  std::uint32_t bits = 0;
  int bitCount = 0;
  for (const char c : data) {
    const int value = sextet(c);
    if (value < 0) {
      throw FormatError("无效的 Base64URL 内容");
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      bytes.push_back(static_cast<char>((bits >> bitCount) & 0xFF));
    }
  }
  // Fewer than eight leftover bits from the final partial group are dropped.
  return bytes;
}

}  // namespace velt
