// The automatic connection: test every candidate quickly, rank those that
// proved their exit and a latency, and walk the ranked list with the grants
// the test obtained. One run at a time, with a generation of its own that a
// disconnect, a session end or disposal makes stale at any stage.

#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "app/app_state/vpn_state.h"
#include "app/core/node_recommendation.h"

namespace velt {

namespace {

// The run goes on with the catalog it has rather than wait longer.
constexpr Duration kCatalogRefreshLimit = std::chrono::seconds(6);

}  // namespace

asio::awaitable<void> VpnState::connectAutomatically() {
  auto self = shared_from_this();
  const auto client = _api;
  const auto core = _core;
  const auto deviceId = _deviceId;
  if (measuring || !client || !core || !deviceId) co_return;
  if (!_connectionReady(core)) co_return;

  const std::int64_t generation = ++attempt;
  automaticAttempt = generation;
  const auto cancellations = std::make_shared<CancellationSet>();
  _automaticCancellations = cancellations;
  automaticConnecting = false;
  automaticTotal = 0;
  automaticDone = 0;
  notice.reset();
  activeNode.reset();
  _notify();

  const std::function<bool()> current = [this, generation, client] {
    return generation == attempt && !_disposed && !sessionBusy && _api == client;
  };
  std::exception_ptr failure;
  try {
    co_await _testAndConnect(generation, client, core, *deviceId, cancellations, current);
  } catch (...) {
    failure = std::current_exception();
  }
  // A stale run drops its failure: whatever made it stale has the say.
  if (failure && current()) {
    if (_invalidSession(failure)) {
      const std::optional<std::string> message = errorNotice(failure);
      co_await _endSession(Revoke::no, message);
    } else {
      phase = ConnectionPhase::failed;
      notice = errorNotice(failure);
    }
  }

  // Only what belongs to this run: its own grant requests, and the shared
  // fields while they still name it.
  for (const auto& cancellation : CancellationSet(*cancellations)) cancellation->cancel();
  if (_automaticCancellations == cancellations) _automaticCancellations.reset();
  if (automaticAttempt == generation) {
    automaticAttempt.reset();
    automaticConnecting = false;
    if (attempt == generation) _clearProbeProgress();
  }
  _notify();
}

asio::awaitable<void> VpnState::_testAndConnect(std::int64_t generation, std::shared_ptr<ControllerApi> client,
                                                std::shared_ptr<CoreAdapter> core, std::string deviceId,
                                                std::shared_ptr<CancellationSet> cancellations,
                                                std::function<bool()> current) {
  auto self = shared_from_this();
  co_await _refreshAutomaticCatalog(client);
  if (!current()) co_return;

  // Candidates in catalog order, one per node id.
  auto candidatesOf = [this](const std::vector<NodeEntry>& catalog) {
    std::vector<NodeEntry> candidates;
    if (quotaExhausted()) return candidates;
    std::set<std::string> seen;
    for (const auto& node : catalog) {
      if (_isCandidate(node) && seen.insert(node.id).second) candidates.push_back(node);
    }
    return candidates;
  };
  auto candidates = candidatesOf(nodes);
  if (candidates.empty()) {
    phase = ConnectionPhase::failed;
    notice = quotaExhausted() ? "本月账号额度已用完" : "当前没有可检测的节点";
    co_return;
  }
  const auto tested = candidates.size();
  automaticTotal = static_cast<int>(tested);
  for (const auto& node : candidates) pendingMeasurements.insert(node.id);
  _notify();

  const std::function<void()> onCandidateDone = [this] { ++automaticDone; };
  auto results = co_await _measureCandidates(std::move(candidates), core, client, deviceId, cancellations, current,
                                             MeasurementPace::quick, RequireLatency::yes, onCandidateDone);
  if (!current()) co_return;

  // The catalog may have changed while testing: only what is still a
  // candidate there is ranked, with the catalog's fresh figures.
  co_await _refreshAutomaticCatalog(client);
  if (!current()) co_return;
  std::vector<RecommendationSample> samples;
  for (const auto& node : candidatesOf(nodes)) {
    const auto result = results.find(node.id);
    if (result == results.end()) continue;
    samples.push_back(RecommendationSample{.latency = static_cast<double>(result->second.sample.latencyMs),
                                           .node = node,
                                           .recentFailure = false,
                                           .speed = result->second.sample.downloadMbps});
  }
  auto ranked = rankAutomaticNodes(samples, _clock.now());

  if (ranked.empty()) {
    phase = ConnectionPhase::failed;
    notice = "已检测 " + std::to_string(tested) + " 台，没有同时通过出口和延迟验证的可连接节点。";
    co_return;
  }
  automaticConnecting = true;
  TestedProfiles profiles;
  for (auto& [nodeId, result] : results) profiles.emplace(nodeId, std::move(result.profile));
  const std::optional<std::int64_t> automatic = generation;
  co_await _connectCandidates(std::move(ranked), automatic, std::move(profiles));
}

asio::awaitable<void> VpnState::_refreshAutomaticCatalog(std::shared_ptr<ControllerApi> client) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    // The limit ends this wait only; the shared catalog request goes on.
    const auto request = _requestCatalog(std::move(client));
    co_await withTimeout(_clock, kCatalogRefreshLimit, request.wait());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && _invalidSession(failure)) std::rethrow_exception(failure);
}

}  // namespace velt
