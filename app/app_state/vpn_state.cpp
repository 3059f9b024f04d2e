// Construction, start-up, the one-second tick, the lifecycle reaction,
// disposal, notification, the small setters and the derived values.

#include "app/app_state/vpn_state.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/core/core_failure.h"
#include "app/core/desktop_xray.h"
#include "app/core/node_recommendation.h"
#include "app/storage/device_identity.h"

namespace velt {

namespace {

constexpr auto kTickPeriod = std::chrono::seconds(1);
// Direct-test results go stale after 900 seconds; re-evaluating every 15
// ticks is fine-grained enough for the screens.
constexpr std::int64_t kFreshnessRecheckTicks = 15;
// How long a direct-test result counts for the screens.
constexpr Duration kDirectTestWindow = std::chrono::seconds(900);

}  // namespace

VpnState::VpnState(VpnStateDependencies dependencies)
    : _clock(*dependencies.clock),
      _controllerSettings(std::move(dependencies.controller)),
      _createCore(std::move(dependencies.createCore)),
      _lifecycle(std::move(dependencies.lifecycle)),
      _createSystemEvents(std::move(dependencies.createSystemEvents)) {
  // Empty dependencies are replaced here, so later code calls `_createCore`, `_lifecycle` and
  // `_createSystemEvents` without checking them; the clock pointer above is dereferenced unchecked
  // and must not be null.
  if (!_createCore) _createCore = [] { return std::make_shared<DesktopXray>(); };
  if (!_lifecycle) _lifecycle = std::make_shared<ForegroundLifecycle>();
  if (!_createSystemEvents) _createSystemEvents = [] { return std::make_shared<DesktopSystemEvents>(); };
}

VpnState::~VpnState() {
  // Undisposed (a test or an early exit): the binding must not keep a
  // pointer to a destroyed observer.
  if (_lifecycleRegistered && !_disposed) _lifecycle->removeObserver(*this);
}

// Ids start at 1 and keep growing even after `dispose()`. A listener added after disposal is not
// stored, but it still gets an id, so a later `removeListener` with that id simply finds nothing.
VpnState::ListenerId VpnState::addListener(std::function<void()> listener) {
  const auto id = ++_nextListenerId;
  if (!_disposed) _listeners.emplace(id, std::move(listener));
  return id;
}

void VpnState::removeListener(ListenerId id) { _listeners.erase(id); }

void VpnState::_notify() {
  if (_disposed) return;
  // A listener may add or remove listeners; only those registered before
  // the notification and still registered when their turn comes are called.
  std::vector<ListenerId> ids;
  ids.reserve(_listeners.size());
  for (const auto& [id, listener] : _listeners) ids.push_back(id);
  for (auto id : ids) {
    // A listener may call `dispose()`, which clears `_listeners`; the remaining ids must not be
    // called then.
    if (_disposed) return;
    auto it = _listeners.find(id);
    if (it == _listeners.end()) continue;
    // The function is copied before the call, so a listener that removes itself does not destroy
    // the function while it is running.
    auto listener = it->second;
    listener();
  }
}

void VpnState::launch(asio::awaitable<void> op) {
  // The coroutine takes `self` by value, so the state lives until `op` ends. `shared_from_this()`
  // requires the state to be owned by a `std::shared_ptr`.
  spawn([](std::shared_ptr<VpnState> self, asio::awaitable<void> op) -> asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await std::move(op);
    } catch (...) {
      failure = std::current_exception();
    }
    // A success, a cancellation, or a failure that arrives after disposal leaves the notice
    // untouched.
    if (!failure || isCancellation(failure) || self->_disposed) co_return;
    self->notice = errorNotice(failure);
    self->_notify();
  }(shared_from_this(), std::move(op)));
}

