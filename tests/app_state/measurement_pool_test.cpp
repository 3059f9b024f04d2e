// A pass over more nodes than are measured at once: the real supervisor,
// the stand-in core and a stand-in node per node of a catalog that can all
// be granted, with the state on the virtual clock.

#include <algorithm>

#include "tests/app_state/connection_fixture.h"
#include "tests/support/live_cores.h"
#include "tests/support/node_world.h"
#include "tools/controller/measurable_fixture.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kNodes = 12;
constexpr std::size_t kPool = 8;

class MeasurementPoolTest : public StateTest {
 protected:
  MeasurementPoolTest() {
    makeCore = [this] {
      auto settings = world.xraySettings(supervisorClock);
      settings.onMeasurementExecutableCheck = [this] { ++executableChecks; };
      observed = std::make_shared<ObservedCore>(std::make_shared<DesktopXray>(std::move(settings)));
      return observed;
    };
  }

  ~MeasurementPoolTest() override {
    loop.runUntil([] { return liveCores().empty(); }, 10s);
  }

  // Starts a pass over the whole catalog and keeps the largest number of
  // nodes seen measured at once.
  Background<void> startPass() {
    state->addListener([this] {
      mostAtOnce = std::max(mostAtOnce, VpnStateTestPeer::measuringNodes(*state).size());
    });
    return Background<void>(state->measureNodes(state->nodes));
  }

  int grantRequests() { return requests("POST", "/v1/connect/grants"); }

  tools::Fixture& fixture = server.controller().fixture() = tools::measurableFixture(kNodes);
  NodeWorld world{fixture};
  RealWaitsClock supervisorClock{clock};
  std::shared_ptr<ObservedCore> observed;
  int executableChecks = 0;
  std::size_t mostAtOnce = 0;
};

TEST_F(MeasurementPoolTest, AFewAtATimeInOrderEachGrantAskedForOnlyWhenItsSessionCanStart) {
  signIn();
  // The first grants take a while: what is queued behind them must wait
  // for a free place before it even asks.
  server.controller().grants().answerDelay = 5s;
  auto pass = startPass();
  loop.runUntil([&] { return grantRequests() == static_cast<int>(kPool); });
  loop.runUntilIdle();
  EXPECT_EQ(grantRequests(), static_cast<int>(kPool));
  EXPECT_EQ(state->pendingMeasurements.size(), kNodes);

  server.controller().grants().answerDelay = {};
  clock.advance(5s);
  loop.runUntil([&] { return pass.done(); });
  EXPECT_EQ(grantRequests(), static_cast<int>(kNodes));
  EXPECT_EQ(state->measurements.size(), kNodes);
  EXPECT_LE(mostAtOnce, kPool);
  // Begun in catalog order: the queue's tail only after the first places
  // came free.
  ASSERT_EQ(observed->measured.size(), kNodes);
  std::vector<std::string> firstWave(observed->measured.begin(), observed->measured.begin() + kPool);
  std::sort(firstWave.begin(), firstWave.end());
  for (std::size_t i = 0; i < kPool; ++i) EXPECT_EQ(firstWave[i], state->nodes[i].id);
  // One pass, one check of the core, however far apart its sessions began.
  EXPECT_EQ(executableChecks, 1);
  EXPECT_EQ(state->notice, std::nullopt);
  EXPECT_TRUE(liveCores().empty());
}

TEST_F(MeasurementPoolTest, StoppingEndsQueuedAndRunningSessionsAlike) {
  // Cores that take their time to listen, so the stop finds them running.
  EnvironmentVariable slow("VELT_STANDIN_PORTS_LATE", "30");
  signIn();
  auto pass = startPass();
  loop.runUntil([&] { return liveCores().size() == kPool; });

  loop.run(state->stopMeasurements());
  loop.runUntil([&] { return pass.done(); });
  EXPECT_FALSE(state->measuring);
  EXPECT_TRUE(state->pendingMeasurements.empty());
  EXPECT_TRUE(VpnStateTestPeer::measuringNodes(*state).empty());
  EXPECT_EQ(grantRequests(), static_cast<int>(kPool));
  EXPECT_TRUE(state->measurements.empty());
  // A stop is nobody's failure.
  for (const auto& node : state->nodes) EXPECT_EQ(VpnStateTestPeer::failedAt(*state, node.id), std::nullopt);
  EXPECT_EQ(state->notice, std::nullopt);
  EXPECT_TRUE(liveCores().empty());
}

}  // namespace
}  // namespace velt::test
