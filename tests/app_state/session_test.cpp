// Sign-in, refresh and catalog polling, the session end, and the account
// operations, against the reference controller on the virtual clock.

#include <chrono>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "app/storage/device_identity.h"
#include "tests/app_state/state_fixture.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using test::Background;
using test::StateTest;
using tools::ScriptedAnswer;

// Drives a VpnState's session handling through the StateTest fixture. Each test builds and
// initializes a state, runs login, refresh, lifecycle changes, logout and account calls on the
// test loop, and controls timing only by advancing the virtual clock. The reference controller
// answers over TLS; a scripted answer replaces, delays or stalls its next replies for one method
// and path. The tests then count or inspect the requests the controller has read. fileText reads a
// file in binary so the stored identity compares byte for byte with what the client sent.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Finds the most recent request the controller read for target, and throws if there is none.
const tools::RecordedRequest& lastRequest(tools::ReferenceController& controller, const std::string& target) {
  const auto& all = controller.requests();
  // Searching from the end means a target sent more than once yields its latest request.
  auto it = std::find_if(all.rbegin(), all.rend(), [&](const auto& r) { return r.target == target; });
  if (it == all.rend()) throw std::runtime_error("no request for " + target);
  return *it;
}

TEST_F(StateTest, LoginSignsInAndLoadsCatalogAndUsage) {
  start();
  // Surrounding spaces and a tab check that the username is trimmed before use.
  loop.run(state->login("  demo \t", tools::demoPassword));

  EXPECT_TRUE(state->signedIn());
  EXPECT_EQ(state->username, "demo");
  EXPECT_FALSE(state->sessionBusy);
  EXPECT_FALSE(state->refreshing);
  EXPECT_EQ(state->notice, std::nullopt);
  EXPECT_EQ(state->nodes.size(), server.controller().fixture().nodes.size());
  ASSERT_TRUE(state->usage.has_value());
  // The clock does not move during the run, so the catalog stamp equals the sign-in instant.
  EXPECT_EQ(state->catalogUpdatedAt, clock.now());

  // The trimmed name, the stored identity and this machine's name go out.
  const auto body = json::parse(lastRequest(server.controller(), "/v1/auth/login").body).as_object();
  EXPECT_EQ(body.at("username").as_string(), "demo");
  // The device id file lives in the fixture's temporary data directory, because XDG_DATA_HOME
  // points there.
  EXPECT_EQ(body.at("device_id").as_string(), fileText(data.path() / "velt-client" / "device-id"));
  EXPECT_EQ(body.at("device_name").as_string(), loop.run(localDeviceName()));
}

TEST_F(StateTest, LoginFailuresBecomeTheNotice) {
  start();
  // A rejected password leaves the state signed out, with its failure as the notice.
  loop.run(state->login("demo", "wrong-password"));
  EXPECT_FALSE(state->signedIn());
  EXPECT_FALSE(state->sessionBusy);
  EXPECT_EQ(state->notice, "登录失败，请检查账号和密码");

  // A 200 answer with a JSON array is well-formed JSON but not a session, so it yields a separate
  // format notice; times = 1 limits it to this one login.
  script("POST", "/v1/auth/login", {.status = 200, .body = "[]", .times = 1});
  loop.run(state->login("demo", tools::demoPassword));
  EXPECT_FALSE(state->signedIn());
  EXPECT_EQ(state->notice, "管理端返回的数据格式无效");
}

TEST_F(StateTest, MalformedVerificationKeyRefusesLogin) {
  // Each key is malformed, and login must refuse before it contacts the controller.
  for (const char* key : {"", "c2hvcnQ", "9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7S*"}) {
    SCOPED_TRACE(key);
    auto settings = dependencies();
    settings.controller.verificationKey = key;
    // A new state for each key keeps one key's refusal from carrying into the next; the loop
    // disposes each state at its end.
    state = std::make_shared<VpnState>(std::move(settings));
    loop.run(state->initialize());
    loop.run(state->login(tools::demoUsername, tools::demoPassword));
    EXPECT_EQ(state->notice, "内置配置签名公钥无效，请联系管理员");
    EXPECT_FALSE(state->sessionBusy);
    state->dispose();
  }
  // Counted after all keys: not one of the states sent a login.
  EXPECT_EQ(requests("POST", "/v1/auth/login"), 0);
}

