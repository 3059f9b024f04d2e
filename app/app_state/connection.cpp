// Making and ending connections: the candidate walk shared by the manual
// and the automatic connection, publication, and the one shared disconnect
// worker with the reset steps it shares with the lease watch and the
// measurements.

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state/vpn_state.h"
#include "app/core/core_failure.h"

namespace velt {

namespace {

// The automatic test's measurement cores are told to stop; past this limit
// the disconnect reports a failure rather than hanging.
constexpr auto kProbeCancelLimit = std::chrono::seconds(10);
// A profile obtained while testing is reused only with this much life left.
constexpr auto kTestedProfileMargin = std::chrono::seconds(15);

// Failures that say something about the node rather than the account, the
// controller or this machine: the walk records them per node and an
// automatic run tries the next node.
bool nodeSpecific(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CoreFailure& failure) {
    return failure.retryable();
  } catch (const ApiFailure& failure) {
    return failure.status() == 404 || failure.status() == 409;
  } catch (...) {
    return false;
  }
}

}  // namespace

asio::awaitable<void> VpnState::connect(NodeEntry node) {
  std::vector<NodeEntry> candidates{std::move(node)};
  const std::optional<std::int64_t> manual;
  const TestedProfiles none;
  co_await _connectCandidates(std::move(candidates), manual, none);
}

bool VpnState::_isCandidate(const NodeEntry& node) { return node.canConnect || node.canTestDirect; }

bool VpnState::_connectionReady(const std::shared_ptr<CoreAdapter>& core) {
  if (_disposed || sessionBusy || _disconnecting) return false;
  if (connecting() || phase == ConnectionPhase::connected || !_api || !core || !_deviceId) return false;
  if (modes().contains(mode)) return true;
  notice = "当前安装包没有可用的本机网络核心";
  _notify();
  return false;
}

asio::awaitable<void> VpnState::_connectCandidates(std::vector<NodeEntry> candidates,
                                                   std::optional<std::int64_t> automaticAttempt,
                                                   TestedProfiles testedProfiles) {
  auto self = shared_from_this();
  const auto client = _api;
  const auto core = _core;
  const auto deviceId = _deviceId;
  const bool automatic = automaticAttempt.has_value();
  if (candidates.empty()) co_return;
  if (!automatic && !_connectionReady(core)) co_return;

  std::int64_t generation = 0;
  if (automatic) {
    generation = *automaticAttempt;
  } else {
    generation = ++attempt;
  }
  const std::function<bool()> current = [this, generation, client] {
    return generation == attempt && !_disposed && !sessionBusy && _api == client;
  };
  const ConnectRun run{client, core, deviceId, generation, current};

  std::exception_ptr lastFailure;
  int begun = 0;
  for (const auto& node : candidates) {
    if (!current()) {
      _notify();
      co_return;
    }
    if (quotaExhausted()) {
      lastFailure = std::make_exception_ptr(CoreFailure("本月账号额度已用完"));
      break;
    }
    if (!_isCandidate(node)) continue;

    std::optional<ProxyProfile> reuse;
    const auto tested = testedProfiles.find(node.id);
    if (tested != testedProfiles.end() && tested->second.expiresAt - _clock.now() > kTestedProfileMargin) {
      reuse = tested->second;
    }
    ++begun;
    const auto failure = co_await _connectNode(node, std::move(reuse), run);
    // Published, stale or the session ended: nothing is left to walk.
    if (!failure) co_return;

    const bool specific = nodeSpecific(failure);
    if (specific) {
      _failedAt.set(node.id, _clock.now());
      _failureMessages.set(node.id, errorNotice(failure));
    }
    lastFailure = failure;
    if (!(automatic && specific)) break;
  }

  if (current() && (lastFailure || automatic)) {
    phase = ConnectionPhase::failed;
    std::string message = lastFailure ? errorNotice(lastFailure) : std::string("没有可连接的节点");
    if (automatic && begun > 1) message = "已尝试 " + std::to_string(begun) + " 条线路。" + message;
    notice = std::move(message);
  }
  _notify();
}

