// The request layer against the reference controller over real TLS:
// statuses, transport failures, size limit, decoding, and what is sent.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "app/api/controller_api.h"
#include "app/loop/async.h"
#include "tests/support/background.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/test_loop.h"
#include "tests/support/virtual_clock.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using test::ControllerFixture;
using test::TestLoop;
using tools::ScriptedAnswer;

constexpr const char* timeoutMessage = "管理端请求超时，请稍后重试";
constexpr const char* protocolMessage = "管理端 HTTP 连接异常";
constexpr const char* formatMessage = "管理端返回的数据格式无效";
constexpr const char* tlsMessage = "管理端 TLS 验证失败，请核对证书和域名";

// Each test gets a fresh loop, reference controller and client. Members are built in declaration
// order, so `api` is taken from `server` only after the server exists.
class ControllerRequest : public ::testing::Test {
 protected:
  // Runs the fixture's login to completion on the loop, so later requests carry a session token.
  // The login is the first recorded request, which the header test relies on.
  void signIn() { loop.run(ControllerFixture::signIn(api)); }

  // Calls `_request` directly with an empty JSON object as body, so a test can reach any path
  // under any scripted status. With auth = false the request is sent without the session, as login
  // is.
  asio::awaitable<json::object> post(std::string path, bool auth = true) {
    return api->_request(HttpMethod::post, std::move(path), {.auth = auth, .body = json::object{}});
  }

  TestLoop loop;
  ControllerFixture server;
  std::shared_ptr<ControllerApi> api = server.api();
};

// The message for a status can depend on the path and on whether the session is sent. For example,
// 401 on /v1/catalog with auth gives the session-expired text, while 401 on login without auth
// gives the login text. 400, 403 and 409 also differ by path.
TEST_F(ControllerRequest, StatusesBecomeTheirMessages) {
  struct Case {
    int status;
    const char* path;
    bool auth;
    const char* message;
  };
  const Case cases[] = {
      {401, "/v1/catalog", true, "会话已过期，请重新登录"},
      {401, "/v1/auth/login", false, "登录失败，请检查账号和密码"},
      {403, "/v1/me/password", true, "当前密码不正确"},
      {403, "/v1/connect/grants", true, "当前账号无此权限，或节点当前不可连接"},
      {400, "/v1/me/password", true, "新密码不符合要求，或与当前密码相同"},
      {400, "/v1/catalog", true, "管理端请求失败（HTTP 400）"},
      {404, "/v1/me/usage", true, "管理端未提供该功能，或资源已不存在"},
      {409, "/v1/connect/grants", true, "节点正在准备连接权限，请稍后重试"},
      {409, "/v1/me/subscription", true, "当前状态已变更，请刷新后重试"},
      {429, "/v1/auth/login", false, "操作太频繁，请稍后再试"},
      {500, "/v1/catalog", true, "管理端请求失败（HTTP 500）"},
      {503, "/v1/auth/login", false, "管理端请求失败（HTTP 503）"},
  };
  // Sign in once before the table, then script each path for a single use (times = 1) so each case
  // gets only its own answer.
  signIn();
  for (const auto& c : cases) {
    // SCOPED_TRACE labels any failed expectation with the case's status and path.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.path);
    server.controller().script("POST", c.path, {.status = c.status, .body = R"({"error":"no"})", .times = 1});
    // apiFailureOf runs the coroutine and gives back the ApiFailure it threw. The status is
    // checked as well as the message, so the HTTP status must be kept on the failure.
    const auto failure = test::apiFailureOf(loop, post(c.path, c.auth));
    EXPECT_EQ(failure.message(), c.message);
    EXPECT_EQ(failure.status(), c.status);
  }
}

// A 302 whose location points at another valid path is reported as a plain HTTP 302 failure.
TEST_F(ControllerRequest, RedirectIsAFailureStatusNotFollowed) {
  signIn();
  server.controller().script("GET", "/v1/catalog",
                             {.status = 302, .headers = {{"location", server.controller().rootUrl() + "/v1/me/usage"}}});
  const auto failure = test::apiFailureOf(loop, api->catalog());
  EXPECT_EQ(failure.message(), "管理端请求失败（HTTP 302）");
  EXPECT_EQ(failure.status(), 302);
  // The last request is still /v1/catalog and there are only two in total, login and catalog. So
  // no request was made to the location.
  EXPECT_EQ(server.controller().requests().back().target, "/v1/catalog");
  EXPECT_EQ(server.controller().requests().size(), 2u);
}

