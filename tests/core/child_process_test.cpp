#include "app/core/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/loop/async.h"
#include "tests/support/proc_files.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"
#include "tests/support/virtual_clock.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using test::TemporaryDirectory;
using test::TestLoop;
using test::VirtualClock;

bool reaped(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::filesystem::path besideTests(const std::string& name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

// A signal set as /proc/PID/status shows it ("SigBlk:\t0000000000010000").
std::uint64_t signalField(int pid, const std::string& name) {
  const std::string status = test::readProcFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) throw std::runtime_error("no " + name + " for " + std::to_string(pid));
  return std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
}

constexpr std::uint64_t bit(int signal) { return std::uint64_t{1} << (signal - 1); }

// This thread's whole mask, glibc's own signals included.
std::uint64_t threadMask() {
  std::uint64_t mask = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &mask, sizeof mask);
  return mask;
}

// The descriptor numbers `pid` holds, with what each one is.
// Waits until `pid`, a `sleep`, is in its sleep: until then it may still
// hold files of its own start (its locale's), which are no inherited ones.
void awaitAsleep(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(path);
    long number = -1;
    if (file >> number && (number == SYS_clock_nanosleep || number == SYS_nanosleep)) return;
    std::this_thread::yield();
  }
  ADD_FAILURE() << "process " << pid << " never went to sleep";
}

std::pair<std::set<int>, std::string> descriptorsOf(int pid) {
  awaitAsleep(pid);
  std::set<int> numbers;
  std::string described;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    numbers.insert(std::stoi(entry.path().filename().string()));
    described += entry.path().filename().string() + " " + std::filesystem::read_symlink(entry.path(), ec).string() + "\n";
  }
  return {numbers, described};
}

TEST(ChildProcess, ArgumentsReachTheProgramVerbatim) {
  TestLoop t;
  // Nothing here may be read as shell syntax.
  std::vector<std::string> arguments{"%s|", "a b", "'quoted'", "$(id)", ";x", "*", ""};
  auto result = t.run(runCommand("printf", arguments));
  EXPECT_TRUE(result.exit.success());
  EXPECT_EQ(result.output, "a b|'quoted'|$(id)|;x|*||");
}

TEST(ChildProcess, TellsExitCodesFromSignals) {
  TestLoop t;
  struct Case {
    std::string script;
    ExitStatus expected;
  };
  const std::vector<Case> cases{
      {"exit 0", {0, 0}},
      {"exit 3", {3, 0}},
      {"exit 15", {15, 0}},
      {"kill -TERM $$", {0, SIGTERM}},
  };
  for (const auto& c : cases) {
    auto result = t.run(runCommand("/bin/sh", {"-c", c.script}));
    EXPECT_EQ(result.exit, c.expected) << c.script;
    EXPECT_EQ(result.exit.success(), c.expected == ExitStatus{}) << c.script;
  }
}

TEST(ChildProcess, EnvironmentIsInheritedOrExactlyAsGiven) {
  TestLoop t;
  test::EnvironmentVariable marker("VELT_CHILD_MARKER", "inherited");

  auto inherited = t.run([]() -> asio::awaitable<std::string> {
    auto child = ChildProcess::start({"env", {}, std::nullopt, ChildOutput::capture});
    co_await child->writeStdinAndClose({});
    co_return co_await child->output();
  }());
  EXPECT_NE(inherited.find("VELT_CHILD_MARKER=inherited\n"), std::string::npos);

  auto exact = t.run([]() -> asio::awaitable<std::string> {
    Environment environment{{"XRAY_LOCATION_ASSET", "/opt/core"}, {"xray.location.asset", "/opt/core"}};
    auto child = ChildProcess::start({"/usr/bin/env", {}, environment, ChildOutput::capture});
    co_await child->writeStdinAndClose({});
    co_return co_await child->output();
  }());
  EXPECT_EQ(exact, "XRAY_LOCATION_ASSET=/opt/core\nxray.location.asset=/opt/core\n");

  auto snapshot = currentEnvironment();
  EXPECT_NE(std::find(snapshot.begin(), snapshot.end(), EnvironmentVariable{"VELT_CHILD_MARKER", "inherited"}),
            snapshot.end());
}

