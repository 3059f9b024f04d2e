#pragma once
// The supervisor's test world: a real stand-in core next to the test
// program, a stand-in node whose exit is 127.0.0.2, the local test hosts it
// reaches the test host names at, and a fake route query that names a
// hardware-backed interface (no route on loopback ever leaves through one).
// The GNOME variant runs the real gsettings on a keyfile backend of the
// test's own.

#include <cerrno>
#include <csignal>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/api/http_client.h"
#include "app/core/child_process.h"
#include "app/core/core_failure.h"
#include "app/core/desktop_xray.h"
#include "app/core/system_proxy.h"
#include "tests/support/background.h"
#include "tests/support/failure_of.h"
#include "tests/support/standin_core.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"
#include "tools/standin_node/standin_node.h"
#include "tools/test_hosts/test_hosts.h"
#include "velt/build_settings.h"

namespace velt::test {

using namespace std::chrono_literals;

inline constexpr const char* kUserId = "0b9c5e38-6a8b-4c7e-9b0a-6f3f7d2e1a55";
inline constexpr const char* kNodeExit = "127.0.0.2";

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool processGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

inline std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (auto end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A real stand-in core next to the test program, a stand-in node whose exit
// is 127.0.0.2, the local test hosts it reaches the test host names at, and
// a fake route query that names a hardware-backed interface (no route on
// loopback ever leaves through one).
class DesktopXrayTest : public ::testing::Test {
 protected:
  DesktopXrayTest() {
    dir.write("ip", "#!/bin/sh\necho '[{\"dev\":\"eth0\"}]'\n", true);
    std::filesystem::create_directories(dir / "net/eth0/device");
    std::filesystem::create_directories(dir / "record");
    hosts.setCountry(kNodeExit, "JP");
  }

  XraySettings settings() {
    XraySettings s = test::standinXraySettings(dir.path(), hosts.certificates().caPem);
    s.sendKill = [this](ChildProcess& child) {
      ++kills;
      if (killWorks) child.kill();
    };
    return s;
  }

  std::shared_ptr<DesktopXray> make(XraySettings s) { return std::make_shared<DesktopXray>(std::move(s)); }

  ProxyProfile profile() {
    ProxyProfile p;
    p.nodeId = "node-1";
    p.deviceId = "device-1";
    p.host = "127.0.0.1";
    p.port = node.port();
    p.serverName = "www.example.com";
    p.publicKey = "9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7Sc";
    p.shortId = "ab12";
    p.uuid = kUserId;
    p.fingerprint = "chrome";
    p.headerType = "none";
    p.revision = "1";
    p.expiresAt = systemClock().now() + 10min;
    p.expectedEgressIp = kNodeExit;
    p.expectedCountryCode = "JP";
    return p;
  }

  ConnectionEvidence connect(DesktopXray& core, ProxyProfile p, ConnectionMode mode = ConnectionMode::localProxy) {
    return t.run(core.connect(std::move(p), mode, [this](ConnectionPhase phase) { phases.push_back(phase); }));
  }

  CoreFailure failureOf(asio::awaitable<void> op) { return test::failureOf<CoreFailure>(t, std::move(op)); }

  CoreFailure connectFailure(DesktopXray& core, ProxyProfile p, ConnectionMode mode = ConnectionMode::localProxy) {
    try {
      connect(core, std::move(p), mode);
    } catch (const CoreFailure& failure) {
      return failure;
    }
    ADD_FAILURE() << "connected";
    return CoreFailure("connected");
  }

  // The process id the stand-in recorded for its test run or its real run.
  std::optional<int> recordedPid(const std::string& mode) {
    if (!std::filesystem::exists(dir / ("record/" + mode + ".pid"))) return std::nullopt;
    return std::stoi(dir.read("record/" + mode + ".pid"));
  }

  void awaitGone(int pid) { t.runUntil([&] { return processGone(pid); }, 5s); }

  TestLoop t;
  TemporaryDirectory dir;
  tools::TestHosts hosts;
  standin::StandinNode node{loopExecutor(), {kUserId, kNodeExit, hosts.routes()}};
  test::EnvironmentVariable record{"VELT_STANDIN_RECORD", (dir / "record").string()};
  std::vector<ConnectionPhase> phases;
  int kills = 0;
  bool killWorks = true;
};

// The real gsettings on a keyfile backend of this test's own.
class DesktopXrayGnomeTest : public DesktopXrayTest {
 protected:
  std::string get(const std::string& schema, const std::string& key) {
    auto result = t.run(runCommand("gsettings", {"get", schema, key}));
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result.output;
  }

  test::EnvironmentVariable backend{"GSETTINGS_BACKEND", "keyfile"};
  test::EnvironmentVariable configHome{"XDG_CONFIG_HOME", (dir / "config").string()};
  test::EnvironmentVariable schemaDir{"GSETTINGS_SCHEMA_DIR", std::nullopt};
};

}  // namespace velt::test
