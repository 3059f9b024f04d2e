#pragma once
// The whole connection world on one machine, for the state's connection,
// lease and reconnect tests: the reference controller grants the demo
// nodes, each granted node is a stand-in node leaving from its own
// 127.0.0.x address, the real DesktopXray runs the stand-in core, and the
// trace host reports each node's exit. The state runs on the virtual
// clock; the supervisor shares its date but waits in real time, since it
// waits for real processes and sockets.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <boost/json/serialize.hpp>

#include "app/core/desktop_xray.h"
#include "tests/app_state/state_fixture.h"
#include "tests/support/standin_core.h"
#include "tools/standin_node/standin_node.h"
#include "tools/test_hosts/test_hosts.h"

namespace velt::test {

// The real supervisor behind a window the test can look through: calls are
// counted, and the test may add reports to its failure stream.
class ObservedCore final : public CoreAdapter {
 public:
  explicit ObservedCore(std::shared_ptr<DesktopXray> real) : real(std::move(real)) {
    _forwarding = this->real->failures().subscribe([this](const CoreExitReport& report) { events.send(report); });
  }

  std::set<ConnectionMode> modes() const override { return real->modes(); }
  Broadcast<CoreExitReport>& failures() override { return events; }
  asio::awaitable<ConnectionEvidence> connect(ProxyProfile profile, ConnectionMode mode,
                                              PhaseCallback onPhase) override {
    ++connects;
    const Working working(*this);
    auto evidence = co_await real->connect(std::move(profile), mode, std::move(onPhase));
    if (afterConnect) afterConnect();
    co_return evidence;
  }
  asio::awaitable<void> stop() override {
    ++stops;
    const Working working(*this);
    co_await real->stop();
  }
  asio::awaitable<void> verifyConnectedExit(ProxyProfile profile) override {
    ++exitChecks;
    const Working working(*this);
    co_await real->verifyConnectedExit(std::move(profile));
  }
  std::optional<std::string> boundInterface() const override { return real->boundInterface(); }
  asio::awaitable<std::optional<std::string>> physicalInterfaceFor(std::string host) override {
    co_return co_await real->physicalInterfaceFor(std::move(host));
  }
  asio::awaitable<NodeMeasurement> measureNode(ProxyProfile profile, SpeedCallback onProgress,
                                               MeasurementPace pace) override {
    measured.push_back(profile.nodeId);
    const Working working(*this);
    co_return co_await real->measureNode(std::move(profile), std::move(onProgress), pace);
  }
  asio::awaitable<void> cancelMeasurement(std::string nodeId) override {
    // Stands in for a core that cannot confirm a measurement stopped.
    if (holdMeasurementCancel) co_await neverSet.wait();
    co_await real->cancelMeasurement(std::move(nodeId));
  }
  asio::awaitable<void> cancelMeasurements() override { co_await real->cancelMeasurements(); }
  std::unique_ptr<MeasurementPassHold> holdMeasurementPass() override { return real->holdMeasurementPass(); }

  std::shared_ptr<DesktopXray> real;
  Broadcast<CoreExitReport> events;
  int connects = 0;
  int stops = 0;
  int exitChecks = 0;
  // Connects, stops, exit checks and measurements still running: work of
  // real processes, which a test on the virtual clock waits for in real
  // time.
  int inFlight = 0;
  // Node ids in the order their measurements were asked for.
  std::vector<std::string> measured;
  bool holdMeasurementCancel = false;
  // Runs when the real core has connected, before the state hears of it.
  std::function<void()> afterConnect;

 private:
  struct Working {
    explicit Working(ObservedCore& core) : core(core) { ++core.inFlight; }
    ~Working() { --core.inFlight; }
    ObservedCore& core;
  };
  Event neverSet;
  Broadcast<CoreExitReport>::Subscription _forwarding;
};

class ConnectionTest : public StateTest {
 protected:
  ConnectionTest() {
    // No route on loopback leaves through hardware: the route query is a
    // stand-in that names an interface with a device.
    writeExecutable(scratch.path() / "ip", "#!/bin/sh\necho '[{\"dev\":\"eth0\"}]'\n");
    std::filesystem::create_directories(scratch.path() / "net/eth0/device");

    for (auto& [id, profile] : server.controller().fixture().profiles) {
      const std::string exit(profile.at("expected_egress_ip").as_string());
      const std::string country(profile.at("expected_country_code").as_string());
      const std::string uuid(profile.at("uuid").as_string());
      auto node = std::make_unique<standin::StandinNode>(loopExecutor(), standin::NodeOptions{uuid, exit, hosts.routes()});
      profile["port"] = node->port();
      hosts.setCountry(exit, country);
      standins.emplace(id, std::move(node));
    }
    makeCore = [this] {
      auto settings = xraySettings();
      if (tuneCore) tuneCore(settings);
      observed = std::make_shared<ObservedCore>(std::make_shared<DesktopXray>(std::move(settings)));
      return observed;
    };
  }

  ~ConnectionTest() override {
    // Leave no core running behind the test.
    if (state && observed && observed->real->corePid()) {
      try {
        loop.run(observed->real->stop());
      } catch (...) {
      }
    }
  }

  XraySettings xraySettings() {
    XraySettings settings = test::standinXraySettings(scratch.path(), hosts.certificates().caPem);
    settings.clock = &supervisorClock;
    return settings;
  }

  // The catalog entry of `id` as the state holds it.
  NodeEntry node(const std::string& id) {
    for (const auto& entry : state->nodes) {
      if (entry.id == id) return entry;
    }
    throw std::runtime_error("no node " + id);
  }

  // Connects to `id` and expects the connection to stand.
  void connectTo(const std::string& id) {
    loop.run(state->connect(node(id)));
    ASSERT_EQ(state->phase, ConnectionPhase::connected) << state->notice.value_or("");
  }

  int grantRequests() { return requests("POST", "/v1/connect/grants"); }

  // The stand-in core of the connection dies as a crashing core would.
  void killCore() {
    const auto pid = observed->real->corePid();
    ASSERT_TRUE(pid.has_value());
    ::kill(*pid, SIGKILL);
  }

  static void writeExecutable(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  static constexpr const char* tokyo = "jp-tokyo-01";
  static constexpr const char* tokyoExit = "127.0.0.11";

  TemporaryDirectory scratch;
  RealWaitsClock supervisorClock{clock};
  tools::TestHosts hosts;
  std::map<std::string, std::unique_ptr<standin::StandinNode>> standins;
  std::shared_ptr<ObservedCore> observed;
  // Changes the supervisor's settings before it is made.
  std::function<void(XraySettings&)> tuneCore;
};

}  // namespace velt::test