TEST(ChildProcess, StdinIsWrittenWhileOutputIsRead) {
  TestLoop t;
  // Far more than a pipe holds: `cat` only gets through it if its output is
  // read while its input is still being written.
  std::string text(1 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);

  auto echoed = t.run([](std::string text) -> asio::awaitable<std::string> {
    auto child = ChildProcess::start({"cat", {}, std::nullopt, ChildOutput::capture});
    co_await child->writeStdinAndClose(text);
    try {
      co_await child->writeStdinAndClose("again");
      ADD_FAILURE() << "a closed stdin was written";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "stdio is not connected");
    }
    auto status = co_await child->wait();
    EXPECT_TRUE(status.success());
    co_return co_await child->output();
  }(text));
  EXPECT_EQ(echoed.size(), text.size());
  EXPECT_TRUE(echoed == text);
}

TEST(ChildProcess, WritingToAChildThatStoppedReadingFails) {
  TestLoop t;
  EXPECT_THROW(t.run([]() -> asio::awaitable<void> {
    auto child = ChildProcess::start({"true", {}});
    co_await child->wait();
    co_await child->writeStdinAndClose(std::string(1 << 20, 'x'));
  }()),
               boost::system::system_error);
}

TEST(ChildProcess, DiscardedOutputNeverStallsTheChild) {
  TestLoop t;
  auto [status, output] = t.run([]() -> asio::awaitable<std::pair<ExitStatus, std::string>> {
    auto child = ChildProcess::start(
        {"/bin/sh", {"-c", "head -c 4000000 /dev/zero; head -c 4000000 /dev/zero >&2; exit 7"}});
    co_await child->writeStdinAndClose({});
    auto status = co_await child->wait();
    auto output = co_await child->output();
    co_return std::pair(status, output);
  }());
  EXPECT_EQ(status, (ExitStatus{7, 0}));
  EXPECT_EQ(output, "");
}

TEST(ChildProcess, TerminateAndKillSendTheirSignals) {
  TestLoop t;
  struct Case {
    void (ChildProcess::*signal)();
    int expected;
  };
  for (auto c : {Case{&ChildProcess::terminate, SIGTERM}, Case{&ChildProcess::kill, SIGKILL}}) {
    t.run([](Case c) -> asio::awaitable<void> {
      auto child = ChildProcess::start({"sleep", {"1000"}});
      EXPECT_FALSE(child->exited());
      ((*child).*c.signal)();
      auto status = co_await child->wait();
      EXPECT_EQ(status, (ExitStatus{0, c.expected}));
      // Once reaped, signals go nowhere and change nothing.
      child->terminate();
      child->kill();
      EXPECT_EQ(child->exitStatus(), status);
    }(c));
  }
}

TEST(ChildProcess, CancellingOneWaitLeavesTheChildAndOtherWaiters) {
  TestLoop t;
  VirtualClock clock;
  auto child = t.run([]() -> asio::awaitable<std::shared_ptr<ChildProcess>> {
    co_return ChildProcess::start({"sleep", {"1000"}});
  }());

  std::optional<ExitStatus> watched;
  spawn([](std::shared_ptr<ChildProcess> child, std::optional<ExitStatus>& watched) -> asio::awaitable<void> {
    watched = co_await child->wait();
  }(child, watched));

  bool timedOut = false;
  spawn([](Clock& clock, std::shared_ptr<ChildProcess> child, bool& timedOut) -> asio::awaitable<void> {
    try {
      co_await withTimeout(clock, 10s, child->wait());
    } catch (const TimeoutError&) {
      timedOut = true;
    }
  }(clock, child, timedOut));
  t.runUntilIdle();
  clock.advance(10s);
  EXPECT_TRUE(timedOut);
  EXPECT_FALSE(child->exited());
  EXPECT_FALSE(watched);

  child->terminate();
  t.runUntil([&] { return watched.has_value(); });
  EXPECT_EQ(*watched, (ExitStatus{0, SIGTERM}));
}

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
  TestLoop t;
  int pid = t.run([]() -> asio::awaitable<int> {
    auto child = ChildProcess::start({"sleep", {"1000"}});
    co_return child->pid();
  }());
  ASSERT_GT(pid, 0);
  t.runUntil([&] { return reaped(pid); });
}

// A parent killed outright runs no clean-up; its child must end all the
// same rather than run on under init.
TEST(ChildProcess, EndsWhenItsParentIsKilled) {
  TestLoop t;
  const auto parentProgram = besideTests("child_parent");
  t.run(
      [](std::string parentProgram) -> asio::awaitable<void> {
        auto parent = ChildProcess::start({parentProgram, {"sleep", "1000"}, std::nullopt, ChildOutput::capture});
        const int orphan = std::stoi(co_await parent->output());
        // Not our child: its end shows on a pidfd of its own.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, orphan, 0));
        if (pidfd < 0) throw std::runtime_error("the parent's child is gone before the parent was killed");
        asio::posix::stream_descriptor ended(co_await asio::this_coro::executor, pidfd);

        parent->kill();
        EXPECT_EQ(co_await parent->wait(), (ExitStatus{0, SIGKILL}));
        co_await ended.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
      }(parentProgram.string()),
      10s);
}

