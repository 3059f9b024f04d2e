#include "tests/support/node_world.h"

#include <filesystem>
#include <fstream>

#include "app/loop/async.h"
#include "tests/support/standin_core.h"

namespace velt::test {

NodeWorld::NodeWorld(tools::Fixture& fixture) {
  const auto ip = _scratch.path() / "ip";
  std::ofstream(ip, std::ios::binary) << "#!/bin/sh\necho '[{\"dev\":\"eth0\"}]'\n";
  std::filesystem::permissions(ip, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(_scratch.path() / "net/eth0/device");

  for (auto& [id, profile] : fixture.profiles) {
    const std::string exit(profile.at("expected_egress_ip").as_string());
    standin::NodeOptions options;
    options.userId = std::string(profile.at("uuid").as_string());
    options.sourceAddress = exit;
    options.destinations = hosts.routes();
    auto node = std::make_unique<standin::StandinNode>(loopExecutor(), std::move(options));
    // The profile is rewritten in place, so the fixture must be built after this to hand out the
    // real ports.
    profile["port"] = node->port();
    hosts.setCountry(exit, std::string(profile.at("expected_country_code").as_string()));
    nodes.emplace(id, std::move(node));
  }
}

XraySettings NodeWorld::xraySettings(Clock& clock) const {
  XraySettings settings = standinXraySettings(_scratch.path(), hosts.certificates().caPem);
  // Only the clock's address is kept, so the clock must outlive every use of these settings.
  settings.clock = &clock;
  return settings;
}

}  // namespace velt::test
