/*
 * Checks how the model's JSON readers turn server answers into NodeEntry, ServerTraffic, Usage and
 * Session values. Each test starts from a small valid fixture such as minimalNode or currentSample
 * and uses patched to overlay some keys or drop one. It then compares fields, or compares the
 * thrown message captured by formatErrorOf. A bad required key fails the whole read with a message
 * naming the first bad key, while malformed optional observations quietly become empty. Times are
 * compared with kNoon, so fixture timestamps sit a known distance from it.
 */
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/model/models.h"
#include "tests/model/record_fixtures.h"

namespace velt {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::formatErrorOf;
using testing::parseObject;
using testing::patched;

// Noon UTC on the fixtures' reference day; timestamps below are written as offsets from it, so
// 11:59:00Z is kNoon - 1min.
const Instant kNoon = Instant{sys_days{2024y / 3 / 1}} + 12h;

// Smallest node that NodeEntry::fromJson accepts: just id and name. It is parsed once into a
// function-local static and handed out as const, so tests build variants with patched.
const json::object& minimalNode() {
  static const json::object node = parseObject(R"({"id":"n1","name":"Tokyo 1"})");
  return node;
}

// The trailing keys carry odd values (a negative count, a numeric status, a text count, an array),
// yet the read must still succeed because they are not among the kept fields.
TEST(NodeEntry, ReadsEveryKeptField) {
  const NodeEntry entry = NodeEntry::fromJson(parseObject(R"({
    "id": "n1", "name": "Tokyo 1", "country": "JP", "region_key": "apac", "region_name": "Asia",
    "tier": "primary", "availability": "online", "reason": "healthy", "authorization": "allowed",
    "can_connect": true, "can_test_direct": false,
    "last_checked": "2024-03-01T11:59:00Z", "latency_ms": 42,
    "provider_capacity_bytes": 1000, "provider_remaining_bytes": 0,
    "provider_reset_at": "2024-04-01T00:00:00Z", "provider_observed_at": "2024-03-01T11:00:00+00:00",
    "recent_score_active_accounts": 3, "recent_score_active_accounts_observed_at": "2024-03-01T11:30:00Z",
    "memory_usage_percent": 37, "memory_usage_observed_at": "2024-03-01T11:45:00Z",
    "server_traffic": {"status": "multiple_interfaces"},
    "provider_used_bytes": -5, "xray_usage_status": 7, "recent_active_accounts": "many", "later": [1]
  })"));
  EXPECT_EQ(entry.id, "n1");
  EXPECT_EQ(entry.name, "Tokyo 1");
  EXPECT_EQ(entry.country, "JP");
  EXPECT_EQ(entry.tier, "primary");
  EXPECT_EQ(entry.reason, "healthy");
  EXPECT_EQ(entry.authorization, "allowed");
  EXPECT_TRUE(entry.canConnect);
  EXPECT_FALSE(entry.canTestDirect);
  EXPECT_EQ(entry.lastChecked, kNoon - 1min);
  // The integer 42 is kept as the double 42.0.
  EXPECT_EQ(entry.latencyMs, 42.0);
  EXPECT_EQ(entry.providerCapacityBytes, 1000);
  EXPECT_EQ(entry.providerRemainingBytes, 0);
  EXPECT_EQ(entry.providerResetAt, Instant{sys_days{2024y / 4 / 1}});
  // Written with +00:00 instead of Z, this still lands exactly one hour before kNoon.
  EXPECT_EQ(entry.providerObservedAt, kNoon - 1h);
  EXPECT_EQ(entry.recentScoreActiveAccounts, 3);
  EXPECT_EQ(entry.recentScoreActiveAccountsObservedAt, kNoon - 30min);
  EXPECT_EQ(entry.memoryUsagePercent, 37.0);
  EXPECT_EQ(entry.memoryUsageObservedAt, kNoon - 15min);
  ASSERT_TRUE(entry.serverTraffic);
  // The nested block goes through ServerTraffic::fromJson; a block holding only a status still
  // yields a value.
  EXPECT_EQ(entry.serverTraffic->status, ServerTrafficStatus::multipleInterfaces);
}

TEST(NodeEntry, MinimalEntryHasEmptyTextsAndNoObservations) {
  const NodeEntry entry = NodeEntry::fromJson(minimalNode());
  EXPECT_EQ(entry.country, "");
  EXPECT_EQ(entry.tier, "");
  EXPECT_EQ(entry.reason, "");
  EXPECT_EQ(entry.authorization, "");
  EXPECT_FALSE(entry.canConnect);
  // canTestDirect is false here only because can_connect is absent; ReadsConnectFlagsStrictly
  // shows that it follows canConnect when its own key is not a boolean.
  EXPECT_FALSE(entry.canTestDirect);
  // Each optional converts to bool, so one chained check proves that every observation is nullopt.
  EXPECT_FALSE(entry.lastChecked || entry.latencyMs || entry.providerCapacityBytes || entry.providerRemainingBytes ||
               entry.providerResetAt || entry.providerObservedAt || entry.recentScoreActiveAccounts ||
               entry.recentScoreActiveAccountsObservedAt || entry.memoryUsagePercent || entry.memoryUsageObservedAt ||
               entry.serverTraffic);
}

TEST(NodeEntry, RejectsEachBadKey) {
  struct Case {
    const char* patch;
    const char* removed;
    const char* message;
  };
  // id and name must be non-empty strings; the other text keys may be absent, but a present
  // non-string fails with the missing-field message. Byte counts fail with the invalid-number
  // message when they are negative, fractional or quoted.
  const Case cases[] = {
      {"{}", "id", "数据缺少有效字段：id"},
      {R"({"name":""})", "", "数据缺少有效字段：name"},
      {R"({"country":86})", "", "数据缺少有效字段：country"},
      {R"({"region_key":1})", "", "数据缺少有效字段：region_key"},
      {R"({"region_name":[]})", "", "数据缺少有效字段：region_name"},
      {R"({"tier":true})", "", "数据缺少有效字段：tier"},
      {R"({"availability":{}})", "", "数据缺少有效字段：availability"},
      {R"({"reason":3})", "", "数据缺少有效字段：reason"},
      {R"({"provider_capacity_bytes":-1})", "", "数值不合法：provider_capacity_bytes"},
      {R"({"provider_capacity_bytes":1.5})", "", "数值不合法：provider_capacity_bytes"},
      {R"({"provider_remaining_bytes":"10"})", "", "数值不合法：provider_remaining_bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    const json::object node = patched(minimalNode(), c.patch, c.removed);
    EXPECT_EQ(formatErrorOf([&] { NodeEntry::fromJson(node); }), c.message);
  }
}

// Every checked key made bad at once, added in reverse so the text order
// differs from the reading order; repairing them one by one must reveal
// them in table order.
TEST(NodeEntry, ReportsTheFirstBadKeyInTableOrder) {
  struct BadKey {
    const char* key;
    const char* value;
    const char* message;
  };
  // Messages hold only the prefix; the compared text appends the key, for example the
  // missing-field prefix followed by id.
  const BadKey badKeys[] = {
      {"id", "null", "数据缺少有效字段："},
      {"name", R"("")", "数据缺少有效字段："},
      {"country", "86", "数据缺少有效字段："},
      {"region_key", "1", "数据缺少有效字段："},
      {"region_name", "[]", "数据缺少有效字段："},
      {"tier", "true", "数据缺少有效字段："},
      {"availability", "{}", "数据缺少有效字段："},
      {"reason", "3", "数据缺少有效字段："},
      {"provider_capacity_bytes", "-1", "数值不合法："},
      {"provider_remaining_bytes", "0.5", "数值不合法："},
  };
  json::object node;
  for (auto bad = std::rbegin(badKeys); bad != std::rend(badKeys); ++bad) {
    node[bad->key] = json::parse(bad->value);
  }
  // After each check the bad key is dropped, and for id and name the minimalNode value is put
  // back. The other keys stay absent, which fromJson accepts, so the next row's key becomes the
  // first failure.
  for (const BadKey& bad : badKeys) {
    EXPECT_EQ(formatErrorOf([&] { NodeEntry::fromJson(node); }), std::string{bad.message} + bad.key);
    node.erase(bad.key);
    if (const json::value* good = minimalNode().if_contains(bad.key)) {
      node[bad.key] = *good;
    }
  }
  // With every bad key repaired or removed, the object matches minimalNode and reads cleanly.
  EXPECT_EQ(NodeEntry::fromJson(node).id, "n1");
}

TEST(NodeEntry, MalformedObservationsBecomeNone) {
  const NodeEntry entry = NodeEntry::fromJson(patched(minimalNode(), R"({
    "last_checked": "recently", "latency_ms": "12", "provider_capacity_bytes": null,
    "provider_reset_at": 1709294400, "provider_observed_at": "2024-02-30T10:00:00Z",
    "recent_score_active_accounts": -1, "recent_score_active_accounts_observed_at": false,
    "memory_usage_percent": "50%", "memory_usage_observed_at": "", "server_traffic": "current"
  })"));
  // An unparsable time, a quoted number, null, a bare number as a time, a day that does not exist,
  // a negative count, false, an empty string and a non-object traffic block each become nullopt
  // rather than an error.
  EXPECT_FALSE(entry.lastChecked || entry.latencyMs || entry.providerCapacityBytes || entry.providerResetAt ||
               entry.providerObservedAt || entry.recentScoreActiveAccounts ||
               entry.recentScoreActiveAccountsObservedAt || entry.memoryUsagePercent || entry.memoryUsageObservedAt ||
               entry.serverTraffic);

  // Counts must be JSON integers that fit in int64. 2.0 is a double, "4" is a string, and
  // 9223372036854775808 is one past INT64_MAX, so all three read as nullopt.
  for (const char* count : {"2.0", "\"4\"", "9223372036854775808"}) {
    SCOPED_TRACE(count);
    const auto node = patched(minimalNode(), std::string{R"({"recent_score_active_accounts":)"} + count + "}");
    EXPECT_EQ(NodeEntry::fromJson(node).recentScoreActiveAccounts, std::nullopt);
  }
}

// Unlike the byte counts, latency and memory take any JSON number, including fractions and
// exponent form (5e1 gives 50).
TEST(NodeEntry, KeepsAnyNumberForLatencyAndMemory) {
  const NodeEntry entry =
      NodeEntry::fromJson(patched(minimalNode(), R"({"latency_ms": 12.75, "memory_usage_percent": 5e1})"));
  EXPECT_EQ(entry.latencyMs, 12.75);
  EXPECT_EQ(entry.memoryUsagePercent, 50.0);
}

TEST(NodeEntry, ReadsConnectFlagsStrictly) {
  struct Case {
    const char* patch;
    bool canConnect;
    bool canTestDirect;
  };
  // Only a real JSON true makes can_connect true. can_test_direct uses its own boolean when it has
  // one; a string, null or a missing key copies canConnect.
  const Case cases[] = {
      {R"({"can_connect":true})", true, true},
      {R"({"can_connect":"true"})", false, false},
      {R"({"can_connect":1})", false, false},
      {R"({"can_connect":true,"can_test_direct":false})", true, false},
      {R"({"can_connect":false,"can_test_direct":true})", false, true},
      {R"({"can_connect":true,"can_test_direct":"no"})", true, true},
      {R"({"can_connect":true,"can_test_direct":null})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    const NodeEntry entry = NodeEntry::fromJson(patched(minimalNode(), c.patch));
    EXPECT_EQ(entry.canConnect, c.canConnect);
    EXPECT_EQ(entry.canTestDirect, c.canTestDirect);
  }
}

TEST(NodeEntry, KeepsAuthorizationInTextForm) {
  // authorization stays text. null gives an empty string, strings keep their spaces and case, and
  // booleans and numbers become their JSON spelling.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"authorization":null})", ""},
      {R"({"authorization":"denied"})", "denied"},
      {R"({"authorization":" Denied "})", " Denied "},
      {R"({"authorization":false})", "false"},
      {R"({"authorization":3})", "3"},
  };
  for (const auto& [patch, authorization] : cases) {
    SCOPED_TRACE(patch);
    EXPECT_EQ(NodeEntry::fromJson(patched(minimalNode(), patch)).authorization, authorization);
  }
}

TEST(NodeEntry, ProviderFiguresAreFreshOnlyWithinTheirWindow) {
  struct Case {
    const char* label;
    std::optional<Instant> observedAt;
    std::optional<Instant> resetAt;
    bool fresh;
  };
  // Figures are fresh only when they have an observation time that is at most 300 s ahead of now
  // and at most 24 h behind, and when any reset time is strictly after now. kNoon + 301s misses
  // the window by one second, and a reset equal to kNoon already makes them stale.
  const Case cases[] = {
      {"never observed", std::nullopt, std::nullopt, false},
      {"never observed, reset ahead", std::nullopt, kNoon + 1h, false},
      {"observed now", kNoon, std::nullopt, true},
      {"4 minutes ahead", kNoon + 4min, std::nullopt, true},
      {"300 s ahead", kNoon + 300s, std::nullopt, true},
      {"301 s ahead", kNoon + 301s, std::nullopt, false},
      {"6 minutes ahead", kNoon + 6min, std::nullopt, false},
      {"24 h ago", kNoon - 24h, std::nullopt, true},
      {"24 h and 1 s ago", kNoon - 24h - 1s, std::nullopt, false},
      {"25 h ago", kNoon - 25h, std::nullopt, false},
      {"reset 1 s ahead", kNoon - 1h, kNoon + 1s, true},
      {"reset now", kNoon - 1h, kNoon, false},
      {"reset 1 s ago", kNoon - 1h, kNoon - 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NodeEntry entry;
    entry.providerObservedAt = c.observedAt;
    entry.providerResetAt = c.resetAt;
    EXPECT_EQ(entry.providerFreshAt(kNoon), c.fresh);
  }
}

// A consistent sample: received 10 plus transmitted 5 equals used 15, with an interface name and a
// UTC time, so it reads as current with usedBytes 15.
const json::object& currentSample() {
  static const json::object sample = parseObject(R"({
    "status": "current", "received_bytes": 10, "transmitted_bytes": 5, "used_bytes": 15,
    "interface_name": "eth0", "observed_at": "2024-03-01T11:59:00Z"
  })");
  return sample;
}

TEST(ServerTraffic, OnlyObjectsAreRead) {
  for (const char* text : {"null", R"("current")", "[]", "15"}) {
    SCOPED_TRACE(text);
    const json::value value = json::parse(text);
    EXPECT_EQ(ServerTraffic::fromJson(&value), std::nullopt);
  }
  // A non-object, or a null pointer, gives nullopt rather than a downgraded value.
  EXPECT_EQ(ServerTraffic::fromJson(nullptr), std::nullopt);
}

TEST(ServerTraffic, KeepsUsedBytesOnlyForConsistentSamples) {
  struct Case {
    const char* patch;
    const char* removed;
    ServerTrafficStatus status;
    std::optional<std::int64_t> usedBytes;
  };
  constexpr auto current = ServerTrafficStatus::current;
  constexpr auto unknown = ServerTrafficStatus::unknown;
  // usedBytes is kept only for current or stale status, and only when the sample is whole. That
  // means non-negative integer counts whose sum fits in int64 and equals used_bytes, an interface
  // name that is not blank after trimming (U+3000 and U+00A0 count as blank), and an observed_at
  // with Z or an offset on a real day. Any gap reports unknown, as does a status with different
  // case. multiple_interfaces keeps its status but still drops usedBytes. A row with received -1
  // and transmitted 16 sums to 15 yet fails on the negative count.
  const Case cases[] = {
      {"{}", "", current, 15},
      {R"({"status":"stale"})", "", ServerTrafficStatus::stale, 15},
      {R"({"status":"multiple_interfaces"})", "", ServerTrafficStatus::multipleInterfaces, std::nullopt},
      {R"({"status":"Current"})", "", unknown, std::nullopt},
      {R"({"status":1})", "", unknown, std::nullopt},
      {"{}", "status", unknown, std::nullopt},
      {R"({"received_bytes":0,"transmitted_bytes":0,"used_bytes":0})", "", current, 0},
      {R"({"received_bytes":9223372036854775807,"transmitted_bytes":0,"used_bytes":9223372036854775807})", "",
       current, INT64_MAX},
      // Downgrades: the sample does not add up or is incomplete.
      {R"({"used_bytes":16})", "", unknown, std::nullopt},
      {R"({"received_bytes":-1,"transmitted_bytes":16})", "", unknown, std::nullopt},
      {R"({"received_bytes":10.0})", "", unknown, std::nullopt},
      {R"({"used_bytes":"15"})", "", unknown, std::nullopt},
      {"{}", "transmitted_bytes", unknown, std::nullopt},
      {R"({"received_bytes":9223372036854775807,"transmitted_bytes":9223372036854775807,
           "used_bytes":18446744073709551614})",
       "", unknown, std::nullopt},
      {R"({"received_bytes":9223372036854775807,"transmitted_bytes":2,"used_bytes":1})", "", unknown, std::nullopt},
      {R"({"interface_name":" \t "})", "", unknown, std::nullopt},
      {R"({"interface_name":"\u3000\u00a0"})", "", unknown, std::nullopt},
      {R"({"interface_name":7})", "", unknown, std::nullopt},
      {"{}", "interface_name", unknown, std::nullopt},
      {R"({"interface_name":" eth0 "})", "", current, 15},
      {"{}", "observed_at", unknown, std::nullopt},
      {R"({"observed_at":"2024-03-01T11:59:00"})", "", unknown, std::nullopt},
      {R"({"observed_at":"2024-03-01T11:59:00z"})", "", unknown, std::nullopt},
      {R"({"observed_at":"2024-02-30T11:59:00Z"})", "", unknown, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string{c.patch} + " without " + c.removed);
    const json::value block = patched(currentSample(), c.patch, c.removed);
    const auto traffic = ServerTraffic::fromJson(&block);
    // Every row is an object, so a value must come back: bad samples are downgraded, never
    // dropped.
    ASSERT_TRUE(traffic);
    EXPECT_EQ(traffic->status, c.status);
    EXPECT_EQ(traffic->usedBytes, c.usedBytes);
  }
}

