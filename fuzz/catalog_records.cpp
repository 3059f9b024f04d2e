// The catalog answer: its `items` list and every node with its server
// traffic block. A refusal must be the message of the first failing key in
// reading order; an accepted node must carry exactly what the answer said.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/api/json_text.h"
#include "app/model/models.h"
#include "fuzz/support/contract.h"
#include "fuzz/support/json_rules.h"

namespace velt::fuzz {
namespace {

// The first error of one node by the catalog's rules, or none.
std::optional<std::string> nodeError(const json::object& node) {
  // The kind picks both the checker and the message prefix: both text kinds report "数据缺少有效字段：",
  // and counts report "数值不合法：".
  struct Rule {
    const char* key;
    enum { required, optional, count } kind;
  };
  // Table order is reading order, and the first failing rule wins. A node with a bad tier and a
  // missing id reports id.
  static constexpr Rule rules[] = {
      {"id", Rule::required},           {"name", Rule::required},        {"country", Rule::optional},
      {"region_key", Rule::optional},   {"region_name", Rule::optional}, {"tier", Rule::optional},
      {"availability", Rule::optional}, {"reason", Rule::optional},      {"provider_capacity_bytes", Rule::count},
      {"provider_remaining_bytes", Rule::count},
  };
  for (const auto& rule : rules) {
    const auto* value = member(node, rule.key);
    switch (rule.kind) {
      case Rule::required:
        if (!requiredTextOk(value)) return "数据缺少有效字段：" + std::string(rule.key);
        break;
      case Rule::optional:
        if (!optionalTextOk(value)) return "数据缺少有效字段：" + std::string(rule.key);
        break;
      case Rule::count:
        if (!optionalCountOk(value)) return "数值不合法：" + std::string(rule.key);
        break;
    }
  }
  return std::nullopt;
}

// Two passes, as in the usage rules: any non-object item outranks a field error in an earlier
// item.
std::optional<std::string> catalogError(const json::object& answer) {
  const auto* list = member(answer, "items");
  if (!list || !list->is_array()) return "数据缺少列表";
  for (const auto& item : list->get_array()) {
    if (!item.is_object()) return "数据不是 JSON 对象";
  }
  for (const auto& item : list->get_array()) {
    if (auto error = nodeError(item.get_object())) return error;
  }
  return std::nullopt;
}

// Any non-string, including absent or null, gives the fallback, which is empty by default.
std::string textOr(const json::value* value, std::string fallback = "") {
  return value && value->is_string() ? std::string(value->get_string()) : fallback;
}

// True only for a JSON bool equal to expected; strings or numbers never match.
bool isBool(const json::value* value, bool expected) { return value && value->is_bool() && value->get_bool() == expected; }

void checkTraffic(const json::value* block, const std::optional<ServerTraffic>& traffic) {
  if (!block || !block->is_object()) {
    expect(!traffic, "a traffic block that is no object reads as none");
    return;
  }
  expect(traffic.has_value(), "an object traffic block is read");
  const auto& object = block->get_object();
  const auto quota = countOf(member(object, "quota_bytes"));
  // A quota of 0, a missing quota or a non-count reads as none. A value of 1 or more is kept as
  // sent.
  expect(traffic->quotaBytes == (quota && *quota >= 1 ? quota : std::nullopt), "quota is an integer of 1 or more");
  const auto status = textOr(member(object, "status"));
  if (traffic->usedBytes) {
    expect(status == "current" || status == "stale", "used bytes only for a current or stale sample");
    const auto received = countOf(member(object, "received_bytes"));
    const auto transmitted = countOf(member(object, "transmitted_bytes"));
    expect(received && transmitted, "used bytes only with both counters");
    // Summed in 128 bits so two large 64-bit counters cannot overflow the comparison. Counters of
    // 5 and 7 require used bytes of 12.
    expect(static_cast<unsigned __int128>(*received) + static_cast<unsigned __int128>(*transmitted) ==
               static_cast<unsigned __int128>(*traffic->usedBytes),
           "used bytes are the sum of the counters");
    expect(countOf(member(object, "used_bytes")) == traffic->usedBytes, "used bytes as sent");
    expect(traffic->status == (status == "current" ? ServerTrafficStatus::current : ServerTrafficStatus::stale),
           "a consistent sample keeps its status");
  } else {
    // With no used bytes, multiple_interfaces is kept. Every other status, current and stale
    // included, reads as unknown.
    const auto expected = status == "multiple_interfaces" ? ServerTrafficStatus::multipleInterfaces
                                                            : ServerTrafficStatus::unknown;
    expect(traffic->status == expected, "an inconsistent or unknown sample reads as unknown");
  }
  const auto unit = textOr(member(object, "quota_unit"));
  if (unit == "binary" || unit == "decimal") {
    expect(traffic->binaryUnits == (unit == "binary"), "the stated unit wins");
  } else {
    // The default quota is 800 << 30 = 858993459200 bytes. Without a stated unit, only that quota,
    // from a source other than provider_plan, reads in binary units.
    const bool defaultQuota = traffic->quotaBytes == (std::int64_t{800} << 30);
    expect(traffic->binaryUnits == (defaultQuota && textOr(member(object, "quota_source")) != "provider_plan"),
           "binary units only for the default quota");
  }
}

void checkNode(const json::object& object, const NodeEntry& entry) {
  expectEqual(entry.id, textOr(member(object, "id")), "id as sent");
  expectEqual(entry.name, textOr(member(object, "name")), "name as sent");
  expectEqual(entry.country, textOr(member(object, "country")), "country as sent");
  expectEqual(entry.tier, textOr(member(object, "tier")), "tier as sent");
  expectEqual(entry.reason, textOr(member(object, "reason")), "reason as sent");
  const auto* authorization = member(object, "authorization");
  // Three cases. Absent or null is empty, a string is kept as is, and any other value is kept as
  // its serialized JSON text.
  if (absentOrNull(authorization)) {
    expectEqual(entry.authorization, "", "no authorization reads as empty");
  } else if (authorization->is_string()) {
    expectEqual(entry.authorization, authorization->get_string(), "authorization text as sent");
  } else {
    expectEqual(entry.authorization, json::serialize(*authorization), "other authorization in its text form");
  }
  // Only JSON true counts; the string "true" or the number 1 reads as false.
  const bool canConnect = isBool(member(object, "can_connect"), true);
  expect(entry.canConnect == canConnect, "can_connect only for JSON true");
  const auto* direct = member(object, "can_test_direct");
  // A bool can_test_direct is taken as sent; anything else falls back to the can_connect result
  // above.
  expect(entry.canTestDirect == (direct && direct->is_bool() ? direct->get_bool() : canConnect),
         "can_test_direct falls back to can_connect");
  const auto* latency = member(object, "latency_ms");
  // Any JSON number gives a latency, whatever its sign or fraction.
  expect(entry.latencyMs.has_value() == (latency && latency->is_number()), "any number is a latency");
  const auto* active = member(object, "recent_score_active_accounts");
  expect(entry.recentScoreActiveAccounts == countOf(active), "active accounts only as a count");
  for (const char* key : {"provider_capacity_bytes", "provider_remaining_bytes"}) {
    const auto expected = countOf(member(object, key));
    // Both provider fields share one check, and the key selects which entry member to compare.
    const auto& actual =
        std::string_view(key) == "provider_capacity_bytes" ? entry.providerCapacityBytes : entry.providerRemainingBytes;
    expect(actual == expected, "provider bytes as sent", key);
  }
  checkTraffic(member(object, "server_traffic"), entry.serverTraffic);
}

// The catalog read the way the client reads it.
std::vector<NodeEntry> readCatalog(const json::object& answer) {
  std::vector<NodeEntry> nodes;
  // Each item goes through NodeEntry::fromJson in list order. The first FormatError ends the read
  // and propagates to the caller.
  for (const auto* item : items(answer)) nodes.push_back(NodeEntry::fromJson(*item));
  return nodes;
}

// The same object with its members in reverse order: reading order is the
// table's, never the answer's.
json::value reversed(const json::value& value) {
  // Objects are rebuilt with their members in reverse order at every depth. Arrays keep their
  // element order, because position matters there, but their elements are reversed in turn.
  // Scalars are returned unchanged.
  if (value.is_object()) {
    json::object result;
    const auto& object = value.get_object();
    // Walks backwards from end(), decrementing before use, since begin() is the last member to
    // copy.
    for (auto it = object.end(); it != object.begin();) {
      --it;
      result[it->key()] = reversed(it->value());
    }
    return result;
  }
  if (value.is_array()) {
    json::array result;
    for (const auto& element : value.get_array()) result.push_back(reversed(element));
    return result;
  }
  return value;
}

// Folds a read into one string: empty when accepted, otherwise the refusal's message. That string
// compares directly with expected.value_or("").
std::string outcomeOf(const json::object& answer) {
  try {
    readCatalog(answer);
    return "";
  } catch (const FormatError& error) {
    return error.what();
  }
}

}  // namespace
}  // namespace velt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt;
  using namespace velt::fuzz;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  json::object answer;
  try {
    answer = parseJsonObject(bytes);
  } catch (const FormatError& error) {
    // A failed parse may only give one of the three decoding messages.
    expect(oneOf(error.what(), {"数据不是有效的 UTF-8 文本", "数据不是有效的 JSON 文本", "数据不是 JSON 对象"}),
           "an answer that is no JSON object is refused with a decoding message", error.what());
    return 0;
  }

  const auto expected = catalogError(answer);
  try {
    const auto nodes = readCatalog(answer);
    expect(!expected, "a catalog the rules refuse was accepted", expected.value_or(""));
    // The rules accepted the answer, so items exists and is an array of objects.
    const auto& list = answer.at("items").get_array();
    expect(nodes.size() == list.size(), "every item becomes a node");
    // Nodes and list items correspond by index, so each node is checked against its own item.
    for (std::size_t i = 0; i < nodes.size(); ++i) checkNode(list[i].get_object(), nodes[i]);
  } catch (const FormatError& error) {
    expect(expected.has_value(), "a catalog the rules accept was refused", error.what());
    expectEqual(error.what(), *expected, "the first failing key's message");
  }
  // Reversing every object's members must change neither acceptance nor which message is reported.
  expectEqual(outcomeOf(reversed(answer).get_object()), expected.value_or(""), "member order changes nothing");
  return 0;
}
