#pragma once
// The enumerations the state shares with the core and the screens. The
// screens index their labels by position, so the order is fixed.

namespace velt {

// The network mode of a connection. The core offers only localProxy and, on
// a GNOME desktop, systemProxy; pac and tunnel exist as values only.
enum class ConnectionMode { localProxy, systemProxy, pac, tunnel };

enum class ConnectionPhase { disconnected, authorizing, preparing, connecting, verifying, connected, stopping, failed };

// Which catalog entries the catalog page lists.
enum class CatalogFilter { all, available, unavailable, untested };

// A node's direct-test result as the screens show it: none fresh, a fresh
// success, a fresh failure.
enum class DirectTestStatus { pending, passed, failed };

}  // namespace velt
