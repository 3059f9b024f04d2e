// The controller operations on top of the request layer: endpoint check,
// sign-in and sign-out, records, password change, subscription links,
// closing.

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "app/api/controller_api.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/test_loop.h"
#include "tests/support/virtual_clock.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using test::ControllerFixture;
using test::TestLoop;

constexpr const char* endpointHint = "请输入管理端根地址，例如 https://controller.example.com:8443";
constexpr const char* httpsOnly = "管理端必须使用 HTTPS；明文只允许本机调试";

TEST(ControllerEndpoint, AcceptsOnlyAnHttpsRootAddress) {
  struct Case {
    const char* text;
    const char* expected;  // the address kept, or the failure message
  };
  const Case cases[] = {
      {"https://controller.example.com", "https://controller.example.com"},
      {"  https://controller.example.com:8443/\n", "https://controller.example.com:8443/"},
      {"HTTPS://controller.example.com", "https://controller.example.com"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"http://controller.example.com", httpsOnly},
      {"http://127.0.0.1:8080", httpsOnly},
      {"http://localhost", httpsOnly},
      {"ftp://controller.example.com", httpsOnly},
      {"https://controller.example.com/api", endpointHint},
      {"https://controller.example.com/?a=1", endpointHint},
      {"https://controller.example.com#top", endpointHint},
      {"https://admin:secret@controller.example.com", endpointHint},
      {"https://", endpointHint},
      {"https:/controller.example.com", endpointHint},
      {"controller.example.com:8443", endpointHint},
      {"https://controller example.com", endpointHint},
      {"", endpointHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      EXPECT_EQ(ControllerApi::_parseEndpoint(c.text).buffer(), c.expected);
    } catch (const ApiFailure& failure) {
      EXPECT_EQ(failure.message(), c.expected);
      EXPECT_EQ(failure.status(), std::nullopt);
    }
  }

  ControllerSettings settings;
  settings.endpoint = "http://127.0.0.1:8443";
  EXPECT_THROW(ControllerApi{settings}, ApiFailure);
}

class ControllerOperations : public ::testing::Test {
 protected:
  void signIn() { loop.run(ControllerFixture::signIn(api)); }
  tools::ReferenceController& controller() { return server.controller(); }

  TestLoop loop;
  ControllerFixture server;
  std::shared_ptr<ControllerApi> api = server.api();
};

TEST_F(ControllerOperations, SignInKeepsTheSession) {
  signIn();
  ASSERT_TRUE(api->session());
  EXPECT_EQ(api->session()->username, "demo");
  EXPECT_FALSE(api->session()->token.empty());
  EXPECT_TRUE(api->session()->valid(api->clock().now()));

  auto other = server.api();
  const auto failure = test::apiFailureOf(loop, other->login("demo", "wrong-password", test::testDeviceId, "desktop"));
  EXPECT_EQ(failure.message(), "登录失败，请检查账号和密码");
  EXPECT_EQ(failure.status(), 401);
  EXPECT_FALSE(other->session());
}

TEST_F(ControllerOperations, SignInAnswersThatCannotBeUsedLeaveNoSession) {
  controller().script("POST", "/v1/auth/login",
                      {.body = R"({"token":"t","username":"demo","expires_at":"2020-01-01T00:00:00Z"})", .times = 1});
  const auto failure = test::apiFailureOf(loop, ControllerFixture::signIn(api));
  EXPECT_EQ(failure.message(), "管理端返回了已经过期的会话");
  EXPECT_EQ(failure.status(), std::nullopt);
  EXPECT_FALSE(api->session());

  // Malformed fields keep the records' own error.
  controller().script("POST", "/v1/auth/login", {.body = R"({"username":"demo","expires_at":"2099-01-01T00:00:00Z"})"});
  try {
    loop.run(ControllerFixture::signIn(api));
    ADD_FAILURE() << "signed in";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "数据缺少有效字段：token");
  }
  EXPECT_FALSE(api->session());
}

TEST_F(ControllerOperations, SignOutRevokesTheTokenAndEndsSignedOut) {
  signIn();
  const auto token = api->session()->token;
  loop.run(api->logout());
  EXPECT_FALSE(api->session());
  const auto& logout = controller().requests().back();
  EXPECT_EQ(logout.target, "/v1/auth/logout");
  EXPECT_EQ(logout.header("authorization"), "Bearer " + token);
  EXPECT_EQ(logout.body, "{}");

  // The controller no longer takes the old token.
  controller().script("POST", "/v1/auth/login",
                      {.body = R"({"token":")" + token + R"(","username":"demo","expires_at":"2099-01-01T00:00:00Z"})",
                       .times = 1});
  signIn();
  EXPECT_EQ(test::apiFailureOf(loop, api->catalog()).status(), 401);
}