TEST(ServerTraffic, ChoosesQuotaAndUnits) {
  struct Case {
    const char* block;
    std::optional<std::int64_t> quotaBytes;
    bool binaryUnits;
  };
  // quotaBytes keeps only positive integers. binaryUnits follows quota_unit when it is exactly
  // binary or decimal, and quota_unit wins over quota_source; otherwise provider_plan means
  // decimal. With neither, the size decides: 858993459200 (800 × 1024³) reads as binary, while
  // 1000000000000 and 1 read as decimal. A differently cased unit such as Decimal is ignored.
  const Case cases[] = {
      {R"({"quota_bytes":858993459200})", 858993459200, true},
      {R"({"quota_bytes":858993459200,"quota_source":"manual"})", 858993459200, true},
      {R"({"quota_bytes":858993459200,"quota_source":"provider_plan"})", 858993459200, false},
      {R"({"quota_bytes":858993459200,"quota_unit":"decimal"})", 858993459200, false},
      {R"({"quota_bytes":858993459200,"quota_unit":"Decimal"})", 858993459200, true},
      {R"({"quota_bytes":1000000000000})", 1000000000000, false},
      {R"({"quota_bytes":1000,"quota_unit":"binary","quota_source":"provider_plan"})", 1000, true},
      {R"({"quota_bytes":1})", 1, false},
      {R"({"quota_bytes":0})", std::nullopt, false},
      {R"({"quota_bytes":0,"quota_unit":"binary"})", std::nullopt, true},
      {R"({"quota_bytes":-5})", std::nullopt, false},
      {R"({"quota_bytes":858993459200.0})", std::nullopt, false},
      {R"({"quota_bytes":"858993459200"})", std::nullopt, false},
      {R"({})", std::nullopt, false},
      // A downgraded sample keeps its quota and units.
      {R"({"status":"current","used_bytes":1,"quota_bytes":2048,"quota_unit":"binary"})", 2048, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    const json::value block = json::parse(c.block);
    const auto traffic = ServerTraffic::fromJson(&block);
    ASSERT_TRUE(traffic);
    EXPECT_EQ(traffic->quotaBytes, c.quotaBytes);
    EXPECT_EQ(traffic->binaryUnits, c.binaryUnits);
    // No block here is a whole sample, so usedBytes is always nullopt. The last row shows that
    // quota and units survive that downgrade.
    EXPECT_EQ(traffic->usedBytes, std::nullopt);
  }
}

// Totals and quota sit at the top level; the second item has a null node_id and a null up_bytes,
// which the read must tolerate.
const json::object& usageAnswer() {
  static const json::object answer = parseObject(R"({
    "total_up_bytes": 100, "total_down_bytes": 200, "quota_bytes": 5000, "used_bytes": 300,
    "items": [
      {"node_id": "n1", "inbound_id": "in", "device_id": "d1", "up_bytes": 100, "down_bytes": 200},
      {"node_id": null, "up_bytes": null}
    ]
  })");
  return answer;
}

