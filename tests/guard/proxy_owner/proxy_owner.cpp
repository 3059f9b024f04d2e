// A program that switches the desktop's proxy the way the program's
// supervisor does (app/core/proxy_guard.h: a guard journals the switch
// before the first write), for the tests and the benchmark to kill:
//
//   proxy_owner gnome|kde PORT GUARD STORAGE
//
// Prints "switched GUARDPID" once the desktop points at 127.0.0.1:PORT,
// or "failed MESSAGE". Then it waits: end of its standard input is an
// orderly stop (restore, release the guard, print "stopped", exit 0);
// SIGKILL is the crash the guard is there for.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include "app/core/core_failure.h"
#include "app/core/proxy_guard.h"
#include "app/core/system_proxy.h"
#include "app/loop/async.h"

namespace {

using namespace velt;

asio::awaitable<void> run(std::string desktop, std::uint16_t port, ProxyGuardSettings settings, bool& done,
                          int& status) {
  auto proxy = proxyForDesktop(desktop);
  std::unique_ptr<ProxyGuard> guard;
  try {
    guard = co_await enableGuarded(*proxy, port, settings);
  } catch (const CoreFailure& failure) {
    std::printf("failed %s\n", failure.message().c_str());
    std::fflush(stdout);
    status = 1;
    done = true;
    co_return;
  }
  std::printf("switched %d\n", guard->pid());
  std::fflush(stdout);

  // Until standard input ends.
  asio::posix::stream_descriptor input(loopExecutor(), ::dup(STDIN_FILENO));
  std::string rest;
  auto [error, count] =
      co_await asio::async_read(input, asio::dynamic_buffer(rest), asio::as_tuple(asio::use_awaitable));
  (void)error;
  (void)count;

  co_await proxy->restore();
  co_await guard->release();
  std::printf("stopped\n");
  std::fflush(stdout);
  done = true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: proxy_owner gnome|kde PORT GUARD STORAGE\n");
    return 2;
  }
  velt::MainLoop loop;
  velt::ProxyGuardSettings settings;
  settings.program = argv[3];
  settings.storageDirectory = argv[4];
  bool done = false;
  int status = 0;
  velt::spawn(run(argv[1], static_cast<std::uint16_t>(std::atoi(argv[2])), settings, done, status));
  while (!done) loop.iterate(true);
  return status;
}
