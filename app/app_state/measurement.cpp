// Measuring nodes without connecting to them: the manual pass, the quick
// pass of the automatic connection, the live progress the screens show and
// the per-node results they outlive.

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state/vpn_state.h"
#include "app/core/core_failure.h"

namespace velt {

namespace {

using std::chrono::seconds;

// A grant request of a pass; the client's own limit is shorter, this one
// only keeps a pass from waiting forever.
constexpr Duration kGrantLimit = seconds(42);
// A quick probe, and the wait for a timed-out one to be confirmed stopped.
constexpr Duration kQuickProbeLimit = seconds(20);
constexpr Duration kProbeStopLimit = seconds(10);
// Cancelling every measurement after a failure that stops the pass.
constexpr Duration kFatalCancelLimit = seconds(10);
// At most this many nodes are measured at once, each with a core of its
// own: more would cost a core's memory each and load the one uplink enough
// to falsify the very latencies the nodes are ranked by.
constexpr std::size_t kMeasurementPoolSize = 8;

constexpr const char* kGrantTimedOut = "请求节点授权超时";
constexpr const char* kProbeTimedOut = "节点检测超时";
constexpr const char* kNoLatency = "Google 204 延迟检测未取得结果";

// A timed-out probe that the core could not confirm stopped: a measurement
// core may still be running, so the pass stops rather than start more.
class AutomaticCleanupFailure final : public CoreFailure {
 public:
  AutomaticCleanupFailure() : CoreFailure("无法确认测速已停止，请重试") {}
};

template <typename Failure>
bool isFailureOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool isCleanupFailure(const std::exception_ptr& error) { return isFailureOf<AutomaticCleanupFailure>(error); }

}  // namespace

struct VpnState::MeasurementPass {
  std::shared_ptr<CoreAdapter> core;
  std::shared_ptr<ControllerApi> client;
  std::string deviceId;
  std::shared_ptr<CancellationSet> cancellations;
  // The caller's test: the pass's owner is still current.
  std::function<bool()> running;
  MeasurementPace pace = MeasurementPace::full;
  RequireLatency requireLatency = RequireLatency::no;
  std::function<void()> onCandidateDone;

  // Candidates not yet begun, in the order given.
  std::deque<NodeEntry> queue;
  // Keeps the core's checks shared between the pass's sessions.
  std::unique_ptr<MeasurementPassHold> hold;

  MeasuredCandidates results;
  std::exception_ptr fatal;
  // A session that could not start for a reason of this machine: nothing
  // more is begun, and the pass ends with it once the running ones are done.
  std::exception_ptr local;

  // Whether the pass goes on: its owner is current and nothing stopped it.
  bool active() const { return !fatal && running(); }
};

asio::awaitable<void> VpnState::measureNodes(std::vector<NodeEntry> nodes) {
  auto self = shared_from_this();
  const auto client = _api;
  const auto core = _core;
  const auto deviceId = _deviceId;
  if (!canMeasure() || measuring || automaticActive() || sessionBusy || !client || !core || !deviceId) co_return;

  // A later duplicate replaces the earlier entry but keeps its place.
  OrderedMap<std::string, NodeEntry> keyed;
  for (auto& node : nodes) {
    if (!_isCandidate(node)) continue;
    std::string id = node.id;
    keyed.set(std::move(id), std::move(node));
  }
  if (keyed.empty()) co_return;
  std::vector<NodeEntry> candidates;
  candidates.reserve(keyed.size());
  for (const auto& [id, node] : keyed) candidates.push_back(node);

  measuring = true;
  _stopRequested = false;
  for (const auto& node : candidates) pendingMeasurements.insert(node.id);
  _notify();

  const std::function<bool()> running = [this, client] {
    return !_stopRequested && !_disposed && !sessionBusy && _api == client;
  };
  std::exception_ptr failure;
  try {
    // Everything the pass learns is kept per node as it goes; the results
    // are for the automatic connection.
    co_await _measureCandidates(std::move(candidates), core, client, *deviceId, _measureCancellations, running,
                                MeasurementPace::full);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !_stopRequested && !_disposed && client == _api) {
    if (_invalidSession(failure)) {
      const std::optional<std::string> message = errorNotice(failure);
      co_await _endSession(Revoke::no, message);
    } else {
      notice = errorNotice(failure);
    }
  }
  measuring = false;
  _clearProbeProgress();
  _notify();
}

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
  if (measuring) co_await _cancelAutomaticProbe(_core);
}

