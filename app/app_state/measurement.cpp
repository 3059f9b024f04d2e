// Measurement control shared with the session end and disposal.

#include "app/app_state/vpn_state.h"

namespace velt {

asio::awaitable<void> VpnState::stopMeasurements() {
  auto self = shared_from_this();
  if (testingAutomatically()) {
    // The automatic test is part of a connection attempt: stopping it is a
    // disconnect, whose worker cancels the test.
    co_await disconnect();
    co_return;
  }
  _stopRequested = true;
  for (const auto& cancellation : CancellationSet(*_measureCancellations)) cancellation->cancel();
  if (measuring) co_await _cancelAutomaticProbe(core);
}

asio::awaitable<void> VpnState::measureNodes(std::vector<NodeEntry>) { co_return; }

asio::awaitable<void> VpnState::connectAutomatically() { co_return; }

}  // namespace velt
