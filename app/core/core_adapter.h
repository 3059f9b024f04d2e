#pragma once
// What the application state needs from the local core. DesktopXray is the
// program's implementation; tests may substitute their own.

#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state/enums.h"
#include "app/loop/async.h"

namespace velt {

class CoreAdapter {
 public:
  virtual ~CoreAdapter() = default;

  // The network modes this build can run: localProxy, plus systemProxy when
  // the desktop's proxy settings can be switched. Never pac or tunnel.
  virtual std::set<ConnectionMode> modes() const = 0;

  // Messages of an unexpected core exit, as finished texts. Late
  // subscribers get no past messages.
  virtual Broadcast<std::string>& failures() = 0;

  // Tears down the current connection (cancelling one being made) and
  // completes when it is down; throws CoreFailure when a teardown step
  // failed.
  virtual asio::awaitable<void> stop() = 0;

  // Stops every running node measurement and completes when all are gone.
  virtual asio::awaitable<void> cancelMeasurements() = 0;
};

}  // namespace velt