asio::awaitable<VpnState::MeasuredCandidates> VpnState::_measureCandidates(
    std::vector<NodeEntry> candidates, std::shared_ptr<CoreAdapter> core, std::shared_ptr<ControllerApi> client,
    std::string deviceId, std::shared_ptr<CancellationSet> cancellations, std::function<bool()> running,
    MeasurementPace pace, RequireLatency requireLatency, std::function<void()> onCandidateDone) {
  auto self = shared_from_this();
  auto pass = std::make_shared<MeasurementPass>();
  pass->core = std::move(core);
  pass->client = std::move(client);
  pass->deviceId = std::move(deviceId);
  pass->cancellations = std::move(cancellations);
  pass->running = std::move(running);
  pass->pace = pace;
  pass->requireLatency = requireLatency;
  pass->onCandidateDone = std::move(onCandidateDone);
  if (candidates.empty()) co_return MeasuredCandidates{};

  // A pool of workers takes the candidates in order; a candidate's grant is
  // requested only once a worker is free to measure it, so no grant ages in
  // a queue.
  const std::size_t workers = std::min(kMeasurementPoolSize, candidates.size());
  pass->queue.assign(std::make_move_iterator(candidates.begin()), std::make_move_iterator(candidates.end()));
  pass->hold = pass->core->holdMeasurementPass();
  const auto executor = co_await asio::this_coro::executor;
  using Work = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Work> work;
  work.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    work.push_back(asio::co_spawn(executor, _measureQueue(pass), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(work));
  co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  pass->hold.reset();

  if (pass->fatal) std::rethrow_exception(pass->fatal);
  if (pass->local) {
    // What was never begun is no longer pending.
    if (pass->running()) {
      for (const auto& node : pass->queue) pendingMeasurements.erase(node.id);
      _notify();
    }
    std::rethrow_exception(pass->local);
  }
  co_return std::move(pass->results);
}

asio::awaitable<void> VpnState::_measureQueue(std::shared_ptr<MeasurementPass> pass) {
  auto self = shared_from_this();
  while (!pass->queue.empty() && pass->active() && !pass->local) {
    NodeEntry node = std::move(pass->queue.front());
    pass->queue.pop_front();
    co_await _measureCandidate(std::move(node), pass);
  }
}

asio::awaitable<void> VpnState::_measureCandidate(NodeEntry node, std::shared_ptr<MeasurementPass> pass) {
  auto self = shared_from_this();
  bool probed = false;
  std::exception_ptr failure;
  try {
    std::optional<ProxyProfile> profile;
    if (pass->active()) profile = co_await _grantCandidate(node, *pass);
    if (profile && pass->active()) {
      probed = true;
      _measuringNodes.insert(node.id);
      if (!_focusNodeId) _focusNodeId = node.id;
      _notify();
      const CoreAdapter::SpeedCallback onSpeed = [this, pass, id = node.id](double mbps) {
        if (!pass->active()) return;
        _liveSpeeds.set(id, mbps);
        if (_focusNodeId == id) _focusSpeed = mbps;
        _notify();
      };
      const auto measurement = co_await _probeCandidate(pass->core, *profile, onSpeed, pass->pace);
      if (pass->active()) {
        _recordMeasurement(node.id, measurement);
        if (pass->requireLatency == RequireLatency::yes && measurement.latencyMs < 1) {
          // Measured, but useless for ranking: counts as a failure of the
          // node, newer than the measurement just kept.
          _failureMessages.set(node.id, measurement.latencyError.value_or(kNoLatency));
          _failedAt.set(node.id, _clock.now());
        } else {
          pass->results.insert_or_assign(node.id, MeasuredCandidate{*profile, measurement});
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure && pass->active()) {
    if (_invalidSession(failure) || isCleanupFailure(failure)) {
      pass->fatal = failure;
      for (const auto& cancellation : CancellationSet(*pass->cancellations)) cancellation->cancel();
      try {
        co_await withTimeout(_clock, kFatalCancelLimit, pass->core->cancelMeasurements());
      } catch (...) {
        // The pass fails with its own failure; a core that does not confirm
        // in time changes nothing about that.
      }
    } else if (isFailureOf<LocalMeasurementFailure>(failure)) {
      // This machine's shortage, not the node's: nothing is recorded for it.
      if (!pass->local) pass->local = failure;
    } else {
      _failureMessages.set(node.id, errorNotice(failure));
      // A refused grant says nothing about the node's own state.
      if (probed) _failedAt.set(node.id, _clock.now());
    }
  }

  if (!pass->running()) co_return;
  pendingMeasurements.erase(node.id);
  _measuringNodes.erase(node.id);
  _liveSpeeds.erase(node.id);
  if (_focusNodeId == node.id) {
    // The oldest probe still running takes over the featured speed.
    _focusNodeId.reset();
    _focusSpeed.reset();
    if (!_measuringNodes.empty()) {
      _focusNodeId = *_measuringNodes.begin();
      if (const auto* speed = _liveSpeeds.find(*_focusNodeId)) _focusSpeed = *speed;
    }
  }
  if (pass->onCandidateDone) pass->onCandidateDone();
  _notify();
}

asio::awaitable<ProxyProfile> VpnState::_grantCandidate(const NodeEntry& node, MeasurementPass& pass) {
  auto cancellation = std::make_shared<GrantCancellation>();
  const auto cancellations = pass.cancellations;
  cancellations->insert(cancellation);
  std::optional<ProxyProfile> profile;
  std::exception_ptr failure;
  try {
    profile = co_await withTimeout(_clock, kGrantLimit,
                                   pass.client->grant(node.id, pass.deviceId, !node.canConnect, cancellation));
  } catch (const TimeoutError&) {
    cancellation->cancel();
    failure = std::make_exception_ptr(CoreFailure(kGrantTimedOut));
  } catch (...) {
    failure = std::current_exception();
  }
  cancellations->erase(cancellation);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*profile);
}

asio::awaitable<NodeMeasurement> VpnState::_probeCandidate(std::shared_ptr<CoreAdapter> core, ProxyProfile profile,
                                                           CoreAdapter::SpeedCallback onSpeed, MeasurementPace pace) {
  auto self = shared_from_this();
  // A manual pass relies on the measurement's own limits.
  if (pace == MeasurementPace::full) {
    co_return co_await core->measureNode(std::move(profile), std::move(onSpeed), pace);
  }

  const std::string nodeId = profile.nodeId;
  try {
    // Giving up the wait cancels the measurement, and the wait ends only
    // once its core is gone.
    co_return co_await withTimeout(_clock, kQuickProbeLimit,
                                   core->measureNode(std::move(profile), std::move(onSpeed), pace));
  } catch (const TimeoutError&) {
    // Too slow for a quick pass; make sure nothing of it runs on.
  }

  bool stopped = false;
  try {
    co_await withTimeout(_clock, kProbeStopLimit, core->cancelMeasurement(nodeId));
    stopped = true;
  } catch (...) {
    stopped = false;
  }
  if (!stopped) throw AutomaticCleanupFailure();
  throw CoreFailure(kProbeTimedOut);
}

void VpnState::_recordMeasurement(const std::string& nodeId, const NodeMeasurement& measurement) {
  _measuredAt.set(nodeId, _clock.now());
  _failureMessages.erase(nodeId);
  _failedAt.erase(nodeId);
  measurements.set(nodeId, std::make_shared<const NodeMeasurement>(measurement));
}

}  // namespace velt
