// Node measurements through real stand-in cores and stand-in nodes, reaching
// the local test hosts by their real names.

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/core/core_failure.h"
#include "app/core/desktop_xray.h"
#include "tests/core/probe_fixture.h"
#include "tests/support/live_cores.h"
#include "tests/support/loopback_port.h"
#include "tests/support/standin_core.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"
#include "tests/support/virtual_clock.h"
#include "tools/standin_node/standin_node.h"
#include "tools/test_hosts/test_hosts.h"
#include "velt/build_settings.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using test::TemporaryDirectory;
using test::TestLoop;
using test::VirtualClock;
using test::liveCores;
using tools::HostAnswer;
using tools::Piece;

constexpr const char* kUserId = "0b9c5e38-6a8b-4c7e-9b0a-6f3f7d2e1a55";
constexpr const char* kNodeExit = "127.0.0.2";
constexpr const char* kOtherExit = "127.0.0.3";
constexpr const char* kCancelled = "节点测试已取消";

bool processGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Notes how many progress reports had arrived when the cancel was asked
// for, with nothing in between.
asio::awaitable<void> cancelNoting(DesktopXray& core, std::string nodeId, const std::vector<double>& reports,
                                   std::optional<std::size_t>& reportsAtCancel) {
  reportsAtCancel = reports.size();
  co_await core.cancelMeasurement(std::move(nodeId));
}

// A pieced download that takes a few seconds and never completes by itself.
HostAnswer endlessDownload() {
  HostAnswer answer;
  answer.framing = HostAnswer::Framing::chunked;
  answer.body.push_back(Piece{.filler = 1000});
  for (int i = 0; i < 100; ++i) answer.body.push_back(Piece{.delay = 50ms, .filler = 1000});
  answer.stallBody = true;
  return answer;
}

// The real stand-in core next to the test program, a stand-in node leaving
// from 127.0.0.2 (in "JP"), the test hosts behind it, and a fake route query
// naming a hardware-backed interface.
class NodeMeasurementTest : public ::testing::Test {
 protected:
  NodeMeasurementTest() {
    dir.write("ip", "#!/bin/sh\necho '[{\"dev\":\"eth0\"}]'\n", true);
    std::filesystem::create_directories(dir / "net/eth0/device");
    std::filesystem::create_directories(dir / "record");
    hosts.setCountry(kNodeExit, "JP");
    hosts.setCountry(kOtherExit, "DE");
  }

  void TearDown() override {
    // Whatever a test did, it leaves no core behind.
    t.runUntil([] { return liveCores().empty(); }, 5s);
  }

  XraySettings settings() {
    XraySettings s = test::standinXraySettings(dir.path(), hosts.certificates().caPem);
    s.sendKill = [this](ChildProcess& child) {
      ++kills;
      child.kill();
    };
    s.onMeasurementExecutableCheck = [this] { ++executableChecks; };
    return s;
  }

  std::shared_ptr<DesktopXray> make(XraySettings s) { return std::make_shared<DesktopXray>(std::move(s)); }

  ProxyProfile profile(std::string nodeId = "node-1") {
    ProxyProfile p;
    p.nodeId = std::move(nodeId);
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

  // Ends at once, before anything else is looked at, unless the node is
  // still registered.
  ProxyProfile withoutExpectedExit(std::string nodeId = "node-1") {
    auto p = profile(std::move(nodeId));
    p.expectedEgressIp.reset();
    p.expectedCountryCode.reset();
    return p;
  }

  // The message `measureNode` fails with ("" when it does not).
  std::string measureFailure(DesktopXray& core, ProxyProfile p) {
    auto failure = test::failureOf<CoreFailure>(t, core.measureNode(std::move(p), nullptr, MeasurementPace::full));
    return failure ? failure->message() : "";
  }

  std::optional<int> recordedPid() {
    if (!std::filesystem::exists(dir / "record/run.pid")) return std::nullopt;
    return std::stoi(dir.read("record/run.pid"));
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> seen;
    for (const auto& request : hosts.requests()) seen.push_back(request.target);
    return seen;
  }

  TestLoop t;
  TemporaryDirectory dir;
  tools::TestHosts hosts;
  standin::StandinNode node{loopExecutor(), {kUserId, kNodeExit, hosts.routes()}};
  test::EnvironmentVariable record{"VELT_STANDIN_RECORD", (dir / "record").string()};
  int kills = 0;
  int executableChecks = 0;
};

TEST_F(NodeMeasurementTest, MeasuresExitLatencyAndDownloadInACoreOfItsOwn) {
  struct Case {
    MeasurementPace pace;
    const char* download;
  };
  for (const auto& c : {Case{MeasurementPace::full, "/__down?bytes=2097152"},
                        Case{MeasurementPace::quick, "/__down?bytes=524288"}}) {
    SCOPED_TRACE(c.download);
    std::filesystem::remove_all(dir / "record");
    std::filesystem::create_directories(dir / "record");
    const auto before = hosts.requests().size();
    auto core = make(settings());
    std::vector<double> reports;
    const auto result = t.run(core->measureNode(profile(), [&](double rate) { reports.push_back(rate); }, c.pace));

    EXPECT_GE(result.latencyMs, 1);
    ASSERT_TRUE(result.downloadMbps);
    EXPECT_GT(*result.downloadMbps, 0.0);
    EXPECT_EQ(result.latencyError, std::nullopt);
    EXPECT_EQ(result.downloadError, std::nullopt);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), *result.downloadMbps);

