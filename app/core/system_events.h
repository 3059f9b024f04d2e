#pragma once
// What the application state hears from the machine it runs on: the
// network changed, or the machine is going to sleep or has woken. The
// program follows GIO's network monitor and logind; tests send their own.

#include <memory>

#include "app/core/network_monitor.h"
#include "app/core/sleep_monitor.h"
#include "app/loop/async.h"

namespace velt {

class SystemEvents {
 public:
  virtual ~SystemEvents() = default;

  // One report per change the network monitor signals: a burst of changes
  // (an interface going down with its addresses and routes) is a burst of
  // reports.
  virtual Broadcast<NetworkChange>& networkChanges() = 0;

  // logind's PrepareForSleep, in the order it sent them.
  virtual Broadcast<SleepTransition>& sleepTransitions() = 0;
};

// The program's: GIO's network monitor and logind on the system bus, both
// followed from construction on. A source that cannot be had (no netlink,
// no system bus) reports nothing; the program runs on without it.
class DesktopSystemEvents final : public SystemEvents {
 public:
  DesktopSystemEvents();

  Broadcast<NetworkChange>& networkChanges() override { return _networkChanges; }
  Broadcast<SleepTransition>& sleepTransitions() override { return _sleepTransitions; }

  NetworkMonitor& networkMonitor() { return _networkMonitor; }
  SleepMonitor& sleepMonitor() { return _sleepMonitor; }

 private:
  // The streams first: the monitors send into them until they go.
  Broadcast<NetworkChange> _networkChanges;
  Broadcast<SleepTransition> _sleepTransitions;
  NetworkMonitor _networkMonitor;
  SleepMonitor _sleepMonitor;
};

}  // namespace velt
