#include <sys/stat.h>

#include <functional>

#include "tests/core/desktop_xray_fixture.h"
#include "tests/support/loopback_port.h"

#include <unistd.h>

namespace velt {
namespace {

using namespace std::chrono_literals;
using namespace test;

// Uses no fixture: a default-built core takes its offered modes from XDG_CURRENT_DESKTOP alone,
// and a core that never connected must still finish stop and cancelMeasurements.
TEST(DesktopXray, OffersSystemProxyOnlyOnGnomeAndPlasmaAndStopsAtOnceWithoutACore) {
  TestLoop t;
  // The colon-joined "ubuntu:GNOME" is expected to count as GNOME, so the check cannot be a plain
  // comparison of the whole value.
  for (const auto& [desktop, offered] :
       {std::pair{"ubuntu:GNOME", true}, std::pair{"KDE", true}, std::pair{"XFCE", false}}) {
    // Scoped to one pass of the loop, so each core is built while exactly one desktop value is
    // set.
    test::EnvironmentVariable variable("XDG_CURRENT_DESKTOP", desktop);
    auto core = std::make_shared<DesktopXray>();
    EXPECT_EQ(core->modes().contains(ConnectionMode::systemProxy), offered) << desktop;
    EXPECT_TRUE(core->modes().contains(ConnectionMode::localProxy));
    t.run(core->stop());
    t.run(core->cancelMeasurements());
  }
}

// The whole path: refusal before a connect, the connect and its evidence, traffic through the
// local inbound, re-verification, then a stop that leaves nothing and reports no failure.
TEST_F(DesktopXrayTest, ConnectsThroughTheNodeVerifiesItsExitAndStopsClean) {
  auto core = make(settings());
  std::vector<std::string> failures;
  auto subscription = core->failures().subscribe([&](const CoreExitReport& report) { failures.push_back(report.message); });
  // Verification needs a live connection; the same message is expected again after the stop at the
  // end.
  EXPECT_EQ(failureOf(core->verifyConnectedExit(profile())).message(), "当前没有可验证的本机 VPN 连接");

  auto evidence = connect(*core, profile());
  // Exactly these three phases in this order; nothing is reported after verifying.
  EXPECT_EQ(phases, (std::vector{ConnectionPhase::preparing, ConnectionPhase::connecting, ConnectionPhase::verifying}));
  EXPECT_EQ(evidence.exitIp, kNodeExit);
  EXPECT_EQ(evidence.exitCountry, "JP");
  EXPECT_TRUE(evidence.verified);
  ASSERT_TRUE(core->localHttpPort());
  EXPECT_EQ(evidence.localProxyPort, core->localHttpPort());
  // One connection carried by the node during the connect: the exit check itself.
  EXPECT_EQ(node.carried(), 1u);

  // A page fetched through the local HTTP inbound leaves at the node too.
  HttpClient::Options options;
  // The test hosts present certificates from their own authority, so the client must trust it to
  // finish TLS.
  options.extraTrustPem = hosts.certificates().caPem;
  options.proxy = "PROXY 127.0.0.1:" + std::to_string(*core->localHttpPort());
  HttpClient client(options);
  // The coroutine takes the client by reference and runs to completion on the test loop, returning
  // only the status.
  const auto status = t.run([](HttpClient& client) -> asio::awaitable<int> {
    auto url = boost::urls::url(std::string("https://") + build::latencyHost + "/generate_204");
    auto request = co_await client.open(HttpMethod::get, url);
    co_await request->send();
    co_return request->status();
  }(client));
  EXPECT_EQ(status, 204);
  // The last request the hosts saw came from the node's exit address, so the page did not go out
  // directly.
  EXPECT_EQ(hosts.requests().back().peer, kNodeExit);

  t.run(core->verifyConnectedExit(profile()));
  auto changed = profile();
  changed.expectedCountryCode = "DE";
  // The hosts still answer JP, so expecting DE makes the live check fail, and that failure is
  // retryable.
  EXPECT_TRUE(failureOf(core->verifyConnectedExit(changed)).retryable());

  // Read before the stop, since the stop clears corePid.
  const int pid = *core->corePid();
  t.run(core->stop());
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(core->corePid(), std::nullopt);
  EXPECT_EQ(core->localHttpPort(), std::nullopt);
  EXPECT_EQ(failureOf(core->verifyConnectedExit(profile())).message(), "当前没有可验证的本机 VPN 连接");
  // The node's tunnels drain after the stop; the idle run then lets any late exit report arrive
  // before failures is checked.
  t.runUntil([&] { return node.openConnections() == 0; });
  t.runUntilIdle();
  EXPECT_TRUE(failures.empty()) << "a stop is not a failure";
}

TEST_F(DesktopXrayTest, AnExitOtherThanTheGrantedOneFailsAndLeavesNoCore) {
  auto core = make(settings());
  auto p = profile();
  p.expectedEgressIp = "127.0.0.3";
  auto failure = connectFailure(*core, p);
  EXPECT_EQ(failure.message(), "实际出口与已签名授权中的预期出口不符，已停止连接");
  EXPECT_TRUE(failure.retryable());
  EXPECT_EQ(core->corePid(), std::nullopt);
  EXPECT_TRUE(processGone(*recordedPid("run")));
}

// The core reads the REALITY key only unpadded; a grant may pad it.
TEST_F(DesktopXrayTest, APaddedGrantKeyReachesTheNodeInTheFormTheCoreReads) {
  // This node accepts only the given key; the profile below carries the same key with one "="
  // added.
  standin::NodeOptions options{kUserId, kNodeExit, hosts.routes()};
  options.realityKey = "9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7Sc";
  standin::StandinNode keyed(loopExecutor(), options);
  auto p = profile();
  p.port = keyed.port();
  p.publicKey = options.realityKey + "=";
  auto core = make(settings());
  EXPECT_EQ(connect(*core, p).exitIp, kNodeExit);
  // One carried connection shows the padded key was accepted in the form the core reads.
  EXPECT_EQ(keyed.carried(), 1u);
  t.run(core->stop());
}

// Behind the real core a node that cannot carry the exit check shows as a
// tunnel accepted and then closed before any TLS byte: the check could not
// be made (retryable, so another node may be tried), and no TLS failed.
TEST_F(DesktopXrayTest, ANodeThatCannotCarryTheExitCheckFailsItAsNotEstablished) {
  // Three nodes that fail in different ways must all give the same retryable message.
  standin::NodeOptions keyedOptions{kUserId, kNodeExit, hosts.routes()};
  // A key unlike the profile's publicKey, so this node refuses the REALITY handshake.
  keyedOptions.realityKey = "HnbjhLeLDf0-L36071AyeVPLvJ3tOkeIOlM_0AY8rAE";
  standin::StandinNode keyed(loopExecutor(), keyedOptions);
  // Without a route to the trace host, the blocking node accepts the tunnel and closes it.
  auto routes = hosts.routes();
  routes.erase(std::string(build::traceHost) + ":443");
  standin::StandinNode blocking(loopExecutor(), {kUserId, kNodeExit, routes});
  // The first port is labelled as one nobody answers on.
  const std::pair<const char*, std::uint16_t> nodes[] = {
      {"node unreachable", unsharedLoopbackPort()},
      {"REALITY handshake refused", keyed.port()},
      {"trace host blocked at the node", blocking.port()},
  };
  // Side by side: the first two take the core's five dials each.
  std::vector<std::shared_ptr<DesktopXray>> cores;
  // One pending connect per core, kept at the same index as its core and its node label.
  std::vector<std::unique_ptr<Background<ConnectionEvidence>>> connects;
  // All three connects are started before any is awaited, so they run side by side.
  for (const auto& [name, port] : nodes) {
    auto p = profile();
    p.port = port;
    cores.push_back(make(settings()));
    connects.push_back(std::make_unique<Background<ConnectionEvidence>>(
        cores.back()->connect(p, ConnectionMode::localProxy, [](ConnectionPhase) {})));
  }
  for (std::size_t i = 0; i < cores.size(); ++i) {
    SCOPED_TRACE(nodes[i].first);
    // Awaited one at a time; SCOPED_TRACE names the node in any failure.
    t.runUntil([&] { return connects[i]->done(); });
    const auto failure = connects[i]->failure<CoreFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), "经过该节点的实际 HTTPS 无法建立，未确认连接");
    EXPECT_TRUE(failure->retryable());
    EXPECT_EQ(cores[i]->corePid(), std::nullopt);
  }
  // The blocking node refuses once: the core gives up on that node after a single closed tunnel.
  EXPECT_EQ(keyed.refused(), 5u);
  EXPECT_EQ(blocking.refused(), 1u);
  // No trace request reached the test hosts by any of the three paths.
  EXPECT_TRUE(hosts.requests().empty());
}