    // Exit, two 204 attempts and the download, all leaving at the node.
    const std::vector<std::string> expected{"/cdn-cgi/trace", "/generate_204", "/generate_204", c.download};
    const auto seen = targets();
    EXPECT_EQ(std::vector(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()), expected);
    for (auto i = before; i < hosts.requests().size(); ++i) EXPECT_EQ(hosts.requests()[i].peer, kNodeExit);

    // One run, no test run, on a mixed inbound that lets only the test
    // hosts through; the core is gone before the result is given.
    EXPECT_FALSE(std::filesystem::exists(dir / "record/test.pid"));
    const auto document = boost::json::parse(dir.read("record/run.config")).as_object();
    ASSERT_EQ(document.at("inbounds").as_array().size(), 1u);
    EXPECT_EQ(document.at("inbounds").at(0).at("protocol").as_string(), "mixed");
    EXPECT_TRUE(document.contains("routing"));
    EXPECT_TRUE(processGone(*recordedPid()));
    EXPECT_EQ(core->corePid(), std::nullopt) << "the connection is not touched";
  }
}

TEST_F(NodeMeasurementTest, ASecondMeasurementOfTheSameNodeIsRefusedWhileTheFirstRuns) {
  auto core = make(settings());
  test::Background first(core->measureNode(profile(), nullptr, MeasurementPace::full));
  t.runUntil([&] { return recordedPid().has_value(); });
  const int pid = *recordedPid();

  EXPECT_EQ(measureFailure(*core, profile()), "已有节点测试正在进行");
  EXPECT_FALSE(processGone(pid));

  t.runUntil([&] { return first.done(); });
  ASSERT_TRUE(first.value()) << "the first measurement is undisturbed";
  EXPECT_GE(first.value()->latencyMs, 1);
  EXPECT_TRUE(first.value()->downloadMbps);
  EXPECT_EQ(*recordedPid(), pid) << "only the first started a core";
}

