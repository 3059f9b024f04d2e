// Reconnect bookkeeping and the reaction to the core's failure stream.

#include "app/app_state/vpn_state.h"

namespace velt {

void VpnState::_cancelReconnect(ClearIntent clearIntent) {
  _reconnectTimer.cancel();
  reconnectAttempt.reset();
  _reconnectStep = 0;
  if (clearIntent == ClearIntent::yes) _reconnectIntent.reset();
}

void VpnState::_handleCoreFailure(const CoreExitReport& report) {
  if (_disposed || sessionBusy || phase == ConnectionPhase::stopping || phase == ConnectionPhase::disconnected) return;
  // A network restore that failed is never retried.
  const bool restoreFailed = report.restoreFailed;
  const std::string& message = report.message;
  if (reconnectAttempt == attempt && !restoreFailed) return;

  attempt += 1;
  if (_connectCancellation) _connectCancellation->cancel();
  _clearLease();
  evidence.reset();
  connectedAt.reset();

  // A lost `connected` connection that has a reconnect intent is restored
  // by the reconnect walk instead. The intent is recorded only when a
  // connection is published, which this build does not do yet, so every
  // core failure ends the attempt here.
  _cancelReconnect(ClearIntent::yes);
  phase = ConnectionPhase::failed;
  notice = message;
  _notify();
}

}  // namespace velt
