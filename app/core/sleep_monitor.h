#pragma once
// logind's PrepareForSleep, followed on the loop: the machine is about to
// suspend or hibernate, or has resumed.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/loop/async.h"

namespace velt {

// PrepareForSleep(true) is `sleeping`, PrepareForSleep(false) `woken`.
enum class SleepTransition { sleeping, woken };

class SleepMonitor {
 public:
  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard
  // socket) on a connection of its own, asynchronously, and sends every
  // PrepareForSleep of the bus name org.freedesktop.login1 into
  // `transitions`, which must outlive this object. A bus that cannot be
  // reached means no reports.
  explicit SleepMonitor(Broadcast<SleepTransition>& transitions);
  // Stops following and closes the connection.
  ~SleepMonitor();
  SleepMonitor(const SleepMonitor&) = delete;
  SleepMonitor& operator=(const SleepMonitor&) = delete;

  // Completes with true once the bus applies the subscription (a signal
  // sent after that is reported), or with false when the bus could not be
  // reached. Cancellation ends the wait with asio::error::operation_aborted.
  asio::awaitable<bool> listening();

 private:
  // Shared with GDBus's callbacks, which may come after this is gone.
  struct Link;
  std::shared_ptr<Link> _link;
};

}  // namespace velt