TEST_F(NodeMeasurementTest, AFailedSessionReleasesItsNodeAndLeavesNoCore) {
  TemporaryDirectory elsewhere;
  VirtualClock routeClock;
  VirtualClock sessionClock;
  // How the test moves the session on: not at all, past the route query's
  // limit, or on the session's own virtual time once its core has started.
  enum class Drive { itself, routeLimit, sessionTime };
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> environment;
    std::function<void(XraySettings&, ProxyProfile&)> change;
    const char* message;
    bool retryable;
    bool coreStarts;
    Drive drive = Drive::itself;
  };
  const auto onSessionTime = [&](XraySettings& s, ProxyProfile& p, Duration validFor) {
    s.clock = &sessionClock;
    p.expiresAt = sessionClock.now() + validFor;
  };
  const std::vector<Case> cases{
      {"no expected exit",
       {},
       [&](XraySettings&, ProxyProfile& p) { p = withoutExpectedExit(); },
       "节点授权缺少可验证的预期出口",
       false,
       false},
      {"no core", {}, [&](XraySettings& s, ProxyProfile&) { s.executableDirectory = elsewhere.path(); },
       "未安装固定版本的 Xray 核心，请查看安装说明", false, false},
      {"virtual interface",
       {},
       [&](XraySettings& s, ProxyProfile&) {
         elsewhere.write("tun-ip", "#!/bin/sh\necho '[{\"dev\":\"tun0\"}]'\n", true);
         s.route.ipProgram = (elsewhere / "tun-ip").string();
       },
       "无法确认节点走本机物理网络，未借用其他 VPN 或代理连接", false, false},
      {"no route tool", {}, [&](XraySettings& s, ProxyProfile&) { s.route.ipProgram = (elsewhere / "none").string(); },
       "节点测试未完成，请检查本机网络和节点状态", false, false},
      {"route query hangs",
       {},
       [&](XraySettings& s, ProxyProfile&) {
         elsewhere.write("slow-ip", "#!/bin/sh\nexec sleep 30\n", true);
         s.route.ipProgram = (elsewhere / "slow-ip").string();
         s.route.clock = &routeClock;
       },
       "节点 HTTPS 测试超时", false, false, Drive::routeLimit},
      {"port never opens", {{"VELT_STANDIN_PORTS_LATE", "60"}},
       [&](XraySettings& s, ProxyProfile& p) {
         onSessionTime(s, p, 10min);
         s.measurementReadinessTries = 3;
       },
       "无法启动隔离节点测速核心", false, true, Drive::sessionTime},
      {"grant expires while the core starts", {{"VELT_STANDIN_PORTS_LATE", "60"}},
       [&](XraySettings& s, ProxyProfile& p) { onSessionTime(s, p, 1s); }, "节点测试授权已过期", false, true,
       Drive::sessionTime},
      {"core exits at once", {{"VELT_STANDIN_EXIT_AT_ONCE", "1"}}, nullptr, "测速核心已退出", false, true},
      {"exit elsewhere", {}, [](XraySettings&, ProxyProfile& p) { p.expectedEgressIp = kOtherExit; },
       "实际出口与已签名授权中的预期出口不符，已停止连接", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "record");
    std::filesystem::create_directories(dir / "record");
    std::vector<std::unique_ptr<test::EnvironmentVariable>> environment;
    for (const auto& [name, value] : c.environment) environment.push_back(std::make_unique<test::EnvironmentVariable>(name, value));
    auto s = settings();
    auto p = profile();
    if (c.change) c.change(s, p);
    auto core = make(std::move(s));

    test::Background running(core->measureNode(p, nullptr, MeasurementPace::full));
    if (c.drive == Drive::routeLimit) test::letPass(t, routeClock, 6s);
    if (c.drive == Drive::sessionTime) {
      t.runUntil([&] { return recordedPid().has_value(); });
      // Each pause between readiness tries passes as soon as it begins.
      t.runUntil([&] {
        if (sessionClock.pendingWaits() > 0) sessionClock.advance(150ms);
        return running.done();
      });
    }
    t.runUntil([&] { return running.done(); });
    auto failure = running.failure<CoreFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), c.message);
    EXPECT_EQ(failure->retryable(), c.retryable);

    EXPECT_EQ(recordedPid().has_value(), c.coreStarts);
    if (auto pid = recordedPid()) {
      EXPECT_TRUE(processGone(*pid)) << "the core is gone before the failure is given";
    }
    EXPECT_TRUE(liveCores().empty());
    // The node is free again: only the grant check stops the next one.
    EXPECT_EQ(measureFailure(*core, withoutExpectedExit()), "节点授权缺少可验证的预期出口");
  }
}