asio::awaitable<void> VpnState::initialize() {
  auto self = shared_from_this();
  // A second call, or a call after `dispose()`, returns at once, so the observer is never added
  // twice.
  if (_disposed || _lifecycleRegistered) co_return;
  _lifecycleRegistered = true;
  _lifecycle->addObserver(*this);
  const auto current = _lifecycle->currentState();
  // `inactive` counts as foreground, the same rule `didChangeAppLifecycleState` uses.
  _foreground = current == AppLifecycleState::resumed || current == AppLifecycleState::inactive;

  try {
    _deviceId = co_await loadDeviceIdentity();
    // `dispose()` may run during the wait. The state is then marked initialized but gets no core,
    // timers or subscriptions, and listeners are not notified.
    if (_disposed) {
      initialized = true;
      co_return;
    }
    _core = _createCore();
    if (_disposed) {
      initialized = true;
      co_return;
    }
    // The failure callback and the tick callback capture a raw `this`; `dispose()` cancels both
    // subscriptions, and the destructor relies on that having happened.
    _failureSubscription = _core->failures().subscribe([this](const CoreExitReport& report) { _handleCoreFailure(report); });
    _ticker.start(_clock, kTickPeriod, [this](std::int64_t count) { _tick(count); });
    _followSystemEvents();
    co_await _restoreLogin();
  } catch (...) {
    // Without a device identity there is no core, no failure subscription
    // and no tick.
    notice = "不能初始化本机设备标识，请检查应用存储权限";
  }
  // This is reached after the catch too, so the screens leave their start-up view even when
  // initialization failed.
  initialized = true;
  _notify();
  // A refresh happens only when `_restoreLogin` left a session; otherwise `signedIn()` is false.
  if (signedIn()) co_await refresh();
}

void VpnState::_tick(std::int64_t count) {
  // The lease timers wait on a clock that stands still while the machine
  // sleeps; the wall clock does not, so an expired lease ends at once on
  // wake.
  if (_leaseExpiresAt && *_leaseExpiresAt <= _clock.now()) launch(_expireConnection(attempt));
  if (phase == ConnectionPhase::connected) {
    _notify();  // the screens show the connection's running duration
    return;
  }
  // With the 15-tick recheck, ticks 15, 30, 45 and so on notify, but only while there are results
  // or failures that can go stale.
  if (count % kFreshnessRecheckTicks == 0 && (!measurements.empty() || !_failureMessages.empty())) _notify();
}

void VpnState::didChangeAppLifecycleState(AppLifecycleState state) {
  const bool foreground = state == AppLifecycleState::resumed || state == AppLifecycleState::inactive;
  // Going from `resumed` to `inactive` stays in the foreground, so it neither restarts nor cancels
  // the poll.
  if (foreground == _foreground) return;
  _foreground = foreground;
  if (foreground) {
    launch(_pollCatalog());
  } else {
    _pollTimer.cancel();
  }
}

void VpnState::dispose() {
  if (_disposed) return;
  // This must be read before `_invalidateAttempt()`, which moves `attempt` on, after which
  // `automaticActive()` and `testingAutomatically()` turn false.
  const bool wasTesting = testingAutomatically();
  _disposed = true;
  if (_lifecycleRegistered) _lifecycle->removeObserver(*this);
  _pollTimer.cancel();

  _invalidateAttempt();
  _cancelReconnect(ClearIntent::yes);

  if (wasTesting) {
    if (_core) {
      // The coroutine captures the core pointer, which keeps the core alive until the cancel
      // finishes.
      spawn([](std::shared_ptr<CoreAdapter> core) -> asio::awaitable<void> {
        try {
          co_await core->cancelMeasurements();
        } catch (...) {
          // The program is going away; nobody is left to tell.
        }
      }(_core));
    }
  } else {
    // Because this is launched after `_disposed` is set, a failure here never becomes a notice.
    launch(stopMeasurements());
  }

  _ticker.cancel();
  _failureSubscription.cancel();
  _networkSubscription.cancel();
  _sleepSubscription.cancel();
  _networkSettleTimer.cancel();
  _systemEvents.reset();
  if (_api) _api->close();
  // Clearing the listeners releases whatever they captured; `_notify()` already returns early once
  // `_disposed` is set.
  _listeners.clear();
}

void VpnState::setFilter(CatalogFilter value) {
  filter = value;
  _notify();
}

