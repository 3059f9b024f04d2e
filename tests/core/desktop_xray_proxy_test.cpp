// The order of the desktop proxy switch around the core: switched only once
// the exit is proven, put back before the core is signalled, and put back
// whenever a connection that switched it ends, with the real gsettings on a
// keyfile backend of the test's own.

#include "tests/core/desktop_xray_fixture.h"

#include "app/core/proxy_journal.h"

namespace velt {
namespace {

using namespace test;

// The real GNOME adapter, watched: it notes what the world looked like at
// the moment of each switch, and can hold a switch open after it was made.
class WatchedProxy final : public SystemProxy {
 public:
  struct World {
    std::function<bool()> exitVerified;
    std::function<bool()> coreSignalled;
  };
  WatchedProxy(std::string program, World world) : _real(std::move(program)), _world(std::move(world)) {}

  asio::awaitable<void> enable(std::uint16_t port, SwitchJournal journal) override {
    switchedAfterVerification = _world.exitVerified();
    co_await _real.enable(port, std::move(journal));
    ++enables;
    if (hold) co_await release.wait();
  }
  asio::awaitable<void> restore() override {
    restoredBeforeSignal = !_world.coreSignalled();
    ++restores;
    co_await _real.restore();
  }

  bool hold = false;
  Event release;
  int enables = 0;
  int restores = 0;
  std::optional<bool> switchedAfterVerification;
  std::optional<bool> restoredBeforeSignal;

 private:
  GnomeProxy _real;
  World _world;
};

class DesktopXrayProxyOrder : public DesktopXrayGnomeTest {
 protected:
  DesktopXrayProxyOrder() {
    // gsettings itself, unless the test makes its writes fail.
    dir.write("gsettings",
              "#!/bin/sh\n"
              "if [ \"$1\" = set ] && [ -e '" + (dir / "fail-writes").string() + "' ]; then exit 1; fi\n"
              "exec gsettings \"$@\"\n",
              true);
    t.run(runCommand("gsettings", {"set", "org.gnome.system.proxy", "mode", "'none'"}));
  }

  std::shared_ptr<DesktopXray> makeWatched() {
    auto s = settings();
    s.systemProxy = [this]() -> std::unique_ptr<SystemProxy> {
      auto watched = std::make_unique<WatchedProxy>(
          (dir / "gsettings").string(),
          WatchedProxy::World{[this] { return traceAnswered(); },
                              [this] { return std::filesystem::exists(dir / "record/run.signal"); }});
      proxy = watched.get();
      return watched;
    };
    return make(std::move(s));
  }

  bool traceAnswered() {
    for (const auto& request : hosts.requests()) {
      if (request.target == "/cdn-cgi/trace" && request.peer == kNodeExit) return true;
    }
    return false;
  }
  std::string mode() { return get("org.gnome.system.proxy", "mode"); }
  void failWrites() { dir.write("fail-writes", ""); }

  // Starts a system-proxy connect and gives its outcome once it ends.
  test::Background<ConnectionEvidence> startConnect(DesktopXray& core) {
    return test::Background(core.connect(profile(), ConnectionMode::systemProxy, [](ConnectionPhase) {}));
  }

