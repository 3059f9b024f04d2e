// Ending connections: the one shared disconnect worker and the reset steps
// it shares with the lease watch and the measurements.

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state/vpn_state.h"

namespace velt {

namespace {

// The automatic test's measurement cores are told to stop; past this limit
// the disconnect reports a failure rather than hanging.
constexpr auto kProbeCancelLimit = std::chrono::seconds(10);

}  // namespace

asio::awaitable<void> VpnState::connect(NodeEntry) { co_return; }

asio::awaitable<void> VpnState::disconnect() {
  auto self = shared_from_this();
  _cancelReconnect(ClearIntent::yes);
  if (!_disconnecting) _disconnecting = SharedTask<void>::start(_disconnectCore());
  const auto worker = _disconnecting;
  co_await worker.wait();
}

asio::awaitable<void> VpnState::_disconnectCore() {
  auto self = shared_from_this();
  // The worker runs right after the current step, so every caller of this
  // step joins it through `_disconnecting`.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);

  const bool wasTesting = testingAutomatically();
  attempt += 1;  // every running attempt, renewal, check and test is stale now
  if (_connectCancellation) _connectCancellation->cancel();
  if (_automaticCancellations) {
    for (const auto& cancellation : CancellationSet(*_automaticCancellations)) cancellation->cancel();
  }
  _clearLease();
  notice.reset();
  phase = ConnectionPhase::stopping;
  _notify();

  std::exception_ptr failure;
  try {
    if (wasTesting) {
      co_await withTimeout(_clock, kProbeCancelLimit, _cancelAutomaticProbe(core));
    } else if (core) {
      co_await core->stop();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    phase = ConnectionPhase::failed;
    notice = errorNotice(failure);
  } else {
    phase = ConnectionPhase::disconnected;
    activeNode.reset();
  }
  _disconnecting = {};
  if (wasTesting) _clearProbeProgress();
  evidence.reset();
  connectedAt.reset();
  _notify();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> VpnState::_cancelAutomaticProbe(std::shared_ptr<CoreAdapter> core) {
  if (core) co_await core->cancelMeasurements();
}

void VpnState::_clearLease() {
  _leaseExpiryTimer.cancel();
  _renewalTimer.cancel();
  _exitCheckTimer.reset();
  _exitCheckAttempt.reset();
  _exitCheckFailures = 0;
  if (_renewalCancellation) {
    _renewalCancellation->cancel();
    _renewalCancellation.reset();
  }
  _activeProfile.reset();
  _leaseExpiresAt.reset();
}

void VpnState::_clearProbeProgress() {
  pendingMeasurements.clear();
  _measuringNodes.clear();
  _liveSpeeds.clear();
  _focusNodeId.reset();
  _focusSpeed.reset();
}

}  // namespace velt
