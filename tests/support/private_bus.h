#pragma once
// A D-Bus daemon of the test's own, listening on a socket in a temporary
// directory: tests point the program's system or session bus at it and
// play the services it talks to.

#include <string>

#include <sys/types.h>

#include "tests/support/temp_environment.h"

namespace velt::test {

class PrivateBus {
 public:
  // Starts `dbus-daemon` and returns once it listens. Throws
  // std::runtime_error when it does not within 10 seconds.
  PrivateBus();
  // Ends the daemon; every connection to it closes.
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The address clients connect to ("unix:path=...,guid=...").
  const std::string& address() const { return _address; }

 private:
  TemporaryDirectory _directory;
  pid_t _pid = -1;
  std::string _address;
};

}  // namespace velt::test
