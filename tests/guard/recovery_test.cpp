// The recovery at the next start: the real guard program puts back a
// switch whose owner is gone, key by key where the settings still hold
// what it wrote; everything else is left as it is, and a journal it cannot
// act on stays.

#include <string>
#include <tuple>
#include <vector>

#include <sys/file.h>
#include <sys/stat.h>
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

  // Runs `program` with `input` on its standard input, as a user without
  // the power to pass over file permissions (root gives it up for the run).
  CommandResult runWithoutOverridingPermissions(const std::string& program, std::vector<std::string> arguments,
                                                const std::string& input) {
    if (::geteuid() == 0) {
      const std::string dropped = "-dac_override,-dac_read_search";
      arguments.insert(arguments.begin(), {"--inh-caps=" + dropped, "--bounding-set=" + dropped, program});
    }
    auto child = ChildProcess::start(
        ChildOptions{::geteuid() == 0 ? "setpriv" : program, std::move(arguments), std::nullopt, ChildOutput::capture});
    t.run(child->writeStdinAndClose(input));
    CommandResult result;
    result.output = t.run(child->output());
    result.exit = t.run(child->wait());
    return result;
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

// Key by key: whatever still holds what the switch wrote goes back, also
// from a switch cut short before its last write; what the user changed
// stays. "restored" only when something was put back.
TEST_F(RecoveryTest, PutsBackKeyByKeyWhatIsStillOurs) {
  auto with = [](Settings base, const Settings& changes) {
    for (const auto& [name, value] : changes) base[name] = value;
    return base;
  };
  const Settings user = userSettings();
  const Settings switched = switchedSettings(8080);
  struct Case {
    const char* name;
    Settings found;
    const char* answer;
    Settings left;
  };
  const std::vector<Case> cases{
      {"switched off by hand", with(switched, {{"mode", "'none'"}}), "restored", user},
      {"a PAC address of the user's", with(switched, {{"mode", "'auto'"}}), "restored",
       with(user, {{"mode", "'auto'"}})},
      {"cut after the http writes", with(user, {{"http.host", "'127.0.0.1'"}, {"http.port", "8080"}}), "restored",
       user},
      {"cut after three writes, one changed since",
       with(user, {{"http.host", "'their.proxy'"}, {"http.port", "8080"}, {"https.host", "'127.0.0.1'"}}), "restored",
       with(user, {{"http.host", "'their.proxy'"}})},
      {"another manual proxy", with(switched, {{"http.host", "'their.proxy'"}}), "cleared",
       with(switched, {{"http.host", "'their.proxy'"}})},
      {"another manual port", with(switched, {{"https.port", "9999"}}), "cleared",
       with(switched, {{"https.port", "9999"}})},
      {"nothing of it left", with(user, {{"http.port", "8000"}}), "cleared", with(user, {{"http.port", "8000"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setAll(c.found);
    journal(endedProcess());
    EXPECT_EQ(recover(), c.answer);
    EXPECT_EQ(current(), c.left);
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

// A storage path that cannot be examined: the guard answers "failed" and
// ends with its own code, never an abort, whether it recovers or is asked
// to journal a switch; nothing is written.
TEST_F(RecoveryTest, AnswersFailedWhereThePathCannotBeExamined) {
  setAll(switchedSettings(8080));
  std::filesystem::create_symlink("loop", dir / "loop");
  const auto locked = dir / "locked";
  guard::writeJournal(locked / "storage", ProxyJournal{.owner = endedProcess(), .change = gnomeSwitch(8080)});
  ::chmod(locked.c_str(), 0);
  struct Case {
    const char* name;
    std::filesystem::path storage;
  };
  const std::vector<Case> cases{
      {"a link loop", dir / "loop"},
      {"a name too long", dir / std::string(300, 'n')},
      {"no search right", locked / "storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [mode, input, code] : {std::tuple{"recover", std::string(), 1},
                                           std::tuple{"watch", encodeSwitch(gnomeSwitch(8080)) + "\n", 2}}) {
      SCOPED_TRACE(mode);
      std::vector<std::string> arguments{mode, "--storage", c.storage.string()};
      if (std::string(mode) == "watch") arguments.insert(arguments.end(), {"--owner", std::to_string(::getpid())});
      const auto result = runWithoutOverridingPermissions(guard.string(), arguments, input);
      EXPECT_EQ(result.output, "failed\n");
      EXPECT_EQ(result.exit, (ExitStatus{.code = code, .signal = 0}));
    }
  }
  ::chmod(locked.c_str(), 0700);
  EXPECT_TRUE(std::filesystem::exists(locked / "storage" / proxyJournalFileName));
  EXPECT_EQ(current(), switchedSettings(8080));
}

}  // namespace
}  // namespace velt