TEST_F(NodeMeasurementTest, AFailedLatencyOrDownloadTestIsPartOfTheResult) {
  HostAnswer cut{.body = {Piece{.filler = 4095}}, .declaredLength = 524288, .cut = true};
  struct Case {
    const char* name;
    const char* path;
    HostAnswer answer;
    std::optional<std::string> latencyError;
    std::optional<std::string> downloadError;
  };
  const std::vector<Case> cases{
      {"latency host silent", "/generate_204", {.stall = true}, "Google 204 延迟测试超时", std::nullopt},
      {"latency host answers 200", "/generate_204", {.status = 200}, "Google 204 延迟测试返回异常", std::nullopt},
      {"download broken off", "/__down", cut, std::nullopt, "测速服务未返回完整下载结果"},
      {"download refused", "/__down", {.status = 503}, std::nullopt, "节点下载测速返回异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hosts.clearScripts();
    hosts.script(c.path, c.answer);
    auto s = settings();
    s.quickMeasurement.latencyAttempt = 300ms;
    auto core = make(std::move(s));
    const auto result = t.run(core->measureNode(profile(), nullptr, MeasurementPace::quick));

    EXPECT_EQ(result.latencyError, c.latencyError);
    EXPECT_EQ(result.latencyMs, c.latencyError ? 0 : std::max(result.latencyMs, 1));
    EXPECT_EQ(result.downloadError, c.downloadError);
    EXPECT_EQ(result.downloadMbps.has_value(), !c.downloadError);
  }
}

// Behind the real core a node that cannot carry a test shows as a tunnel
// accepted and then closed: at the exit check the session fails as the
// exit check does; at the latency or the download test only that test
// fails, with its own message.
TEST_F(NodeMeasurementTest, ANodeThatCannotCarryATestFailsItAsTheRealCoreShowsIt) {
  standin::NodeOptions keyedOptions{kUserId, kNodeExit, hosts.routes()};
  keyedOptions.realityKey = "HnbjhLeLDf0-L36071AyeVPLvJ3tOkeIOlM_0AY8rAE";
  standin::StandinNode keyed(loopExecutor(), keyedOptions);
  auto blocking = [&](const char* host) {
    auto routes = hosts.routes();
    routes.erase(std::string(host) + ":443");
    return std::make_unique<standin::StandinNode>(loopExecutor(), standin::NodeOptions{kUserId, kNodeExit, routes});
  };
  const auto noTrace = blocking(build::traceHost);
  const auto noLatency = blocking(build::latencyHost);
  const auto noDownload = blocking(build::downloadHost);
  constexpr const char* notEstablished = "经过该节点的实际 HTTPS 无法建立，未确认连接";
  struct Case {
    const char* nodeId;
    std::uint16_t port;
    const char* failure;  // the session's; nullptr when it gives a result
    std::optional<std::string> latencyError;
    std::optional<std::string> downloadError;
  };
  const Case cases[] = {
      {"node-unreachable", test::unsharedLoopbackPort(), notEstablished, {}, {}},
      {"reality-refused", keyed.port(), notEstablished, {}, {}},
      {"trace-host-blocked", noTrace->port(), notEstablished, {}, {}},
      {"latency-host-blocked", noLatency->port(), nullptr, "Google 204 延迟测试连接失败", std::nullopt},
      {"download-host-blocked", noDownload->port(), nullptr, std::nullopt, "测速服务连接中断"},
  };
  // Side by side: the first two take the core's five dials each.
  auto core = make(settings());
  std::vector<std::unique_ptr<test::Background<NodeMeasurement>>> sessions;
  for (const auto& c : cases) {
    auto p = profile(c.nodeId);
    p.port = c.port;
    sessions.push_back(
        std::make_unique<test::Background<NodeMeasurement>>(core->measureNode(p, nullptr, MeasurementPace::full)));
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.nodeId);
    t.runUntil([&] { return sessions[i]->done(); });
    if (c.failure) {
      const auto failure = sessions[i]->failure<CoreFailure>();
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message(), c.failure);
      EXPECT_TRUE(failure->retryable());
      continue;
    }
    const auto& result = sessions[i]->value();
    ASSERT_TRUE(result) << sessions[i]->failureText();
    EXPECT_EQ(result->latencyError, c.latencyError);
    EXPECT_EQ(result->latencyMs > 0, !c.latencyError);
    EXPECT_EQ(result->downloadError, c.downloadError);
    EXPECT_EQ(result->downloadMbps.has_value(), !c.downloadError);
  }
  EXPECT_EQ(keyed.refused(), 5u);
}

TEST_F(NodeMeasurementTest, CancellingDuringTheDownloadStopsProgressAndWaitsForTheCore) {
  hosts.script("/__down", endlessDownload());
  auto core = make(settings());
  std::vector<double> reports;
  test::Background running(core->measureNode(profile(), [&](double rate) { reports.push_back(rate); },
                                               MeasurementPace::full));
  t.runUntil([&] { return !reports.empty(); });
  const int pid = *recordedPid();

  std::optional<std::size_t> reportsAtCancel;
  t.run(cancelNoting(*core, "node-1", reports, reportsAtCancel));
  EXPECT_TRUE(processGone(pid)) << "the cancel completes only after the teardown";

  t.runUntil([&] { return running.done(); });
  auto failure = running.failure<CoreFailure>();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), kCancelled);
  EXPECT_EQ(reports.size(), *reportsAtCancel);
  EXPECT_EQ(kills, 0);

  // Nothing left to cancel: completes at once.
  t.run(core->cancelMeasurement("node-1"));
}