TEST_F(ControllerRequest, CredentialPendingOnlyForTheMarkerOnTheGrantsPath) {
  signIn();
  // Only this exact error body, on the grants path with status 409, turns the answer into
  // CredentialPending rather than an ApiFailure.
  const std::string marker = R"({"error":"正在等待节点安装设备凭据，请稍后重试"})";
  auto& controller = server.controller();

  controller.script("POST", "/v1/connect/grants", {.status = 409, .body = marker, .times = 1});
  // loop.run rethrows whatever the coroutine threw, so EXPECT_THROW sees the exception type
  // directly.
  EXPECT_THROW(loop.run(post("/v1/connect/grants")), detail::CredentialPending);

  // Any other body, or the marker elsewhere, is an ordinary failure.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/connect/grants", R"({"error":"正在等待节点安装设备凭据"})"},
           {"/v1/connect/grants", R"(["正在等待节点安装设备凭据，请稍后重试"])"},
           {"/v1/connect/grants", "\xff"},
           {"/v1/catalog", marker},
       }) {
    // The four bodies are: the text cut short, the full text in an array instead of an object, a
    // body that is not valid UTF-8, and the exact marker on a different path.
    SCOPED_TRACE(path + " " + body);
    controller.script("POST", path, {.status = 409, .body = body, .times = 1});
    // Success or CredentialPending each record a failure. Only an ApiFailure with status 409
    // passes the case.
    try {
      loop.run(post(path));
      ADD_FAILURE() << "succeeded";
    } catch (const detail::CredentialPending&) {
      ADD_FAILURE() << "taken for credentials pending";
    } catch (const ApiFailure& failure) {
      EXPECT_EQ(failure.status(), 409);
    }
  }
}

// At exactly maxAnswerBytes, a 200 decodes and a 500 reports its status. One byte more gives the
// size message with no status for both, so the size check comes before the status becomes a
// failure.
TEST_F(ControllerRequest, SizeLimitHoldsForEveryStatus) {
  struct Case {
    int status;
    std::size_t bytes;
    const char* message;
    std::optional<int> failureStatus;
  };
  const Case cases[] = {
      {200, ControllerApi::maxAnswerBytes, nullptr, std::nullopt},
      {200, ControllerApi::maxAnswerBytes + 1, "管理端响应超过允许大小", std::nullopt},
      {500, ControllerApi::maxAnswerBytes, "管理端请求失败（HTTP 500）", 500},
      {500, ControllerApi::maxAnswerBytes + 1, "管理端响应超过允许大小", std::nullopt},
  };
  signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " with " + std::to_string(c.bytes) + " bytes");
    // bodyBytes has the controller send a body of that many bytes. For the accepted case the test
    // expects the decoded result to be an empty object.
    server.controller().script("POST", "/v1/me/usage", {.status = c.status, .bodyBytes = c.bytes, .times = 1});
    if (c.message == nullptr) {
      EXPECT_EQ(loop.run(post("/v1/me/usage")), json::object{});
      continue;
    }
    const auto failure = test::apiFailureOf(loop, post("/v1/me/usage"));
    EXPECT_EQ(failure.message(), c.message);
    // failureStatus is std::nullopt for oversize answers, so the optional status() is compared as
    // a whole.
    EXPECT_EQ(failure.status(), c.failureStatus);
  }
}

// An empty body on 200 or 204 decodes to an empty object rather than a format failure.
TEST_F(ControllerRequest, SuccessBodiesMustBeEmptyOrAJsonObject) {
  signIn();
  auto& controller = server.controller();
  for (int status : {200, 204}) {
    controller.script("POST", "/v1/me/usage", {.status = status, .body = "", .times = 1});
    EXPECT_EQ(loop.run(post("/v1/me/usage")), json::object{});
  }
  // Left without .status, the script uses its default success status. Non-ASCII keys and values
  // come back unchanged.
  controller.script("POST", "/v1/me/usage", {.body = R"({"名":"值"})", .times = 1});
  EXPECT_EQ(loop.run(post("/v1/me/usage")), (json::object{{"名", "值"}}));

  // Rejected bodies: JSON values that are not objects, a truncated object, trailing text after an
  // object, a byte order mark before the object, and invalid UTF-8 inside string values.
  for (const std::string body : {"[]", "42", R"("text")", "null", "{", "{} x", "\xef\xbb\xbf{}",
                                 "{\"a\":\"\xc0\xaf\"}", "{\"a\":\"\xed\xa0\x80\"}"}) {
    SCOPED_TRACE(body);
    controller.script("POST", "/v1/me/usage", {.body = body, .times = 1});
    const auto failure = test::apiFailureOf(loop, post("/v1/me/usage"));
    EXPECT_EQ(failure.message(), formatMessage);
    // A format failure has no status even though the HTTP exchange itself succeeded.
    EXPECT_EQ(failure.status(), std::nullopt);
  }
}