// The loop's sockets, pipes and pidfds are not all close-on-exec; a child
// that kept them would hold the program's connections open and keep stale
// registrations alive in the loop's reactor.
TEST(ChildProcess, AChildHoldsOnlyItsStandardStreams) {
  TestLoop t;
  // Open without close-on-exec, as a library might leave them.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  auto target = [](const std::filesystem::path& link) {
    std::error_code ec;
    return std::filesystem::read_symlink(link, ec).string();
  };
  const std::vector<std::string> ours{target("/proc/self/fd/" + std::to_string(ends[0])),
                                      target("/proc/self/fd/" + std::to_string(ends[1])),
                                      target("/proc/self/fd/" + std::to_string(socket))};

  // The child speaks only once its exec is complete: descriptors marked
  // close-on-exec go late in exec, after the parent is already let go.
  auto child = t.run([]() -> asio::awaitable<std::shared_ptr<ChildProcess>> {
    auto started = ChildProcess::start(
        {.program = "sh", .arguments = {"-c", "echo up; exec sleep 1000"}, .output = ChildOutput::capture});
    EXPECT_EQ(co_await started->firstOutputLine(), "up");
    co_return started;
  }());
  ::close(ends[0]);
  ::close(ends[1]);
  ::close(socket);
  std::vector<std::string> held;
  std::set<int> numbers;
  awaitAsleep(child->pid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd")) {
    held.push_back(entry.path().filename().string() + " " + target(entry.path()));
    numbers.insert(std::stoi(entry.path().filename().string()));
  }
  for (const auto& mine : ours) {
    for (const auto& descriptor : held) EXPECT_FALSE(descriptor.ends_with(" " + mine)) << descriptor;
  }
  EXPECT_EQ(numbers, (std::set<int>{0, 1, 2})) << ::testing::PrintToString(held);
  child->kill();
  t.run(child->wait());
}

// A kernel without close_range's close-on-exec flag: the descriptors are
// found in /proc/self/fd instead.
TEST(ChildProcess, AChildHoldsOnlyItsStandardStreamsWithoutCloseRange) {
  TestLoop t;
  auto [parent, orphan] = t.run([]() -> asio::awaitable<std::pair<std::shared_ptr<ChildProcess>, std::string>> {
    auto parent = ChildProcess::start({besideTests("child_parent"),
                                       {"--without-close-range", "sh", "-c", "echo up; exec sleep 1000"},
                                       std::nullopt,
                                       ChildOutput::capture});
    co_return std::pair(parent, co_await parent->output());
  }());
  if (orphan == "unsupported\n") GTEST_SKIP() << "the kernel cannot be made to refuse close_range here";
  const auto [numbers, described] = descriptorsOf(std::stoi(orphan));
  EXPECT_EQ(numbers, (std::set<int>{0, 1, 2})) << described;
  parent->kill();
  t.run(parent->wait());
}

// The program's handlers and the signals its thread blocks are its own: a
// child starts with neither, keeps what the program was told to ignore
// (but SIGPIPE, which the program ignores for itself), and leads a process
// group of its own, so that a terminal's Ctrl+C reaches the program alone.
TEST(ChildProcess, AChildStartsWithDefaultSignalsInAGroupOfItsOwn) {
  TestLoop t;
  struct sigaction caught {};
  caught.sa_handler = [](int) {};
  struct sigaction previousUsr1 {};
  ASSERT_EQ(::sigaction(SIGUSR1, &caught, &previousUsr1), 0);
  const auto previousHangUp = ::signal(SIGHUP, SIG_IGN);
  sigset_t blocked;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR2);
  ::sigaddset(&blocked, SIGTERM);
  sigset_t previousMask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  const std::uint64_t mask = threadMask();

  auto child = t.run([]() -> asio::awaitable<std::shared_ptr<ChildProcess>> {
    co_return ChildProcess::start({"sleep", {"1000"}});
  }());
  EXPECT_EQ(threadMask(), mask) << "the program's own mask comes back whole";
  const int pid = child->pid();
  EXPECT_EQ(signalField(pid, "SigBlk"), 0U);
  const std::uint64_t ignored = signalField(pid, "SigIgn");
  EXPECT_NE(ignored & bit(SIGHUP), 0U);
  EXPECT_EQ(ignored & (bit(SIGPIPE) | bit(SIGUSR1)), 0U);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(::getsid(pid), ::getsid(0));

  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::signal(SIGHUP, previousHangUp);
  ::sigaction(SIGUSR1, &previousUsr1, nullptr);
  child->terminate();
  EXPECT_EQ(t.run(child->wait()), (ExitStatus{0, SIGTERM}));
}