TEST_F(ControllerOperations, SignOutFailureIsRaisedAfterCleanUp) {
  signIn();
  controller().script("POST", "/v1/auth/logout", {.status = 500});
  const auto failure = test::apiFailureOf(loop, api->logout());
  EXPECT_EQ(failure.message(), "管理端请求失败（HTTP 500）");
  EXPECT_FALSE(api->session());
}

TEST(ControllerSignOut, WithoutValidSessionSendsNothing) {
  TestLoop loop;
  test::VirtualClock clock;
  ControllerFixture server(clock);
  auto api = server.api();

  loop.run(api->logout());
  EXPECT_TRUE(server.controller().requests().empty());

  loop.run(ControllerFixture::signIn(api));
  clock.advance(12h + 1s);
  loop.run(api->logout());
  EXPECT_FALSE(api->session());
  EXPECT_EQ(server.controller().requests().size(), 1u);
}

TEST_F(ControllerOperations, CatalogAndUsageReadTheRecords) {
  signIn();
  const auto nodes = loop.run(api->catalog());
  std::vector<std::string> ids;
  for (const auto& node : nodes) ids.push_back(node.id);
  std::vector<std::string> expected;
  for (const auto& item : controller().fixture().nodes) expected.emplace_back(item.as_object().at("id").as_string());
  EXPECT_EQ(ids, expected);
  EXPECT_GE(ids.size(), 4u);

  const auto usage = loop.run(api->usage());
  EXPECT_EQ(usage.quotaBytes, controller().fixture().usage.at("quota_bytes").as_int64());

  // One malformed node rejects the whole catalog with the records' error.
  controller().fixture().nodes.push_back(json::object{{"name", "无编号"}});
  EXPECT_THROW(loop.run(api->catalog()), FormatError);
}

TEST_F(ControllerOperations, PasswordChangeTakesEffect) {
  signIn();
  auto failure = test::apiFailureOf(loop, api->changePassword("not-the-password", "another-password"));
  EXPECT_EQ(failure.message(), "当前密码不正确");
  EXPECT_EQ(failure.status(), 403);
  failure = test::apiFailureOf(loop, api->changePassword(tools::demoPassword, "short"));
  EXPECT_EQ(failure.message(), "新密码不符合要求，或与当前密码相同");

  loop.run(api->changePassword(tools::demoPassword, "another-password"));
  auto fresh = server.api();
  loop.run(fresh->login("demo", "another-password", test::testDeviceId, "desktop"));
  EXPECT_TRUE(fresh->session());
}

TEST_F(ControllerOperations, PasswordChangeNeedsOkExactlyTrue) {
  signIn();
  for (const std::string body : {R"({"ok":"true"})", R"({"ok":1})", R"({"ok":false})", R"({"ok":null})", "{}", ""}) {
    SCOPED_TRACE(body);
    controller().script("POST", "/v1/me/password", {.body = body, .times = 1});
    const auto failure = test::apiFailureOf(loop, api->changePassword(tools::demoPassword, "another-password"));
    EXPECT_EQ(failure.message(), "管理端未确认密码已更新");
  }
  controller().script("POST", "/v1/me/password", {.body = R"({"ok":true,"note":"x"})", .times = 1});
  loop.run(api->changePassword(tools::demoPassword, "another-password"));
}

TEST_F(ControllerOperations, SubscriptionLinksFromTheController) {
  signIn();
  const auto link = loop.run(api->subscriptionLink(SubscriptionFormat::shadowrocket));
  const auto prefix = controller().rootUrl() + "/sub/";
  ASSERT_EQ(link.substr(0, prefix.size()), prefix);
  EXPECT_EQ(link.size(), prefix.size() + 64);
  EXPECT_EQ(loop.run(api->subscriptionLink(SubscriptionFormat::singBox)), link + "?format=sing-box");
  EXPECT_EQ(controller().requests().back().body, R"({"allow_unverified_client":true})");
}

