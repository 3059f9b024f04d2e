// The guard while a program holds a switch: a program killed with SIGKILL
// gets the user's own values back within a second, an orderly stop leaves
// no guard behind, a guard told to end still sees the desktop back, a
// user's change is never overwritten and there is never a second guard. Real processes: a program that switches the proxy
// as the supervisor does (proxy_owner), the guard it starts and gsettings.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/core/core_failure.h"
#include "app/core/proxy_guard.h"
#include "tests/guard/guard_fixture.h"
#include "tests/support/desktop_settings.h"

namespace velt {
namespace {

using namespace test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 8765;

class GuardProcessTest : public GuardTest {
 protected:
  GuardProcessTest() { setAll(userSettings()); }

  std::unique_ptr<OwnerProcess> startOwner() {
    auto owner = std::make_unique<OwnerProcess>(std::vector<std::string>{
        besideTests("proxy_owner").string(), "gnome", std::to_string(kPort), guard.string(), storage.string()});
    const std::string line = owner->readLine();
    EXPECT_TRUE(line.starts_with("switched ")) << line;
    guardPid = line.starts_with("switched ") ? std::stoi(line.substr(9)) : -1;
    return owner;
  }

  // Signals the guard; fails the test instead when there is none, as kill(2)
  // would take -1 for every process there is.
  void signalGuard(int number) {
    ASSERT_GT(guardPid, 0) << "no guard";
    ::kill(guardPid, number);
  }

  // Waits up to `limit` for the guard to exit, which it does once it has
  // restored and removed the journal.
  bool guardExitsWithin(std::chrono::milliseconds limit) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, guardPid, 0));
    if (pidfd < 0) return errno == ESRCH;
    pollfd exited{.fd = pidfd, .events = POLLIN, .revents = 0};
    const bool gone = ::poll(&exited, 1, static_cast<int>(limit.count())) == 1;
    ::close(pidfd);
    return gone;
  }

  int guardPid = -1;
};