TEST_F(DesktopXrayTest, TheCoreGetsTheProgramsEnvironmentWithTheAssetDirectoryAndTheDocumentOnStdin) {
  // Four spellings of the asset variable, all expected to be dropped and replaced.
  test::EnvironmentVariable upper("XRAY_LOCATION_ASSET", "/elsewhere");
  test::EnvironmentVariable dotted("xray.location.asset", "/old");
  test::EnvironmentVariable mixed("Xray_Location_Asset", "/mixed");
  test::EnvironmentVariable dottedUpper("XRAY.LOCATION.ASSET", "/older");
  // The core's other settings would let a user's environment add inbounds
  // or routes to ours: none reaches it.
  test::EnvironmentVariable config("XRAY_LOCATION_CONFIG", "/dropped");
  test::EnvironmentVariable dottedConfig("xray.location.confdir", "/dropped");
  // Kept: its upper-cased name starts with neither "XRAY_" nor "XRAY.", the rule the expected list
  // below applies.
  test::EnvironmentVariable unrelated("MY_XRAY_SETTING", "/kept");
  auto s = settings();
  // The pinned digest is compared in lower case.
  for (auto& c : s.pinnedSha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto core = make(std::move(s));
  connect(*core, profile());

  const auto assets = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  std::vector<std::string> expected;
  // Built in the program's own order, with the two asset variables appended last in this order, so
  // the comparison also checks ordering.
  for (const auto& variable : currentEnvironment()) {
    const std::string upperName = [&] {
      std::string name = variable.name;
      // ASCII-only upper-casing, the same folding the filter below relies on.
      for (auto& c : name) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      return name;
    }();
    if (upperName.starts_with("XRAY_") || upperName.starts_with("XRAY.")) continue;
    expected.push_back(variable.name + "=" + variable.value);
  }
  expected.push_back("XRAY_LOCATION_ASSET=" + assets);
  expected.push_back("xray.location.asset=" + assets);
  // Both the test run and the real run get the same environment.
  EXPECT_EQ(splitNul(dir.read("record/test.env")), expected);
  EXPECT_EQ(splitNul(dir.read("record/run.env")), expected);
  // The runs differ only by "-test"; each reads its document from standard input.
  EXPECT_EQ(splitNul(dir.read("record/test.args")), (std::vector<std::string>{"run", "-test", "-config", "stdin:"}));
  EXPECT_EQ(splitNul(dir.read("record/run.args")), (std::vector<std::string>{"run", "-config", "stdin:"}));

  // One document for both runs: HTTP first on the port that was reported.
  const auto document = dir.read("record/run.config");
  // Byte-identical documents, so what the test run accepted is what runs.
  EXPECT_EQ(dir.read("record/test.config"), document);
  const auto inbounds = boost::json::parse(document).at("inbounds").as_array();
  // Exactly two inbounds: the first is the HTTP inbound on the port the core reports, and the
  // second is on another port.
  ASSERT_EQ(inbounds.size(), 2u);
  EXPECT_EQ(inbounds[0].at("tag").as_string(), "local-http");
  EXPECT_EQ(inbounds[0].at("port").to_number<int>(), *core->localHttpPort());
  EXPECT_NE(inbounds[1].at("port"), inbounds[0].at("port"));
  // "eth0" is the device the fixture's route query prints, so the outbound is bound to the
  // interface the query named.
  EXPECT_EQ(
      boost::json::parse(document).at("outbounds").at(0).at("streamSettings").at("sockopt").at("interface").as_string(),
      "eth0");
  t.run(core->stop());
}

TEST_F(DesktopXrayTest, AModeNotOfferedIsRefusedWithoutTouchingTheConnection) {
  auto core = make(settings());
  // In this test's environment, only the local proxy is offered.
  EXPECT_EQ(core->modes(), std::set{ConnectionMode::localProxy});
  connect(*core, profile());
  const auto pid = core->corePid();
  // Each mode that is not offered is refused as not retryable, even though a connection already
  // stands.
  for (auto mode : {ConnectionMode::pac, ConnectionMode::tunnel, ConnectionMode::systemProxy}) {
    auto failure = connectFailure(*core, profile(), mode);
    EXPECT_EQ(failure.message(), "此桌面构建尚未接入该系统网络模式");
    EXPECT_FALSE(failure.retryable());
  }
  // Same pid, and the verification still passes: the refused connects did not touch the running
  // core.
  EXPECT_EQ(core->corePid(), pid);
  t.run(core->verifyConnectedExit(profile()));
  t.run(core->stop());
}

TEST_F(DesktopXrayTest, ASecondConnectCancelsTheFirstWhichTearsNothingDown) {
  auto core = make(settings());
  test::Background first(core->connect(profile(), ConnectionMode::localProxy,
                                       [this](ConnectionPhase phase) { phases.push_back(phase); }));
  // Two phases, preparing and connecting, so the first connect is mid-way when the second starts.
  t.runUntil([&] { return phases.size() == 2; });

  std::vector<ConnectionPhase> secondPhases;
  auto evidence = t.run(core->connect(profile(), ConnectionMode::localProxy,
                                      [&](ConnectionPhase phase) { secondPhases.push_back(phase); }));
  // The first ends with the cancellation message, while the second got all three phases and still
  // holds its core.
  t.runUntil([&] { return first.done(); });
  EXPECT_EQ(first.failureText(), "连接操作已取消");
  EXPECT_EQ(secondPhases.size(), 3u);
  EXPECT_EQ(evidence.exitIp, kNodeExit);
  // The second connection still stands.
  ASSERT_TRUE(core->corePid());
  t.run(core->verifyConnectedExit(profile()));
  t.run(core->stop());
}

TEST_F(DesktopXrayTest, StopCancelsAConnectAtEveryStageAndLeavesNothingRunning) {
  struct Case {
    const char* stage;
    const char* variable;
    bool stallTrace;
    // Reached when the core is at that stage.
    std::function<bool()> reached;
  };
  const std::vector<Case> cases{
      {"test run", "VELT_STANDIN_HANG_TEST", false, [&] { return recordedPid("test").has_value(); }},
      {"readiness", "VELT_STANDIN_PORTS_LATE", false, [&] { return recordedPid("run").has_value(); }},
      {"verification", nullptr, true, [&] { return phases.size() == 3 && !hosts.requests().empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    // Fresh record files, so a pid from the previous case cannot satisfy this case's reached
    // check.
    std::filesystem::remove_all(dir / "record");
    std::filesystem::create_directories(dir / "record");
    phases.clear();
    // Drops earlier scripted answers, so only the verification case stalls the trace.
    hosts.clearScripts();
    std::optional<test::EnvironmentVariable> variable;
    // The hang variable gets "1" and the late-ports variable gets "60".
    if (c.variable) variable.emplace(c.variable, std::string(c.variable) == "VELT_STANDIN_HANG_TEST" ? "1" : "60");
    if (c.stallTrace) {
      tools::HostAnswer stall;
      stall.stall = true;
      hosts.script("/cdn-cgi/trace", stall);
    }
    auto core = make(settings());
    test::Background connecting(core->connect(profile(), ConnectionMode::localProxy,
                                              [this](ConnectionPhase phase) { phases.push_back(phase); }));
    t.runUntil(c.reached);
    // Timed from the stop, so a connect that waited out its stage's limit would fail the bound
    // below.
    const auto before = std::chrono::steady_clock::now();
    t.run(core->stop());
    t.runUntil([&] { return connecting.done(); });
    // Well inside the stages' own limits (10 s, 4 s and 12 s).
    EXPECT_LT(std::chrono::steady_clock::now() - before, 8s);
    // The stop cut the stage off; what the cut-off step then met is not a
    // fault of the connect.
    EXPECT_EQ(connecting.failureText(), "连接操作已取消");
    EXPECT_EQ(core->corePid(), std::nullopt);
    for (const char* mode : {"test", "run"}) {
      if (auto pid = recordedPid(mode)) awaitGone(*pid);
    }
  }
}

// A core that ends while its exit is being checked cuts the probe off: that
// is the core's failure, not the node's (not retryable), however it ended.
TEST_F(DesktopXrayTest, ACoreEndingDuringTheExitCheckIsTheCoresFailure) {
  const std::pair<const char*, int> endings[] = {{"killed", SIGKILL}, {"terminated", SIGTERM}, {"failed", SIGUSR1}};
  for (const auto& [name, signal] : endings) {
    SCOPED_TRACE(name);
    // Stalls one trace request, so each pass holds its own connect inside the exit check.
    hosts.script("/cdn-cgi/trace", {.stall = true, .times = 1});
    // The count before this pass, so the wait below sees this pass's new trace request.
    const auto traces = hosts.requests().size();
    auto core = make(settings());
    test::Background connecting(core->connect(profile(), ConnectionMode::localProxy, [](ConnectionPhase) {}));
    // Also stops waiting if the connect ended early; the assertion then prints why.
    t.runUntil([&] { return hosts.requests().size() > traces || connecting.done(); });
    ASSERT_FALSE(connecting.done()) << connecting.failureText();
    const int pid = *core->corePid();
    ::kill(pid, signal);
    t.runUntil([&] { return connecting.done(); });
    auto failure = connecting.failure<CoreFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), "Xray 在验证过程中退出");
    // Not retryable, unlike the node failures above, whichever signal ended the core.
    EXPECT_FALSE(failure->retryable());
    EXPECT_EQ(core->corePid(), std::nullopt);
    awaitGone(pid);
  }
}

// The checks before anything starts: a stop while the executable is hashed
// or while the route query runs ends the connect, and nothing runs after it
// (no route query after the hash, no test run after the query).
TEST_F(DesktopXrayTest, AStopDuringTheChecksBeforeTheCoreStartsNothingMore) {
  // The route query notes each run and, while the gate exists, answers only
  // once the test opens the gate.
  const auto runs = dir / "ip-runs";
  // The script appends its pid to ip-runs and, while the gate is a FIFO, blocks reading it before
  // it answers.
  const auto gate = dir / "ip-gate";
  const auto ip = dir.write("gated-ip",
                            "#!/bin/sh\n"
                            "echo $$ >> '" + runs.string() + "'\n"
                            "[ -p '" + gate.string() + "' ] && read line < '" + gate.string() + "'\n"
                            "echo '[{\"dev\":\"eth0\"}]'\n",
                            true);
  struct Case {
    const char* stage;
    bool gated;
    std::function<bool()> reached;
    std::size_t queries;
  };
  // The hash stage is caught after one phase with no query run yet; the query stage is caught once
  // the script has written its pid.
  const std::vector<Case> cases{
      // The hash of the core takes many steps of the loop; the stop comes
      // in the first of them.
      {"executable check", false, [&] { return phases.size() == 1; }, 0},
      {"route query", true, [&] { return std::filesystem::exists(runs); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    // Each case starts with no runs file, so the reached check and the count below are this case's
    // own.
    std::filesystem::remove(runs);
    std::filesystem::remove_all(dir / "record");
    std::filesystem::create_directories(dir / "record");
    phases.clear();
    if (c.gated) {
      // The script waits only while this FIFO exists; it is removed at the end of each case.
      ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    }
    auto s = settings();
    s.route.ipProgram = ip.string();
    auto core = make(std::move(s));
    test::Background connecting(core->connect(profile(), ConnectionMode::localProxy,
                                              [this](ConnectionPhase phase) { phases.push_back(phase); }));
    t.runUntil(c.reached);
    t.run(core->stop());
    // Opening a FIFO for writing waits for its reader, so this reaches the blocked script and lets
    // it end.
    if (c.gated) std::ofstream(gate) << "answer\n";
    t.runUntil([&] { return connecting.done(); });

    EXPECT_EQ(connecting.failureText(), "连接操作已取消");
    std::vector<int> pids;
    std::ifstream in(runs);
    // One pid per query the script ran.
    for (int pid = 0; in >> pid;) pids.push_back(pid);
    EXPECT_EQ(pids.size(), c.queries);
    for (const int pid : pids) awaitGone(pid);
    // No test run was recorded, so nothing started after the stopped check.
    EXPECT_EQ(recordedPid("test"), std::nullopt);
    EXPECT_EQ(core->corePid(), std::nullopt);
    std::filesystem::remove(gate);
  }
}

TEST_F(DesktopXrayTest, TwoStopsShareOneCleanupAndAStubbornCoreIsKilled) {
  test::EnvironmentVariable stubborn("VELT_STANDIN_IGNORE_TERM", "1");
  auto s = settings();
  s.terminateGrace = 300ms;
  auto core = make(std::move(s));
  connect(*core, profile());
  const int pid = *core->corePid();

  // Two stops in flight together; one kill request in total shows they share a single cleanup.
  test::Background first(core->stop());
  test::Background second(core->stop());
  t.runUntil([&] { return first.done() && second.done(); });
  EXPECT_FALSE(first.error());
  EXPECT_FALSE(second.error());
  EXPECT_EQ(kills, 1);
  EXPECT_TRUE(processGone(pid));
}

TEST_F(DesktopXrayTest, ACoreNotConfirmedStoppedFailsTheStopAndTheNextStopTriesAgain) {
  test::EnvironmentVariable stubborn("VELT_STANDIN_IGNORE_TERM", "1");
  auto s = settings();
  s.terminateGrace = 200ms;
  s.killGrace = 200ms;
  auto core = make(std::move(s));
  connect(*core, profile());
  const int pid = *core->corePid();

  // The kill is counted but not sent, so the core outlives both graces.
  killWorks = false;
  EXPECT_EQ(failureOf(core->stop()).message(), "未能确认本次 Xray 进程已停止，请重试断开");
  // The core still running is still held, so a later stop can reach it.
  EXPECT_EQ(core->corePid(), pid);
  EXPECT_FALSE(processGone(pid));

  // With kills sent again, the retried stop ends the same process.
  killWorks = true;
  t.run(core->stop());
  EXPECT_EQ(core->corePid(), std::nullopt);
  EXPECT_TRUE(processGone(pid));
}

TEST_F(DesktopXrayTest, ConnectFailuresLeaveNoCore) {
  TemporaryDirectory elsewhere;
  // A byte-identical copy of the pinned core in a folder of its own.
  auto pinnedCopyIn = [](const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto core = folder / "xray";
    std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "xray", core);
    return core;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> environment;
    std::function<void(XraySettings&, ProxyProfile&)> change;
    const char* message;
  };
  const std::vector<Case> cases{
      {"no core", {}, [&](XraySettings& s, ProxyProfile&) { s.executableDirectory = elsewhere.path(); },
       "未安装固定版本的 Xray 核心，请查看安装说明"},
      {"one byte off",
       {},
       [&](XraySettings& s, ProxyProfile&) {
         // Flips one bit in the middle byte, giving the same size with a different digest.
         auto bytes = readFile(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "xray");
         bytes[bytes.size() / 2] ^= 0x01;
         elsewhere.write("off/xray", bytes, true);
         s.executableDirectory = elsewhere / "off";
       },
       "Xray 核心校验失败，拒绝运行"},
      {"last byte off (the file is read in pieces)",
       {},
       [&](XraySettings& s, ProxyProfile&) {
         // A flipped final byte: a hash that stopped before the last piece would still match.
         auto bytes = readFile(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "xray");
         bytes.back() ^= 0x01;
         elsewhere.write("last/xray", bytes, true);
         s.executableDirectory = elsewhere / "last";
       },
       "Xray 核心校验失败，拒绝运行"},
      // The pinned build, but somebody else could replace it.
      {"core writable by others",
       {},
       [&](XraySettings& s, ProxyProfile&) {
         const auto core = pinnedCopyIn(elsewhere / "shared-file");
         // The pinned build, but writable by others.
         std::filesystem::permissions(core, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
         s.executableDirectory = core.parent_path();
       },
       "Xray 核心校验失败，拒绝运行"},
      {"folder writable by its group",
       {},
       [&](XraySettings& s, ProxyProfile&) {
         const auto core = pinnedCopyIn(elsewhere / "shared-folder");
         // The file is intact, but its folder is writable by its group.
         std::filesystem::permissions(core.parent_path(), std::filesystem::perms::group_write,
                                      std::filesystem::perm_options::add);
         s.executableDirectory = core.parent_path();
       },
       "Xray 核心校验失败，拒绝运行"},
      {"core owned by another user",
       {},
       [&](XraySettings& s, ProxyProfile&) {
         // This case needs root to change the copy's owner; otherwise it points at an empty folder
         // and expects the not-installed message.
         const auto core = pinnedCopyIn(elsewhere / "foreign");
         // Only root can give a file away; as anybody else the file stays
         // ours and this case checks nothing new.
         if (::geteuid() == 0 && ::chown(core.c_str(), 65534, 65534) == 0) s.executableDirectory = core.parent_path();
         else s.executableDirectory = elsewhere / "none";
       },
       ::geteuid() == 0 ? "Xray 核心校验失败，拒绝运行" : "未安装固定版本的 Xray 核心，请查看安装说明"},
      {"refused document", {{"VELT_STANDIN_REFUSE_TEST", "1"}}, nullptr, "Xray 拒绝此连接配置，未更改网络"},
      {"hanging test run", {{"VELT_STANDIN_HANG_TEST", "1"}},
       [](XraySettings& s, ProxyProfile&) { s.testRunLimit = 300ms; }, "Xray 拒绝此连接配置，未更改网络"},
      {"hanging test run that ignores the terminate signal",
       {{"VELT_STANDIN_HANG_TEST", "1"}, {"VELT_STANDIN_IGNORE_TERM", "1"}},
       [](XraySettings& s, ProxyProfile&) { s.testRunLimit = 300ms; }, "Xray 拒绝此连接配置，未更改网络"},
      {"port never opens", {{"VELT_STANDIN_PORTS_LATE", "60"}},
       [](XraySettings& s, ProxyProfile&) { s.readinessLimit = 500ms; }, "Xray 本机监听或 TUN 网卡启动超时"},
      {"core exits at once", {{"VELT_STANDIN_EXIT_AT_ONCE", "1"}}, nullptr, "Xray 未能启动本机网络"},
      {"expiry while the port opens", {{"VELT_STANDIN_PORTS_LATE", "60"}},
       [](XraySettings&, ProxyProfile& p) { p.expiresAt = systemClock().now() + 1500ms; }, "连接授权已过期"},
      {"virtual interface",
       {},
       [&](XraySettings& s, ProxyProfile&) {
         // tun0 stands for a virtual device, which the route check must refuse.
         elsewhere.write("tun-ip", "#!/bin/sh\necho '[{\"dev\":\"tun0\"}]'\n", true);
         s.route.ipProgram = (elsewhere / "tun-ip").string();
       },
       "无法确认节点走本机物理网络，未借用其他 VPN 或代理连接"},
      {"no route tool", {}, [&](XraySettings& s, ProxyProfile&) { s.route.ipProgram = (elsewhere / "none").string(); },
       "无法启动 Xray 或完成安全验证，请核对安装和系统权限"},
  };
  // One fresh core per case, each started from empty record files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "record");
    std::filesystem::create_directories(dir / "record");
    // Each variable lives until the end of the case and is set only for that case.
    std::vector<std::unique_ptr<test::EnvironmentVariable>> environment;
    for (const auto& [name, value] : c.environment) environment.push_back(std::make_unique<test::EnvironmentVariable>(name, value));
    auto s = settings();
    auto p = profile();
    // Cases without a change use the fixture's settings and profile as they are.
    if (c.change) c.change(s, p);
    auto core = make(std::move(s));
    auto failure = connectFailure(*core, p);
    EXPECT_EQ(failure.message(), c.message);
    // Every failure here is not retryable, and no core or local port is left.
    EXPECT_FALSE(failure.retryable());
    EXPECT_EQ(core->corePid(), std::nullopt);
    EXPECT_EQ(core->localHttpPort(), std::nullopt);
    // A test or run process recorded before the failure must still exit.
    for (const char* mode : {"test", "run"}) {
      if (auto pid = recordedPid(mode)) awaitGone(*pid);
    }
  }
}

TEST_F(DesktopXrayGnomeTest, ACoreThatDiesAfterConnectingIsReportedOnceAndTheDesktopProxyRestored) {
  // Starts from mode 'none', so the restore can be seen putting it back.
  t.run(runCommand("gsettings", {"set", "org.gnome.system.proxy", "mode", "'none'"}));
  auto s = settings();
  // The real GNOME adapter, default-built.
  s.systemProxy = [] { return std::make_unique<GnomeProxy>(); };
  auto core = make(std::move(s));
  ASSERT_TRUE(core->modes().contains(ConnectionMode::systemProxy));
  std::vector<std::string> failures;
  auto subscription = core->failures().subscribe([&](const CoreExitReport& report) { failures.push_back(report.message); });

  connect(*core, profile(), ConnectionMode::systemProxy);
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  // The desktop is pointed at the core's local HTTP inbound.
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), std::to_string(*core->localHttpPort()));

  // The core crashes.
  ::kill(*core->corePid(), SIGKILL);
  t.runUntil([&] { return !failures.empty(); });
  // One report, and its message says the connection's network settings were restored.
  EXPECT_EQ(failures, std::vector<std::string>{"Xray 已停止，已恢复本次连接的网络设置"});
  EXPECT_EQ(core->corePid(), std::nullopt);
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
  // A later stop adds no second report for the same exit.
  t.run(core->stop());
  t.runUntilIdle();
  EXPECT_EQ(failures.size(), 1u);
}

