/*
 * Turns a node's measured latency and speed, plus the controller's provider balance, memory use
 * and active accounts, into a score from 0 to 100, and orders candidate nodes by it. Each
 * controller reading counts only while observationFresh accepts it. A stale or absent reading
 * gives fixed middle points or no penalty instead of failing. rankAutomaticNodes filters the
 * samples, scores each one once and sorts by score, with tier and id settling ties.
 */
#include "app/core/node_recommendation.h"

#include <algorithm>
#include <cmath>

namespace velt {

namespace {

using std::chrono::seconds;

// Load and memory readings count for two minutes, and the catalog's latency check counts for 45
// minutes (2700 s).
constexpr Duration kActiveAccountsWindow = seconds(120);
constexpr Duration kMemoryWindow = seconds(120);
constexpr Duration kCatalogLatencyWindow = seconds(2700);

// Keeps only a finite value above zero, so zero, negative, NaN and infinite measurements score as
// if absent.
std::optional<double> positive(std::optional<double> value) {
  if (value && std::isfinite(*value) && *value > 0) return value;
  return std::nullopt;
}

// The share of capacity still remaining, so 25 of 100 bytes gives 0.25. A remainder above capacity
// or below zero is clamped into 0..1. A stale record, or a capacity that is missing or not
// positive, gives none.
std::optional<double> providerBalance(const NodeEntry& node, Instant now) {
  if (!node.providerFreshAt(now) || !node.providerCapacityBytes || *node.providerCapacityBytes <= 0 ||
      !node.providerRemainingBytes) {
    return std::nullopt;
  }
  const double balance = double(*node.providerRemainingBytes) / double(*node.providerCapacityBytes);
  return std::clamp(balance, 0.0, 1.0);
}

std::optional<double> freshMemory(const NodeEntry& node, Instant now) {
  const auto percent = node.memoryUsagePercent;
  // A reading outside 0..100 percent is discarded, not clamped.
  if (!percent || !std::isfinite(*percent) || *percent < 0 || *percent > 100) return std::nullopt;
  if (!observationFresh(node.memoryUsageObservedAt, now, kMemoryWindow)) return std::nullopt;
  return percent;
}

}  // namespace

bool observationFresh(std::optional<Instant> observedAt, Instant now, Duration window) {
  if (!observedAt || *observedAt > now) return false;
  return now - *observedAt <= window;
}

std::optional<double> observedLatency(const NodeEntry& node, Instant now) {
  const auto latency = node.latencyMs;
  if (!latency || !std::isfinite(*latency) || *latency <= 0) return std::nullopt;
  if (!observationFresh(node.lastChecked, now, kCatalogLatencyWindow)) return std::nullopt;
  return latency;
}

// The parts add to at most 100: latency up to 40 (160 ms earns 20), balance up to 30 (15 when
// unknown), memory up to 20 (10 when unknown) and speed up to 10 (15 Mbit/s earns 5). The penalty
// is then subtracted and the sum clamped, so the score never drops below 0.
double scoreNodeRecommendation(const RecommendationSample& sample, Instant now) {
  const NodeEntry& node = sample.node;
  const auto latency = positive(sample.latency);
  const double latencyPoints = latency ? 40.0 / (1.0 + *latency / 160.0) : 0.0;
  const auto balance = providerBalance(node, now);
  const double balancePoints = 30.0 * balance.value_or(0.5);
  const auto memory = freshMemory(node, now);
  const double memoryPoints = memory ? 20.0 * (1.0 - *memory / 100.0) : 10.0;
  const auto speed = positive(sample.speed);
  // The ratio first: 10 × s would overflow for the largest finite speeds.
  const double speedPoints = speed ? 10.0 * (*speed / (*speed + 15.0)) : 0.0;

  const std::int64_t accounts = node.recentScoreActiveAccounts.value_or(0);
  std::int64_t penalty = 0;
  if (accounts > 0 && observationFresh(node.recentScoreActiveAccountsObservedAt, now, kActiveAccountsWindow)) {
    // 1 account costs 8 points, each further one 2 more, at most 20.
    penalty = accounts >= 7 ? 20 : 8 + 2 * (accounts - 1);
  }

  const double score = latencyPoints + balancePoints + memoryPoints + speedPoints - double(penalty);
  return std::clamp(score, 0.0, 100.0);
}

std::vector<NodeEntry> rankAutomaticNodes(const std::vector<RecommendationSample>& samples, Instant now) {
  struct Scored {
    double quality;
    // Points into `samples`, so an entry is valid only during this call, and no node is copied
    // until the result is built.
    const RecommendationSample* sample;
  };
  std::vector<Scored> scored;
  for (const auto& sample : samples) {
    if (!sample.node.canConnect && !sample.node.canTestDirect) continue;
    if (sample.recentFailure) continue;
    scored.push_back({scoreNodeRecommendation(sample, now), &sample});
  }
  // Tier and then id settle every tie, so input order matters only for samples that share score,
  // tier and id.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.quality != b.quality) return a.quality > b.quality;
    const bool aPrimary = a.sample->node.tier == "primary";
    const bool bPrimary = b.sample->node.tier == "primary";
    if (aPrimary != bPrimary) return aPrimary;
    return a.sample->node.id < b.sample->node.id;
  });
  std::vector<NodeEntry> ranked;
  ranked.reserve(scored.size());
  for (const auto& entry : scored) ranked.push_back(entry.sample->node);
  return ranked;
}

}  // namespace velt