// When the loop cannot watch a started child's pidfd (the kernel refuses
// the registration), the start fails and leaves neither the child nor its
// pidfd behind.
TEST(ChildProcess, AChildTheLoopCannotWatchIsEndedAndReaped) {
  TestLoop t;
  const auto result = t.run(runCommand(besideTests("child_parent"), {"--refuse-pidfd-watch", "sleep", "1000"}));
  if (result.output == "unsupported\n") GTEST_SKIP() << "the kernel cannot be made to refuse a registration here";
  EXPECT_TRUE(result.exit.success());
  EXPECT_EQ(result.output, "refused " + std::to_string(ENOMEM) + "\nreaped\nclosed\n");
}

TEST(ChildProcess, ACommandThatPrintsTooMuchIsEndedAndCut) {
  TestLoop t;
  auto result = t.run([]() -> asio::awaitable<CommandResult> {
    ChildOptions options{"/bin/sh", {"-c", "head -c 100000 /dev/zero; sleep 1000"}, std::nullopt, ChildOutput::capture};
    options.outputLimit = 4096;
    auto child = ChildProcess::start(std::move(options));
    co_await child->writeStdinAndClose({});
    auto exit = co_await child->wait();
    auto output = co_await child->output();
    co_return CommandResult{exit, std::move(output)};
  }());
  EXPECT_EQ(result.exit, (ExitStatus{0, SIGKILL}));
  EXPECT_EQ(result.output, std::string(4096, '\0'));
}

TEST(ChildProcess, StartsTheFileBehindAnOpenDescriptor) {
  TestLoop t;
  TemporaryDirectory dir;
  // The path names another program by the time the child starts: the
  // descriptor's file is the one that runs.
  auto path = dir.path() / "program";
  std::filesystem::copy_file("/bin/echo", path);
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  std::filesystem::remove(path);
  std::filesystem::copy_file("/bin/false", path);
  auto output = t.run([](int descriptor, std::string path) -> asio::awaitable<std::string> {
    ChildOptions options{path, {"from", "the descriptor"}, std::nullopt, ChildOutput::capture};
    options.executableDescriptor = descriptor;
    auto child = ChildProcess::start(std::move(options));
    co_await child->writeStdinAndClose({});
    EXPECT_TRUE((co_await child->wait()).success());
    co_return co_await child->output();
  }(descriptor, path.string()));
  ::close(descriptor);
  EXPECT_EQ(output, "from the descriptor\n");
}

// A child meant to outlive the program runs on when its handle goes, in a
// session of its own (so a terminal's Ctrl+C does not reach it).
TEST(ChildProcess, AChildThatOutlivesTheProgramIsLeftRunning) {
  TestLoop t;
  const int pid = t.run([]() -> asio::awaitable<int> {
    ChildOptions options{"sleep", {"1000"}};
    options.lifetime = ChildLifetime::outlivesProgram;
    auto child = ChildProcess::start(std::move(options));
    co_return child->pid();
  }());
  t.runUntilIdle();
  EXPECT_FALSE(reaped(pid));
  EXPECT_EQ(::getsid(pid), pid);
  ::kill(pid, SIGKILL);
  t.runUntil([&] { return reaped(pid); });
}

TEST(ChildProcess, ProgramsThatCannotRunFailToStart) {
  TestLoop t;
  TemporaryDirectory dir;
  auto notExecutable = dir.write("plain", "#!/bin/sh\nexit 0\n");
  const std::vector<std::string> programs{"velt-no-such-program", "/nonexistent/velt", notExecutable.string(), ""};
  for (const auto& program : programs) {
    EXPECT_THROW(t.run([](std::string program) -> asio::awaitable<void> {
      ChildProcess::start({program, {}});
      co_return;
    }(program)),
                 boost::system::system_error)
        << program;
  }
}

}  // namespace
}  // namespace velt
