// velt-proxy-guard: puts the desktop's proxy settings back when the
// program that switched them can no longer do it.
//
//   velt-proxy-guard watch --owner PID --storage DIR
//     Started by the program (PID, its parent) when it switches the
//     desktop proxy. Reads the switch as one line on standard input, takes
//     the journal's lock, journals the switch with its owner and answers
//     "ready" (or "busy", "failed") on standard output. Then it waits on
//     standard input: the line "released" means the program put the
//     desktop back itself, and the journal goes; end of file without it
//     means the program died, and the guard restores what is still ours
//     first. SIGTERM (a logout, a stopped session, which signal the
//     program at the same moment) gives the program two seconds more to
//     say "released" or end; then the guard restores what is still ours.
//     Either way it then exits; the journal stays when the restore failed.
//
//   velt-proxy-guard recover [--storage DIR]
//     Run at the program's start. Puts back a switch whose owner is gone,
//     key by key where the settings still hold what the switch wrote, and
//     answers one word: "restored" (something was put back, and read back
//     as the user had it), "cleared" (nothing of the switch was left in
//     place, or somebody else's proxy is; only the journal went), "none",
//     "running" (its owner still runs), "busy" (another process holds the
//     journal), "ignored" (a torn or foreign record, left alone) or
//     "failed" (the journal or the settings could not be read or written;
//     the journal is kept for the next start).

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include "app/core/proxy_journal.h"
#include "app/core/system_proxy.h"
#include "app/loop/async.h"
#include "app/loop/main_loop.h"
#include "app/storage/client_directory.h"
#include "guard/journal_files.h"

namespace {

using namespace velt;
namespace fs = std::filesystem;

struct Arguments {
  std::string mode;
  std::optional<int> owner;
  std::optional<fs::path> storage;
};

std::optional<Arguments> parseArguments(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Arguments arguments{.mode = argv[1], .owner = std::nullopt, .storage = std::nullopt};
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--owner") {
      try {
        arguments.owner = std::stoi(value);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    } else if (name == "--storage") {
      arguments.storage = fs::path(value);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 != 0) return std::nullopt;
  return arguments;
}

void answer(const char* word) {
  std::fputs(word, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Reads standard input up to the first line break or its end.
std::optional<std::string> readLine() {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, &c, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
    if (line.size() > 1 << 16) return std::nullopt;
  }
}

// How long a guard told to end (SIGTERM) still waits for the program.
constexpr auto kTerminateGrace = std::chrono::seconds(2);

// A byte on this pipe says SIGTERM came.
int gTerminatedWrite = -1;

void noteTerminate(int) {
  const int saved = errno;
  [[maybe_unused]] const auto written = ::write(gTerminatedWrite, "t", 1);
  errno = saved;
}

// Catches SIGTERM from here on; gives the pipe's read end, or -1 when it
// cannot (then SIGTERM ends the guard at once).
int catchTerminate() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  gTerminatedWrite = ends[1];
  struct sigaction action {};
  action.sa_handler = noteTerminate;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, nullptr) != 0) return -1;
  return ends[0];
}

