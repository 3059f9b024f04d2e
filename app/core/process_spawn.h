#pragma once
// Starting a program the cheap and tight way: the child shares this
// process's memory until it calls exec (no page tables are copied, however
// large the program has grown), comes back as a pidfd as well as a process
// id, gets nothing but its three standard streams, starts with the default
// handlers and nothing blocked, leads a process group (or a session) of its
// own, and may be bound to end with this program. Plain system calls;
// child_process.h puts the loop on top.

#include <string>
#include <vector>

#include <sys/types.h>

namespace velt {

// What the child is and gets. Descriptors stay owned by the caller.
struct SpawnRequest {
  // The program to exec, by path. Ignored when `executableDescriptor` is set.
  std::string path;
  // An open descriptor of the very file to exec (execveat with an empty
  // path): the file checked is the file started. -1 for none.
  int executableDescriptor = -1;
  // argv[0] first.
  std::vector<std::string> arguments;
  // The child's whole environment, as NAME=value entries.
  std::vector<std::string> environment;
  // Become the child's descriptors 0, 1 and 2.
  int standardInput = -1;
  int standardOutput = -1;
  int standardError = -1;
  // The kernel sends the child SIGTERM when the thread that started it
  // dies (it is the loop's one thread): no child runs on after a crash.
  bool endWithParent = true;
  // The child leads a session of its own, away from the terminal's job
  // control signals. Otherwise it leads a process group of its own in this
  // program's session: what a terminal sends the program's group (Ctrl+C,
  // the terminal closed) reaches the program alone, which then ends its
  // children in its own order.
  bool newSession = false;
};

struct SpawnedProcess {
  pid_t pid = -1;
  // Close-on-exec; the caller owns it and reaps the child through it.
  int pidfd = -1;
  // 0 once the child runs the program; otherwise the errno of the step
  // that failed in the child, which has then exited with code 127 and
  // still has to be reaped.
  int error = 0;
};

// Starts the child and returns once it runs the program or has failed to.
// Throws boost::system::system_error when no child could be made at all
// (EAGAIN for the process limit, ENOMEM, EMFILE for the pidfd, ...).
SpawnedProcess spawnProcess(const SpawnRequest& request);

// Raises this process's soft limit on open descriptors to its hard limit,
// once. Children get the limit this process started with back, since
// programs that walk every possible descriptor slow down with a large one.
void raiseDescriptorLimit();

}  // namespace velt
