// A parent for the child-process tests: starts the program on its command
// line through ChildProcess and reports on it.
//
//   child_parent PROGRAM [ARGUMENT...]
//     Writes the child's process id to standard output, closes it and
//     waits to be killed.
//   child_parent --without-close-range PROGRAM [ARGUMENT...]
//     The same, on a kernel that refuses close_range (as one older than
//     5.11 does), holding a descriptor open without close-on-exec, and only
//     once the child printed its first line.
//   child_parent --refuse-pidfd-watch PROGRAM [ARGUMENT...]
//     Starts the child while the kernel refuses to watch its pidfd (the
//     loop's epoll_ctl fails with ENOMEM), then prints "refused ERRNO" or
//     "started", whether the child was reaped, and whether its pidfd was
//     closed.
// Either of the last two prints "unsupported" where it cannot have the
// kernel refuse.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include "app/core/child_process.h"
#include "app/loop/async.h"

namespace {

using namespace velt;

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kArchitecture = 0;
#endif

constexpr std::uint32_t argumentLow(int index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t));
}

// Has the kernel answer `error` to the system call `number`, or only to the
// calls whose low argument words match `arguments` (index, value). Every
// other call goes through.
bool refuse(int number, std::vector<std::pair<int, std::uint32_t>> arguments, int error) {
  if (kArchitecture == 0) return false;
  // Each test jumps to the refusal on a match and falls through to
  // allowing it otherwise; the jumps are counted from the next statement.
  std::vector<sock_filter> program{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  for (const auto& [index, value] : arguments) {
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argumentLow(index)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Runs `op` on the loop to its end.
template <typename T>
T runOnLoop(MainLoop& loop, asio::awaitable<T> op) {
  std::optional<T> value;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(loop.executor(), std::move(op), [&](std::exception_ptr error, T result) {
    failure = error;
    if (!error) value = std::move(result);
    done = true;
  });
  while (!done) loop.iterate(true);
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

void printAndClose(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  // The closed pipe tells the test the answer is complete.
  ::close(STDOUT_FILENO);
}

[[noreturn]] void waitToBeKilled() {
  for (;;) ::pause();
}

int withoutCloseRange(MainLoop& loop, std::vector<std::string> command) {
  if (!refuse(SYS_close_range, {}, ENOSYS)) {
    printAndClose("unsupported\n");
    return 0;
  }
  // Open across exec, as a library might leave it.
  int ends[2];
  if (::pipe(ends) != 0) return 2;
  const std::string program = command.front();
  command.erase(command.begin());
  auto child = ChildProcess::start({program, std::move(command), std::nullopt, ChildOutput::capture});
  // Marked descriptors go late in exec; the first line comes after.
  runOnLoop(loop, child->firstOutputLine());
  printAndClose(std::to_string(child->pid()) + "\n");
  waitToBeKilled();
}

// Whether any child of this process is left, reaped or not.
bool childrenLeft() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

int refusePidfdWatch(MainLoop& loop, std::vector<std::string> command) {
  // Everything the loop opens for itself is open once a first child ran.
  runOnLoop(loop, []() -> asio::awaitable<int> {
    auto child = ChildProcess::start({"true", {}});
    co_return (co_await child->wait()).code;
  }());
  // The start takes the three lowest free pairs for its pipes, then the
  // next one for the pidfd.
  int lowest[7];
  for (int& descriptor : lowest) descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int pidfd = lowest[6];
  for (int descriptor : lowest) ::close(descriptor);
  if (!refuse(SYS_epoll_ctl, {{1, EPOLL_CTL_ADD}, {2, static_cast<std::uint32_t>(pidfd)}}, ENOMEM)) {
    printAndClose("unsupported\n");
    return 0;
  }
  std::string report;
  try {
    const std::string program = command.front();
    command.erase(command.begin());
    ChildProcess::start({program, std::move(command)});
    report += "started\n";
  } catch (const boost::system::system_error& failure) {
    report += "refused " + std::to_string(failure.code().value()) + "\n";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (childrenLeft() && std::chrono::steady_clock::now() < deadline) loop.iterate(true);
  report += childrenLeft() ? "not reaped\n" : "reaped\n";
  report += ::fcntl(pidfd, F_GETFD) < 0 && errno == EBADF ? "closed\n" : "open\n";
  printAndClose(report);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string mode;
  if (!arguments.empty() && arguments.front().starts_with("--")) {
    mode = arguments.front();
    arguments.erase(arguments.begin());
  }
  if (arguments.empty()) {
    std::fprintf(stderr, "usage: child_parent [--without-close-range|--refuse-pidfd-watch] PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  MainLoop loop;
  if (mode == "--without-close-range") return withoutCloseRange(loop, std::move(arguments));
  if (mode == "--refuse-pidfd-watch") return refusePidfdWatch(loop, std::move(arguments));
  const std::string program = arguments.front();
  arguments.erase(arguments.begin());
  auto child = ChildProcess::start({program, std::move(arguments)});
  printAndClose(std::to_string(child->pid()) + "\n");
  waitToBeKilled();
}
