#pragma once
// Loopback ports for the cores that tests start.
//
// The system picks a free port from its ephemeral range, and so does every
// server of every test running alongside. A port the supervisor picked and
// released could be given to another test's server before the core binds
// it, and the core would then stop at once. Test cores take their ports
// from below that range instead, from a small band of their own for each
// test process.

#include <cstdint>

namespace velt::test {

// A loopback port that nothing listens on now, from this process's band;
// the system's pick where no band fits below the ephemeral range.
std::uint16_t unsharedLoopbackPort();

}  // namespace velt::test