TEST_F(ControllerRequest, RequestsCarryJsonHeadersAndTheBearerToken) {
  signIn();
  loop.run(api->catalog());
  const auto& requests = server.controller().requests();
  // ASSERT rather than EXPECT, because the indexing below needs both requests to exist.
  ASSERT_EQ(requests.size(), 2u);

  const auto& login = requests[0];
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.target, "/v1/auth/login");
  EXPECT_EQ(login.header("accept"), "application/json");
  EXPECT_EQ(login.header("content-type"), "application/json; charset=utf-8");
  // The login carries no bearer token.
  EXPECT_EQ(login.header("authorization"), "");
  // Compared as a string, so key order, spacing and the device fields sent with the credentials
  // all matter.
  EXPECT_EQ(login.body, std::string(R"({"username":"demo","password":"demo-password-1",)") +
                            R"("device_id":"0123456789abcdef0123456789abcdef","device_name":"test desktop"})");

  const auto& catalog = requests[1];
  EXPECT_EQ(catalog.method, "GET");
  EXPECT_EQ(catalog.target, "/v1/catalog");
  // The GET carries the current session's token. It has no content-type, no body and no
  // accept-encoding header.
  EXPECT_EQ(catalog.header("authorization"), "Bearer " + api->session()->token);
  EXPECT_EQ(catalog.header("content-type"), "");
  EXPECT_EQ(catalog.header("accept-encoding"), "");
  EXPECT_EQ(catalog.body, "");
}

TEST(ControllerSession, MissingOrExpiredSessionIsRefusedWithoutSending) {
  TestLoop loop;
  // The virtual clock lets the session's expiry be reached without real waiting.
  test::VirtualClock clock;
  ControllerFixture server(clock);
  auto api = server.api();

  // With no session at all, usage() fails with 401 and the session-expired message, and nothing
  // reaches the controller.
  auto failure = test::apiFailureOf(loop, api->usage());
  EXPECT_EQ(failure.message(), "会话已过期，请重新登录");
  EXPECT_EQ(failure.status(), 401);
  EXPECT_TRUE(server.controller().requests().empty());

  loop.run(ControllerFixture::signIn(api));
  // Twelve hours on the virtual clock puts the session past its expiry. The catalog call is
  // refused locally, so only the login is recorded.
  clock.advance(12h);
  failure = test::apiFailureOf(loop, api->catalog());
  EXPECT_EQ(failure.message(), "会话已过期，请重新登录");
  EXPECT_EQ(failure.status(), 401);
  EXPECT_EQ(server.controller().requests().size(), 1u);
}

// Transport failures, each with a server of its own.
class ControllerTransport : public ::testing::Test {
 protected:
  // Signs in against `settings` and gives the failure.
  ApiFailure signInFailure(ControllerSettings settings) {
    // Each call builds its own client from the given settings, so a changed endpoint, trust or
    // limit applies only to that sign-in.
    auto api = std::make_shared<ControllerApi>(std::move(settings));
    return test::apiFailureOf(loop, ControllerFixture::signIn(api));
  }

  TestLoop loop;
};

TEST_F(ControllerTransport, UnreachableServerIsASocketFailure) {
  ControllerFixture server;
  auto settings = server.settings();
  // With nothing listening on that port, the connection fails before TLS. The failure has the
  // connection message and no status.
  settings.endpoint = test::closedPortUrl();
  const auto failure = signInFailure(settings);
  EXPECT_EQ(failure.message(), "连接不到管理服务器，请检查地址和网络");
  EXPECT_EQ(failure.status(), std::nullopt);
}

TEST_F(ControllerTransport, CertificateForAnotherNameIsATlsFailure) {
  // The server presents a certificate issued by this CA for a different host name, and the sign-in
  // gets the TLS message.
  const auto ca = tools::makeCertificates({"localhost"});
  tools::ReferenceController::Options options;
  options.certificates = tools::issueCertificate(ca, {"controller.example.com"});
  ControllerFixture server(std::move(options));
  EXPECT_EQ(signInFailure(server.settings()).message(), tlsMessage);
  // The handshake fails before any HTTP exchange, so the controller records nothing.
  EXPECT_TRUE(server.controller().requests().empty());
}