TEST_F(StateTest, LoginWhileLoginRunsDoesNothing) {
  start();
  // The stalled answer keeps the first login in flight for as long as the test needs.
  script("POST", "/v1/auth/login", {.stall = true, .times = 1});
  Background first(state->login(tools::demoUsername, tools::demoPassword));
  // The wait ends once the controller has read the first login, so it is in flight before the
  // second starts.
  loop.runUntil([&] { return requests("POST", "/v1/auth/login") == 1; });
  ASSERT_TRUE(state->sessionBusy);

  loop.run(state->login(tools::demoUsername, tools::demoPassword));
  EXPECT_TRUE(state->sessionBusy) << "the second login returned without touching the first";
  EXPECT_EQ(state->notice, std::nullopt);

  // The first one ends at the controller client's 15-second head limit.
  clock.advance(15s);
  // The limit ends the first login with the timeout notice and clears sessionBusy.
  loop.runUntil([&] { return first.done(); });
  EXPECT_FALSE(state->sessionBusy);
  EXPECT_EQ(state->notice, "管理端请求超时，请稍后重试");
  // A single request shows the second login never reached the controller.
  EXPECT_EQ(requests("POST", "/v1/auth/login"), 1);
}

TEST_F(StateTest, ConcurrentCatalogLoadsShareOneRequest) {
  signIn();
  // signIn's own catalog load is the first request.
  ASSERT_EQ(catalogRequests(), 1);

  // The two-second head delay holds this refresh's catalog answer until the clock moves.
  script("GET", "/v1/catalog", {.body = catalogBody(), .headDelay = 2s, .times = 1});
  Background refresh(state->refresh());
  loop.runUntil([&] { return catalogRequests() == 2; });
  // A second refresh returns at once; a foreground poll joins the request.
  loop.run(state->refresh());
  // Hidden then resumed is a return to the foreground, which asks for a catalog load while one is
  // already pending.
  lifecycle->change(AppLifecycleState::hidden);
  lifecycle->change(AppLifecycleState::resumed);
  loop.runUntilIdle();

  // Reaching the head delay releases the one pending answer.
  clock.advance(2s);
  loop.runUntil([&] { return refresh.done(); });
  finishCatalogLoad();
  // The count is still two: neither the second refresh nor the resume sent a request of its own.
  EXPECT_EQ(catalogRequests(), 2);
  EXPECT_FALSE(state->refreshing);
  EXPECT_EQ(state->notice, std::nullopt);
  EXPECT_EQ(state->catalogUpdatedAt, clock.now());
}

TEST_F(StateTest, RefreshEndsTheSessionOnAnInvalidSession) {
  signIn();
  // One 401 on the catalog makes the refresh end the session.
  script("GET", "/v1/catalog", {.status = 401, .body = R"({"error":"expired"})", .times = 1});
  loop.run(state->refresh());

  EXPECT_FALSE(state->signedIn());
  // The controller client is dropped along with the session data.
  EXPECT_EQ(VpnStateTestPeer::api(*state), nullptr);
  EXPECT_EQ(state->notice, "会话已过期，请重新登录");
  EXPECT_TRUE(state->nodes.empty());
  EXPECT_EQ(state->usage, std::nullopt);
  EXPECT_FALSE(state->refreshing);
  EXPECT_FALSE(state->sessionBusy);
  EXPECT_EQ(requests("POST", "/v1/auth/logout"), 0) << "an expired session is not revoked";
}

TEST_F(StateTest, RefreshReportsTheFirstFailureAndKeepsTheRest) {
  signIn();
  const auto nodes = state->nodes.size();
  // Usage fails at once while the catalog is held for a second, so the usage failure comes first
  // and becomes the notice.
  script("GET", "/v1/me/usage", {.status = 500, .times = 1});
  script("GET", "/v1/catalog", {.body = catalogBody(), .headDelay = 1s, .times = 1});
  Background refresh(state->refresh());
  loop.runUntil([&] { return catalogRequests() == 2; });
  clock.advance(1s);
  loop.runUntil([&] { return refresh.done(); });

  EXPECT_TRUE(state->signedIn());
  EXPECT_EQ(state->notice, "管理端请求失败（HTTP 500）");
  // The catalog still loads: the node count is unchanged and the stamp below is the later instant.
  EXPECT_EQ(state->nodes.size(), nodes);
  EXPECT_EQ(state->catalogUpdatedAt, clock.now());
  EXPECT_FALSE(state->refreshing);
}

TEST_F(StateTest, CatalogPollKeepsGoingAfterServerErrors) {
  signIn();
  ASSERT_TRUE(VpnStateTestPeer::pollArmed(*state));

  script("GET", "/v1/catalog", {.status = 503, .times = 1});
  // One second short of the sixty-second period, only the sign-in's load has happened.
  clock.advance(59s);
  EXPECT_EQ(catalogRequests(), 1);
  clock.advance(1s);
  // The poll at sixty seconds gets the 503; the poll timer stays armed.
  finishCatalogLoad();
  EXPECT_EQ(catalogRequests(), 2);
  EXPECT_EQ(state->notice, std::nullopt) << "a failed poll is silent";
  EXPECT_TRUE(state->signedIn());

  // The next period follows the failed poll, and this time the load succeeds.
  clock.advance(60s);
  finishCatalogLoad();
  EXPECT_EQ(catalogRequests(), 3);
  EXPECT_EQ(state->catalogUpdatedAt, clock.now());
}

