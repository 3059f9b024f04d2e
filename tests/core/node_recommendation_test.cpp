// The recommendation score, the automatic ranking and the freshness rules
// they rest on.

#include "app/core/node_recommendation.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velt {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// A fixed instant, so every age the helpers below subtract from it is exact and each run sees the
// same freshness.
const Instant now = Instant(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1)) + 12h;
// Used by the cases below to show that non-finite measurements and figures earn nothing.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Only canConnect is set, so a default node is an automatic candidate with no controller figures,
// scoring the neutral 25 before a case adds its own.
NodeEntry entry(std::string id = "node-1") {
  NodeEntry node;
  node.id = std::move(id);
  node.canConnect = true;
  return node;
}

// A plan of 100 bytes observed a minute ago with `remaining` left.
void plan(NodeEntry& node, std::int64_t remaining, std::int64_t capacity = 100) {
  // Observed 60 s ago, well inside the window the 86401 s case steps past; with the default
  // capacity, `remaining` reads as a percentage, so 50 earns half of the 30 balance points.
  node.providerCapacityBytes = capacity;
  node.providerRemainingBytes = remaining;
  node.providerObservedAt = now - 60s;
}

// The 60 s default is inside the 120 s window; 121 s or a negative age, meaning an observation in
// the future, makes the figure count as unknown.
void memory(NodeEntry& node, double percent, Duration age = 60s) {
  node.memoryUsagePercent = percent;
  node.memoryUsageObservedAt = now - age;
}

void accounts(NodeEntry& node, std::int64_t count, Duration age = 60s) {
  node.recentScoreActiveAccounts = count;
  node.recentScoreActiveAccountsObservedAt = now - age;
}

