#include "tools/controller/measurable_fixture.h"

#include <cstdio>

namespace velt::tools {

std::string measurableExit(std::size_t index) {
  return "127.0." + std::to_string(2 + index / 250) + "." + std::to_string(1 + index % 250);
}

Fixture measurableFixture(std::size_t count) {
  // Starts from the demo fixture only to keep its account and usage; its nodes and profiles are
  // dropped.
  Fixture fixture = demoFixture();
  fixture.nodes = json::array{};
  fixture.profiles.clear();
  for (std::size_t i = 0; i < count; ++i) {
    char id[32];
    // Numbered from 1 and zero-padded to four digits: i = 0 gives "node-0001". Beyond 9999 the
    // number simply grows wider.
    std::snprintf(id, sizeof id, "node-%04zu", i + 1);
    char uuid[64];
    // The last group is the node's number padded to 12 digits, so every node gets a distinct user
    // id.
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012zu", i + 1);
    fixture.nodes.push_back(json::object{
        {"id", id},
        {"name", std::string("测试节点 ") + std::to_string(i + 1)},
        {"country", "JP"},
        {"tier", "standard"},
        {"availability", "available"},
        {"can_connect", true},
        {"can_test_direct", true},
    });
    // Every profile shares the same key, short id, revision and country; only the user id and exit
    // differ.
    fixture.profiles[id] = json::object{
        {"protocol", "vless"},
        {"port", 0},
        {"host", "127.0.0.1"},
        {"server_name", "www.example.com"},
        {"public_key", "HnbjhLeLDf0-L36071AyeVPLvJ3tOkeIOlM_0AY8rAE"},
        {"short_id", "6b27ec4138f73283"},
        {"uuid", uuid},
        {"fingerprint", "chrome"},
        {"header_type", "none"},
        {"flow", "xtls-rprx-vision"},
        {"revision", 1},
        {"expected_egress_ip", measurableExit(i)},
        {"expected_country_code", "JP"},
    };
  }
  return fixture;
}

}  // namespace velt::tools
