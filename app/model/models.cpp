// Catalog and account records read from the controller's answers.

#include "app/model/models.h"

#include <algorithm>
#include <array>

#include <boost/json/serialize.hpp>

#include "app/model/json_values.h"

namespace velt {

namespace {

// 800 × 2^30 = 858993459200 bytes; only this exact quota gets binary units when no unit is named.
constexpr std::int64_t kDefaultBinaryQuotaBytes = 800LL << 30;
// providerFreshAt accepts observations up to five minutes ahead of now and up to one day old.
constexpr auto kProviderFutureTolerance = std::chrono::seconds{300};
constexpr auto kProviderMaximumAge = std::chrono::seconds{86'400};

// Null when the key is absent or its value is not a string.
const json::string* textAt(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value == nullptr ? nullptr : value->if_string();
}

bool textIs(const json::object& object, std::string_view key, std::string_view expected) {
  const json::string* text = textAt(object, key);
  return text != nullptr && *text == expected;
}

// Absent or null gives none; any other value must pass `number`.
std::optional<std::int64_t> optionalNumber(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) {
    return std::nullopt;
  }
  // Delegates to number with the key required, so a present value that is negative or fractional
  // throws instead of giving none.
  return number(object, key);
}

// Any JSON number, integer or not, becomes a double; a string such as "12" gives none.
std::optional<double> anyNumber(const json::value* value) {
  if (value == nullptr || !value->is_number()) {
    return std::nullopt;
  }
  return value->to_number<double>();
}

// Blank is white space only, the Unicode spaces and the byte order mark
// included, so a name of wide spaces is not taken for a real interface.
bool isBlank(std::string_view text) {
  static constexpr std::array<std::string_view, 26> kSpaces{
      " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085",
      "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
      "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
      "\u2029", "\u202F", "\u205F", "\u3000", "\uFEFF"};
  // Strips one listed space from the front at a time, each matched as its whole UTF-8 sequence.
  // The first character not in the list gives false. An empty text, including a fully stripped
  // one, counts as blank.
  while (!text.empty()) {
    const auto space = std::find_if(kSpaces.begin(), kSpaces.end(),
                                    [text](std::string_view candidate) { return text.starts_with(candidate); });
    if (space == kSpaces.end()) {
      return false;
    }
    text.remove_prefix(space->size());
  }
  return true;
}

// Missing, non-string or unrecognised statuses fall back to unknown rather than throwing.
ServerTrafficStatus statusOf(const json::object& object) {
  const json::string* text = textAt(object, "status");
  if (text == nullptr) {
    return ServerTrafficStatus::unknown;
  }
  if (*text == "current") {
    return ServerTrafficStatus::current;
  }
  if (*text == "stale") {
    return ServerTrafficStatus::stale;
  }
  if (*text == "multiple_interfaces") {
    return ServerTrafficStatus::multipleInterfaces;
  }
  return ServerTrafficStatus::unknown;
}

// The used bytes of a sample whose counters agree with each other, or none.
std::optional<std::int64_t> consistentUsedBytes(const json::object& object) {
  // All three counters must be present non-negative integers, or the sample is dropped.
  const auto received = detail::nonNegativeInteger(object.if_contains("received_bytes"));
  const auto transmitted = detail::nonNegativeInteger(object.if_contains("transmitted_bytes"));
  const auto used = detail::nonNegativeInteger(object.if_contains("used_bytes"));
  if (!received || !transmitted || !used) {
    return std::nullopt;
  }
  // Both counters are at most the int64 maximum, so their unsigned sum
  // cannot wrap.
  if (static_cast<std::uint64_t>(*received) + static_cast<std::uint64_t>(*transmitted) !=
      static_cast<std::uint64_t>(*used)) {
    return std::nullopt;
  }
  // A missing, non-string or blank interface name also discards the sample.
  const json::string* interfaceName = textAt(object, "interface_name");
  if (interfaceName == nullptr || isBlank(std::string_view{interfaceName->data(), interfaceName->size()})) {
    return std::nullopt;
  }
  // observed_at is only validated here; its value is discarded, and a bad one turns into none
  // rather than a FormatError.
  try {
    timestamp(object, "observed_at");
  } catch (const FormatError&) {
    return std::nullopt;
  }
  return used;
}

}  // namespace

std::optional<ServerTraffic> ServerTraffic::fromJson(const json::value* value) {
  const json::object* object = value == nullptr ? nullptr : value->if_object();
  if (object == nullptr) {
    return std::nullopt;
  }

  ServerTraffic traffic;
  // A zero quota or a non-integer one is treated as no quota.
  if (const auto quota = detail::nonNegativeInteger(object->if_contains("quota_bytes")); quota && *quota >= 1) {
    traffic.quotaBytes = quota;
  }
  if (textIs(*object, "quota_unit", "binary")) {
    traffic.binaryUnits = true;
  } else if (textIs(*object, "quota_unit", "decimal")) {
    traffic.binaryUnits = false;
  } else {
    // Without a unit only the 800 GiB default quota is known to be meant in
    // binary units; a provider's plan figure never is.
    traffic.binaryUnits =
        traffic.quotaBytes == kDefaultBinaryQuotaBytes && !textIs(*object, "quota_source", "provider_plan");
  }

  // Only current and stale samples carry a used figure. If their counters fail the checks, the
  // status drops to unknown with no used bytes. multipleInterfaces and unknown never carry
  // usedBytes.
  const ServerTrafficStatus status = statusOf(*object);
  if (status == ServerTrafficStatus::current || status == ServerTrafficStatus::stale) {
    traffic.usedBytes = consistentUsedBytes(*object);
    traffic.status = traffic.usedBytes ? status : ServerTrafficStatus::unknown;
  } else {
    traffic.status = status;
  }
  return traffic;
}

NodeEntry NodeEntry::fromJson(const json::object& object) {
  // Keys are read in a fixed order so the first bad one decides the message. region_key,
  // region_name and availability are checked for type but not kept.
  NodeEntry entry;
  entry.id = field(object, "id");
  entry.name = field(object, "name");
  entry.country = field(object, "country", Optional::yes);
  field(object, "region_key", Optional::yes);
  field(object, "region_name", Optional::yes);
  entry.tier = field(object, "tier", Optional::yes);
  field(object, "availability", Optional::yes);
  entry.reason = field(object, "reason", Optional::yes);

  // A null authorization leaves the field empty. A string is copied as is, and any other JSON
  // value is stored as its serialized JSON text.
  if (const json::value* authorization = object.if_contains("authorization");
      authorization != nullptr && !authorization->is_null()) {
    const json::string* text = authorization->if_string();
    entry.authorization = text != nullptr ? std::string{text->data(), text->size()} : json::serialize(*authorization);
  }

  const json::value* canConnect = object.if_contains("can_connect");
  // True only for a JSON true; absence or any other value gives false.
  entry.canConnect = canConnect != nullptr && canConnect->is_bool() && canConnect->get_bool();
  const json::value* canTestDirect = object.if_contains("can_test_direct");
  // can_test_direct follows can_connect unless it is itself a boolean.
  entry.canTestDirect =
      canTestDirect != nullptr && canTestDirect->is_bool() ? canTestDirect->get_bool() : entry.canConnect;

  // The remaining fields are lenient: malformed times or numbers become none instead of failing
  // the entry. The two provider byte counts are the exception and throw when present and invalid.
  entry.lastChecked = optionalTime(object.if_contains("last_checked"));
  entry.latencyMs = anyNumber(object.if_contains("latency_ms"));
  entry.providerCapacityBytes = optionalNumber(object, "provider_capacity_bytes");
  entry.providerRemainingBytes = optionalNumber(object, "provider_remaining_bytes");
  entry.providerResetAt = optionalTime(object.if_contains("provider_reset_at"));
  entry.providerObservedAt = optionalTime(object.if_contains("provider_observed_at"));
  entry.recentScoreActiveAccounts = detail::nonNegativeInteger(object.if_contains("recent_score_active_accounts"));
  entry.recentScoreActiveAccountsObservedAt =
      optionalTime(object.if_contains("recent_score_active_accounts_observed_at"));
  entry.memoryUsagePercent = anyNumber(object.if_contains("memory_usage_percent"));
  entry.memoryUsageObservedAt = optionalTime(object.if_contains("memory_usage_observed_at"));
  entry.serverTraffic = ServerTraffic::fromJson(object.if_contains("server_traffic"));
  return entry;
}

// An observation ten minutes ahead of now, or 25 hours old, is not fresh. Inside that window the
// plan fields stay fresh only while any reset time is still ahead.
bool NodeEntry::providerFreshAt(Instant now) const {
  if (!providerObservedAt || *providerObservedAt > now + kProviderFutureTolerance ||
      *providerObservedAt < now - kProviderMaximumAge) {
    return false;
  }
  return !providerResetAt || *providerResetAt > now;
}

UsageRecord UsageRecord::fromJson(const json::object& object) {
  // Every key is optional, but a present one must have the right type.
  field(object, "node_id", Optional::yes);
  field(object, "inbound_id", Optional::yes);
  field(object, "device_id", Optional::yes);
  number(object, "up_bytes", Optional::yes);
  number(object, "down_bytes", Optional::yes);
  return {};
}

Usage Usage::fromJson(const json::object& object) {
  Usage usage;
  // Both totals are required and validated but not kept.
  number(object, "total_up_bytes");
  number(object, "total_down_bytes");
  usage.quotaBytes = optionalNumber(object, "quota_bytes");
  usage.usedBytes = number(object, "used_bytes");
  // Each row must be an object and pass UsageRecord's checks; one bad row fails the whole answer.
  for (const json::object* row : items(object)) {
    UsageRecord::fromJson(*row);
  }
  return usage;
}

Session Session::fromJson(const json::object& object) {
  Session session;
  session.token = field(object, "token");
  session.username = field(object, "username");
  // expires_at must carry an explicit zone; valid() compares against this instant.
  session.expiresAt = timestamp(object, "expires_at");
  return session;
}

}  // namespace velt