TEST_F(StateTest, CatalogPollEndsTheSessionOnAnInvalidSession) {
  signIn();
  script("GET", "/v1/catalog", {.status = 401, .times = 1});
  clock.advance(60s);
  // The session end follows the poll, so the wait covers both the sign-out and sessionBusy
  // clearing.
  loop.runUntil([&] { return !state->signedIn() && !state->sessionBusy; });
  EXPECT_EQ(state->notice, "会话已过期，请重新登录");
  EXPECT_FALSE(VpnStateTestPeer::pollArmed(*state));

  // Three more periods pass without a request, so the poll timer stays disarmed.
  clock.advance(180s);
  EXPECT_EQ(catalogRequests(), 2);
}

TEST_F(StateTest, BackgroundStopsPollingAndForegroundLoadsAtOnce) {
  signIn();
  // Pausing disarms the poll, and five periods then pass without a load.
  lifecycle->change(AppLifecycleState::paused);
  EXPECT_FALSE(VpnStateTestPeer::pollArmed(*state));
  clock.advance(300s);
  EXPECT_EQ(catalogRequests(), 1);

  // Both foreground states count; a repeated state changes nothing.
  lifecycle->change(AppLifecycleState::inactive);
  // inactive counts as foreground, and the change itself loads the catalog at once.
  loop.runUntil([&] { return catalogRequests() == 2; });
  finishCatalogLoad();
  // Going from inactive to resumed stays in the foreground, so no second load follows.
  lifecycle->change(AppLifecycleState::resumed);
  loop.runUntilIdle();
  EXPECT_EQ(catalogRequests(), 2);

  // The foreground return rearmed the poll for another sixty seconds.
  clock.advance(60s);
  finishCatalogLoad();
  EXPECT_EQ(catalogRequests(), 3);
}

TEST_F(StateTest, StartingInTheBackgroundDoesNotPoll) {
  // The state is set without notifying observers, so the state sees it only through currentState
  // at start.
  lifecycle->state = AppLifecycleState::hidden;
  signIn();
  EXPECT_EQ(catalogRequests(), 1) << "the sign-in still loads the catalog";
  EXPECT_FALSE(VpnStateTestPeer::pollArmed(*state));
}

TEST_F(StateTest, LogoutClearsTheSessionButKeepsFavoritesUntilTheNextLogin) {
  signIn();
  state->toggleFavorite("sg-01");
  state->setFilter(CatalogFilter::unavailable);
  // The session token, taken from the catalog request, must also authorize the logout.
  const auto token = lastRequest(server.controller(), "/v1/catalog").header("authorization");

  loop.run(state->logout());
  EXPECT_FALSE(state->signedIn());
  EXPECT_EQ(VpnStateTestPeer::api(*state), nullptr);
  EXPECT_EQ(state->username, "");
  EXPECT_TRUE(state->nodes.empty());
  EXPECT_EQ(state->usage, std::nullopt);
  EXPECT_EQ(state->catalogUpdatedAt, std::nullopt);
  EXPECT_TRUE(state->measurements.empty());
  EXPECT_EQ(state->notice, std::nullopt);
  EXPECT_EQ(state->phase, ConnectionPhase::disconnected);
  EXPECT_TRUE(state->favorites.contains("sg-01"));
  EXPECT_EQ(state->filter, CatalogFilter::unavailable);
  // The logout went out with the same session token as the catalog request.
  EXPECT_EQ(lastRequest(server.controller(), "/v1/auth/logout").header("authorization"), token);
  EXPECT_FALSE(VpnStateTestPeer::pollArmed(*state));

  // The next sign-in clears the favorites and filter that logout kept.
  loop.run(state->login(tools::demoUsername, tools::demoPassword));
  EXPECT_TRUE(state->favorites.empty());
  EXPECT_EQ(state->filter, CatalogFilter::all);
}

