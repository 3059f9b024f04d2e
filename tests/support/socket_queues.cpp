#include "tests/support/socket_queues.h"

#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace velt::test {

namespace {

// Whether the TCP socket `fd` has something on its way, told by the
// kernel's own counts.
bool queued(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  int protocol = 0;
  length = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 || protocol != IPPROTO_TCP) return false;
  tcp_info info{};
  length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  switch (info.tcpi_state) {
    case TCP_LISTEN:
      // Connections waiting to be accepted.
      return info.tcpi_unacked > 0;
    case TCP_SYN_SENT:
    case TCP_SYN_RECV:
      return true;
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      break;
    default:
      // Closed (a reset drops what was queued for good) or done sending.
      return false;
  }
  int sending = 0;
  if (::ioctl(fd, SIOCOUTQ, &sending) == 0 && sending > 0) return true;
  // Once the peer has closed, what is left to read waits for a reader,
  // not for the kernel.
  int receiving = 0;
  return info.tcpi_state == TCP_ESTABLISHED && ::ioctl(fd, SIOCINQ, &receiving) == 0 && receiving > 0;
}

}  // namespace

bool socketBytesQueued() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  const int own = ::dirfd(dir);
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    struct stat status {};
    if (fd == own || ::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    if (queued(fd)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace velt::test
