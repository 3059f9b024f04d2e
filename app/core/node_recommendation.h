#pragma once
// The recommendation score of a measured node and the order in which the
// automatic connection tries nodes. Pure functions of the records, the
// samples and the present instant.

#include <chrono>
#include <optional>
#include <vector>

#include "app/loop/clock.h"
#include "app/model/models.h"

namespace velt {

// One measured node, built by the caller.
struct RecommendationSample {
  std::optional<double> latency;  // milliseconds
  NodeEntry node;
  // A node that failed recently is never recommended.
  bool recentFailure = false;
  std::optional<double> speed;  // megabits per second
};

// Whether an observation made at `observedAt` still counts at `now`: false
// without one and for one after `now`; exactly `window` old still counts.
bool observationFresh(std::optional<Instant> observedAt, Instant now, Duration window);

// The catalog's latency of `node` while its check is at most 45 minutes
// old; none otherwise.
std::optional<double> observedLatency(const NodeEntry& node, Instant now);

// A score in 0..100 blending the measured latency and speed with the
// controller's fresh provider balance, memory use and recent load.
double scoreNodeRecommendation(const RecommendationSample& sample, Instant now);

// The nodes worth trying, best first: samples whose node can neither
// connect nor test directly, and recent failures, are left out. Equal
// scores put "primary" nodes first, then the smaller id in text order.
std::vector<NodeEntry> rankAutomaticNodes(const std::vector<RecommendationSample>& samples, Instant now);

}  // namespace velt
