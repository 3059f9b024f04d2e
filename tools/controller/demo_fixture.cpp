// The demo data of the reference controller: one account, nodes that show
// every state the catalog screens distinguish, and a month of usage.

#include <chrono>
#include <cstdio>

#include "tools/controller/reference_controller.h"

namespace velt::tools {

namespace {

using namespace std::chrono_literals;

// Binary gibibyte as a 64-bit integer, so products such as 800 * gib (858993459200 bytes) are
// computed in 64 bits rather than overflowing an int.
constexpr std::int64_t gib = 1024LL * 1024 * 1024;

// Formats an instant as UTC text with whole seconds, dropping any fraction by flooring: an instant
// 1.7 s after midnight gives "...T00:00:01Z". The instant is split into a day, for the calendar
// date, and the time of day left over.
std::string timeText(std::chrono::system_clock::time_point at) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{seconds - day};
  char text[32];
  // The 32-byte buffer holds the 20 characters of a four-digit year; the month and day are
  // unsigned in std::chrono, hence the casts and %02u.
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// The server_traffic member of a node. used_bytes is derived rather than given, so it always
// equals the sum: Tokyo's 210 GiB received and 19 GiB sent give 229 GiB used. Every node built
// here reports eth0 and an 800 GiB quota.
json::object traffic(std::string_view status, std::int64_t received, std::int64_t transmitted, std::string observedAt) {
  return json::object{
      {"status", status},
      {"received_bytes", received},
      {"transmitted_bytes", transmitted},
      {"used_bytes", received + transmitted},
      {"interface_name", "eth0"},
      {"observed_at", std::move(observedAt)},
      {"quota_bytes", 800 * gib},
  };
}

// What a grant for the node carries besides node_id, device_id and
// expires_at. The demo's stand-in nodes listen on 127.0.0.1, each on a port
// of its own, and leave from a loopback address of their own: that address
// is the exit the grant promises.
json::object profile(int port, std::string_view exitAddress, std::string_view realityKey, std::string_view shortId,
                     std::string_view uuid, std::int64_t revision, std::string_view country) {
  // Only the parameters differ between nodes. Host, server name, fingerprint, header type and flow
  // are the same for all, and the exit address becomes expected_egress_ip.
  return json::object{
      {"protocol", "vless"},
      {"port", port},
      {"host", "127.0.0.1"},
      {"server_name", "www.example.com"},
      {"public_key", realityKey},
      {"short_id", shortId},
      {"uuid", uuid},
      {"fingerprint", "chrome"},
      {"header_type", "none"},
      {"flow", "xtls-rprx-vision"},
      {"revision", revision},
      {"expected_egress_ip", exitAddress},
      {"expected_country_code", country},
  };
}

}  // namespace

// Both timestamps are taken from a single reading of the clock, so every node marked recent shows
// the same time, and the earlier ones the same older time.
Fixture demoFixture() {
  const auto now = std::chrono::system_clock::now();
  // Two ages of observation, 3 and 40 minutes old, so the screens can show fresh figures beside
  // older ones.
  const auto recent = timeText(now - 3min);
  const auto earlier = timeText(now - 40min);

  Fixture fixture;
  // The only account, the one the demo logs in with.
  fixture.accounts.push_back({demoUsername, demoPassword});

  // The fullest node: authorization allowed, a reason present but empty, and provider figures that
  // add up (512 GiB used plus 1536 GiB remaining is the 2048 GiB capacity), with a reset 12 days
  // ahead and current traffic.
  json::object tokyo{
      {"id", "jp-tokyo-01"},
      {"name", "东京 01"},
      {"country", "JP"},
      {"region_key", "ap-northeast"},
      {"region_name", "东亚"},
      {"tier", "primary"},
      {"availability", "available"},
      {"reason", ""},
      {"authorization", "allowed"},
      {"can_connect", true},
      {"can_test_direct", true},
      {"last_checked", recent},
      {"latency_ms", 38},
      {"provider_capacity_bytes", 2048 * gib},
      {"provider_remaining_bytes", 1536 * gib},
      {"provider_used_bytes", 512 * gib},
      {"provider_usage_status", "current"},
      {"provider_reset_at", timeText(now + 24h * 12)},
      {"provider_observed_at", recent},
      {"recent_score_active_accounts", 4},
      {"recent_score_active_accounts_observed_at", recent},
      {"memory_usage_percent", 41.5},
      {"memory_usage_observed_at", recent},
      {"server_traffic", traffic("current", 210 * gib, 19 * gib, recent)},
  };
  // No authorization, no reason, no provider used bytes and no reset. Its provider figures are 40
  // minutes old and its traffic is marked stale. The latency is fractional and the memory
  // percentage a whole number.
  json::object singapore{
      {"id", "sg-01"},
      {"name", "新加坡 01"},
      {"country", "SG"},
      {"region_key", "ap-southeast"},
      {"region_name", "东南亚"},
      {"tier", "standard"},
      {"availability", "available"},
      {"can_connect", true},
      {"can_test_direct", true},
      {"last_checked", recent},
      {"latency_ms", 72.4},
      {"provider_capacity_bytes", 1024 * gib},
      {"provider_remaining_bytes", 300 * gib},
      {"provider_observed_at", earlier},
      {"recent_score_active_accounts", 11},
      {"memory_usage_percent", 67},
      {"memory_usage_observed_at", recent},
      {"server_traffic", traffic("stale", 505 * gib, 31 * gib, earlier)},
  };
  // Cannot be tested directly and has no provider figures. Its server_traffic has no byte counts,
  // only a multiple_interfaces status and a 2000 GiB quota counted in decimal units.
  json::object california{
      {"id", "us-west-01"},
      {"name", "洛杉矶 01"},
      {"country", "US"},
      {"region_key", "na-west"},
      {"region_name", "北美"},
      {"tier", "standard"},
      {"availability", "available"},
      {"can_connect", true},
      {"can_test_direct", false},
      {"last_checked", earlier},
      {"latency_ms", 151},
      {"memory_usage_percent", 22.25},
      {"server_traffic", json::object{{"status", "multiple_interfaces"}, {"quota_bytes", 2000 * gib}, {"quota_unit", "decimal"}}},
  };
  // A specialty node with a reason, no can_test_direct member, and only 12 of 500 GiB left before
  // a reset 3 days ahead. Its country is given as a name, while its profile below promises "DE".
  json::object frankfurt{
      {"id", "de-fra-01"},
      {"name", "法兰克福 01"},
      {"country", "Germany"},
      {"region_key", "eu-central"},
      {"region_name", "欧洲"},
      {"tier", "specialty"},
      {"availability", "available"},
      {"reason", "流媒体专用线路"},
      {"can_connect", true},
      {"last_checked", recent},
      {"latency_ms", 203},
      {"provider_capacity_bytes", 500 * gib},
      {"provider_remaining_bytes", 12 * gib},
      {"provider_reset_at", timeText(now + 24h * 3)},
      {"provider_observed_at", recent},
      {"server_traffic", traffic("current", 410 * gib, 60 * gib, recent)},
  };
  // In maintenance and not connectable. last_checked and latency_ms are present as JSON null
  // rather than left out.
  json::object osaka{
      {"id", "jp-osaka-cold"},
      {"name", "大阪 备用"},
      {"country", "JP"},
      {"region_key", "ap-northeast"},
      {"region_name", "东亚"},
      {"tier", "cold"},
      {"availability", "maintenance"},
      {"reason", "节点维护中"},
      {"can_connect", false},
      {"can_test_direct", false},
      {"last_checked", nullptr},
      {"latency_ms", nullptr},
  };
  // Denied to the account outright while still testable directly. No profile below, so a grant for
  // it is refused.
  json::object virginia{
      {"id", "us-east-01"},
      {"name", "弗吉尼亚 01"},
      {"country", "US"},
      {"region_key", "na-east"},
      {"region_name", "北美"},
      {"tier", "standard"},
      {"availability", "available"},
      {"reason", "当前套餐不含该节点"},
      {"authorization", "denied"},
      {"can_connect", false},
      {"can_test_direct", true},
      {"last_checked", earlier},
      {"latency_ms", 188},
  };
  // The catalog lists the nodes in this order.
  fixture.nodes = json::array{tokyo, singapore, california, frankfurt, osaka, virginia};
  // Osaka is granted only on the alternate path; Virginia is denied to the
  // account and has no profile.
  fixture.profiles = {
      {"jp-tokyo-01", profile(24411, "127.0.0.11", "HnbjhLeLDf0-L36071AyeVPLvJ3tOkeIOlM_0AY8rAE", "6b27ec4138f73283",
                              "95abdcec-5dae-4f92-b0c8-c64c7a665da6", 12, "JP")},
      {"sg-01", profile(24412, "127.0.0.12", "Lva50mdCC53FbGBMspCEsxZJP7EyMJO9d44Rct7yffs", "b113cd74874efc0d",
                        "2d5dcce6-9ade-4e06-bc25-b9d265f24290", 7, "SG")},
      {"us-west-01", profile(24413, "127.0.0.13", "LiuY6zS_h_VthJsG533lFZ_z93vacMb8B_0xb9R-mNU", "81df5f85",
                             "3b3bd143-b6e6-4d27-b8f5-1e192a9bbbb9", 3, "US")},
      {"de-fra-01", profile(24414, "127.0.0.14", "5GPbjwTG6HsABwUagSLSnQ6b481bFSTlyGpiyBAcu9c", "b82abd45fbb05d3a",
                            "309a5395-e8de-4874-a13a-5e35cdfa4915", 21, "DE")},
      {"jp-osaka-cold", profile(24415, "127.0.0.15", "4M-nc6B6KsPa5XO-8rdo0sXE-mKHAg4P6RKrRn-j-VM", "",
                                "d1691adb-450d-442c-ac61-8df238ce0e8a", 1, "JP")},
  };

  // The usage items of the month: two rows share a device, and the Frankfurt row has a null device
  // and another inbound.
  const json::array rows{
      json::object{{"node_id", "jp-tokyo-01"}, {"inbound_id", "vless-reality-443"}, {"device_id", "5f0c9a7e2b4d4c1e8a3f6b7d9e0a1c2b"},
                   {"up_bytes", 3 * gib}, {"down_bytes", 41 * gib}},
      json::object{{"node_id", "sg-01"}, {"inbound_id", "vless-reality-443"}, {"device_id", "5f0c9a7e2b4d4c1e8a3f6b7d9e0a1c2b"},
                   {"up_bytes", gib / 2}, {"down_bytes", 9 * gib}},
      json::object{{"node_id", "de-fra-01"}, {"inbound_id", "vless-reality-8443"}, {"device_id", nullptr},
                   {"up_bytes", 120 * 1024 * 1024}, {"down_bytes", 2 * gib}},
  };
  // The totals are summed from the rows, so they always match the items. Up is 3 GiB + 512 MiB +
  // 120 MiB = 3704 MiB; down is 41 + 9 + 2 = 52 GiB. Used is their sum, against a 200 GiB quota.
  std::int64_t up = 0;
  std::int64_t down = 0;
  for (const auto& row : rows) {
    // Every byte value above was built from integers, so it is held as a signed 64-bit JSON
    // integer, which is what as_int64 reads.
    up += row.as_object().at("up_bytes").as_int64();
    down += row.as_object().at("down_bytes").as_int64();
  }
  fixture.usage = json::object{
      {"total_up_bytes", up},
      {"total_down_bytes", down},
      {"quota_bytes", 200 * gib},
      {"used_bytes", up + down},
      {"items", rows},
  };
  return fixture;
}

std::map<std::string, DemoNodeConditions> demoNodeConditions() {
  // Rates are in bytes per second: Singapore's 160 * 1024 is 160 KiB/s, and Los Angeles gets 12
  // MiB/s.
  constexpr std::uint64_t mib = 1024 * 1024;
  // Unlike in the catalog's order, Los Angeles measures best, so the
  // automatic choice visibly follows the measurement; Singapore is slow,
  // and Frankfurt's exit shows up in another country than promised.
  return {
      {"us-west-01", {.delay = 5ms, .rateLimit = 12 * mib}},
      {"jp-tokyo-01", {.delay = 90ms, .rateLimit = 3 * mib}},
      {"sg-01", {.delay = 350ms, .rateLimit = 160 * 1024}},
      {"de-fra-01", {.delay = 150ms, .rateLimit = 2 * mib, .reportedCountry = "NL"}},
      {"jp-osaka-cold", {.delay = 60ms, .rateLimit = 4 * mib}},
  };
}

}  // namespace velt::tools