void VpnState::setMode(ConnectionMode value) {
  if (phase == ConnectionPhase::connected || connecting()) return;
  // While there is no core, `modes()` is empty, so every mode is refused.
  if (!modes().contains(value)) return;
  mode = value;
  _notify();
}

void VpnState::toggleFavorite(const std::string& nodeId) {
  // `erase` returns 0 for an id that is absent, so the id is inserted instead; each call flips
  // membership.
  if (!favorites.erase(nodeId)) favorites.insert(nodeId);
  _notify();
}

bool VpnState::signedIn() const { return _api && _api->session().has_value(); }

bool VpnState::connecting() const {
  switch (phase) {
    case ConnectionPhase::authorizing:
    case ConnectionPhase::preparing:
    case ConnectionPhase::connecting:
    case ConnectionPhase::verifying:
    case ConnectionPhase::stopping:
      return true;
    default:
      // The other phases still count as connecting while an automatic run or a reconnect holds the
      // current generation.
      return automaticActive() || reconnecting();
  }
}

// An empty optional never equals `attempt`, and a newer generation makes an older scheduled
// reconnect no longer current.
bool VpnState::reconnecting() const { return reconnectAttempt == attempt; }

bool VpnState::waitingForNetwork() const { return reconnecting() && _awaitedHost.has_value(); }

bool VpnState::automaticActive() const { return automaticAttempt == attempt; }

bool VpnState::testingAutomatically() const { return automaticActive() && !automaticConnecting; }

std::set<ConnectionMode> VpnState::modes() const { return _core ? _core->modes() : std::set<ConnectionMode>{}; }

bool VpnState::quotaExhausted() const {
  // An unset or zero quota never counts as used up. For example, quota 10 with 10 used is
  // exhausted, while quota 0 with 50 used is not.
  return usage && usage->quotaBytes && *usage->quotaBytes > 0 && usage->usedBytes >= *usage->quotaBytes;
}

bool VpnState::canConnectNode(const NodeEntry& node) const {
  if (quotaExhausted()) return false;
  return node.canConnect || node.canTestDirect;
}

bool VpnState::canMeasure() const { return signedIn() && _core && !quotaExhausted(); }

bool VpnState::canStartAutomaticTesting() const {
  if (!_core) return false;
  return std::any_of(nodes.begin(), nodes.end(), [this](const NodeEntry& node) { return canConnectNode(node); });
}

DirectTestStatus VpnState::directTestStatus(const std::string& nodeId, std::optional<Instant> now) const {
  const Instant at = now.value_or(_clock.now());
  // A fresh failure wins even when a fresh measurement also exists for the node.
  if (const auto* failedAt = _failedAt.find(nodeId); failedAt && observationFresh(*failedAt, at, kDirectTestWindow)) {
    return DirectTestStatus::failed;
  }
  const auto* measuredAt = _measuredAt.find(nodeId);
  // A pass needs both a kept measurement and its timestamp within the window; one without the
  // other stays pending.
  if (measurements.contains(nodeId) && measuredAt && observationFresh(*measuredAt, at, kDirectTestWindow)) {
    return DirectTestStatus::passed;
  }
  return DirectTestStatus::pending;
}

std::optional<double> VpnState::liveSpeedFor(const std::string& nodeId) const {
  // The per-node rate of a pass comes first, then the rate of the focused node.
  if (const auto* speed = _liveSpeeds.find(nodeId)) return *speed;
  if (_focusNodeId == nodeId) return _focusSpeed;
  return std::nullopt;
}

bool VpnState::isMeasuringNode(const std::string& nodeId) const {
  return _measuringNodes.contains(nodeId) || _focusNodeId == nodeId;
}

std::string VpnState::errorNotice(const std::exception_ptr& error) {
  try {
    // The exception is rethrown so the catch clauses can sort it by type.
    std::rethrow_exception(error);
  } catch (const ApiFailure& failure) {
    return failure.message();
  } catch (const CoreFailure& failure) {
    return failure.message();
  } catch (const FormatError&) {
    return "管理端返回了格式无效或不兼容的数据";
  } catch (...) {
    return "操作失败。请刷新后重试，或联系管理员。";
  }
}

}  // namespace velt
