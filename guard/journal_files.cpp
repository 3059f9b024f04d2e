/*
 * Keeps the guard's journal files in the storage directory, using raw POSIX calls that throw
 * `std::system_error` carrying `errno`. Writing goes to a ".new" file beside the journal, which is
 * synced, renamed over the journal, and then the directory is synced. Reading follows no link and
 * accepts the record only from a plain file of this user with no group or other bits. The lock is
 * an `flock` on its own file, held through a descriptor. Process identities are read from `/proc`,
 * so that a recorded owner can later be compared with whatever now runs under its pid.
 */
#include "guard/journal_files.h"

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velt::guard {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Owns one descriptor and closes it at scope exit, unless `release` hands it on; -1 means there is
// none.
class Descriptor {
 public:
  explicit Descriptor(int fd) : _fd(fd) {}
  ~Descriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return _fd; }
  int release() { return std::exchange(_fd, -1); }

 private:
  int _fd;
};

// On ENOENT it creates the parents first, then retries. Starting with only /a, making /a/b/c first
// makes /a/b and then c. An existing entry of the name counts as done.
void makeDirectory(const fs::path& directory) {
  if (::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) return;
  if (errno != ENOENT) fail("cannot create " + directory.string());
  makeDirectory(directory.parent_path());
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create " + directory.string());
}

// Syncing the directory makes a rename or unlink in it durable, not just the file's contents.
void syncDirectory(const fs::path& directory) {
  Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) fail("cannot sync " + directory.string());
}

// The whole file, none when it does not exist. Follows no link.
std::optional<std::string> readFile(const fs::path& path, struct stat* status = nullptr) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. O_NOFOLLOW makes a link fail
  // with ELOOP.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    // A link where the file should be is read as a foreign file.
    if (errno == ELOOP) {
      if (status) status->st_mode = S_IFLNK;
      return std::string();
    }
    fail("cannot open " + path.string());
  }
  if (status && ::fstat(fd.get(), status) != 0) fail("cannot read " + path.string());
  // A directory, FIFO or device gives empty text, and the caller decides from `status` that it is
  // not a journal.
  if (status && !S_ISREG(status->st_mode)) return std::string();
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail("cannot read " + path.string());
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    // No journal is anywhere near this long.
    if (text.size() > 1 << 20) break;
  }
  return text;
}

// The text up to the first line break, or all of it when there is none.
std::string firstLine(std::string text) {
  const auto end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  return text;
}

}  // namespace

// Returns none only when another descriptor holds the `flock`; every other failure throws.
std::optional<JournalLock> JournalLock::tryTake(const fs::path& directory) {
  makeDirectory(directory);
  const fs::path path = directory / proxyJournalLockName;
  // Not blocking either: whatever sits there, a pipe included, is opened
  // at once and refused unless it is a plain file of this user.
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (fd.get() < 0) fail("cannot open " + path.string());
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) fail("cannot read " + path.string());
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
    errno = EPERM;
    fail("not a lock file of this user: " + path.string());
  }
  // A lock file with other permission bits is narrowed to owner read and write.
  if ((status.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) fail("cannot protect " + path.string());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    fail("cannot lock " + path.string());
  }
  // Releasing keeps `Descriptor` from closing the file. The lock lasts as long as the returned
  // object.
  return JournalLock(fd.release());
}

JournalLock::~JournalLock() {
  if (_fd >= 0) ::close(_fd);
}

void writeJournal(const fs::path& directory, const ProxyJournal& journal) {
  makeDirectory(directory);
  const fs::path path = directory / proxyJournalFileName;
  const fs::path beside = directory / (std::string(proxyJournalFileName) + ".new");
  const std::string text = encodeJournal(journal);
  {
    ::unlink(beside.c_str());
    Descriptor fd(::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("cannot create " + beside.string());
    // Whatever the umask: the record names this user's settings.
    if (::fchmod(fd.get(), 0600) != 0) fail("cannot protect " + beside.string());
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t count = ::write(fd.get(), rest.data(), rest.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) fail("cannot write " + beside.string());
      rest.remove_prefix(static_cast<std::size_t>(count));
    }
    if (::fsync(fd.get()) != 0) fail("cannot sync " + beside.string());
    // Errors that surface on close are checked too, before the rename makes this file the journal.
    if (::close(fd.release()) != 0) fail("cannot write " + beside.string());
  }
  // The rename swaps the file in one step, so a reader sees either the old record or the whole new
  // one.
  if (::rename(beside.c_str(), path.c_str()) != 0) fail("cannot replace " + path.string());
  syncDirectory(directory);
}

JournalPresence journalPresence(const fs::path& directory) noexcept {
  struct stat status {};
  std::string path;
  try {
    path = (directory / proxyJournalFileName).string();
  } catch (...) {
    return JournalPresence::unknown;
  }
  // `lstat` does not follow a link, so a link in the journal's place counts as present.
  if (::lstat(path.c_str(), &status) == 0) return JournalPresence::present;
  // A missing directory on the way, or a file where one should be: no
  // journal can be there.
  if (errno == ENOENT || errno == ENOTDIR) return JournalPresence::absent;
  return JournalPresence::unknown;
}

JournalFile readJournal(const fs::path& directory) {
  struct stat status {};
  auto text = readFile(directory / proxyJournalFileName, &status);
  if (!text) return {};
  // For a link, `readFile` set `S_IFLNK` and returned empty text, so the check fails and the file
  // is foreign.
  const bool ours = S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
  auto journal = ours ? decodeJournal(*text) : std::nullopt;
  if (!journal) return {.state = JournalFile::State::foreign, .journal = std::nullopt};
  return {.state = JournalFile::State::valid, .journal = std::move(journal)};
}

void removeJournal(const fs::path& directory) {
  const fs::path path = directory / proxyJournalFileName;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return;
    fail("cannot remove " + path.string());
  }
  syncDirectory(directory);
}

// Any failure to read either file counts as the process being gone.
std::optional<ProcessIdentity> identityOf(int pid) {
  if (pid <= 0) return std::nullopt;
  std::optional<std::string> stat;
  std::optional<std::string> boot;
  try {
    stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    boot = readFile("/proc/sys/kernel/random/boot_id");
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!stat || !boot) return std::nullopt;
  // A zombie has ended; only its parent has not looked yet.
  const auto close = stat->rfind(')');
  if (close != std::string::npos && close + 2 < stat->size()) {
    const char state = (*stat)[close + 2];
    if (state == 'Z' || state == 'X') return std::nullopt;
  }
  auto startTime = statStartTime(*stat);
  const std::string bootId = firstLine(*boot);
  if (!startTime || bootId.empty()) return std::nullopt;
  return ProcessIdentity{.pid = pid, .startTime = std::move(*startTime), .bootId = bootId};
}

// A pid reused after the owner ended, or the same pid in a later boot, gives an identity that
// differs from the recorded one.
bool stillRunning(const ProcessIdentity& owner) {
  auto now = identityOf(owner.pid);
  return now && *now == owner;
}

}  // namespace velt::guard
