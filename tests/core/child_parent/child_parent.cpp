// A parent for the child-process tests to kill: starts the program on its
// command line through ChildProcess, writes the child's process id to
// standard output, closes it and waits to be killed.

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/core/child_process.h"
#include "app/loop/async.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: child_parent PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  velt::MainLoop loop;
  auto child = velt::ChildProcess::start({argv[1], std::vector<std::string>(argv + 2, argv + argc)});
  std::printf("%d\n", child->pid());
  std::fflush(stdout);
  // The closed pipe tells the test the id is complete.
  ::close(STDOUT_FILENO);
  for (;;) ::pause();
}
