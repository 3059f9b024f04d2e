#include "tests/core/desktop_xray_fixture.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using namespace test;

TEST(DesktopXray, OffersSystemProxyOnlyOnGnomeAndStopsAtOnceWithoutACore) {
  TestLoop t;
  for (const auto& [desktop, gnome] : {std::pair{"ubuntu:GNOME", true}, std::pair{"KDE", false}}) {
    test::EnvironmentVariable variable("XDG_CURRENT_DESKTOP", desktop);
    auto core = std::make_shared<DesktopXray>();
    EXPECT_EQ(core->modes().contains(ConnectionMode::systemProxy), gnome) << desktop;
    EXPECT_TRUE(core->modes().contains(ConnectionMode::localProxy));
    t.run(core->stop());
    t.run(core->cancelMeasurements());
  }
}

TEST_F(DesktopXrayTest, ConnectsThroughTheNodeVerifiesItsExitAndStopsClean) {
  auto core = make(settings());
  std::vector<std::string> failures;
  auto subscription = core->failures().subscribe([&](const CoreExitReport& report) { failures.push_back(report.message); });
  EXPECT_EQ(failureOf(core->verifyConnectedExit(profile())).message(), "当前没有可验证的本机 VPN 连接");

  auto evidence = connect(*core, profile());
  EXPECT_EQ(phases, (std::vector{ConnectionPhase::preparing, ConnectionPhase::connecting, ConnectionPhase::verifying}));
  EXPECT_EQ(evidence.exitIp, kNodeExit);
  EXPECT_EQ(evidence.exitCountry, "JP");
  EXPECT_TRUE(evidence.verified);
  ASSERT_TRUE(core->localHttpPort());
  EXPECT_EQ(evidence.localProxyPort, core->localHttpPort());
  EXPECT_EQ(node.carried(), 1u);

  // A page fetched through the local HTTP inbound leaves at the node too.
  HttpClient::Options options;
  options.extraTrustPem = hosts.certificates().caPem;
  options.proxy = "PROXY 127.0.0.1:" + std::to_string(*core->localHttpPort());
  HttpClient client(options);
  const auto status = t.run([](HttpClient& client) -> asio::awaitable<int> {
    auto url = boost::urls::url(std::string("https://") + build::latencyHost + "/generate_204");
    auto request = co_await client.open(HttpMethod::get, url);
    co_await request->send();
    co_return request->status();
  }(client));
  EXPECT_EQ(status, 204);
  EXPECT_EQ(hosts.requests().back().peer, kNodeExit);

  t.run(core->verifyConnectedExit(profile()));
  auto changed = profile();
  changed.expectedCountryCode = "DE";
  EXPECT_TRUE(failureOf(core->verifyConnectedExit(changed)).retryable());

  const int pid = *core->corePid();
  t.run(core->stop());
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(core->corePid(), std::nullopt);
  EXPECT_EQ(core->localHttpPort(), std::nullopt);
  EXPECT_EQ(failureOf(core->verifyConnectedExit(profile())).message(), "当前没有可验证的本机 VPN 连接");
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

TEST_F(DesktopXrayTest, TheCoreGetsTheProgramsEnvironmentWithTheAssetDirectoryAndTheDocumentOnStdin) {
  test::EnvironmentVariable upper("XRAY_LOCATION_ASSET", "/elsewhere");
  test::EnvironmentVariable dotted("xray.location.asset", "/old");
  test::EnvironmentVariable mixed("Xray_Location_Asset", "/mixed");
  test::EnvironmentVariable dottedUpper("XRAY.LOCATION.ASSET", "/older");
  test::EnvironmentVariable unrelated("XRAY_LOCATION_CONFIG", "/kept");
  auto s = settings();
  // The pinned digest is compared in lower case.
  for (auto& c : s.pinnedSha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto core = make(std::move(s));
  connect(*core, profile());

  const auto assets = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  std::vector<std::string> expected;
  for (const auto& variable : currentEnvironment()) {
    if (variable.name == "XRAY_LOCATION_ASSET" || variable.name == "xray.location.asset" ||
        variable.name == "Xray_Location_Asset" || variable.name == "XRAY.LOCATION.ASSET") {
      continue;
    }
    expected.push_back(variable.name + "=" + variable.value);
  }
  expected.push_back("XRAY_LOCATION_ASSET=" + assets);
  expected.push_back("xray.location.asset=" + assets);
  EXPECT_EQ(splitNul(dir.read("record/test.env")), expected);
  EXPECT_EQ(splitNul(dir.read("record/run.env")), expected);
  EXPECT_EQ(splitNul(dir.read("record/test.args")), (std::vector<std::string>{"run", "-test", "-config", "stdin:"}));
  EXPECT_EQ(splitNul(dir.read("record/run.args")), (std::vector<std::string>{"run", "-config", "stdin:"}));

  // One document for both runs: HTTP first on the port that was reported.
  const auto document = dir.read("record/run.config");
  EXPECT_EQ(dir.read("record/test.config"), document);
  const auto inbounds = boost::json::parse(document).at("inbounds").as_array();
  ASSERT_EQ(inbounds.size(), 2u);
  EXPECT_EQ(inbounds[0].at("tag").as_string(), "local-http");
  EXPECT_EQ(inbounds[0].at("port").to_number<int>(), *core->localHttpPort());
  EXPECT_NE(inbounds[1].at("port"), inbounds[0].at("port"));
  EXPECT_EQ(
      boost::json::parse(document).at("outbounds").at(0).at("streamSettings").at("sockopt").at("interface").as_string(),
      "eth0");
  t.run(core->stop());
}

TEST_F(DesktopXrayTest, AModeNotOfferedIsRefusedWithoutTouchingTheConnection) {
  auto core = make(settings());
  EXPECT_EQ(core->modes(), std::set{ConnectionMode::localProxy});
  connect(*core, profile());
  const auto pid = core->corePid();
  for (auto mode : {ConnectionMode::pac, ConnectionMode::tunnel, ConnectionMode::systemProxy}) {
    auto failure = connectFailure(*core, profile(), mode);
    EXPECT_EQ(failure.message(), "此桌面构建尚未接入该系统网络模式");
    EXPECT_FALSE(failure.retryable());
  }
  EXPECT_EQ(core->corePid(), pid);
  t.run(core->verifyConnectedExit(profile()));
  t.run(core->stop());
}

TEST_F(DesktopXrayTest, ASecondConnectCancelsTheFirstWhichTearsNothingDown) {
  auto core = make(settings());
  test::Background first(core->connect(profile(), ConnectionMode::localProxy,
                                       [this](ConnectionPhase phase) { phases.push_back(phase); }));
  t.runUntil([&] { return phases.size() == 2; });

  std::vector<ConnectionPhase> secondPhases;
  auto evidence = t.run(core->connect(profile(), ConnectionMode::localProxy,
                                      [&](ConnectionPhase phase) { secondPhases.push_back(phase); }));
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
    std::filesystem::remove_all(dir / "record");
    std::filesystem::create_directories(dir / "record");
    phases.clear();
    hosts.clearScripts();
    std::optional<test::EnvironmentVariable> variable;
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

TEST_F(DesktopXrayTest, TwoStopsShareOneCleanupAndAStubbornCoreIsKilled) {
  test::EnvironmentVariable stubborn("VELT_STANDIN_IGNORE_TERM", "1");
  auto s = settings();
  s.terminateGrace = 300ms;
  auto core = make(std::move(s));
  connect(*core, profile());
  const int pid = *core->corePid();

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

  killWorks = false;
  EXPECT_EQ(failureOf(core->stop()).message(), "未能确认本次 Xray 进程已停止，请重试断开");
  EXPECT_EQ(core->corePid(), pid);
  EXPECT_FALSE(processGone(pid));

  killWorks = true;
  t.run(core->stop());
  EXPECT_EQ(core->corePid(), std::nullopt);
  EXPECT_TRUE(processGone(pid));
}

TEST_F(DesktopXrayTest, ConnectFailuresLeaveNoCore) {
  TemporaryDirectory elsewhere;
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
         auto bytes = readFile(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "xray");
         bytes[bytes.size() / 2] ^= 0x01;
         elsewhere.write("off/xray", bytes, true);
         s.executableDirectory = elsewhere / "off";
       },
       "Xray 核心校验失败，拒绝运行"},
      {"last byte off (the file is read in pieces)",
       {},
       [&](XraySettings& s, ProxyProfile&) {
         auto bytes = readFile(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "xray");
         bytes.back() ^= 0x01;
         elsewhere.write("last/xray", bytes, true);
         s.executableDirectory = elsewhere / "last";
       },
       "Xray 核心校验失败，拒绝运行"},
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
         elsewhere.write("tun-ip", "#!/bin/sh\necho '[{\"dev\":\"tun0\"}]'\n", true);
         s.route.ipProgram = (elsewhere / "tun-ip").string();
       },
       "无法确认节点走本机物理网络，未借用其他 VPN 或代理连接"},
      {"no route tool", {}, [&](XraySettings& s, ProxyProfile&) { s.route.ipProgram = (elsewhere / "none").string(); },
       "无法启动 Xray 或完成安全验证，请核对安装和系统权限"},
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
    auto failure = connectFailure(*core, p);
    EXPECT_EQ(failure.message(), c.message);
    EXPECT_FALSE(failure.retryable());
    EXPECT_EQ(core->corePid(), std::nullopt);
    EXPECT_EQ(core->localHttpPort(), std::nullopt);
    for (const char* mode : {"test", "run"}) {
      if (auto pid = recordedPid(mode)) awaitGone(*pid);
    }
  }
}

