// Following the machine under a connection: network changes and sleep.
//
// The core's outbound is bound to the physical interface by name, so a
// switch from cable to Wi-Fi leaves it dead. Changes come in bursts (an
// interface going down takes its addresses and routes with it, one report
// each), so they first settle for a second, then the state looks once. A
// burst that never pauses for a second is looked at all the same, 3 seconds
// after its first change. The look:
// - connected: the physical interface to the node is resolved again. Another
//   one, or none, takes the connection down and reconnects to the same node
//   at once, keeping the intent; the same one runs an exit check at once.
//   No route at all (the network is gone) takes it down too, and the
//   reconnect waits for the network (reconnect.cpp).
// - a reconnect waiting out its back-off, or for the network: it starts
//   now, since the network that failed it may be back.
// - a connection being made: its core may have been bound before the
//   change, so the state looks again once it is published.
// - otherwise nothing.
// One look runs at a time; changes meanwhile bring one more look after it.
// Changes between going to sleep and waking are not looked at (the network
// goes down for the sleep); a wake after such changes looks once.
//
// The lease's timers wait on the monotonic clock, which stands still while
// the machine sleeps, whereas the lease ends at a wall-clock instant: after
// a long sleep the renewal would come too late and the tick would end a
// lease that could still have been renewed. So waking renews at once and
// checks the exit; a lease that ran out meanwhile reconnects as an expired
// one does.

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/app_state/vpn_state.h"
#include "app/core/physical_route.h"

namespace velt {

namespace {

constexpr auto kNetworkSettle = std::chrono::seconds(1);
// The longest a burst of changes keeps the look waiting.
constexpr auto kNetworkSettleLimit = std::chrono::seconds(3);
// Shown only when the reconnect cannot even be scheduled.
constexpr const char* kNetworkChanged = "本机网络已变化，连接已断开";

}  // namespace

void VpnState::_followSystemEvents() {
  _systemEvents = _createSystemEvents();
  if (!_systemEvents) return;
  _networkSubscription = _systemEvents->networkChanges().subscribe([this](const NetworkChange&) { _networkChanged(); });
  _sleepSubscription = _systemEvents->sleepTransitions().subscribe(
      [this](const SleepTransition& transition) { _sleepTransition(transition); });
}

void VpnState::_networkChanged() {
  if (_disposed) return;
  if (_asleep) {
    _networkChangedWhileAsleep = true;
    return;
  }
  const MonotonicInstant now = _clock.monotonicNow();
  if (!_networkSettleTimer.active()) _networkBurstStart = now;
  const Duration delay = std::min<Duration>(kNetworkSettle, _networkBurstStart + kNetworkSettleLimit - now);
  _networkSettleTimer.start(_clock, delay, [this] { _lookAtNetwork(); });
}

void VpnState::_lookAtNetwork() {
  if (_disposed) return;
  if (_networkLooking) {
    _networkLookAgain = true;
    return;
  }
  _networkLooking = true;
  launch(_followNetwork());
}

asio::awaitable<void> VpnState::_followNetwork() {
  auto self = shared_from_this();
  struct EndLook {
    VpnState& state;
    ~EndLook() { state._networkLooking = false; }
  } endLook{*this};
  do {
    _networkLookAgain = false;
    co_await _checkNetwork();
  } while (_networkLookAgain && !_disposed);
}

asio::awaitable<void> VpnState::_checkNetwork() {
  if (_disposed || sessionBusy) co_return;
  if (phase != ConnectionPhase::connected || _disconnecting) {
    if (reconnecting() && _reconnectTimer.active()) {
      _reconnectNow();
    } else {
      _networkChangedWhileConnecting = connecting();
    }
    co_return;
  }
  const auto core = _core;
  const std::int64_t generation = attempt;
  if (!core || !_activeProfile) co_return;
  const auto bound = core->boundInterface();
  if (!bound) {
    launch(_checkConnectedExit(core, generation));
    co_return;
  }
  const std::string host = _activeProfile->host;
  std::optional<std::string> routed;
  bool unreachable = false;
  try {
    routed = co_await core->physicalInterfaceFor(host);
  } catch (const NoRouteFailure&) {
    unreachable = true;
  }
  if (_disposed || sessionBusy || attempt != generation || phase != ConnectionPhase::connected || _disconnecting) {
    co_return;
  }
  if (unreachable) {
    // Not the node's doing: the reconnect waits for the network.
    co_await _disconnectAndReconnect(generation, kNetworkChanged, host);
    co_return;
  }
  if (routed == bound) {
    // The check may take its full time limit; a further change should not
    // wait for it.
    launch(_checkConnectedExit(core, generation));
    co_return;
  }
  co_await _reconnectForNetwork(generation);
}

asio::awaitable<void> VpnState::_reconnectForNetwork(std::int64_t generation) {
  auto self = shared_from_this();
  co_await _disconnectAndReconnect(generation, kNetworkChanged);
  // The interface it was bound to is gone: nothing to wait for.
  _reconnectNow();
}

void VpnState::_reconnectNow() {
  if (_disposed || !reconnecting() || !_reconnectTimer.active() || !_reconnectIntent) return;
  _reconnectTimer.start(_clock, Duration::zero(), [this, intent = *_reconnectIntent, generation = attempt] {
    launch(_reconnect(intent, generation));
  });
}

void VpnState::_lookAtNetworkIfChanged() {
  if (std::exchange(_networkChangedWhileConnecting, false)) _lookAtNetwork();
}

void VpnState::_sleepTransition(SleepTransition transition) {
  if (_disposed) return;
  if (transition == SleepTransition::sleeping) {
    _asleep = true;
    if (_networkSettleTimer.active()) {
      _networkSettleTimer.cancel();
      _networkChangedWhileAsleep = true;
    }
    return;
  }
  _asleep = false;
  _wake();
  if (std::exchange(_networkChangedWhileAsleep, false)) _networkChanged();
}

void VpnState::_wake() {
  if (_disposed || sessionBusy || phase != ConnectionPhase::connected || _disconnecting || !_core ||
      !_leaseExpiresAt) {
    return;
  }
  const auto core = _core;
  const std::int64_t generation = attempt;
  const Instant expiry = *_leaseExpiresAt;
  if (expiry <= _clock.now()) {
    launch(_expireConnection(generation));
    return;
  }
  // A renewal under way when the machine went to sleep waits on a
  // connection the sleep has most likely broken; a fresh one replaces it.
  if (_renewalCancellation) {
    _renewalCancellation->cancel();
    _renewalCancellation.reset();
  }
  // The expiry timer, armed again from the wall clock, ends the lease on
  // time should every renewal fail.
  _watchLease(core, expiry, generation);
  launch(_renewLease(core, expiry, generation));
  launch(_checkConnectedExit(core, generation));
}

}  // namespace velt
