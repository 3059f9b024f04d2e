#pragma once
// Whether bytes are still on their way between sockets of this process.
// Loopback delivery is not always done when a send returns (the kernel may
// finish it a moment later), so a test that moves a virtual clock while
// the program talks to in-process peers first waits until nothing is
// queued: no TCP socket of this process holds bytes its peer has not yet
// taken, no open connection bytes not yet read, and no listening socket a
// connection not yet accepted.

namespace velt::test {

bool socketBytesQueued();

}  // namespace velt::test
