// The program itself ended while it connects, while it is connected and
// while it measures, in both network modes: by SIGTERM, SIGINT and SIGHUP
// sent to it (a `kill`, a logout), by SIGTERM sent to it and its guard at
// once (a stopped session signals all its processes), by SIGINT and SIGHUP
// sent to its whole process group as a terminal sends them (Ctrl+C, the
// terminal closed; its children lead groups of their own, so these reach
// the program alone), and by SIGKILL. The program is the fault program:
// the program's own root, state, exit hook, supervisor and guard in a GTK
// application; the world (controller, nodes, test hosts) runs here. What is
// left afterwards is looked at from outside: processes of the program
// (found by a mark in their environment), the ports it gave its cores, the
// desktop proxy, the journal.

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/core/child_process.h"
#include "app/core/proxy_journal.h"
#include "tests/faults/fault_fixture.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/node_world.h"
#include "tests/support/proc_files.h"
#include "tests/support/program_world.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;
using Tally = FaultTally::Clock;

enum class Ending { terminate, terminateWithGuard, interrupt, hangUp, interruptGroup, hangUpGroup, kill };
enum class Moment { connecting, connected, measuring };

struct ProgramEndCase {
  Ending ending;
  Moment moment;
  ConnectionMode mode;
};

const char* endingName(Ending ending) {
  switch (ending) {
    case Ending::terminate:
      return "SIGTERM";
    case Ending::terminateWithGuard:
      return "SIGTERM to it and its guard";
    case Ending::interrupt:
      return "SIGINT";
    case Ending::hangUp:
      return "SIGHUP";
    case Ending::interruptGroup:
      return "SIGINT to its process group";
    case Ending::hangUpGroup:
      return "SIGHUP to its process group";
    case Ending::kill:
      return "SIGKILL";
  }
  return "?";
}

const char* momentName(Moment moment) {
  switch (moment) {
    case Moment::connecting:
      return "connecting";
    case Moment::connected:
      return "connected";
    case Moment::measuring:
      return "measuring";
  }
  return "?";
}

std::string caseName(const ProgramEndCase& c) {
  return std::string(endingName(c.ending)) + " while " + momentName(c.moment) + ", " +
         (c.mode == ConnectionMode::systemProxy ? "system proxy" : "local proxy");
}

// Names the case in gtest's listings.
void PrintTo(const ProgramEndCase& c, std::ostream* out) { *out << caseName(c); }

// Also the files of processes that may end meanwhile.
std::string readText(const std::filesystem::path& path) { return readProcFile(path); }

// Listening sockets from the kernel's tables: port to socket inodes.
std::map<int, std::set<std::string>> listeningSockets() {
  std::map<int, std::set<std::string>> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(readText(table));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos) {
        sockets[std::stoi(local.substr(colon + 1), nullptr, 16)].insert(inode);
      }
    }
  }
  return sockets;
}

