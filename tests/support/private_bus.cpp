#include "tests/support/private_bus.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace velt::test {

PrivateBus::PrivateBus() {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The session configuration lets any client own any name, which a test
  // playing a system service needs.
  const std::string listen = "--address=unix:path=" + (_directory.path() / "bus").string();
  std::vector<std::string> arguments{"dbus-daemon", "--session", "--nofork", "--print-address=1", listen};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  // It complains about limits it may not raise here; nothing to act on.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawnp(&_pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (spawned != 0) {
    ::close(pipeEnds[0]);
    _pid = -1;
    throw std::runtime_error("dbus-daemon could not be started");
  }
  // It prints its address once it listens.
  std::string line;
  while (line.empty() || line.back() != '\n') {
    pollfd ready{pipeEnds[0], POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) break;
    char buffer[256];
    const auto count = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (count <= 0) break;
    line.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipeEnds[0]);
  if (line.empty() || line.back() != '\n') {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
    throw std::runtime_error("dbus-daemon did not start listening");
  }
  line.pop_back();
  _address = line;
}

PrivateBus::~PrivateBus() {
  if (_pid <= 0) return;
  ::kill(_pid, SIGTERM);
  ::waitpid(_pid, nullptr, 0);
}

}  // namespace velt::test