// Memory earns 20 points at 0 %, 16 at 20 % and none at 100 %; the balance earns 30 for a full
// plan, 15 for half and 7.5 for a quarter; unknown figures take the neutral 10 and 15.
TEST(NodeRecommendation, ScoresBlendMeasurementsWithFreshControllerFigures) {
  // Without latency, speed or controller figures a node earns the neutral
  // 15 balance and 10 memory points: 25.
  struct Case {
    const char* name;
    std::optional<double> latency;
    std::optional<double> speed;
    std::function<void(NodeEntry&)> figures;
    double score;
  };
  // Latency earns 20 points at 160 ms and 40/1.5 at 80 ms; speed earns 5 at 15 and no more than 10
  // even for the largest finite double.
  const std::vector<Case> cases{
      {"160 ms and nothing else", 160, {}, nullptr, 20 + 15 + 10},
      {"every figure",
       80,
       15,
       [](NodeEntry& n) {
         // Worked total: 80 ms gives 40/1.5 ≈ 26.67, a full plan 30, 20 % memory 16, speed 15 adds
         // 5, and three accounts cost 8 + 2 + 2 = 12, about 65.67 in all.
         plan(n, 100);
         memory(n, 20);
         accounts(n, 3);
       },
       40.0 / 1.5 + 30 + 16 + 5 - 12},
      {"nothing good clamps to 0", {}, {},
       [](NodeEntry& n) {
         // An empty plan and full memory give 0 each, and seven accounts cost 8 + 6 × 2 = 20,
         // exactly the cap, so the raw −20 is raised to 0.
         plan(n, 0);
         memory(n, 100);
         accounts(n, 7);
       },
       0},

      // Memory counts only within 0..100 % and 120 s.
      {"memory 20 % observed 120 s ago", {}, {}, [](NodeEntry& n) { memory(n, 20, 120s); }, 15 + 16},
      {"memory observed 121 s ago", {}, {}, [](NodeEntry& n) { memory(n, 20, 121s); }, 25},
      {"memory observed in the future", {}, {}, [](NodeEntry& n) { memory(n, 20, -1s); }, 25},
      {"memory 100.5 %", {}, {}, [](NodeEntry& n) { memory(n, 100.5); }, 25},
      {"memory -1 %", {}, {}, [](NodeEntry& n) { memory(n, -1); }, 25},
      {"memory not a number", {}, {}, [](NodeEntry& n) { memory(n, notANumber); }, 25},
      {"memory 0 %", {}, {}, [](NodeEntry& n) { memory(n, 0); }, 15 + 20},
      {"memory without an instant", {}, {}, [](NodeEntry& n) { n.memoryUsagePercent = 20; }, 25},

      // The provider balance, limited to 0..1, only with a usable capacity.
      {"half the plan left", {}, {}, [](NodeEntry& n) { plan(n, 50); }, 15 + 10},
      {"a quarter left", {}, {}, [](NodeEntry& n) { plan(n, 25); }, 7.5 + 10},
      {"capacity 0", {}, {}, [](NodeEntry& n) { plan(n, 0, 0); }, 25},
      {"negative capacity", {}, {}, [](NodeEntry& n) { plan(n, 10, -100); }, 25},
      {"remaining above capacity", {}, {}, [](NodeEntry& n) { plan(n, 250); }, 30 + 10},
      {"negative remaining", {}, {}, [](NodeEntry& n) { plan(n, -5); }, 0 + 10},
      {"remaining unknown", {}, {},
       [](NodeEntry& n) {
         // Capacity without a remaining figure is unusable, so the neutral 15 applies.
         plan(n, 100);
         n.providerRemainingBytes.reset();
       },
       25},
      {"plan reset since it was observed", {}, {},
       [](NodeEntry& n) {
         // A reset 1 s ago is later than the observation 60 s ago, so the empty plan is stale and
         // the neutral 15 replaces its 0.
         plan(n, 0);
         n.providerResetAt = now - 1s;
       },
       25},
      {"plan observed a day and a second ago", {}, {},
       [](NodeEntry& n) {
         plan(n, 0);
         // One second past a day, so the plan falls out of its freshness window.
         n.providerObservedAt = now - 86401s;
       },
       25},

      // The load penalty: 8 for one account, 2 more for each further one,
      // at most 20, only for a fresh count.
      {"one active account", {}, {}, [](NodeEntry& n) { accounts(n, 1); }, 25 - 8},
      {"six active accounts", {}, {}, [](NodeEntry& n) { accounts(n, 6); }, 25 - 18},
      {"many active accounts", {}, {}, [](NodeEntry& n) { accounts(n, 1'000'000'000'000); }, 25 - 20},
      {"accounts observed 120 s ago", {}, {}, [](NodeEntry& n) { accounts(n, 1, 120s); }, 25 - 8},
      {"accounts observed 121 s ago", {}, {}, [](NodeEntry& n) { accounts(n, 1, 121s); }, 25},
      {"accounts observed 5 s in the future", {}, {}, [](NodeEntry& n) { accounts(n, 7, -5s); }, 25},
      {"no active accounts", {}, {}, [](NodeEntry& n) { accounts(n, 0); }, 25},
      {"negative account count", {}, {}, [](NodeEntry& n) { accounts(n, -3); }, 25},

      // Only positive, finite measurements earn points.
      {"latency 0", 0, {}, nullptr, 25},
      {"negative latency", -20, {}, nullptr, 25},
      {"latency not a number", notANumber, {}, nullptr, 25},
      {"infinite latency", infinity, {}, nullptr, 25},
      {"speed 15", {}, 15, nullptr, 25 + 5},
      {"negative speed", {}, -3, nullptr, 25},
      {"speed not a number", {}, notANumber, nullptr, 25},
      {"infinite speed", {}, infinity, nullptr, 25},
      {"largest finite speed", {}, std::numeric_limits<double>::max(), nullptr, 25 + 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fields are named in declaration order, as C++20 designated initializers require; the others
    // keep their defaults.
    RecommendationSample sample{.latency = c.latency, .node = entry(), .speed = c.speed};
    if (c.figures) c.figures(sample.node);
    // A tolerance instead of exact equality, because 40/1.5 has no exact binary value.
    EXPECT_NEAR(scoreNodeRecommendation(sample, now), c.score, 1e-9);
  }
}

TEST(NodeRecommendation, RankingLeavesOutWhatCannotBeUsedAndBreaksTiesByTierThenId) {
  auto sample = [](std::string id, std::optional<double> latency, std::string tier = "",
                   bool recentFailure = false) {
    auto node = entry(std::move(id));
    node.tier = std::move(tier);
    return RecommendationSample{.latency = latency, .node = node, .recentFailure = recentFailure};
  };
  // Latency 1 would rank first, so its absence proves exclusion rather than a low place.
  auto notCandidate = sample("not-a-candidate", 1);
  notCandidate.node.canConnect = false;
  // canTestDirect keeps a node in the ranking although canConnect is false.
  auto directOnly = sample("direct-only", 160);
  directOnly.node.canConnect = false;
  directOnly.node.canTestDirect = true;

  const std::vector<RecommendationSample> samples{
      sample("node-2", 160),
      sample("node-10", 160),
      sample("node-3", 160, "Primary"),  // not "primary": case matters
      sample("fast", 20),
      notCandidate,
      sample("failed", 1, "primary", true),
      sample("node-9", 160, "primary"),
      sample("node-11", 160, "primary"),
      directOnly,
      sample("slow", 800),
  };
  std::vector<std::string> order;
  for (const auto& node : rankAutomaticNodes(samples, now)) order.push_back(node.id);
  // Worked order: fast at 20 ms leads; in the 160 ms tie tier "primary" comes first, then the
  // empty tier, then "Primary"; ids compare as plain strings, so node-11 precedes node-9 and
  // node-10 precedes node-2; slow is last.
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "node-11", "node-9", "direct-only", "node-10", "node-2", "node-3",
                                              "slow"}));

  EXPECT_TRUE(rankAutomaticNodes({}, now).empty());
  // A list holding only excluded nodes yields nothing, just like an empty list.
  EXPECT_TRUE(rankAutomaticNodes({notCandidate, sample("failed", 1, "primary", true)}, now).empty());
}

