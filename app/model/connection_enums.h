#pragma once
// The connection's mode and phase, shared by the core, the state and the
// screens. The screens index their labels by position, so the order is
// fixed.

namespace velt {

// The network mode of a connection. The core offers only localProxy and, on
// a GNOME desktop, systemProxy; pac and tunnel exist as values only.
enum class ConnectionMode { localProxy, systemProxy, pac, tunnel };

enum class ConnectionPhase { disconnected, authorizing, preparing, connecting, verifying, connected, stopping, failed };

}  // namespace velt