TEST(Usage, ReadsQuotaAndUsedBytes) {
  const Usage usage = Usage::fromJson(usageAnswer());
  EXPECT_EQ(usage.quotaBytes, 5000);
  EXPECT_EQ(usage.usedBytes, 300);

  // quota_bytes is optional here: missing or null gives nullopt, but 0 is kept, unlike the traffic
  // block, which drops a zero quota.
  EXPECT_EQ(Usage::fromJson(patched(usageAnswer(), "{}", "quota_bytes")).quotaBytes, std::nullopt);
  EXPECT_EQ(Usage::fromJson(patched(usageAnswer(), R"({"quota_bytes":null})")).quotaBytes, std::nullopt);
  EXPECT_EQ(Usage::fromJson(patched(usageAnswer(), R"({"quota_bytes":0})")).quotaBytes, 0);
}

TEST(Usage, RejectsWithTheFirstBadKey) {
  struct Case {
    const char* patch;
    const char* removed;
    const char* message;
  };
  // total_up_bytes is reported before used_bytes when both are bad. items must exist and every
  // element must be an object, though an empty object passes. Within an item, the id texts are
  // checked before the byte counts, so a bad node_id or inbound_id wins over a negative count in
  // the same item.
  const Case cases[] = {
      {"{}", "total_up_bytes", "数值不合法：total_up_bytes"},
      {R"({"total_down_bytes":1.5})", "", "数值不合法：total_down_bytes"},
      {R"({"quota_bytes":-1})", "", "数值不合法：quota_bytes"},
      {"{}", "used_bytes", "数值不合法：used_bytes"},
      {R"({"used_bytes":-1,"total_up_bytes":-1})", "", "数值不合法：total_up_bytes"},
      {"{}", "items", "数据缺少列表"},
      {R"({"items":[{}, 1]})", "", "数据不是 JSON 对象"},
      {R"({"items":[{}, {"device_id":5}]})", "", "数据缺少有效字段：device_id"},
      {R"({"items":[{"up_bytes":-1}]})", "", "数值不合法：up_bytes"},
      {R"({"items":[{"down_bytes":"1"}]})", "", "数值不合法：down_bytes"},
      {R"({"items":[{"down_bytes":-1,"node_id":1}]})", "", "数据缺少有效字段：node_id"},
      {R"({"items":[{"up_bytes":-1,"inbound_id":1}]})", "", "数据缺少有效字段：inbound_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string{c.patch} + " without " + c.removed);
    const json::object answer = patched(usageAnswer(), c.patch, c.removed);
    EXPECT_EQ(formatErrorOf([&] { Usage::fromJson(answer); }), c.message);
  }
}

const json::object& signInAnswer() {
  static const json::object answer =
      parseObject(R"({"token":"t0k3n","username":"alice","expires_at":"2024-03-01T20:00:00+08:00"})");
  return answer;
}

TEST(Session, ReadsTheSignInAnswer) {
  const Session session = Session::fromJson(signInAnswer());
  EXPECT_EQ(session.token, "t0k3n");
  EXPECT_EQ(session.username, "alice");
  // 20:00 at +08:00 is noon UTC, so the expiry equals kNoon.
  EXPECT_EQ(session.expiresAt, kNoon);
  // valid holds strictly before expiresAt: one microsecond earlier passes, the exact instant
  // fails.
  EXPECT_TRUE(session.valid(kNoon - 1us));
  EXPECT_FALSE(session.valid(kNoon));
}

TEST(Session, RejectsWithTheFirstBadKey) {
  struct Case {
    const char* patch;
    const char* removed;
    const char* message;
  };
  // A time without Z or an offset has its own message, and second 61 is rejected as invalid. Text
  // keys are checked before the time, so with both token and expires_at bad, token is reported.
  const Case cases[] = {
      {"{}", "token", "数据缺少有效字段：token"},
      {R"({"username":""})", "", "数据缺少有效字段：username"},
      {"{}", "expires_at", "数据缺少有效字段：expires_at"},
      {R"({"expires_at":"2024-03-01T20:00:00"})", "", "时间缺少明确时区：expires_at"},
      {R"({"expires_at":"2024-03-01T20:00:61+08:00"})", "", "时间不合法：expires_at"},
      {R"({"expires_at":"soon","token":7})", "", "数据缺少有效字段：token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string{c.patch} + " without " + c.removed);
    const json::object answer = patched(signInAnswer(), c.patch, c.removed);
    EXPECT_EQ(formatErrorOf([&] { Session::fromJson(answer); }), c.message);
  }
}

}  // namespace
}  // namespace velt