TEST(NodeRecommendation, ObservationsAreFreshUpToTheirWindowAndNeverFromTheFuture) {
  struct Case {
    std::optional<Instant> observedAt;
    bool fresh;
  };
  // Exactly 120 s old is fresh, a microsecond older or newer than now is not, and a missing
  // instant never is.
  const Case cases[] = {
      {std::nullopt, false},  {now, true},         {now - 120s, true},
      {now - 120s - 1us, false}, {now + 1us, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(observationFresh(c.observedAt, now, 120s), c.fresh)
        << (c.observedAt ? std::to_string((now - *c.observedAt).count()) + " µs old" : "none");
  }
}

// A catalog latency counts only when positive and finite, with lastChecked at most 2700 s (45
// minutes) old and not in the future.
TEST(NodeRecommendation, CatalogLatencyCountsWhilePositiveAndCheckedWithin45Minutes) {
  struct Case {
    const char* name;
    std::optional<double> latency;
    std::optional<Instant> lastChecked;
    std::optional<double> observed;
  };
  const Case cases[] = {
      {"checked 45 minutes ago", 42.5, now - 2700s, 42.5},
      {"checked 45 minutes and a second ago", 42.5, now - 2701s, std::nullopt},
      {"checked in the future", 42.5, now + 1s, std::nullopt},
      {"never checked", 42.5, std::nullopt, std::nullopt},
      {"no latency", std::nullopt, now, std::nullopt},
      {"latency 0", 0, now, std::nullopt},
      {"negative latency", -1, now, std::nullopt},
      {"latency not a number", notANumber, now, std::nullopt},
      {"infinite latency", infinity, now, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = entry();
    node.latencyMs = c.latency;
    node.lastChecked = c.lastChecked;
    // When it counts, the latency comes back as given, 42.5 here; otherwise an empty optional.
    EXPECT_EQ(observedLatency(node, now), c.observed);
  }
}

}  // namespace
}  // namespace velt
