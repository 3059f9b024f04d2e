// Restoring a lost connection (same account, mode and node) with a growing
// back-off, and the reaction to the core's failure stream.
//
// A reconnect that finds no route to its node at all waits for the network
// instead of giving up: the machine is off the network for now, which says
// nothing about the node or the grant. It stays scheduled on the back-off,
// and each time it comes round (or a network change brings it forward) it
// first asks for the route, and for a grant only once one is back.

#include <array>
#include <chrono>

#include "app/app_state/vpn_state.h"
#include "app/core/core_failure.h"
#include "app/core/physical_route.h"

namespace velt {

namespace {

using std::chrono::seconds;

// Each scheduled reconnect waits the entry at the current step; the last
// entry repeats.
constexpr std::array<Duration, 6> kBackoff{seconds(1), seconds(3), seconds(8), seconds(15), seconds(30), seconds(60)};
constexpr auto kCatalogReloadLimit = seconds(6);
// Shown only when the reconnect cannot even be scheduled.
constexpr const char* kNetworkChanged = "本机网络已变化，连接已断开";

// Failures that may pass by themselves: no HTTP answer at all, conflicts,
// rate limits, server errors, and failures on the path through the node.
bool retryable(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiFailure& failure) {
    const auto status = failure.status();
    return !status || *status == 409 || *status == 429 || *status >= 500;
  } catch (const CoreFailure& failure) {
    return failure.retryable();
  } catch (...) {
    return false;
  }
}

// The node address of a failure for want of any route to it.
std::optional<std::string> unreachableHost(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const NoRouteFailure& failure) {
    return failure.host();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void VpnState::_cancelReconnect(ClearIntent clearIntent) {
  _reconnectTimer.cancel();
  reconnectAttempt.reset();
  _reconnectStep = 0;
  _awaitedHost.reset();
  if (clearIntent == ClearIntent::yes) _reconnectIntent.reset();
}

void VpnState::_scheduleReconnect(const std::string& reason, std::optional<std::string> awaitedHost) {
  const bool possible = !_disposed && !sessionBusy && signedIn() && _reconnectIntent &&
                        _reconnectIntent->account == username && _reconnectIntent->mode == mode && !quotaExhausted();
  if (!possible) {
    _cancelReconnect(ClearIntent::yes);
    phase = ConnectionPhase::failed;
    notice = reason;
    _notify();
    return;
  }
  reconnectAttempt = attempt;
  phase = ConnectionPhase::authorizing;
  notice.reset();
  _awaitedHost = std::move(awaitedHost);
  _reconnectTimer.cancel();
  const Duration delay = kBackoff[static_cast<std::size_t>(_reconnectStep)];
  if (_reconnectStep + 1 < static_cast<int>(kBackoff.size())) ++_reconnectStep;
  _reconnectTimer.start(_clock, delay, [this, intent = *_reconnectIntent, generation = attempt] {
    launch(_reconnect(intent, generation));
  });
  _notify();
  // A change that came while the look that found no route ran may have
  // brought the route back.
  if (_awaitedHost) _lookAtNetworkIfChanged();
}

asio::awaitable<bool> VpnState::_routeReturned(std::shared_ptr<CoreAdapter> core, std::string host) {
  try {
    co_await core->physicalInterfaceFor(std::move(host));
  } catch (const NoRouteFailure&) {
    co_return false;
  }
  // Any route will do here: whether it is physical is the connect's to
  // judge, as for every connection.
  co_return true;
}

asio::awaitable<void> VpnState::_reconnect(ReconnectIntent intent, std::int64_t generation) {
  auto self = shared_from_this();
  const auto client = _api;
  const auto core = _core;
  const auto deviceId = _deviceId;
  const std::function<bool()> current = [this, intent, generation, client] {
    return !_disposed && !sessionBusy && attempt == generation && _reconnectIntent == intent &&
           username == intent.account && mode == intent.mode && _api == client;
  };
  if (!current() || !client || !core || !deviceId) co_return;

  if (_awaitedHost) {
    const std::string host = *_awaitedHost;
    const bool returned = co_await _routeReturned(core, host);
    if (!current()) co_return;
    if (!returned) {
      _scheduleReconnect(kNetworkChanged, host);
      co_return;
    }
    _awaitedHost.reset();
    _notify();
  }

  auto findNode = [this, &intent]() -> std::optional<NodeEntry> {
    for (const auto& node : nodes) {
      if (node.id == intent.nodeId) return node;
    }
    return std::nullopt;
  };
  auto node = findNode();
  if (!node || !canConnectNode(*node)) {
    std::exception_ptr reloadFailure;
    try {
      const auto request = _requestCatalog(client);
      co_await withTimeout(_clock, kCatalogReloadLimit, request.wait());
    } catch (...) {
      reloadFailure = std::current_exception();
    }
    if (reloadFailure) {
      if (!current()) co_return;
      if (_invalidSession(reloadFailure)) {
        const std::optional<std::string> message = errorNotice(reloadFailure);
        co_await _endSession(Revoke::no, message);
      } else {
        _scheduleReconnect("暂时无法取得原节点状态");
      }
      co_return;
    }
    if (!current()) co_return;
    node = findNode();
  }

  if (!node || node->authorization == "denied" || quotaExhausted() || !modes().contains(mode)) {
    _cancelReconnect(ClearIntent::yes);
    phase = ConnectionPhase::failed;
    notice = "原节点已不再可连接，请重新选择节点";
    _notify();
    co_return;
  }
  if (!canConnectNode(*node)) {
    _scheduleReconnect("原节点暂时不可连接");
    co_return;
  }

  // A reconnect always asks for a fresh grant.
  const std::optional<ProxyProfile> noProfile;
  const ConnectRun run{client, core, deviceId, generation, current};
  const auto failure = co_await _connectNode(*node, noProfile, run);
  // Published, stale or the session ended: nothing is left to decide.
  if (!failure) co_return;

  const std::string message = errorNotice(failure);
  if (auto host = unreachableHost(failure)) {
    _scheduleReconnect(kNetworkChanged, std::move(host));
  } else if (retryable(failure)) {
    _scheduleReconnect("自动重连未成功。" + message);
  } else {
    _cancelReconnect(ClearIntent::yes);
    phase = ConnectionPhase::failed;
    notice = message;
  }
  _notify();
}

asio::awaitable<void> VpnState::_disconnectAndReconnect(std::int64_t generation, std::string reason,
                                                         std::optional<std::string> awaitedHost) {
  auto self = shared_from_this();
  if (_disposed || sessionBusy || _disconnecting || attempt != generation || phase != ConnectionPhase::connected) {
    co_return;
  }
  const auto intent = _reconnectIntent;
  // Unlike disconnect(), the worker keeps the intent the reconnect needs.
  _disconnecting = SharedTask<void>::start(_disconnectCore());
  const auto worker = _disconnecting;
  std::exception_ptr failure;
  try {
    co_await worker.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The worker has already set the failed phase.
    _cancelReconnect(ClearIntent::yes);
    notice = errorNotice(failure);
    _notify();
    co_return;
  }
  if (!_disposed && !sessionBusy && intent && intent == _reconnectIntent) {
    _scheduleReconnect(reason, std::move(awaitedHost));
  }
}

void VpnState::_handleCoreFailure(const CoreExitReport& report) {
  if (_disposed || sessionBusy || phase == ConnectionPhase::stopping || phase == ConnectionPhase::disconnected) return;
  // A network restore that failed is never retried.
  if (reconnectAttempt == attempt && !report.restoreFailed) return;

  const ConnectionPhase previous = phase;
  _invalidateAttempt();
  evidence.reset();
  connectedAt.reset();
  if (previous != ConnectionPhase::connected || report.restoreFailed || !_reconnectIntent) {
    _cancelReconnect(ClearIntent::yes);
    phase = ConnectionPhase::failed;
    notice = report.message;
    _notify();
    return;
  }
  _scheduleReconnect(report.message);
}

}  // namespace velt