TEST_F(ControllerOperations, SubscriptionLinkRules) {
  const std::string hex(64, 'a');
  const std::string good = "https://sub.example.com/sub/" + hex;
  const std::string invalid = "管理端返回了无效的订阅链接";
  const std::string mismatch = "管理端返回的 sing-box 订阅链接与账号订阅不一致";
  const auto url = [](const std::string& text) { return json::object{{"url", text}}; };
  const auto both = [](const std::string& text, const auto& singBox) {
    return json::object{{"url", text}, {"sing_box_url", singBox}};
  };
  struct Case {
    json::object answer;
    SubscriptionFormat format;
    std::string expected;  // the link, or the failure message
  };
  const Case cases[] = {
      {url(good), SubscriptionFormat::shadowrocket, good},
      {url("https://sub.example.com:8443/sub/" + hex), SubscriptionFormat::shadowrocket,
       "https://sub.example.com:8443/sub/" + hex},
      {url("HTTPS://Sub.Example.COM/sub/" + hex), SubscriptionFormat::shadowrocket, good},
      {url("https://sub.example.com/sub/" + std::string(64, 'A')), SubscriptionFormat::shadowrocket, invalid},
      {url("https://sub.example.com/sub/" + hex.substr(1)), SubscriptionFormat::shadowrocket, invalid},
      {url("https://sub.example.com/sub/" + hex + "/"), SubscriptionFormat::shadowrocket, invalid},
      {url("https://sub.example.com/feed/" + hex), SubscriptionFormat::shadowrocket, invalid},
      {url(good + "?x=1"), SubscriptionFormat::shadowrocket, invalid},
      {url(good + "#top"), SubscriptionFormat::shadowrocket, invalid},
      {url("https://user@sub.example.com/sub/" + hex), SubscriptionFormat::shadowrocket, invalid},
      {url("http://sub.example.com/sub/" + hex), SubscriptionFormat::shadowrocket, invalid},
      {url("https:///sub/" + hex), SubscriptionFormat::shadowrocket, invalid},
      {both("http://sub.example.com/sub/" + hex, "http://sub.example.com/sub/" + hex + "?format=sing-box"),
       SubscriptionFormat::singBox, invalid},
      {both(good, good + "?format=sing-box"), SubscriptionFormat::singBox, good + "?format=sing-box"},
      {url(good), SubscriptionFormat::singBox, "管理端当前未提供 sing-box 订阅链接"},
      {both(good, nullptr), SubscriptionFormat::singBox, "管理端当前未提供 sing-box 订阅链接"},
      {both(good, good + "&format=sing-box"), SubscriptionFormat::singBox, mismatch},
      {both(good, "https://other.example.com/sub/" + hex + "?format=sing-box"), SubscriptionFormat::singBox, mismatch},
      {both(good, good + "?format=clash"), SubscriptionFormat::singBox, mismatch},
      {both(good, 42), SubscriptionFormat::singBox, mismatch},
  };
  signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.answer));
    controller().script("POST", "/v1/me/subscription", {.body = json::serialize(c.answer), .times = 1});
    try {
      EXPECT_EQ(loop.run(api->subscriptionLink(c.format)), c.expected);
    } catch (const ApiFailure& failure) {
      EXPECT_EQ(failure.message(), c.expected);
    }
  }

  controller().script("POST", "/v1/me/subscription", {.body = R"({"url":""})", .times = 1});
  EXPECT_THROW(loop.run(api->subscriptionLink(SubscriptionFormat::shadowrocket)), FormatError);
}

TEST_F(ControllerOperations, CloseAbortsRequestsInFlight) {
  signIn();
  controller().script("GET", "/v1/catalog", {.stall = true});
  std::optional<std::string> message;
  spawn([](std::shared_ptr<ControllerApi> api, std::optional<std::string>& message) -> asio::awaitable<void> {
    try {
      co_await api->catalog();
      message = "(succeeded)";
    } catch (const ApiFailure& failure) {
      message = failure.message();
    }
  }(api, message));
  loop.runUntil([&] { return controller().requests().size() == 2; });

  api->close();
  loop.runUntil([&] { return message.has_value(); }, 2s);
  EXPECT_EQ(*message, "管理端 HTTP 连接异常");
  EXPECT_TRUE(api->closed());
  EXPECT_TRUE(api->session());

  EXPECT_EQ(test::apiFailureOf(loop, api->usage()).message(), "管理端 HTTP 连接异常");
  EXPECT_EQ(controller().requests().size(), 2u);
}

TEST_F(ControllerOperations, OperationKeepsTheInstanceAlive) {
  signIn();
  auto catalog = api->catalog();
  std::weak_ptr<ControllerApi> weak = api;
  api.reset();
  EXPECT_FALSE(loop.run(std::move(catalog)).empty());
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace velt
