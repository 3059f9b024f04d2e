#include "app/core/process_spawn.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif
#ifndef AT_EMPTY_PATH
#define AT_EMPTY_PATH 0x1000
#endif

namespace velt {

namespace {

// The descriptor limit this process started with, handed back to children.
struct rlimit gStartLimit {};
bool gLimitRaised = false;

// Enough for the few system calls the child makes, sanitizers included.
constexpr std::size_t kChildStackBytes = 256 * 1024;

// What the child reads and writes. It lives on the parent's stack: the
// child shares the memory and the parent is suspended until it has exec'd
// or exited.
struct ChildContext {
  const SpawnRequest* request = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  sigset_t parentMask{};
  pid_t parent = 0;
  int error = 0;
};

[[noreturn]] void childFailed(ChildContext& context) {
  context.error = errno == 0 ? EINVAL : errno;
  ::_exit(127);
}

// Runs in the child, on its own stack but in the parent's memory: only
// system calls, no allocation, nothing that takes a lock the suspended
// parent might hold.
__attribute__((no_sanitize("address", "undefined"))) int childMain(void* argument) {
  auto& context = *static_cast<ChildContext*>(argument);
  const SpawnRequest& request = *context.request;

  // Handlers of this program would run in the child on shared memory:
  // every caught signal goes back to its default, and so does SIGPIPE,
  // which this program ignores.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_DFL) continue;
    if (action.sa_handler == SIG_IGN && signal != SIGPIPE) continue;
    struct sigaction reset {};
    reset.sa_handler = SIG_DFL;
    ::sigemptyset(&reset.sa_mask);
    ::sigaction(signal, &reset, nullptr);
  }

  if (request.endWithParent) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) childFailed(context);
    // The parent may have died before the death signal was armed.
    if (::getppid() != context.parent) ::_exit(127);
  }
  if (request.newSession && ::setsid() < 0) childFailed(context);

  // Copied above the standard numbers first, so that no source is
  // overwritten before it is copied into place.
  const int sources[3] = {request.standardInput, request.standardOutput, request.standardError};
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    lifted[i] = ::fcntl(sources[i], F_DUPFD, 3);
    if (lifted[i] < 0) childFailed(context);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(lifted[i], i) < 0) childFailed(context);
  }
  // Everything else goes at exec: the loop's sockets, pipes and pidfds
  // must never live on in a child. Marked rather than closed so that the
  // executable's own descriptor lasts until exec.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t end = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1U << 20) ? (1U << 20) : limit.rlim_cur;
    for (rlim_t fd = 3; fd < end; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  if (gLimitRaised) ::setrlimit(RLIMIT_NOFILE, &gStartLimit);
  if (::sigprocmask(SIG_SETMASK, &context.parentMask, nullptr) != 0) childFailed(context);

  if (request.executableDescriptor >= 0) {
    ::syscall(SYS_execveat, request.executableDescriptor, "", context.argv, context.envp, AT_EMPTY_PATH);
  } else {
    ::execve(request.path.c_str(), context.argv, context.envp);
  }
  childFailed(context);
}

std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

boost::system::system_error systemError(int error, const char* what) {
  return boost::system::system_error(boost::system::error_code(error, boost::system::system_category()), what);
}

}  // namespace

SpawnedProcess spawnProcess(const SpawnRequest& request) {
  auto argv = pointersTo(request.arguments);
  auto envp = pointersTo(request.environment);

  void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) throw systemError(errno, "cannot map a stack for the child");

  ChildContext context;
  context.request = &request;
  context.argv = argv.data();
  context.envp = envp.data();
  context.parent = ::getpid();

  // No handler of ours may run in the child before it has reset them.
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &context.parentMask);
  int pidfd = -1;
  const pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kChildStackBytes,
                            CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &context, &pidfd);
  const int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &context.parentMask, nullptr);
  ::munmap(stack, kChildStackBytes);

  if (pid < 0) throw systemError(cloneError, "cannot start a child process");
  return SpawnedProcess{pid, pidfd, context.error};
}

void raiseDescriptorLimit() {
  if (gLimitRaised) return;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  gStartLimit = limit;
  if (limit.rlim_cur == limit.rlim_max) return;
  struct rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) gLimitRaised = true;
}

}  // namespace velt
