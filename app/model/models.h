#pragma once
// Catalog and account records, and the strict JSON field readers they are
// built with. Records are immutable values made at the edge of the system
// from controller answers; nobody changes one after it is built.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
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

enum class ServerTrafficStatus { current, stale, multipleInterfaces, unknown };

struct ServerTraffic {
  ServerTrafficStatus status = ServerTrafficStatus::unknown;
  std::optional<std::int64_t> usedBytes;
  std::optional<std::int64_t> quotaBytes;
  bool binaryUnits = false;

  // None when `value` is not an object; never throws.
  static std::optional<ServerTraffic> fromJson(const json::value* value);
};

struct NodeEntry {
  std::string id;
  std::string name;
  std::string country;
  std::string tier;
  std::string reason;
  std::string authorization;
  bool canConnect = false;
  bool canTestDirect = false;
  std::optional<Instant> lastChecked;
  std::optional<double> latencyMs;
  std::optional<std::int64_t> providerCapacityBytes;
  std::optional<std::int64_t> providerRemainingBytes;
  std::optional<Instant> providerResetAt;
  std::optional<Instant> providerObservedAt;
  std::optional<std::int64_t> recentScoreActiveAccounts;
  std::optional<Instant> recentScoreActiveAccountsObservedAt;
  std::optional<double> memoryUsagePercent;
  std::optional<Instant> memoryUsageObservedAt;
  std::optional<ServerTraffic> serverTraffic;

  // Throws the FormatError of the first failing key, in table order.
  static NodeEntry fromJson(const json::object& object);

  // Whether the provider plan fields may be trusted at `now`.
  bool providerFreshAt(Instant now) const;
};

struct UsageRecord {
  // A row keeps no data; reading it only rejects malformed rows.
  static UsageRecord fromJson(const json::object& object);
};

struct Usage {
  std::optional<std::int64_t> quotaBytes;
  std::int64_t usedBytes = 0;

  static Usage fromJson(const json::object& object);
};

struct Session {
  std::string token;
  std::string username;
  Instant expiresAt;

  static Session fromJson(const json::object& object);

  // True while the expiry lies strictly after `now`.
  bool valid(Instant now) const { return expiresAt > now; }
};

}  // namespace velt