TEST_F(StateTest, LogoutReportsAnUnconfirmedRevocation) {
  // For each case: the controller's logout answer, how long the logout should stay pending, and
  // the notice expected afterwards.
  const struct {
    const char* label;
    ScriptedAnswer answer;
    Duration wait;
    std::optional<std::string> notice;
  } cases[] = {
      {"no answer within 4 s", {.stall = true}, 4s, "服务端令牌撤销未确认"},
      {"server error", {.status = 500}, 0s, "服务端令牌撤销未确认"},
      {"already invalid", {.status = 401}, 0s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clearing the scripts keeps one case's logout answer from applying to the next case.
    server.controller().clearScripts();
    // Each case signs in on a new state; the end of the previous case disposed the old one.
    signIn();
    script("POST", "/v1/auth/logout", c.answer);
    Background logout(state->logout());
    // The wait ends once the latest request the controller read is the logout.
    loop.runUntil([&] { return !server.controller().requests().empty() &&
                               server.controller().requests().back().target == "/v1/auth/logout"; });
    // The advance stops one millisecond short of the limit and is clamped at zero: a 4 s wait
    // gives 3999 ms, and 0 s gives no advance.
    clock.advance(c.wait - 1ms > Duration::zero() ? c.wait - 1ms : Duration::zero());
    loop.runUntilIdle();
    // Only the stalled case has a limit to probe; the other cases finish without any clock
    // movement.
    if (c.wait > Duration::zero()) {
      EXPECT_FALSE(logout.done()) << "still waiting just before the limit";
      clock.advance(1ms);
    }
    loop.runUntil([&] { return logout.done(); });
    EXPECT_FALSE(state->signedIn());
    // A 401 means the token is already invalid, so the revocation counts as confirmed and no
    // notice appears.
    EXPECT_EQ(state->notice, c.notice);
    state->dispose();
  }
}

TEST_F(StateTest, CopySubscriptionLinkHandsTheLinkOver) {
  signIn();
  std::vector<std::string> links;
  std::optional<SubscriptionFormat> duringFetch;
  // copyingSubscription is cleared after the fetch, so the listener captures its value while the
  // fetch runs.
  state->addListener([&] {
    if (state->copyingSubscription) duringFetch = state->copyingSubscription;
  });
  // The copy callback stores each link it is handed.
  auto copy = [&](std::string link) -> asio::awaitable<void> {
    links.push_back(std::move(link));
    co_return;
  };

  EXPECT_TRUE(loop.run(state->copySubscriptionLink(copy, SubscriptionFormat::singBox)));
  ASSERT_EQ(links.size(), 1u);
  // The link carries the requested format in its query.
  EXPECT_TRUE(links[0].ends_with("?format=sing-box")) << links[0];
  EXPECT_EQ(duringFetch, SubscriptionFormat::singBox);
  EXPECT_EQ(state->copyingSubscription, std::nullopt);
  EXPECT_EQ(state->notice, std::nullopt);

  script("POST", "/v1/me/subscription", {.status = 502, .times = 1});
  EXPECT_FALSE(loop.run(state->copySubscriptionLink(copy, SubscriptionFormat::shadowrocket)));
  EXPECT_EQ(state->notice, "管理端请求失败（HTTP 502）");
  EXPECT_EQ(state->copyingSubscription, std::nullopt);
  // A failed fetch never calls the copy callback.
  EXPECT_EQ(links.size(), 1u);

  // A 401 on the fetch ends the session.
  script("POST", "/v1/me/subscription", {.status = 401, .times = 1});
  EXPECT_FALSE(loop.run(state->copySubscriptionLink(copy, SubscriptionFormat::shadowrocket)));
  EXPECT_FALSE(state->signedIn());
  EXPECT_EQ(state->notice, "会话已过期，请重新登录");

  // Signed out: refused without a request.
  const auto before = requests("POST", "/v1/me/subscription");
  EXPECT_FALSE(loop.run(state->copySubscriptionLink(copy, SubscriptionFormat::shadowrocket)));
  EXPECT_EQ(requests("POST", "/v1/me/subscription"), before);
}

TEST_F(StateTest, ChangePasswordPassesFailuresToTheCaller) {
  signIn();
  // The failure's message, or "" on success.
  auto change = [&](std::string current, std::string next) -> std::string {
    try {
      loop.run(state->changePassword(std::move(current), std::move(next)));
      return "";
    } catch (const std::exception& failure) {
      return failure.what();
    }
  };

  // The first change succeeds, so a-new-password-2 is now the current password.
  EXPECT_EQ(change(tools::demoPassword, "a-new-password-2"), "");
  // A rejected current password reaches the caller as the thrown message.
  EXPECT_EQ(change("wrong-password", "another-password-3"), "当前密码不正确");
  EXPECT_EQ(state->notice, std::nullopt) << "the dialog shows it, not the notice";
  EXPECT_TRUE(state->signedIn());

  script("POST", "/v1/me/password", {.status = 401, .times = 1});
  // The thrown message matches the notice that the session end sets.
  EXPECT_EQ(change("a-new-password-2", "another-password-3"), "会话已过期，请重新登录");
  EXPECT_FALSE(state->signedIn());
  EXPECT_EQ(state->notice, "会话已过期，请重新登录") << "the session end sets it";

  const auto before = requests("POST", "/v1/me/password");
  // Signed out, the call throws its own message and sends no request.
  EXPECT_EQ(change("a", "b"), "当前无法修改密码，请登录后重试");
  EXPECT_EQ(requests("POST", "/v1/me/password"), before);
}

}  // namespace
}  // namespace velt
