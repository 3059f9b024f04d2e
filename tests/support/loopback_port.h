#pragma once
// Loopback ports that a test binds later (the cores' ports) or expects to
// find nothing listening on.
//
// The system picks a free port from its ephemeral range, and so does every
// server of every test running alongside. A port picked there and released
// could be given to another test's server in the meantime: the core would
// then stop at once, and a "closed" port would answer. These ports come
// from below that range instead, from a small band of their own for each
// test process.

#include <cstdint>

namespace velt::test {

// A loopback port that nothing listens on now, from this process's band;
// the system's pick where no band fits below the ephemeral range.
std::uint16_t unsharedLoopbackPort();

}  // namespace velt::test
