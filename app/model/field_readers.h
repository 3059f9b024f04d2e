#pragma once
// The strict JSON field readers the records and the connection profile are
// built with: each takes one member of an answer and either gives its value
// or throws FormatError with the fixed message for that key.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace velt {

namespace json = boost::json;

// Instants are UTC time points with microsecond precision; "local time" in
// the records only matters for display and is formatted by the screens.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// The records' rejection of malformed input. `what()` is one of the fixed
// messages, some followed by the JSON key concerned.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Optional { no, yes };

// Required: a non-empty text. Optional: absent or null gives "", a present
// value must be a text (empty allowed). Throws FormatError
// "数据缺少有效字段：" + key.
std::string field(const json::object& object, std::string_view key, Optional optional = Optional::no);

// A JSON integer of zero or more (no fraction or exponent). Optional: absent
// or null gives 0. Throws FormatError "数值不合法：" + key.
std::int64_t number(const json::object& object, std::string_view key, Optional optional = Optional::no);

// A required text ending in "Z" or "±hh:mm", parsed as ISO 8601 and
// converted to UTC. Throws "数据缺少有效字段：", "时间缺少明确时区：" or
// "时间不合法：" + key.
Instant timestamp(const json::object& object, std::string_view key);

// An ISO 8601 date or date-time (a text without zone is local time), or
// none for anything else. Never throws.
std::optional<Instant> optionalTime(const json::value* value);

// The member `items` as a list of objects ("数据缺少列表" / "数据不是 JSON 对象").
std::vector<const json::object*> items(const json::object& object);

// The value as an object, or FormatError "数据不是 JSON 对象".
const json::object& objectOf(const json::value& value);

// Unpadded or padded base64url. Throws FormatError "无效的 Base64URL 内容".
std::string decodeUrlBase64(std::string_view text);

}  // namespace velt