TEST_F(DesktopXrayGnomeTest, ACoreThatDiesAfterConnectingIsReportedOnceAndTheDesktopProxyRestored) {
  t.run(runCommand("gsettings", {"set", "org.gnome.system.proxy", "mode", "'none'"}));
  auto s = settings();
  s.systemProxy = [] { return std::make_unique<GnomeProxy>(); };
  auto core = make(std::move(s));
  ASSERT_TRUE(core->modes().contains(ConnectionMode::systemProxy));
  std::vector<std::string> failures;
  auto subscription = core->failures().subscribe([&](const CoreExitReport& report) { failures.push_back(report.message); });

  connect(*core, profile(), ConnectionMode::systemProxy);
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), std::to_string(*core->localHttpPort()));

  // The core crashes.
  ::kill(*core->corePid(), SIGKILL);
  t.runUntil([&] { return !failures.empty(); });
  EXPECT_EQ(failures, std::vector<std::string>{"Xray 已停止，已恢复本次连接的网络设置"});
  EXPECT_EQ(core->corePid(), std::nullopt);
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
  t.run(core->stop());
  t.runUntilIdle();
  EXPECT_EQ(failures.size(), 1u);
}

TEST_F(DesktopXrayGnomeTest, AHungSettingsServiceFailsTheStopButTheCoreStillStops) {
  t.run(runCommand("gsettings", {"set", "org.gnome.system.proxy", "mode", "'none'"}));
  // gsettings, until told to hang on every read.
  const auto wrapper = dir.write("gsettings-wrapper",
                                 "#!/bin/sh\n"
                                 "[ -e '" + (dir / "hang").string() + "' ] && exec sleep 600\n"
                                 "exec gsettings \"$@\"\n",
                                 true);
  auto s = settings();
  s.systemProxy = [wrapper] { return std::make_unique<GnomeProxy>(wrapper.string(), systemClock(), 300ms); };
  auto core = make(std::move(s));
  connect(*core, profile(), ConnectionMode::systemProxy);
  const int pid = *core->corePid();

  dir.write("hang", "");
  EXPECT_EQ(failureOf(core->stop()).message(), "当前 GNOME 代理设置不可读取");
  EXPECT_EQ(core->corePid(), std::nullopt);
  awaitGone(pid);
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'") << "left for the next stop to restore";

  std::filesystem::remove(dir / "hang");
  t.run(core->stop());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
}

}  // namespace
}  // namespace velt