  WatchedProxy* proxy = nullptr;
};

TEST_F(DesktopXrayProxyOrder, SwitchesAfterTheExitIsProvenAndRestoresBeforeTheCoreIsSignalled) {
  auto core = makeWatched();
  connect(*core, profile(), ConnectionMode::systemProxy);
  EXPECT_EQ(proxy->switchedAfterVerification, true);
  EXPECT_EQ(mode(), "'manual'");
  // Journalled by a guard while switched.
  const auto journal = dir / "storage" / proxyJournalFileName;
  EXPECT_TRUE(std::filesystem::exists(journal));
  const auto guard = core->proxyGuardPid();
  ASSERT_TRUE(guard);

  t.run(core->stop());
  EXPECT_EQ(proxy->restores, 1);
  EXPECT_EQ(proxy->restoredBeforeSignal, true);
  EXPECT_TRUE(std::filesystem::exists(dir / "record/run.signal")) << "the core was told to stop after that";
  EXPECT_EQ(mode(), "'none'");
  // Released and gone with the stop, and its journal with it.
  EXPECT_EQ(core->proxyGuardPid(), std::nullopt);
  EXPECT_TRUE(processGone(*guard));
  EXPECT_FALSE(std::filesystem::exists(journal));
}

// A guard that dies while the desktop is switched is replaced at once by a
// new one for the same switch, which the stop then releases.
TEST_F(DesktopXrayProxyOrder, AGuardThatDiesWhileSwitchedIsReplaced) {
  auto core = makeWatched();
  connect(*core, profile(), ConnectionMode::systemProxy);
  const auto first = core->proxyGuardPid();
  ASSERT_TRUE(first);
  ::kill(*first, SIGKILL);
  t.runUntil([&] { return core->proxyGuardPid() != first; });
  const auto second = core->proxyGuardPid();
  ASSERT_TRUE(second);
  EXPECT_FALSE(processGone(*second));
  EXPECT_TRUE(std::filesystem::exists(dir / "storage" / proxyJournalFileName));
  EXPECT_EQ(mode(), "'manual'");

  t.run(core->stop());
  EXPECT_EQ(mode(), "'none'");
  EXPECT_EQ(core->proxyGuardPid(), std::nullopt);
  awaitGone(*second);
  EXPECT_FALSE(std::filesystem::exists(dir / "storage" / proxyJournalFileName));
}

TEST_F(DesktopXrayProxyOrder, AFailureAfterASuccessfulSwitchPutsTheDesktopBack) {
  auto core = makeWatched();
  proxy->hold = true;
  auto pending = startConnect(*core);
  t.runUntil([&] { return proxy->enables == 1; });
  EXPECT_EQ(mode(), "'manual'");
  // The core dies while the switch is still being finished.
  ::kill(*recordedPid("run"), SIGKILL);
  awaitGone(*recordedPid("run"));
  proxy->release.set();
  t.runUntil([&] { return pending.done(); });
  EXPECT_EQ(pending.failureText(), "Xray 连接已停止");
  EXPECT_EQ(proxy->restores, 1);
  EXPECT_EQ(mode(), "'none'");
  EXPECT_EQ(core->corePid(), std::nullopt);
}

TEST_F(DesktopXrayProxyOrder, AFailingSwitchStopsTheCoreAndLeavesTheDesktopAlone) {
  auto core = makeWatched();
  failWrites();
  auto failure = connectFailure(*core, profile(), ConnectionMode::systemProxy);
  EXPECT_EQ(failure.message(), "GNOME 代理设置未能更新");
  EXPECT_EQ(mode(), "'none'");
  EXPECT_EQ(core->proxyGuardPid(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "storage" / proxyJournalFileName));
  EXPECT_EQ(core->corePid(), std::nullopt);
  awaitGone(*recordedPid("run"));
}

TEST_F(DesktopXrayProxyOrder, AStopDuringTheSwitchWaitsForItThenRestoresFirst) {
  auto core = makeWatched();
  proxy->hold = true;
  auto pending = startConnect(*core);
  t.runUntil([&] { return proxy->enables == 1; });

  test::Background stop(core->stop());
  t.runUntilIdle();
  EXPECT_FALSE(stop.done()) << "the stop waits for the switch to finish";
  EXPECT_EQ(proxy->restores, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "record/run.signal"));

  proxy->release.set();
  t.runUntil([&] { return stop.done() && pending.done(); });
  EXPECT_EQ(pending.failureText(), "连接操作已取消");
  EXPECT_EQ(proxy->restoredBeforeSignal, true);
  EXPECT_EQ(mode(), "'none'");
  awaitGone(*recordedPid("run"));
}

TEST_F(DesktopXrayProxyOrder, ACoreThatDiesWhenTheDesktopCannotBePutBackIsReportedAsAFailedRestore) {
  auto core = makeWatched();
  std::vector<CoreExitReport> reports;
  auto subscription = core->failures().subscribe([&](const CoreExitReport& report) { reports.push_back(report); });
  connect(*core, profile(), ConnectionMode::systemProxy);
  failWrites();
  ::kill(*core->corePid(), SIGKILL);
  t.runUntil([&] { return !reports.empty(); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "Xray 已停止，网络恢复失败，请在本机检查系统代理或 TUN 网卡");
  EXPECT_TRUE(reports[0].restoreFailed);
  EXPECT_EQ(core->corePid(), std::nullopt);
  EXPECT_EQ(mode(), "'manual'") << "left as it was: the restore could not write";
}

}  // namespace
}  // namespace velt
