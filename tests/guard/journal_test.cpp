// The journal's record and files: what is written reads back, anything torn
// or foreign is refused, and the owner is told apart from a later process
// with the same id.

#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/core/proxy_journal.h"
#include "guard/journal_files.h"
#include "tests/guard/guard_fixture.h"
#include "tests/support/temp_environment.h"

namespace velt {
namespace {

using namespace test;

ProxyJournal sample() {
  return {.owner = {.pid = 4242, .startTime = "918273", .bootId = "6f2c1f3e-boot"}, .change = gnomeSwitch(8080)};
}

TEST(ProxyJournal, ReadsBackWhatItWrote) {
  EXPECT_EQ(decodeJournal(encodeJournal(sample())), sample());
  // KDE's values carry spaces and an empty value stands for a key not set.
  ProxyJournal kde = sample();
  kde.change = {.desktop = "kde",
                .saved = {{"ProxyType", ""}, {"httpProxy", ""}, {"httpsProxy", "http://corp 3128"}},
                .applied = {{"ProxyType", "1"}, {"httpProxy", "http://127.0.0.1 8080"},
                            {"httpsProxy", "http://127.0.0.1 8080"}}};
  EXPECT_EQ(decodeJournal(encodeJournal(kde)), kde);
  EXPECT_EQ(decodeSwitch(encodeSwitch(kde.change)), kde.change);
  EXPECT_EQ(encodeSwitch(kde.change).find('\n'), std::string::npos);
}

TEST(ProxyJournal, RefusesTornAndForeignRecords) {
  const std::string good = encodeJournal(sample());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::vector<std::pair<const char*, std::string>> cases{
      {"torn", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"not json", "mode=manual\n"},
      {"another format", replaced("journal/1", "journal/2")},
      {"unknown desktop", replaced("\"gnome\"", "\"xfce\"")},
      {"a key missing", replaced("\"https.port\":\"8080\",", "")},
      {"a foreign key", replaced("\"https.port\":\"8080\"", "\"ftp.port\":\"8080\"")},
      {"a number for a value", replaced("\"http.port\":\"3128\"", "\"http.port\":3128")},
      {"no owner", replaced("\"owner\"", "\"someone\"")},
      {"a negative pid", replaced("4242", "-4242")},
      {"a start time not a number", replaced("918273", "91x273")},
      {"no boot", replaced("\"6f2c1f3e-boot\"", "\"\"")},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(decodeJournal(text), std::nullopt) << name;
  EXPECT_EQ(decodeSwitch("{\"desktop\":\"gnome\"}"), std::nullopt);
}

TEST(ProxyJournal, StartTimeIsReadPastAnyCommandName) {
  // Field 22, counted from the last parenthesis: a command name may hold
  // spaces and parentheses of its own.
  std::string fields;
  for (int field = 3; field <= 30; ++field) fields += " " + (field == 3 ? std::string("S") : std::to_string(field));
  EXPECT_EQ(statStartTime("77 (velt)" + fields), "22");
  EXPECT_EQ(statStartTime("77 (a b) (c) 5)" + fields), "22");
  EXPECT_EQ(statStartTime("77 (velt) S 1 2"), std::nullopt);
  EXPECT_EQ(statStartTime("garbage"), std::nullopt);
}

TEST(JournalFiles, WritesOwnerOnlyAndReadsOnlyOwnerOnlyRecords) {
  TemporaryDirectory dir;
  const auto storage = dir / "data/velt-client";
  guard::writeJournal(storage, sample());
  const auto path = storage / proxyJournalFileName;
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(storage.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(storage / (std::string(proxyJournalFileName) + ".new")));
  auto file = guard::readJournal(storage);
  EXPECT_EQ(file.state, guard::JournalFile::State::valid);
  EXPECT_EQ(file.journal, sample());

  // Readable by others: not a record this program wrote.
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(guard::readJournal(storage).state, guard::JournalFile::State::foreign);
  // A link in its place is not followed.
  std::filesystem::remove(path);
  dir.write("elsewhere", encodeJournal(sample()));
  ::chmod((dir / "elsewhere").c_str(), 0600);
  std::filesystem::create_symlink(dir / "elsewhere", path);
  EXPECT_EQ(guard::readJournal(storage).state, guard::JournalFile::State::foreign);

  std::filesystem::remove(path);
  EXPECT_EQ(guard::readJournal(storage).state, guard::JournalFile::State::none);
  EXPECT_NO_THROW(guard::removeJournal(storage));
}

TEST(JournalFiles, OneLockAtATime) {
  TemporaryDirectory dir;
  auto first = guard::JournalLock::tryTake(dir.path());
  ASSERT_TRUE(first);
  // flock() locks belong to the open file: a second open, as another
  // process makes, is refused.
  EXPECT_FALSE(guard::JournalLock::tryTake(dir.path()));
  first.reset();
  EXPECT_TRUE(guard::JournalLock::tryTake(dir.path()));
}

// A regular file of its own beside the journal, owner only, open for
// writing (a network file system locks nothing else), kept from children,
// and never a link followed.
TEST(JournalFiles, TheLockIsAFileOfItsOwnOpenForWriting) {
  TemporaryDirectory dir;
  const auto storage = dir / "storage";
  const auto path = storage / guard::proxyJournalLockName;
  {
    auto lock = guard::JournalLock::tryTake(storage);
    ASSERT_TRUE(lock);
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Its open descriptor, as the kernel shows it.
    std::optional<std::string> flags;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fd.path(), ec) != path) continue;
      std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
      for (std::string line; std::getline(info, line);) {
        if (line.starts_with("flags:")) flags = line.substr(6);
      }
    }
    ASSERT_TRUE(flags) << "no descriptor of the lock file";
    const auto bits = std::stoul(*flags, nullptr, 8);
    EXPECT_EQ(bits & O_ACCMODE, static_cast<unsigned long>(O_WRONLY));
    EXPECT_NE(bits & O_CLOEXEC, 0u);
  }
  // Left in place, and taken again.
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(guard::JournalLock::tryTake(storage));

  // A link in its place is refused, its target untouched.
  std::filesystem::remove(path);
  const auto elsewhere = dir.write("elsewhere", "theirs");
  std::filesystem::create_symlink(elsewhere, path);
  EXPECT_THROW(guard::JournalLock::tryTake(storage), std::system_error);
  EXPECT_EQ(dir.read("elsewhere"), "theirs");
}

TEST(JournalFiles, TheOwnerIsTheSameProcessOfTheSameBoot) {
  auto self = guard::identityOf(::getpid());
  ASSERT_TRUE(self);
  EXPECT_TRUE(guard::stillRunning(*self));

  ProcessIdentity later = *self;
  later.startTime = std::to_string(std::stoull(self->startTime) + 1);
  ProcessIdentity otherBoot = *self;
  otherBoot.bootId = "another-boot";
  EXPECT_FALSE(guard::stillRunning(later)) << "a new process with a reused id";
  EXPECT_FALSE(guard::stillRunning(otherBoot));

  // A child that ended: gone while a zombie, and once reaped.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  auto identity = guard::identityOf(child);
  // Ended, not yet reaped.
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, child, &ended, WEXITED | WNOWAIT), 0);
  if (identity) {
    EXPECT_FALSE(guard::stillRunning(*identity));
  }
  EXPECT_EQ(guard::identityOf(child), std::nullopt);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(guard::identityOf(child), std::nullopt);
}

}  // namespace
}  // namespace velt