// The socket inodes `pid` holds open.
std::set<std::string> socketsOf(int pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

class ProgramEndTest : public ::testing::TestWithParam<ProgramEndCase> {
 protected:
  ProgramEndTest() {
    std::filesystem::create_directories(scratch.path() / "config/glib-2.0/settings");
    writeProgramWorld(scratch, server, world);
  }

  // Processes the program started that still run (it and its children
  // carry the mark).
  std::vector<int> marked(int except) const {
    std::vector<int> pids;
    const std::string needle = "VELT_FAULT_MARK=" + mark;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const int pid = std::stoi(name);
      if (pid == except || processGone(pid)) continue;
      const auto environ = readText(entry.path() / "environ");
      if (environ.find(needle + '\0') != std::string::npos || environ.ends_with(needle)) pids.push_back(pid);
    }
    return pids;
  }

  std::vector<std::string> status() const {
    std::vector<std::string> lines;
    std::istringstream in(readText(scratch.path() / "status"));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  bool saw(const std::string& line) const {
    const auto lines = status();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::set<int> givenPorts() const {
    std::set<int> ports;
    for (const auto& line : status()) {
      if (line.starts_with("port ")) ports.insert(std::stoi(line.substr(5)));
    }
    return ports;
  }
  int requestsFor(const std::string& target) const {
    int count = 0;
    for (const auto& request : world.hosts.requests()) count += request.target.starts_with(target);
    return count;
  }

  // What the program left: processes, ports it gave its cores, the journal,
  // the desktop proxy. Empty when nothing.
  std::string leftBehind(int program, bool systemMode) const {
    std::string left;
    auto note = [&](const std::string& text) { left += (left.empty() ? "" : "; ") + text; };
    const auto listening = listeningSockets();
    const auto given = givenPorts();
    for (int pid : marked(program)) {
      std::string comm = readText("/proc/" + std::to_string(pid) + "/comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      note(comm + " " + std::to_string(pid));
      // A port it gave a core that one of its processes still listens on
      // (the same port number may have gone to another program since).
      const auto held = socketsOf(pid);
      for (const auto& [port, inodes] : listening) {
        if (!given.contains(port)) continue;
        for (const auto& inode : inodes) {
          if (held.contains(inode)) note("port " + std::to_string(port) + " listens");
        }
      }
    }
    if (std::filesystem::exists(scratch.path() / "data/velt-client" / proxyJournalFileName)) note("journal");
    if (systemMode) {
      const auto values = desktopIn(scratch.path() / "config");
      if (values != userDesktop()) note("desktop proxy " + describe(values));
    }
    return left;
  }

  struct Result {
    std::string failure;
    std::string outcome;
    Tally::duration recovery{};
  };

  Result run(const ProgramEndCase& c) {
    const bool systemMode = c.mode == ConnectionMode::systemProxy;
    std::filesystem::remove(scratch.path() / "status");
    world.hosts.clearScripts();
    if (c.moment == Moment::connecting) world.hosts.script("/cdn-cgi/trace", {.stall = true});
    if (c.moment == Moment::measuring) world.hosts.script("/__down", {.stall = true});
    const int traces = requestsFor("/cdn-cgi/trace");
    const int downloads = requestsFor("/__down");

    ChildOptions options;
    options.program = program;
    options.arguments = {"program", (scratch.path() / "world").string(), systemMode ? "system" : "local",
                         c.moment == Moment::measuring ? "measure" : "connect", (scratch.path() / "status").string()};
    // With the mark that finds whatever it leaves.
    std::map<std::string, std::optional<std::string>> changes{{"VELT_FAULT_MARK", mark}};
    for (const auto& [name, value] : extraEnvironment) changes[name] = value;
    options.environment = programEnvironment(scratch.path(), changes);
    auto child = ChildProcess::start(std::move(options));
    const int pid = child->pid();

    // The moment: the exit check held at the trace host, the connection
    // standing, or downloads of the measurement held at the download host.
    auto reached = [&] {
      if (child->exited()) return true;
      switch (c.moment) {
        case Moment::connecting:
          return saw("phase verifying") && requestsFor("/cdn-cgi/trace") > traces;
        case Moment::connected:
          return saw("phase connected");
        case Moment::measuring:
          return saw("measuring") && requestsFor("/__down") > downloads;
      }
      return false;
    };
    loop.runUntil(reached, 60s);
    if (child->exited()) return {.failure = "the program ended by itself"};
    // The look from outside sees what runs now: the cores (and in
    // system-proxy mode the guard holding the switch), and a port given to
    // a core listening.
    const auto cores = liveChildrenOf(pid, "xray");
    if (cores.empty()) return {.failure = "no core runs at the moment"};
    const auto seen = marked(pid);
    for (int core : cores) {
      if (std::find(seen.begin(), seen.end(), core) == seen.end()) return {.failure = "a core is not seen as ours"};
    }
    if (systemMode && c.moment == Moment::connected && liveChildrenOf(pid, "velt-proxy-guar").size() != 1) {
      return {.failure = "no guard holds the switch"};
    }
    if (c.moment == Moment::connected) {
      const auto listening = listeningSockets();
      const auto held = socketsOf(cores.front());
      const bool coreListens = std::any_of(listening.begin(), listening.end(), [&](const auto& entry) {
        return givenPorts().contains(entry.first) &&
               std::any_of(entry.second.begin(), entry.second.end(), [&](const auto& inode) { return held.contains(inode); });
      });
      if (!coreListens) return {.failure = "the core listens on no port it was given"};
    }
    if (systemMode && c.moment == Moment::connected && desktopIn(scratch.path() / "config") == userDesktop()) {
      return {.failure = "the desktop proxy was not switched"};
    }

    // A logout signals every process of the session at once.
    const auto guards = liveChildrenOf(pid, "velt-proxy-guar");
    if (c.ending == Ending::terminateWithGuard && guards.empty()) return {.failure = "no guard to signal"};
    if (beforeEnding) beforeEnding();
    const auto signalled = Tally::now();
    switch (c.ending) {
      case Ending::terminate:
        ::kill(pid, SIGTERM);
        break;
      case Ending::terminateWithGuard:
        ::kill(pid, SIGTERM);
        for (int guard : guards) ::kill(guard, SIGTERM);
        break;
      case Ending::interrupt:
        ::kill(pid, SIGINT);
        break;
      case Ending::hangUp:
        ::kill(pid, SIGHUP);
        break;
      case Ending::interruptGroup:
        ::kill(-pid, SIGINT);
        break;
      case Ending::hangUpGroup:
        ::kill(-pid, SIGHUP);
        break;
      case Ending::kill:
        ::kill(pid, SIGKILL);
        break;
    }
    const auto exit = loop.run(child->wait(), 60s);
    const auto ended = Tally::now();
    const std::string atExit = leftBehind(pid, systemMode);
    // Whatever the program left to others (its cores' parent-death signal,
    // the guard) gets a few seconds to end.
    if (!atExit.empty()) awaitMarkedEnd(pid, 10s);
    const std::string left = leftBehind(pid, systemMode);
    Result ending;
    ending.recovery = (atExit.empty() ? ended : Tally::now()) - signalled;
    const bool killed = c.ending == Ending::kill;
    const std::string how = exit.signal ? "ended by signal " + std::to_string(exit.signal)
                                        : "exit " + std::to_string(exit.code);
    ending.outcome = how + (atExit.empty() ? ", nothing left" : ", nothing left soon after");
    if (!left.empty()) ending.failure = how + ", left: " + left;
    else if (killed ? exit.signal != SIGKILL : !exit.success()) ending.failure = how;
    else if (!killed && !atExit.empty()) ending.failure = "left at exit: " + atExit;
    return ending;
  }

  // Waits until no process of the program is left, or `limit` passed.
  // Ended processes are watched through their pidfds; ones they start
  // meanwhile (the guard's gsettings) are found in the next round.
  void awaitMarkedEnd(int program, std::chrono::milliseconds limit) const {
    const auto deadline = Tally::now() + limit;
    for (;;) {
      const auto pids = marked(program);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Tally::now()).count();
      if (pids.empty() || left <= 0) return;
      std::vector<pollfd> watched;
      for (int pid : pids) {
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0) watched.push_back({.fd = fd, .events = POLLIN, .revents = 0});
      }
      if (!watched.empty()) ::poll(watched.data(), watched.size(), static_cast<int>(left));
      for (const auto& fd : watched) ::close(fd.fd);
    }
  }

  static std::vector<int> liveChildrenOf(int parent, const std::string& name) {
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const auto text = entry.path().filename().string();
      if (text.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = readText(entry.path() / "stat");
      const auto close = stat.rfind(')');
      const auto open = stat.find('(');
      if (close == std::string::npos || open == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
      if (ppid == parent && state != 'Z' && stat.substr(open + 1, close - open - 1) == name) {
        pids.push_back(std::stoi(text));
      }
    }
    return pids;
  }

  TestLoop loop;
  TemporaryDirectory scratch;
  EnvironmentVariable backend{"GSETTINGS_BACKEND", "keyfile"};
  EnvironmentVariable configHome{"XDG_CONFIG_HOME", (scratch.path() / "config").string()};
  EnvironmentVariable schemaDir{"GSETTINGS_SCHEMA_DIR", std::nullopt};
  ControllerFixture server;
  NodeWorld world{server.controller().fixture()};
  std::string program = testProgramPath("fault_program");
  std::string mark = std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
  // More of the program's environment, and a step right before it is
  // ended, for a test that watches more closely.
  std::map<std::string, std::string> extraEnvironment;
  std::function<void()> beforeEnding;
};

// The names of the files closed after writing or moved into place in the
// watched directories, in the order it happened.
std::vector<std::string> changedFiles(int watch) {
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t length = ::read(watch, buffer, sizeof buffer);
    if (length <= 0) return names;
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) names.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

class ProgramInterrupted : public ProgramEndTest {};

// Ctrl+C in the program's terminal, while it holds the desktop's proxy:
// the program puts the desktop back and only then stops its core, which
// never hears the terminal's signal itself.
TEST_F(ProgramInterrupted, TheDesktopIsBackBeforeTheCoreIsStopped) {
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "built with the user interface only";
  setDesktopValues(userDesktop());
  const auto record = scratch.path() / "record";
  const auto settings = scratch.path() / "config/glib-2.0/settings";
  std::filesystem::create_directories(record);
  extraEnvironment["VELT_STANDIN_RECORD"] = record.string();
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  beforeEnding = [&] {
    ::inotify_add_watch(watch, settings.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
    ::inotify_add_watch(watch, record.c_str(), IN_CLOSE_WRITE);
  };

  const auto ending = run({Ending::interruptGroup, Moment::connected, ConnectionMode::systemProxy});
  const auto changed = changedFiles(watch);
  ::close(watch);
  EXPECT_EQ(ending.failure, "");
  EXPECT_EQ(readText(record / "run.signal"), std::to_string(SIGTERM)) << "told to stop by the program";
  const auto signalled = std::find(changed.begin(), changed.end(), "run.signal");
  ASSERT_NE(signalled, changed.end()) << ::testing::PrintToString(changed);
  EXPECT_NE(std::find(changed.begin(), signalled, "keyfile"), signalled) << ::testing::PrintToString(changed);
  EXPECT_EQ(std::find(signalled, changed.end(), "keyfile"), changed.end()) << ::testing::PrintToString(changed);
}

// The cases the ordinary suite runs; the bench runs them all.
bool inSample(const ProgramEndCase& c) {
  return (c.moment == Moment::connected &&
          (c.ending == Ending::terminate || c.ending == Ending::terminateWithGuard || c.ending == Ending::kill)) ||
         (c.moment == Moment::measuring && c.ending == Ending::interruptGroup &&
          c.mode == ConnectionMode::localProxy) ||
         (c.moment == Moment::connecting && c.ending == Ending::hangUpGroup && c.mode == ConnectionMode::systemProxy);
}

TEST_P(ProgramEndTest, LeavesNothingBehind) {
  const auto c = GetParam();
  if (!fullFaultRuns() && !inSample(c)) GTEST_SKIP() << "the bench runs it (bench/fault-runs)";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "built with the user interface only";
  if (c.mode == ConnectionMode::systemProxy) setDesktopValues(userDesktop());
  FaultTally tally("5", caseName(c));
  const int runs = faultRuns(0.04);
  for (int i = 0; i < runs; ++i) {
    const auto ending = run(c);
    if (ending.failure.empty()) tally.pass(ending.recovery, ending.outcome);
    else tally.fail(ending.failure);
  }
}

std::vector<ProgramEndCase> allCases() {
  std::vector<ProgramEndCase> cases;
  for (auto mode : {ConnectionMode::localProxy, ConnectionMode::systemProxy}) {
    for (auto moment : {Moment::connecting, Moment::connected, Moment::measuring}) {
      for (auto ending : {Ending::terminate, Ending::interrupt, Ending::hangUp, Ending::interruptGroup,
                          Ending::hangUpGroup, Ending::kill}) {
        cases.push_back({ending, moment, mode});
      }
      // Only a connected program in system-proxy mode has a guard.
      if (moment == Moment::connected && mode == ConnectionMode::systemProxy) {
        cases.push_back({Ending::terminateWithGuard, moment, mode});
      }
    }
  }
  return cases;
}

std::string testName(const ::testing::TestParamInfo<ProgramEndCase>& info) {
  std::string name;
  for (char ch : caseName(info.param)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) name.push_back(ch);
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryMoment, ProgramEndTest, ::testing::ValuesIn(allCases()), testName);

}  // namespace
}  // namespace velt::test