TEST_F(NodeMeasurementTest, CancelMeasurementsStopsEverySessionAndWaitsForAll) {
  standin::StandinNode other{loopExecutor(), {kUserId, kOtherExit, hosts.routes()}};
  hosts.script("/__down", endlessDownload());
  auto core = make(settings());
  auto second = profile("node-2");
  second.port = other.port();
  second.expectedEgressIp = kOtherExit;
  second.expectedCountryCode = "DE";
  test::Background first(core->measureNode(profile(), nullptr, MeasurementPace::full));
  test::Background next(core->measureNode(second, nullptr, MeasurementPace::full));
  const auto downloads = [&] {
    int n = 0;
    for (const auto& target : targets()) n += target.starts_with("/__down");
    return n;
  };
  t.runUntil([&] { return downloads() == 2; });
  EXPECT_EQ(liveCores().size(), 2u);

  t.run(core->cancelMeasurements());
  EXPECT_TRUE(liveCores().empty());
  t.runUntil([&] { return first.done() && next.done(); });
  for (const auto* running : {&first, &next}) {
    auto failure = running->failure<CoreFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), kCancelled);
  }
}

TEST_F(NodeMeasurementTest, ACallerThatStopsWaitingCancelsTheSessionAndStillWaitsForItsTeardown) {
  hosts.script("/__down", endlessDownload());
  VirtualClock callerClock;
  auto core = make(settings());
  std::vector<double> reports;
  test::Background running(withTimeout(
      callerClock, 20s, core->measureNode(profile(), [&](double rate) { reports.push_back(rate); }, MeasurementPace::quick)));
  t.runUntil([&] { return !reports.empty(); });
  const int pid = *recordedPid();

  test::letPass(t, callerClock, 20s);
  t.runUntil([&] { return running.done(); });
  EXPECT_TRUE(running.failure<TimeoutError>());
  EXPECT_TRUE(processGone(pid));
  const auto reportsAtTimeout = reports.size();
  t.runUntilIdle();
  EXPECT_EQ(reports.size(), reportsAtTimeout);
  // Released: nothing to cancel, and the node can be measured again.
  t.run(core->cancelMeasurement("node-1"));
  EXPECT_EQ(measureFailure(*core, withoutExpectedExit()), "节点授权缺少可验证的预期出口");
}

TEST_F(NodeMeasurementTest, SessionsStartedTogetherShareTheExecutableCheckButNeverAPort) {
  standin::StandinNode other{loopExecutor(), {kUserId, kOtherExit, hosts.routes()}};
  std::vector<std::uint16_t> handedOut;
  auto s = settings();
  // The second pick repeats the first, as the system's picker may when the
  // first core has not bound its port yet.
  s.portPicker = [&] {
    const std::uint16_t port = handedOut.size() == 1 ? handedOut[0] : test::unsharedLoopbackPort();
    handedOut.push_back(port);
    return port;
  };
  auto core = make(std::move(s));
  auto second = profile("node-2");
  second.port = other.port();
  second.expectedEgressIp = kOtherExit;
  second.expectedCountryCode = "DE";

  test::Background first(core->measureNode(profile(), nullptr, MeasurementPace::quick));
  test::Background next(core->measureNode(second, nullptr, MeasurementPace::quick));
  t.runUntil([&] { return first.done() && next.done(); });
  // Each exit proved through its own node, so neither used the other's core.
  for (const auto* running : {&first, &next}) {
    if (running->error()) std::rethrow_exception(running->error());
    EXPECT_GE(running->value()->latencyMs, 1);
  }
  EXPECT_EQ(executableChecks, 1);
  ASSERT_EQ(handedOut.size(), 3u);
  EXPECT_NE(handedOut[2], handedOut[0]);

  // A later session checks the executable anew.
  t.run(core->measureNode(profile(), nullptr, MeasurementPace::quick));
  EXPECT_EQ(executableChecks, 2);
}