TEST_F(GuardProcessTest, AKilledProgramsSwitchIsUndoneWithinASecond) {
  auto owner = startOwner();
  EXPECT_EQ(current(), switchedSettings(kPort));
  EXPECT_TRUE(journalExists());

  const auto killed = Clock::now();
  owner->kill();
  ASSERT_TRUE(guardExitsWithin(3s));
  const auto restored = Clock::now() - killed;
  EXPECT_LT(restored, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(restored).count() << " ms";
  owner->wait();
  EXPECT_EQ(current(), userSettings());
  EXPECT_FALSE(journalExists());
}

TEST_F(GuardProcessTest, AnOrderlyStopLeavesNoGuard) {
  auto owner = startOwner();
  ASSERT_FALSE(processGone(guardPid));
  owner->closeInput();
  EXPECT_EQ(owner->readLine(), "stopped");
  // Released and waited for by the program before it went on.
  EXPECT_TRUE(processGone(guardPid));
  EXPECT_EQ(owner->wait(), 0);
  EXPECT_EQ(current(), userSettings());
  EXPECT_FALSE(journalExists());
}

TEST_F(GuardProcessTest, NeverOverwritesTheUsersChange) {
  auto owner = startOwner();
  // The user set up a proxy of their own while connected.
  set("http.host", "'their.proxy'");
  const Settings theirs = current();
  owner->kill();
  ASSERT_TRUE(guardExitsWithin(3s));
  EXPECT_EQ(current(), theirs);
  EXPECT_FALSE(journalExists());
}

TEST_F(GuardProcessTest, ThereIsNeverASecondGuard) {
  auto first = startOwner();
  // A second program finds the desktop switched and stops at the settings;
  // one that got past them finds the journal held.
  {
    OwnerProcess second(std::vector<std::string>{besideTests("proxy_owner").string(), "gnome", "9999", guard.string(),
                                                 storage.string()});
    EXPECT_EQ(second.readLine(), "failed GNOME 已配置代理或 PAC，请使用仅本机代理模式");
  }
  set("mode", "'none'");
  {
    OwnerProcess third(std::vector<std::string>{besideTests("proxy_owner").string(), "gnome", "9999", guard.string(),
                                                storage.string()});
    EXPECT_EQ(third.readLine(), "failed GNOME 代理设置未能更新");
  }
  // Nothing of the refused switches was written, the first one's journal
  // still stands.
  Settings expected = switchedSettings(kPort);
  expected["mode"] = "'none'";
  EXPECT_EQ(current(), expected);
  EXPECT_FALSE(processGone(guardPid));
  first->closeInput();
  EXPECT_EQ(first->readLine(), "stopped");
}

// A logout or a stopped session sends SIGTERM to the guard along with the
// program: the guard gives the program its moment to finish its own way
// out, and puts the desktop back itself when it does not.
TEST_F(GuardProcessTest, TerminatedTheGuardStillSeesTheDesktopBack) {
  enum class Owner { stuck, stopsInTime, terminatedToo };
  struct Case {
    const char* name;
    Owner owner;
  };
  const std::vector<Case> cases{
      {"its program stuck", Owner::stuck},
      {"its program stopping in time", Owner::stopsInTime},
      {"its program ended at the same moment", Owner::terminatedToo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = startOwner();
    ASSERT_GT(guardPid, 0);
    ASSERT_EQ(current(), switchedSettings(kPort));
    switch (c.owner) {
      case Owner::stuck:
        owner->signal(SIGSTOP);
        signalGuard(SIGTERM);
        break;
      case Owner::stopsInTime:
        signalGuard(SIGTERM);
        owner->closeInput();
        EXPECT_EQ(owner->readLine(), "stopped");
        break;
      case Owner::terminatedToo:
        owner->signal(SIGTERM);
        signalGuard(SIGTERM);
        break;
    }
    // Its grace is two seconds; the bound only keeps a guard that never
    // ends from holding the test.
    ASSERT_TRUE(guardExitsWithin(10s));
    EXPECT_EQ(current(), userSettings());
    EXPECT_FALSE(journalExists());
  }
}

// GNOME's real backend with its session bus gone before the restore (the
// end of a session): gsettings writes nothing and says nothing, so neither
// the guard nor the next start may claim the desktop back.
class GuardOnDconfTest : public GuardProcessTest {
 protected:
  GuardOnDconfTest() { setAll(userSettings()); }
  DconfSession dconf{dir / "dconf"};
};

TEST_F(GuardOnDconfTest, ABusGoneBeforeTheRestoreKeepsTheJournalForTheNextStart) {
  auto owner = startOwner();
  ASSERT_EQ(current(), switchedSettings(kPort));
  dconf.endBus();
  owner->kill();
  ASSERT_TRUE(guardExitsWithin(10s));
  owner->wait();
  EXPECT_EQ(current(), switchedSettings(kPort));
  EXPECT_TRUE(journalExists());
  EXPECT_EQ(recover(), "failed");
  EXPECT_TRUE(journalExists());

  dconf.startBus();
  EXPECT_EQ(recover(), "restored");
  EXPECT_EQ(current(), userSettings());
  EXPECT_FALSE(journalExists());
}

// Plasma's switch is journalled and guarded alike: kwriteconfig5 and
// kreadconfig5 on a home of the test's own.
TEST_F(GuardProcessTest, APlasmaSwitchIsUndoneToo) {
  test::EnvironmentVariable home("HOME", dir.path().string());
  // No bus to tell running programs on, and none started for it.
  test::EnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  auto read = [&](const std::string& key) {
    auto result =
        t.run(runCommand("kreadconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key}));
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result.output;
  };
  t.run(runCommand("kwriteconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", "httpProxy",
                                     "http://proxy.corp 3128"}));
  OwnerProcess owner(std::vector<std::string>{besideTests("proxy_owner").string(), "kde", std::to_string(kPort),
                                              guard.string(), storage.string()});
  const std::string line = owner.readLine();
  ASSERT_TRUE(line.starts_with("switched ")) << line;
  EXPECT_EQ(read("ProxyType"), "1");
  EXPECT_EQ(read("httpsProxy"), "http://127.0.0.1 " + std::to_string(kPort));
  guardPid = std::stoi(line.substr(9));
  owner.kill();
  ASSERT_TRUE(guardExitsWithin(3s));
  EXPECT_EQ(read("ProxyType"), "");
  EXPECT_EQ(read("httpProxy"), "http://proxy.corp 3128");
  EXPECT_EQ(read("httpsProxy"), "");
  EXPECT_FALSE(journalExists());
}

// The program's side on its own loop: a guard that cannot journal fails the
// switch before anything is written.
TEST_F(GuardProcessTest, AGuardThatCannotJournalFailsTheSwitchUnwritten) {
  dir.write("storage", "a file where the directory should be");
  GnomeProxy proxy;
  ProxyGuardSettings settings{.program = guard, .storageDirectory = storage};
  try {
    t.run(enableGuarded(proxy, kPort, settings));
    ADD_FAILURE() << "switched";
  } catch (const CoreFailure& failure) {
    EXPECT_EQ(failure.message(), "GNOME 代理设置未能更新");
  }
  EXPECT_EQ(current(), userSettings());
}

}  // namespace
}  // namespace velt