// Whether the line "released" came before standard input ended, or before
// the grace that SIGTERM (noted on `terminated`) starts ran out.
bool waitForRelease(int terminated) {
  using Steady = std::chrono::steady_clock;
  std::string text;
  std::optional<Steady::time_point> deadline;
  char buffer[256];
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Steady::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(left);
    }
    pollfd watched[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                         {.fd = terminated, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(watched, terminated >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (watched[1].revents & POLLIN) {
      while (::read(terminated, buffer, sizeof buffer) > 0) {
      }
      if (!deadline) deadline = Steady::now() + kTerminateGrace;
    }
    if (watched[0].revents != 0) {
      const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      text.append(buffer, static_cast<std::size_t>(count));
      if (text.size() > 1 << 16) text.erase(0, text.size() - 64);
    }
  }
  return text == "released\n" || text.ends_with("\nreleased\n");
}

// The restore every adapter shares, on a loop of its own; none when it
// failed (the desktop's tool failed, could not be run, or a value did not
// read back as written).
std::optional<RestoreOutcome> restore(const ProxySwitch& change) {
  try {
    MainLoop loop;
    auto proxy = proxyForDesktop(change.desktop);
    if (!proxy || !proxy->adopt(change)) return std::nullopt;
    std::optional<RestoreOutcome> outcome;
    bool done = false;
    asio::co_spawn(loop.executor(), proxy->restoreSwitch(), [&](std::exception_ptr error, RestoreOutcome result) {
      if (!error) outcome = result;
      done = true;
    });
    while (!done) loop.iterate(true);
    return outcome;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int watch(const Arguments& arguments) {
  // Its own session already keeps a terminal's signals away; a hang-up or
  // Ctrl+C sent to it all the same must not cost the desktop its restore.
  ::setsid();
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  const int terminated = catchTerminate();

  if (!arguments.owner || !arguments.storage) {
    answer("failed");
    return 2;
  }
  const auto line = readLine();
  const auto change = line ? decodeSwitch(*line) : std::nullopt;
  if (!change) {
    answer("failed");
    return 2;
  }
  std::optional<guard::JournalLock> lock;
  try {
    lock = guard::JournalLock::tryTake(*arguments.storage);
    if (!lock) {
      answer("busy");
      return 3;
    }
    // Only the program that started this guard owns the switch.
    auto owner = guard::identityOf(*arguments.owner);
    if (!owner || ::getppid() != *arguments.owner) {
      answer("failed");
      return 2;
    }
    guard::writeJournal(*arguments.storage, ProxyJournal{.owner = *owner, .change = *change});
  } catch (const std::exception&) {
    answer("failed");
    return 2;
  }
  answer("ready");

  const bool released = waitForRelease(terminated);
  if (!released && !restore(*change)) {
    // Kept for the program's next start.
    return 1;
  }
  try {
    guard::removeJournal(*arguments.storage);
  } catch (const std::exception&) {
    return 1;
  }
  return 0;
}

int recover(const Arguments& arguments) {
  const auto directory = arguments.storage ? arguments.storage : storageDirectoryFromEnvironment();
  const auto presence = directory ? guard::journalPresence(*directory) : guard::JournalPresence::absent;
  if (presence == guard::JournalPresence::absent) {
    answer("none");
    return 0;
  }
  if (presence == guard::JournalPresence::unknown) {
    answer("failed");
    return 1;
  }
  try {
    auto lock = guard::JournalLock::tryTake(*directory);
    if (!lock) {
      answer("busy");
      return 0;
    }
    const auto file = guard::readJournal(*directory);
    if (file.state == guard::JournalFile::State::none) {
      answer("none");
      return 0;
    }
    if (file.state == guard::JournalFile::State::foreign) {
      answer("ignored");
      return 0;
    }
    if (guard::stillRunning(file.journal->owner)) {
      answer("running");
      return 0;
    }
    const auto outcome = restore(file.journal->change);
    if (!outcome) {
      answer("failed");
      return 1;
    }
    guard::removeJournal(*directory);
    const bool putBack = *outcome == RestoreOutcome::restored || *outcome == RestoreOutcome::partlyRestored;
    answer(putBack ? "restored" : "cleared");
  } catch (const std::exception&) {
    answer("failed");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parseArguments(argc, argv);
  try {
    if (arguments && arguments->mode == "watch") return watch(*arguments);
    if (arguments && arguments->mode == "recover") return recover(*arguments);
  } catch (...) {
    // Never an abort: whoever asked gets the word, and a journal stays.
    answer("failed");
    return 1;
  }
  std::fprintf(stderr, "usage: velt-proxy-guard watch --owner PID --storage DIR | recover [--storage DIR]\n");
  return 2;
}
