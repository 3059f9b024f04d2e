// The usage answer with its rows, and the sign-in answer's session, read
// from the same object. A refusal must be the first failing key's message;
// an accepted record keeps what was sent, and the session's expiry comes
// back unchanged through the time reader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/api/json_text.h"
#include "app/model/models.h"
#include "fuzz/support/contract.h"
#include "fuzz/support/json_rules.h"

namespace velt::fuzz {
namespace {

// Mirrors the reader's rules in its order: both totals, quota, used bytes, the items list, then
// the rows. It returns the first failure's message; for example, valid totals with a bad
// quota_bytes give "数值不合法：quota_bytes".
std::optional<std::string> usageError(const json::object& object) {
  for (const char* key : {"total_up_bytes", "total_down_bytes"}) {
    if (!countOf(member(object, key))) return "数值不合法：" + std::string(key);
  }
  if (!optionalCountOk(member(object, "quota_bytes"))) return "数值不合法：quota_bytes";
  if (!countOf(member(object, "used_bytes"))) return "数值不合法：used_bytes";
  const auto* list = member(object, "items");
  if (!list || !list->is_array()) return "数据缺少列表";
  // Every row must be an object before any row's fields are checked, so a non-object last row
  // outranks a bad field in the first row.
  for (const auto& row : list->get_array()) {
    if (!row.is_object()) return "数据不是 JSON 对象";
  }
  for (const auto& row : list->get_array()) {
    for (const char* key : {"node_id", "inbound_id", "device_id"}) {
      if (!optionalTextOk(member(row.get_object(), key))) return "数据缺少有效字段：" + std::string(key);
    }
    for (const char* key : {"up_bytes", "down_bytes"}) {
      if (!optionalCountOk(member(row.get_object(), key))) return "数值不合法：" + std::string(key);
    }
  }
  return std::nullopt;
}

void checkUsage(const json::object& object) {
  const auto expected = usageError(object);
  try {
    const auto usage = Usage::fromJson(object);
    // The two sides must agree: an accepted answer means the rules found no error, and a refusal
    // means they found one with the same message.
    expect(!expected, "a usage answer the rules refuse was accepted", expected.value_or(""));
    expect(usage.usedBytes == countOf(member(object, "used_bytes")), "used bytes as sent");
    const auto* quota = member(object, "quota_bytes");
    // An absent or null quota reads as none; any other value must equal its count.
    expect(usage.quotaBytes == (absentOrNull(quota) ? std::nullopt : countOf(quota)), "quota as sent");
  } catch (const FormatError& error) {
    expect(expected.has_value(), "a usage answer the rules accept was refused", error.what());
    expectEqual(error.what(), *expected, "the first failing key's message");
  }
}

void checkSession(const json::object& object) {
  std::optional<std::string> expected;
  for (const char* key : {"token", "username"}) {
    // The !expected guard keeps the first failure, so a bad token hides a bad username.
    if (!expected && !requiredTextOk(member(object, key))) expected = "数据缺少有效字段：" + std::string(key);
  }
  // The expiry is checked only after both texts pass, matching the reader's order.
  if (!expected) expected = timestampPrecheck(object, "expires_at");
  try {
    const auto session = Session::fromJson(object);
    expect(!expected, "a session the rules refuse was accepted", expected.value_or(""));
    expectEqual(session.token, object.at("token").get_string(), "token as sent");
    expectEqual(session.username, object.at("username").get_string(), "username as sent");
    // Only expiries in a year the writer can format are round-tripped: written with isoText, read
    // back and compared.
    if (writableYear(session.expiresAt)) {
      const json::object again{{"expires_at", isoText(session.expiresAt)}};
      expect(timestamp(again, "expires_at") == session.expiresAt, "the expiry round-trips", isoText(session.expiresAt));
    }
  } catch (const FormatError& error) {
    if (expected) {
      expectEqual(error.what(), *expected, "the first failing key's message");
    } else {
      // With all prechecks passed, the only refusal allowed is an expiry that parses as invalid.
      expectEqual(error.what(), "时间不合法：expires_at", "a zoned expiry either parses or is invalid");
    }
  }
}

}  // namespace
}  // namespace velt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt;
  using namespace velt::fuzz;
  json::object answer;
  try {
    // Input that is no JSON object stops here; both checks then read the same object.
    answer = parseJsonObject(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const FormatError&) {
    return 0;
  }
  checkUsage(answer);
  checkSession(answer);
  return 0;
}