TEST_F(ControllerTransport, UntrustedAuthorityIsATlsFailure) {
  ControllerFixture server;
  auto settings = server.settings();
  // The extra trust is a newly made CA that did not issue the server's certificate, so
  // verification fails.
  settings.extraTrustPem = tools::makeCertificates({"localhost"}).caPem;
  EXPECT_EQ(signInFailure(settings).message(), tlsMessage);
}

TEST_F(ControllerTransport, EachStepHasItsOwnTimeLimit) {
  ControllerFixture server;
  // Accepted by the kernel's backlog, never served: the TLS handshake stalls.
  asio::ip::tcp::acceptor silent(loop.loop().executor(), {asio::ip::make_address("127.0.0.1"), 0});

  // Each case stalls a different phase and shortens only the matching limit, chosen through a
  // pointer to a ControllerSettings member.
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    Duration ControllerSettings::*limit;
  };
  const Case cases[] = {
      {"open", {}, &ControllerSettings::openLimit},
      {"head", {.stall = true}, &ControllerSettings::headLimit},
      {"late head", {.headDelay = 5s}, &ControllerSettings::headLimit},
      {"body", {.body = R"({"padding":"xxxxxxxx"})", .stallBody = true}, &ControllerSettings::idleLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = server.settings();
    // Sets to 100 ms whichever member the case names, leaving the other limits at their settings.
    settings.*c.limit = 100ms;
    // Only the open case targets the silent acceptor. The other cases reach the reference
    // controller and stall inside the HTTP exchange.
    if (c.limit == &ControllerSettings::openLimit) {
      settings.endpoint = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    }
    server.controller().script("POST", "/v1/auth/login", c.answer);
    const auto started = std::chrono::steady_clock::now();
    const auto failure = signInFailure(settings);
    EXPECT_EQ(failure.message(), timeoutMessage);
    EXPECT_EQ(failure.status(), std::nullopt);
    // Measured on the real steady clock: finishing within 3 s shows that the 100 ms limit ended
    // each wait, not a longer default one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // Clears the script so the next case's answer is the only one for login.
    server.controller().clearScripts();
  }
}

// At the production limits the head wait gets its full 15 s, past the
// client's shorter per-operation idle limit.
TEST_F(ControllerTransport, TheHeadGetsItsFullLimit) {
  test::VirtualClock clock;
  ControllerFixture server(clock);
  const auto signInInBackground = [&] { return test::Background(ControllerFixture::signIn(server.api())); };
  auto& controller = server.controller();

  // A single stalled answer: the login reaches the controller and is never answered.
  controller.script("POST", "/v1/auth/login", {.stall = true, .times = 1});
  auto stalled = signInInBackground();
  // Waits until the request is with the controller, so the head wait has started before the clock
  // moves.
  loop.runUntil([&] { return controller.requests().size() == 1; });
  // One millisecond short of 15 s the sign-in is still running. The next millisecond ends it with
  // the timeout message.
  clock.advance(15s - 1ms);
  EXPECT_FALSE(stalled.done()) << "still waiting just before 15 s";
  clock.advance(1ms);
  loop.runUntil([&] { return stalled.done(); });
  const auto failure = stalled.failure<ApiFailure>();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), timeoutMessage);

  // An answer between the idle limit and the head limit is taken.
  controller.script("POST", "/v1/auth/login",
                    {.body = R"({"token":"t","username":"demo","expires_at":"2099-01-01T00:00:00Z"})",
                     .headDelay = 14s,
                     .times = 1});
  // The answer comes 14 s after the request, below the 15 s head limit, so the sign-in finishes
  // without error.
  auto late = signInInBackground();
  loop.runUntil([&] { return controller.requests().size() == 2; });
  clock.advance(14s);
  loop.runUntil([&] { return late.done(); });
  EXPECT_EQ(late.error(), nullptr);
}

TEST_F(ControllerTransport, ConnectionCutMidBodyIsAProtocolFailure) {
  ControllerFixture server;
  // breakMidBody cuts the connection part way through an otherwise valid login answer.
  server.controller().script("POST", "/v1/auth/login",
                             {.body = R"({"token":"t","username":"demo","expires_at":"2099-01-01T00:00:00Z"})",
                              .breakMidBody = true});
  const auto failure = signInFailure(server.settings());
  // Reported with the protocol message, not as a format error, and with no status.
  EXPECT_EQ(failure.message(), protocolMessage);
  EXPECT_EQ(failure.status(), std::nullopt);
}

}  // namespace
}  // namespace velt
