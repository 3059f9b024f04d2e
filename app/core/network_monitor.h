#pragma once
// GIO's network monitor, followed on the loop: every "network-changed" it
// signals becomes a NetworkChange on a stream.

#include "app/loop/async.h"

typedef struct _GNetworkMonitor GNetworkMonitor;

namespace velt {

// A change of the machine's routes or interfaces. It carries nothing:
// whoever cares asks the system again.
struct NetworkChange {};

class NetworkMonitor {
 public:
  // Follows `monitor` (a reference is taken); when null, GIO's netlink
  // monitor, or nothing when the system has none. `changes` must outlive
  // this object.
  //
  // GIO's default monitor is NetworkManager's wherever that runs, and
  // making it asks NetworkManager over the system bus with a blocking
  // call; its "network-changed" comes from the netlink monitor it is built
  // on, which this uses directly.
  explicit NetworkMonitor(Broadcast<NetworkChange>& changes, GNetworkMonitor* monitor = nullptr);
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // The monitor followed; null when there is none.
  GNetworkMonitor* monitor() const noexcept { return _monitor; }

 private:
  static void _changed(GNetworkMonitor* monitor, int available, void* self);

  Broadcast<NetworkChange>& _changes;
  GNetworkMonitor* _monitor = nullptr;
  unsigned long _handler = 0;
};

}  // namespace velt