void VpnState::_beginCandidate(const NodeEntry& node) {
  notice.reset();
  activeNode = node;
  evidence.reset();
  connectedAt.reset();
  phase = ConnectionPhase::authorizing;
  _notify();
}

asio::awaitable<ConnectionEvidence> VpnState::_connectProfile(std::shared_ptr<CoreAdapter> core,
                                                              ProxyProfile profile,
                                                              CoreAdapter::PhaseCallback onPhase) {
  co_return co_await core->connect(std::move(profile), mode, std::move(onPhase));
}

asio::awaitable<std::exception_ptr> VpnState::_connectNode(NodeEntry node, std::optional<ProxyProfile> reuse,
                                                           ConnectRun run) {
  auto self = shared_from_this();
  // Named, not a temporary in the co_await below (GCC 12 destroys those
  // twice).
  const CoreAdapter::PhaseCallback onPhase = [this, current = run.current](ConnectionPhase next) {
    if (!current()) return;
    phase = next;
    _notify();
  };
  auto cancellation = std::make_shared<GrantCancellation>();
  _connectCancellation = cancellation;
  _beginCandidate(node);

  std::exception_ptr failure;
  try {
    ProxyProfile profile;
    if (reuse) {
      profile = std::move(*reuse);
    } else {
      profile = co_await run.client->grant(node.id, *run.deviceId, !node.canConnect, cancellation);
    }
    if (!run.current()) {
      _releaseConnectCancellation(cancellation);
      _notify();
      co_return nullptr;
    }
    const auto evidence = co_await _connectProfile(run.core, profile, onPhase);
    // A stale run leaves the core alone: whoever made it stale (a
    // disconnect, a core failure, a newer connection) takes care of it.
    if (!run.current()) {
      _releaseConnectCancellation(cancellation);
      _notify();
      co_return nullptr;
    }
    if (!evidence.verified) {
      co_await run.core->stop();
      throw CoreFailure("未能验证此节点的出口", true);
    }
    _publishConnection(run.core, node, profile, evidence, run.generation);
    _releaseConnectCancellation(cancellation);
    _notify();
    co_return nullptr;
  } catch (...) {
    failure = std::current_exception();
  }

  _releaseConnectCancellation(cancellation);
  if (!run.current()) {
    _notify();
    co_return nullptr;
  }
  if (_invalidSession(failure)) {
    const std::optional<std::string> message = errorNotice(failure);
    co_await _endSession(Revoke::no, message);
    _notify();
    co_return nullptr;
  }
  co_return failure;
}

void VpnState::_publishConnection(std::shared_ptr<CoreAdapter> core, const NodeEntry& node,
                                  const ProxyProfile& profile, const ConnectionEvidence& evidence,
                                  std::int64_t generation) {
  phase = ConnectionPhase::connected;
  activeNode = node;
  this->evidence = std::make_shared<const ConnectionEvidence>(evidence);
  connectedAt = _clock.now();
  // A published connection starts the back-off afresh.
  _cancelReconnect();
  _reconnectIntent = ReconnectIntent{username, mode, node.id};
  _activeProfile = profile;
  _failedAt.erase(node.id);
  _failureMessages.erase(node.id);
  std::erase(recentNodeIds, node.id);
  recentNodeIds.insert(recentNodeIds.begin(), node.id);
  _watchLease(std::move(core), profile.expiresAt, generation);
  _lookAtNetworkIfChanged();
}

void VpnState::_invalidateAttempt() {
  attempt += 1;
  if (_connectCancellation) _connectCancellation->cancel();
  if (_automaticCancellations) {
    for (const auto& cancellation : CancellationSet(*_automaticCancellations)) cancellation->cancel();
  }
  _clearLease();
}

void VpnState::_releaseConnectCancellation(const std::shared_ptr<GrantCancellation>& cancellation) {
  // A newer attempt may have replaced it.
  if (_connectCancellation == cancellation) _connectCancellation.reset();
}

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
  _invalidateAttempt();
  notice.reset();
  phase = ConnectionPhase::stopping;
  _notify();

  std::exception_ptr failure;
  try {
    if (wasTesting) {
      co_await withTimeout(_clock, kProbeCancelLimit, _cancelAutomaticProbe(_core));
    } else if (_core) {
      co_await _core->stop();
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