// While the settings service hangs, the stop fails but still ends the core.
TEST_F(DesktopXrayGnomeTest, AHungSettingsServiceFailsTheStopButTheCoreStillStops) {
  t.run(runCommand("gsettings", {"set", "org.gnome.system.proxy", "mode", "'none'"}));
  // gsettings, until told to hang on every read.
  const auto wrapper = dir.write("gsettings-wrapper",
                                 "#!/bin/sh\n"
                                 "[ -e '" + (dir / "hang").string() + "' ] && exec sleep 600\n"
                                 "exec gsettings \"$@\"\n",
                                 true);
  auto s = settings();
  // The wrapper sleeps 600 s while hang exists; the adapter is given 300 ms with it, so the failed
  // stop below does not wait out the sleep.
  s.systemProxy = [wrapper] { return std::make_unique<GnomeProxy>(wrapper.string(), systemClock(), 300ms); };
  auto core = make(std::move(s));
  connect(*core, profile(), ConnectionMode::systemProxy);
  const int pid = *core->corePid();

  // Made after the connect, so the switch itself went through.
  dir.write("hang", "");
  EXPECT_EQ(failureOf(core->stop()).message(), "当前 GNOME 代理设置不可读取");
  // The core is stopped and gone even though the restore failed.
  EXPECT_EQ(core->corePid(), std::nullopt);
  awaitGone(pid);
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'") << "left for the next stop to restore";

  // With reads answering again, the next stop restores the desktop.
  std::filesystem::remove(dir / "hang");
  t.run(core->stop());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
}

}  // namespace
}  // namespace velt
