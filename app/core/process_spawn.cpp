#include "app/core/process_spawn.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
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

// Signal masks and actions as the kernel takes them: every one of its 64
// signals, glibc's own (which sigfillset leaves out and sigaction refuses)
// included.
using KernelSignalSet = std::uint64_t;
constexpr int kKernelSignals = 64;
constexpr KernelSignalSet kEverySignal = ~KernelSignalSet{0};

// The kernel's sigaction. An all-zero one is the default action, with no
// flags and nothing blocked while it runs.
struct KernelSignalAction {
  void (*handler)(int) = nullptr;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  KernelSignalSet mask = 0;
};

// One entry of getdents64's answer.
struct DirectoryEntry {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// What the child reads and writes. It lives on the parent's stack: the
// child shares the memory and the parent is suspended until it has exec'd
// or exited.
struct ChildContext {
  const SpawnRequest* request = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  pid_t parent = 0;
  int error = 0;
};

// The helpers below run in the child, on its own stack but in the parent's
// memory: only raw system calls, no allocation, no library call that a
// sanitizer intercepts or that takes a lock the suspended parent might hold.
#define VELT_IN_CHILD __attribute__((no_sanitize("address", "undefined")))

VELT_IN_CHILD long setSignalMask(const KernelSignalSet* next, KernelSignalSet* previous) {
  return ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, next, previous, sizeof(KernelSignalSet));
}

// Handlers of this program would run in the child on shared memory: every
// caught signal goes back to its default, and so does SIGPIPE, which this
// program ignores. Other ignored signals stay ignored, as they would for a
// program started from a shell.
VELT_IN_CHILD void resetSignalHandlers() {
  for (int signal = 1; signal <= kKernelSignals; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    KernelSignalAction action;
    if (::syscall(SYS_rt_sigaction, signal, nullptr, &action, sizeof(KernelSignalSet)) != 0) continue;
    if (action.handler == SIG_DFL) continue;
    if (action.handler == SIG_IGN && signal != SIGPIPE) continue;
    const KernelSignalAction reset;
    ::syscall(SYS_rt_sigaction, signal, &reset, nullptr, sizeof(KernelSignalSet));
  }
}

// "17" to 17; -1 for anything but a plain decimal number.
VELT_IN_CHILD int descriptorNumber(const char* name) {
  if (*name == '\0') return -1;
  int number = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || number > 100000000) return -1;
    number = number * 10 + (*name - '0');
  }
  return number;
}

// Marks every descriptor above the standard three close-on-exec. Marked
// rather than closed, so that the executable's own descriptor lasts until
// exec. A kernel without close_range's flag has each open descriptor named
// in /proc/self/fd, which is walked instead of every number up to the limit
// (a million, with the limit raised). Gives 0 or the errno that left
// descriptors unmarked.
VELT_IN_CHILD int markDescriptorsCloseOnExec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  const long directory =
      ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (directory < 0) return errno;
  alignas(DirectoryEntry) char entries[4096];
  int error = 0;
  for (;;) {
    const long length = ::syscall(SYS_getdents64, directory, entries, sizeof entries);
    if (length < 0) error = errno;
    if (length <= 0) break;
    for (long at = 0; at < length;) {
      const auto* entry = reinterpret_cast<const DirectoryEntry*>(entries + at);
      at += entry->length;
      const int descriptor = descriptorNumber(entry->name);
      if (descriptor < 3 || descriptor == directory) continue;
      ::syscall(SYS_fcntl, descriptor, F_SETFD, FD_CLOEXEC);
    }
  }
  ::syscall(SYS_close, directory);
  return error;
}

[[noreturn]] VELT_IN_CHILD void childFailed(ChildContext& context, int error) {
  context.error = error == 0 ? EINVAL : error;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

VELT_IN_CHILD int childMain(void* argument) {
  auto& context = *static_cast<ChildContext*>(argument);
  const SpawnRequest& request = *context.request;

  // Every signal is blocked here until the handlers are reset.
  resetSignalHandlers();

  if (request.endWithParent) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) childFailed(context, errno);
    // The parent may have died before the death signal was armed.
    if (::syscall(SYS_getppid) != context.parent) ::syscall(SYS_exit_group, 127);
  }
  if (request.newSession) {
    if (::syscall(SYS_setsid) < 0) childFailed(context, errno);
  } else if (::syscall(SYS_setpgid, 0, 0) != 0) {
    childFailed(context, errno);
  }

  // Copied above the standard numbers first, so that no source is
  // overwritten before it is copied into place.
  const int sources[3] = {request.standardInput, request.standardOutput, request.standardError};
  long lifted[3];
  for (int i = 0; i < 3; ++i) {
    lifted[i] = ::syscall(SYS_fcntl, sources[i], F_DUPFD, 3);
    if (lifted[i] < 0) childFailed(context, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::syscall(SYS_dup3, lifted[i], i, 0) < 0) childFailed(context, errno);
  }
  // Everything else goes at exec: the loop's sockets, pipes and pidfds
  // must never live on in a child.
  if (const int error = markDescriptorsCloseOnExec(); error != 0) childFailed(context, error);
  if (gLimitRaised) ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &gStartLimit, nullptr);

  // The child starts with nothing blocked, whatever this thread blocks.
  const KernelSignalSet none = 0;
  if (setSignalMask(&none, nullptr) != 0) childFailed(context, errno);

  if (request.executableDescriptor >= 0) {
    ::syscall(SYS_execveat, request.executableDescriptor, "", context.argv, context.envp, AT_EMPTY_PATH);
  } else {
    ::syscall(SYS_execve, request.path.c_str(), context.argv, context.envp);
  }
  childFailed(context, errno);
}

#undef VELT_IN_CHILD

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

  // No handler of ours may run in the child before it has reset them:
  // every signal is blocked across the clone, glibc's own included, so the
  // mask is set with the raw call (the library's would keep those open).
  KernelSignalSet previousMask = 0;
  setSignalMask(&kEverySignal, &previousMask);
  int pidfd = -1;
  const pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kChildStackBytes,
                            CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &context, &pidfd);
  const int cloneError = errno;
  setSignalMask(&previousMask, nullptr);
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
