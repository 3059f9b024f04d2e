#pragma once
// The journal's files in the storage directory, for the guard process: its
// lock, the record itself (written beside and renamed into place, synced,
// readable by the owner only) and the identity of the process that owns it.
// Plain blocking calls: the guard has nothing else to do meanwhile.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/core/proxy_journal.h"

namespace velt::guard {

// The lock file beside the journal.
inline constexpr const char* proxyJournalLockName = "system-proxy.lock";

// An exclusive lock on the journal, held while the object lives: it goes
// with the process, however that ends. It is an flock() on a regular file
// of its own beside the journal (owner only, left in place), opened for
// writing: a lock on a network file system needs that.
class JournalLock {
 public:
  // None when another process holds it. Creates the directory (owner
  // only) as needed; follows no link to the lock file. Throws
  // std::system_error when it cannot create, open or lock it.
  static std::optional<JournalLock> tryTake(const std::filesystem::path& directory);

  JournalLock(JournalLock&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  JournalLock& operator=(JournalLock&& other) noexcept {
    std::swap(_fd, other._fd);
    return *this;
  }
  ~JournalLock();

 private:
  explicit JournalLock(int fd) : _fd(fd) {}
  int _fd;
};

// Whether there is a journal in `directory`, as far as can be seen.
enum class JournalPresence {
  absent,
  present,
  // The path cannot be examined (a link loop, a name too long, no search
  // right on the way).
  unknown,
};
JournalPresence journalPresence(const std::filesystem::path& directory) noexcept;

// Replaces the journal with `journal`, durably: a file beside it, synced,
// renamed over it, and the directory synced. Throws std::system_error.
void writeJournal(const std::filesystem::path& directory, const ProxyJournal& journal);

// What reading the journal found.
struct JournalFile {
  enum class State { none, foreign, valid } state = State::none;
  std::optional<ProxyJournal> journal;
};

// The journal when there is one. A record that is torn, of another format,
// not a plain file of this user readable by the owner only, is foreign.
// Throws std::system_error when the file is there but cannot be read.
JournalFile readJournal(const std::filesystem::path& directory);

// Removes the journal, durably; none there is fine. Throws std::system_error.
void removeJournal(const std::filesystem::path& directory);

// The identity of the running process `pid`; none when it is gone.
std::optional<ProcessIdentity> identityOf(int pid);

// Whether the process a journal names still runs: the same boot, the same
// id and the same start time.
bool stillRunning(const ProcessIdentity& owner);

}  // namespace velt::guard
