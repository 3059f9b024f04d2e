#include "tests/support/loopback_port.h"

#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velt::test {

namespace {

constexpr unsigned kBand = 32;
constexpr unsigned kFirstBandPort = 16384;

// Binds 127.0.0.1:`port` as the core will (address reuse on, so a
// connection of a core before that is waiting out its close does not
// count) and gives the port bound, or 0 when it is taken.
std::uint16_t bindLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket for a loopback port");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t size = sizeof address;
  std::uint16_t bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    bound = ntohs(address.sin_port);
  }
  ::close(fd);
  return bound;
}

unsigned ephemeralLow() {
  unsigned low = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  return low;
}

}  // namespace

std::uint16_t unsharedLoopbackPort() {
  static const unsigned low = ephemeralLow();
  if (low < kFirstBandPort + kBand) {
    const std::uint16_t port = bindLoopback(0);
    if (port == 0) throw std::runtime_error("no free loopback port");
    return port;
  }
  const unsigned bands = (low - kFirstBandPort) / kBand;
  const unsigned first = kFirstBandPort + static_cast<unsigned>(::getpid()) % bands * kBand;
  // Round the band, so a port handed out a moment ago is not handed out
  // again before its core has bound it.
  static unsigned next = 0;
  for (unsigned tried = 0; tried < kBand; ++tried) {
    const auto port = static_cast<std::uint16_t>(first + next++ % kBand);
    if (bindLoopback(port) == port) return port;
  }
  throw std::runtime_error("no free loopback port in this test's band");
}

}  // namespace velt::test
