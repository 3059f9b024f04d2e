// The recovery at the next start: the real guard program puts back a
// switch whose owner is gone, and only when the settings are still
// exactly the switch; everything else is left as it is.

#include <string>
#include <vector>

#include <sys/file.h>
#include <unistd.h>

#include "guard/journal_files.h"
#include "tests/guard/guard_fixture.h"

namespace velt {
namespace {

using namespace test;

class RecoveryTest : public GuardTest {
 protected:
  // A journal of a switch to `port` owned by `owner`.
  void journal(const ProcessIdentity& owner, int port = 8080) {
    guard::writeJournal(storage, ProxyJournal{.owner = owner, .change = gnomeSwitch(port)});
  }

  // A process that ran in this boot and has ended.
  ProcessIdentity endedProcess() {
    auto self = guard::identityOf(::getpid());
    ProcessIdentity ended = *self;
    ended.startTime = "1";
    return ended;
  }
};

TEST_F(RecoveryTest, PutsBackASwitchLeftByAProcessThatIsGone) {
  auto sameBoot = endedProcess();
  auto otherBoot = *guard::identityOf(::getpid());
  otherBoot.bootId = "an-earlier-boot";
  for (const auto& owner : {sameBoot, otherBoot}) {
    setAll(switchedSettings(8080));
    journal(owner);
    EXPECT_EQ(recover(), "restored");
    EXPECT_EQ(current(), userSettings());
    EXPECT_FALSE(journalExists());
  }
  // Nothing left to do at the start after.
  EXPECT_EQ(recover(), "none");
}

TEST_F(RecoveryTest, LeavesWhatTheUserChangedAndOnlyDropsTheRecord) {
  struct Case {
    const char* name;
    const char* value;
  };
  const std::vector<Case> cases{
      {"mode", "'none'"},                 // switched off by hand
      {"mode", "'auto'"},                 // a PAC address of the user's
      {"http.host", "'their.proxy'"},     // another manual proxy
      {"https.port", "9999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.value);
    setAll(switchedSettings(8080));
    set(c.name, c.value);
    const Settings theirs = current();
    journal(endedProcess());
    EXPECT_EQ(recover(), "cleared");
    EXPECT_EQ(current(), theirs);
    EXPECT_FALSE(journalExists());
  }
}

TEST_F(RecoveryTest, NeverTouchesARunningOwnersSwitchOrAForeignRecord) {
  setAll(switchedSettings(8080));
  journal(*guard::identityOf(::getpid()));
  EXPECT_EQ(recover(), "running");
  EXPECT_TRUE(journalExists());

  // A torn record: nothing to trust, nothing written, the file left.
  const std::string whole = dir.read("storage/" + std::string(proxyJournalFileName));
  dir.write("storage/" + std::string(proxyJournalFileName), whole.substr(0, whole.size() / 2));
  ::chmod((storage / proxyJournalFileName).c_str(), 0600);
  EXPECT_EQ(recover(), "ignored");
  EXPECT_TRUE(journalExists());
  EXPECT_EQ(current(), switchedSettings(8080));
}

TEST_F(RecoveryTest, WaitsForWhoeverHoldsTheRecord) {
  setAll(switchedSettings(8080));
  journal(endedProcess());
  {
    // Another instance's guard or recovery at work.
    auto lock = guard::JournalLock::tryTake(storage);
    ASSERT_TRUE(lock);
    EXPECT_EQ(recover(), "busy");
    EXPECT_EQ(current(), switchedSettings(8080));
  }
  EXPECT_EQ(recover(), "restored");
}

TEST_F(RecoveryTest, AFailedRestoreKeepsTheRecordForTheNextStart) {
  setAll(switchedSettings(8080));
  journal(endedProcess());
  {
    // gsettings finds no schemas: every read fails.
    test::EnvironmentVariable dataDirs("XDG_DATA_DIRS", (dir / "empty").string());
    test::EnvironmentVariable dataHome("XDG_DATA_HOME", (dir / "empty").string());
    EXPECT_EQ(recover(), "failed");
  }
  EXPECT_TRUE(journalExists());
  EXPECT_EQ(recover(), "restored");
  EXPECT_EQ(current(), userSettings());
}

}  // namespace
}  // namespace velt