// A pass hashes the core once, however far apart its sessions start, as
// long as the file stays the one it checked.
TEST_F(NodeMeasurementTest, AHeldPassChecksTheCoreOncePerVersionOfTheFile) {
  TemporaryDirectory copy;
  const auto xray = copy.path() / "xray";
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "xray", xray);
  auto s = settings();
  s.executableDirectory = copy.path();
  auto core = make(std::move(s));
  auto measure = [&] { EXPECT_GE(t.run(core->measureNode(profile(), nullptr, MeasurementPace::quick)).latencyMs, 1); };
  {
    auto hold = core->holdMeasurementPass();
    measure();
    measure();
    EXPECT_EQ(executableChecks, 1);
    // A file changed in place, or another file put there, is checked anew.
    std::filesystem::last_write_time(xray, std::filesystem::last_write_time(xray) + 1s);
    measure();
    EXPECT_EQ(executableChecks, 2);
    const auto moved = copy.path() / "moved";
    std::filesystem::copy_file(xray, moved);
    std::filesystem::rename(moved, xray);
    measure();
    measure();
    EXPECT_EQ(executableChecks, 3);
  }
  // Outside a pass every session checks for itself.
  measure();
  EXPECT_EQ(executableChecks, 4);
}

// The connection and the sessions draw ports from one reservation: a
// system picker that hands out a port again, before its core has bound
// it, cannot put two cores on one port.
TEST_F(NodeMeasurementTest, AConnectionDuringAPassGetsPortsNoSessionHolds) {
  test::EnvironmentVariable slow("VELT_STANDIN_PORTS_LATE", "0.3");
  std::vector<std::uint16_t> handedOut;
  auto s = settings();
  s.portPicker = [&] {
    // Every pick after the session's first offers the session's port again.
    const std::uint16_t port = handedOut.empty() || handedOut.size() % 2 == 0 ? test::unsharedLoopbackPort()
                                                                               : handedOut.front();
    handedOut.push_back(port);
    return port;
  };
  auto core = make(std::move(s));
  test::Background measuring(core->measureNode(profile(), nullptr, MeasurementPace::quick));
  t.runUntil([&] { return recordedPid().has_value(); });
  const std::uint16_t sessionPort = handedOut.front();

  std::vector<ConnectionPhase> phases;
  auto evidence = t.run(core->connect(profile("node-2"), ConnectionMode::localProxy,
                                      [&](ConnectionPhase phase) { phases.push_back(phase); }));
  EXPECT_TRUE(evidence.verified);
  EXPECT_NE(*core->localHttpPort(), sessionPort);
  const auto document = boost::json::parse(dir.read("record/run.config"));
  for (const auto& inbound : document.at("inbounds").as_array()) {
    EXPECT_NE(inbound.at("port").to_number<int>(), sessionPort);
  }
  t.runUntil([&] { return measuring.done(); });
  EXPECT_FALSE(measuring.error()) << measuring.failureText();
  t.run(core->stop());
}

// Too few descriptors to start a session is this machine's shortage, not
// the node's: a failure of its own kind that the pass stops on.
TEST_F(NodeMeasurementTest, ASessionThatCannotStartForWantOfDescriptorsFailsAsLocal) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open pipes; with none to spare they report
  // sound objects as broken.
  GTEST_SKIP() << "the sanitizer runtime itself needs descriptors";
#endif
  auto core = make(settings());
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  struct rlimit tight = before;
  tight.rlim_cur = open + 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  test::Background running(core->measureNode(profile(), nullptr, MeasurementPace::quick));
  t.runUntil([&] { return running.done(); });
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(running.error());
  try {
    std::rethrow_exception(running.error());
  } catch (const LocalMeasurementFailure& failure) {
    EXPECT_EQ(failure.message(), "本机资源不足（文件描述符、进程或端口），未能启动节点测速核心");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a local failure: " << e.what();
  }
  EXPECT_FALSE(recordedPid().has_value());
  // With descriptors to spare the node measures as usual.
  EXPECT_GE(t.run(core->measureNode(profile(), nullptr, MeasurementPace::quick)).latencyMs, 1);
}

TEST_F(NodeMeasurementTest, ACoreIgnoringTheTerminateSignalIsKilledAndTheSessionEnds) {
  test::EnvironmentVariable stubborn("VELT_STANDIN_IGNORE_TERM", "1");
  auto s = settings();
  s.measurementTerminateGrace = 300ms;
  auto core = make(std::move(s));
  const auto result = t.run(core->measureNode(profile(), nullptr, MeasurementPace::quick));
  EXPECT_GE(result.latencyMs, 1);
  EXPECT_EQ(kills, 1);
  t.runUntil([&] { return processGone(*recordedPid()); }, 5s);
}

}  // namespace
}  // namespace velt
