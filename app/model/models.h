#pragma once
// Catalog and account records, built with the strict JSON field readers of
// field_readers.h. Records are immutable values made at the edge of the
// system from controller answers; nobody changes one after it is built.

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

#include "app/model/field_readers.h"

namespace velt {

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
