// Connection grants against the reference controller: real TLS, real
// Ed25519 signatures, time limits on the virtual clock.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/api/controller_api.h"
#include "tests/support/background.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/test_loop.h"
#include "tests/support/virtual_clock.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using test::ControllerFixture;
using test::TestLoop;
using tools::GrantControls;
using tools::ScriptedAnswer;

// The default node for grants. The texts below are compared exactly with the failure text of each
// grant.
constexpr const char* tokyo = "jp-tokyo-01";
constexpr const char* cancelled = "已取消连接授权";
constexpr const char* badSignature = "连接授权签名验证失败";
constexpr const char* manifestDiffers = "连接授权副本与已签名内容不一致";
constexpr const char* expiryDiffers = "连接授权有效期不一致";
constexpr const char* olderRevision = "拒绝较旧的节点配置代次";
constexpr const char* timedOut = "等待节点安装设备凭据超时，请稍后重试";
// The same 409 body that makes a request credential-pending; scripting it keeps a grant in its
// retry wait.
constexpr const char* pendingBody = R"({"error":"正在等待节点安装设备凭据，请稍后重试"})";

// How a grant ended: its profile, or what it threw and of which kind.
struct Outcome {
  // Kind stays none when the exception matches none of the caught types, but its text is still
  // recorded in failure.
  enum class Kind { none, api, format, programming };
  std::optional<ProxyProfile> profile;
  std::optional<std::string> failure;  // the exception's text
  Kind kind = Kind::none;
};

// Rethrows the stored exception only to classify it. The catches are tried in order, so an
// exception that matches several is put under the first.
Outcome outcomeOf(const test::Background<ProxyProfile>& grant) {
  Outcome outcome;
  outcome.profile = grant.value();
  if (!grant.error()) return outcome;
  outcome.failure = grant.failureText();
  try {
    std::rethrow_exception(grant.error());
  } catch (const ApiFailure&) {
    outcome.kind = Outcome::Kind::api;
  } catch (const FormatError&) {
    outcome.kind = Outcome::Kind::format;
  } catch (const std::logic_error&) {
    outcome.kind = Outcome::Kind::programming;
  } catch (...) {
  }
  return outcome;
}

// A clock that runs an action the next time the client asks it for the
// time: how a test reaches into the checks of an answer, which read "now"
// and never wait.
class HookClock final : public Clock {
 public:
  explicit HookClock(Clock& base) : _base(base) {}
  void onNextNow(std::function<void()> action) { _action = std::move(action); }
  Instant now() const override {
    // std::exchange clears the action before calling it. So it runs once, even if it reads now()
    // itself.
    if (_action) std::exchange(_action, nullptr)();
    return _base.now();
  }
  MonotonicInstant monotonicNow() const override { return _base.monotonicNow(); }
  asio::awaitable<void> sleep(Duration duration) override { return _base.sleep(duration); }

 private:
  Clock& _base;
  // Mutable because now() is const yet must clear the action.
  mutable std::function<void()> _action;
};

// The constructor signs in, so every test starts with a session. The server is built on the
// virtual clock, so the client's limits and waits move only with clock.advance.
class Grants : public ::testing::Test {
 protected:
  Grants() { signIn(); }

  void signIn() { loop.run(ControllerFixture::signIn(api)); }
  tools::ReferenceController& controller() { return server.controller(); }
  GrantControls& controls() { return controller().grants(); }

  // Makes a fresh handle when none is given. alternatePath is false unless asked for.
  asio::awaitable<ProxyProfile> grant(std::string node = tokyo, std::shared_ptr<GrantCancellation> handle = nullptr,
                                      bool alternatePath = false) {
    if (!handle) handle = std::make_shared<GrantCancellation>();
    return api->grant(std::move(node), test::testDeviceId, alternatePath, std::move(handle));
  }

  // Runs a grant to its end.
  Outcome run(asio::awaitable<ProxyProfile> grant) {
    // Background starts the grant, and the loop runs until it has ended one way or the other.
    test::Background running(std::move(grant));
    loop.runUntil([&] { return running.done(); });
    return outcomeOf(running);
  }
  // The text of the failure of `kind` the grant ended with.
  std::string failureOf(asio::awaitable<ProxyProfile> grant, Outcome::Kind kind = Outcome::Kind::api) {
    const auto outcome = run(std::move(grant));
    // Returns "(succeeded)" when no exception came, so the caller's comparison fails and shows
    // why.
    EXPECT_TRUE(outcome.failure) << "the grant succeeded";
    EXPECT_EQ(outcome.kind, kind);
    return outcome.failure.value_or("(succeeded)");
  }

  // Starts a grant and leaves it running.
  test::Background<ProxyProfile> start(asio::awaitable<ProxyProfile> grant) {
    return test::Background(std::move(grant));
  }

  // Counts only grant requests, leaving out login and catalog.
  std::size_t grantRequests() {
    std::size_t count = 0;
    for (const auto& request : controller().requests()) count += request.target == "/v1/connect/grants";
    return count;
  }

  // Until the controller has answered `count` grant requests and the
  // client has read the last answer and closed its connection.
  void untilServed(std::size_t count) {
    // Requiring zero open connections too means the client has finished with the last answer. A
    // following clock.advance then acts on the wait after it, not on the request.
    loop.runUntil([&] { return grantRequests() == count && controller().openConnections() == 0; });
  }
  // Until the `count`th grant request is with the controller and still open.
  void untilReceived(std::size_t count) {
    // One open connection means the request is held at the controller, for example by a stalled
    // script.
    loop.runUntil([&] { return grantRequests() == count && controller().openConnections() == 1; });
  }

  TestLoop loop;
  test::VirtualClock clock;
  ControllerFixture server{clock};
  std::shared_ptr<ControllerApi> api = server.api();
};

TEST_F(Grants, VerifiedGrantCarriesTheNodeProfile) {
  const auto profile = run(grant()).profile;
  ASSERT_TRUE(profile);
  const auto& expected = controller().fixture().profiles.at(tokyo);
  EXPECT_EQ(profile->nodeId, tokyo);
  EXPECT_EQ(profile->deviceId, test::testDeviceId);
  EXPECT_EQ(profile->host, expected.at("host").as_string().c_str());
  EXPECT_EQ(profile->port, expected.at("port").as_int64());
  EXPECT_EQ(profile->publicKey, expected.at("public_key").as_string().c_str());
  EXPECT_EQ(profile->uuid, expected.at("uuid").as_string().c_str());
  EXPECT_EQ(profile->flow, "xtls-rprx-vision");
  // The revision is kept as the serialized JSON text of the fixture's value.
  EXPECT_EQ(profile->revision, json::serialize(expected.at("revision")));
  // The expiry is ten minutes after the virtual now.
  EXPECT_EQ(profile->expiresAt, clock.now() + 10min);
  EXPECT_EQ(profile->expectedEgressIp, std::string(expected.at("expected_egress_ip").as_string()));
  EXPECT_EQ(profile->expectedCountryCode, "JP");

  const auto& request = controller().requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/connect/grants");
  EXPECT_EQ(request.header("authorization"), "Bearer " + api->session()->token);
  // Exact text: there is no allow_alternate_path member when the alternate path is not asked for.
  EXPECT_EQ(request.body, R"({"node_id":"jp-tokyo-01","capabilities":["xray"]})");
  // The grant's own connection is gone with it.
  loop.runUntil([&] { return controller().openConnections() == 0; });
}

TEST_F(Grants, DemoNodesAreGrantedAsTheStateAsksForThem) {
  // The state asks for the alternate path where the catalog says a node
  // cannot be connected directly.
  std::size_t granted = 0;
  // Nodes the catalog marks as not connectable are asked for on the alternate path.
  for (const auto& node : loop.run(api->catalog())) {
    SCOPED_TRACE(node.id);
    const auto outcome = run(grant(node.id, nullptr, !node.canConnect));
    if (node.authorization == "denied") {
      EXPECT_EQ(outcome.failure, "当前账号无此权限，或节点当前不可连接");
      continue;
    }
    ASSERT_TRUE(outcome.profile) << outcome.failure.value_or("");
    EXPECT_EQ(outcome.profile->nodeId, node.id);
    EXPECT_TRUE(outcome.profile->expectedEgressIp);
    ++granted;
  }
  // Every profile in the fixture was granted once. Denied nodes are counted out.
  EXPECT_EQ(granted, controller().fixture().profiles.size());
}

TEST_F(Grants, AlternatePathIsAskedForOnlyWhenWanted) {
  // The cold node is granted only on the alternate path.
  const auto failure = test::apiFailureOf(loop, grant("jp-osaka-cold"));
  EXPECT_EQ(failure.message(), "当前账号无此权限，或节点当前不可连接");
  EXPECT_EQ(failure.status(), 403);

  EXPECT_TRUE(run(grant("jp-osaka-cold", nullptr, true)).profile);
  // The flag appears in the body only when it is true.
  EXPECT_EQ(controller().requests().back().body,
            R"({"node_id":"jp-osaka-cold","capabilities":["xray"],"allow_alternate_path":true})");
}

TEST_F(Grants, SignatureMustVerifyOverTheExactPayload) {
  struct Case {
    const char* name;
    GrantControls::Tamper tamper;
    std::optional<std::size_t> payloadBytes;
    bool accepted;
  };
  // Changes to payload or signature, and signature lengths of 63 and 65 bytes, are all refused
  // with the signature message. 32768 payload bytes pass and one more byte is refused.
  const Case cases[] = {
      {"one payload byte changed", GrantControls::Tamper::payloadByte, {}, false},
      {"one signature byte changed", GrantControls::Tamper::signatureByte, {}, false},
      {"63-byte signature", GrantControls::Tamper::shortSignature, {}, false},
      {"65-byte signature", GrantControls::Tamper::longSignature, {}, false},
      {"payload of 32768 bytes", GrantControls::Tamper::none, 32768, true},
      {"payload of 32769 bytes", GrantControls::Tamper::none, 32769, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The controls persist across cases. Each case sets both fields, so nothing carries over.
    controls().tamper = c.tamper;
    controls().payloadBytes = c.payloadBytes;
    const auto outcome = run(grant());
    if (c.accepted) {
      EXPECT_TRUE(outcome.profile);
    } else {
      EXPECT_EQ(outcome.failure, badSignature);
    }
  }
}

TEST_F(Grants, SignatureByAnotherKeyIsRefused) {
  auto settings = server.settings();
  // A freshly generated key, not the controller's: its signatures cannot verify, and the failure
  // has no status because the HTTP exchange succeeded.
  settings.verificationKey = tools::SigningKey::generate().publicKeyText();
  auto other = std::make_shared<ControllerApi>(settings);
  loop.run(ControllerFixture::signIn(other));
  const auto failure = test::apiFailureOf(
      loop, other->grant(tokyo, test::testDeviceId, false, std::make_shared<GrantCancellation>()));
  EXPECT_EQ(failure.message(), badSignature);
  EXPECT_EQ(failure.status(), std::nullopt);
}

TEST_F(Grants, ManifestMustEqualTheSignedContent) {
  struct Case {
    GrantControls::Manifest manifest;
    const char* expected;  // nullptr: accepted
  };
  // The manifest is compared by JSON value. Reordered members and a port given in fractional form
  // (equal by value, as in the JsonEquality cases) pass. An extra member or the port as text fail.
  const Case cases[] = {
      {GrantControls::Manifest::reordered, nullptr},
      {GrantControls::Manifest::portAsFraction, nullptr},
      {GrantControls::Manifest::extraMember, manifestDiffers},
      {GrantControls::Manifest::portAsText, manifestDiffers},
  };
  for (const auto& c : cases) {
    // The enum is traced by its numeric value.
    SCOPED_TRACE(static_cast<int>(c.manifest));
    controls().manifest = c.manifest;
    const auto outcome = run(grant());
    if (c.expected == nullptr) {
      EXPECT_TRUE(outcome.profile);
    } else {
      EXPECT_EQ(outcome.failure, c.expected);
    }
  }
}

TEST_F(Grants, AnswerExpiryMustBeTheSameInstant) {
  struct Case {
    int zoneMinutes;
    Duration shift;
    bool accepted;
  };
  // The same instant written in +480 and -330 minute zones is accepted. One second later or
  // earlier is refused.
  const Case cases[] = {{480, {}, true}, {-330, {}, true}, {0, 1s, false}, {480, -1s, false}};
  for (const auto& c : cases) {
    // The shift is traced as its count in the Duration's unit.
    SCOPED_TRACE(std::to_string(c.zoneMinutes) + " min, " + std::to_string(c.shift.count()) + " us");
    controls().expiryZoneMinutes = c.zoneMinutes;
    controls().expiryShift = c.shift;
    const auto outcome = run(grant());
    if (c.accepted) {
      EXPECT_TRUE(outcome.profile);
    } else {
      EXPECT_EQ(outcome.failure, expiryDiffers);
    }
  }
}

TEST_F(Grants, RevisionsNeverGoBackWithinASession) {
  struct Step {
    const char* node;
    json::value revision;
    GrantControls::Tamper tamper;
    const char* expected;  // nullptr: accepted
  };
  // Steps run in order on one session: 5 twice is accepted, then 4 is refused on tokyo. The
  // revision 9 answer is refused, so a later 6 still passes and -1 is refused after it.
  const Step steps[] = {
      {tokyo, 5, GrantControls::Tamper::none, nullptr},
      {tokyo, 5, GrantControls::Tamper::none, nullptr},
      {tokyo, 4, GrantControls::Tamper::none, olderRevision},
      {"sg-01", 4, GrantControls::Tamper::none, nullptr},  // per node
      {tokyo, "canary", GrantControls::Tamper::none, nullptr},  // not an integer: neither compared nor kept
      {tokyo, 4, GrantControls::Tamper::none, olderRevision},
      {tokyo, "4", GrantControls::Tamper::none, olderRevision},  // a decimal text counts as its integer
      {tokyo, 9, GrantControls::Tamper::signatureByte, badSignature},  // a failed grant records nothing
      {tokyo, 6, GrantControls::Tamper::none, nullptr},
      {tokyo, -1, GrantControls::Tamper::none, olderRevision},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.node) + " revision " + json::serialize(step.revision));
    controls().revision = step.revision;
    controls().tamper = step.tamper;
    const auto outcome = run(grant(step.node));
    if (step.expected == nullptr) {
      ASSERT_TRUE(outcome.profile) << outcome.failure.value_or("");
      // A text revision is stored as its text, any other as serialized JSON.
      EXPECT_EQ(outcome.profile->revision, step.revision.is_string() ? std::string(step.revision.get_string())
                                                                     : json::serialize(step.revision));
    } else {
      EXPECT_EQ(outcome.failure, step.expected);
    }
  }

  // A new session starts over.
  loop.run(api->logout());
  signIn();
  controls().revision = 4;
  // Reset so that no tamper setting from the steps can carry into this grant.
  controls().tamper = GrantControls::Tamper::none;
  EXPECT_TRUE(run(grant()).profile);
}

TEST_F(Grants, MalformedAnswersAndProfilesRaiseFormatErrors) {
  // The answers are signed with the controller's real key, so each failure below comes from
  // decoding, not from verification.
  const auto& key = controller().signingKey();
  const auto encode = [](std::string_view bytes) { return tools::encodeUrlBase64(bytes); };
  // An answer signed with the controller's key around `payload`.
  const auto signedAnswer = [&](const std::string& payload, const json::value& manifest) {
    json::object answer{{"signed_payload", encode(payload)}, {"signature", encode(key.sign(payload))},
                        {"expires_at", "2027-01-01T00:00:00Z"}};
    // A null manifest leaves the member out of the answer.
    if (!manifest.is_null()) answer["manifest"] = manifest;
    return json::serialize(answer);
  };
  struct Case {
    const char* name;
    std::string body;
    const char* expected;
  };
  // An array payload, a missing manifest and an array manifest all give the not-an-object message.
  // The other cases fail on UTF-8, on JSON syntax, on a character outside the base64url alphabet,
  // and on a missing signature field, which the message names.
  const Case cases[] = {
      {"payload is an array", signedAnswer("[1]", json::array{1}), "数据不是 JSON 对象"},
      {"manifest missing", signedAnswer("{}", nullptr), "数据不是 JSON 对象"},
      {"manifest is an array", signedAnswer("{}", json::array{}), "数据不是 JSON 对象"},
      {"payload not UTF-8", signedAnswer("{\"a\":\"\xC0\xAF\"}", json::object{}), "数据不是有效的 UTF-8 文本"},
      {"payload not JSON", signedAnswer("{\"a\":", json::object{}), "数据不是有效的 JSON 文本"},
      {"payload not base64url", R"({"signed_payload":"e30*","signature":"AA","manifest":{}})", "无效的 Base64URL 内容"},
      {"signature missing", R"({"signed_payload":"e30","manifest":{}})", "数据缺少有效字段：signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller().script("POST", "/v1/connect/grants", {.body = c.body, .times = 1});
    EXPECT_EQ(failureOf(grant(), Outcome::Kind::format), c.expected);
  }
}

TEST_F(Grants, ProfileChecksEndTheGrant) {
  // Signed and consistent, but not for this device, or no longer valid.
  auto otherDevice = api->grant(tokyo, "ffffffffffffffffffffffffffffffff", false, std::make_shared<GrantCancellation>());
  EXPECT_EQ(failureOf(std::move(otherDevice), Outcome::Kind::format), "连接授权不属于当前设备或节点");
  // A lifetime of -1 s makes the grant already expired. A 1 s lifetime is still valid on the
  // unmoved virtual clock.
  controls().lifetime = -1s;
  EXPECT_EQ(failureOf(grant(), Outcome::Kind::format), "连接授权参数不合法、已过期或不兼容");
  controls().lifetime = 1s;
  EXPECT_TRUE(run(grant()).profile);
}

TEST_F(Grants, ControllerFailuresPassThroughUnretried) {
  struct Case {
    const char* node;
    std::optional<ScriptedAnswer> answer;  // none: the built-in route
    const char* message;
    int status;
  };
  // The first two use the built-in routes. The 409 has a body other than the pending marker, so it
  // is an ordinary failure.
  const Case cases[] = {
      {"us-east-01", {}, "当前账号无此权限，或节点当前不可连接", 403},
      {"nowhere-01", {}, "管理端未提供该功能，或资源已不存在", 404},
      {tokyo, ScriptedAnswer{.status = 409, .body = R"({"error":"busy"})"}, "节点正在准备连接权限，请稍后重试", 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    if (c.answer) controller().script("POST", "/v1/connect/grants", *c.answer);
    const auto before = grantRequests();
    const auto failure = test::apiFailureOf(loop, grant(c.node));
    EXPECT_EQ(failure.message(), c.message);
    EXPECT_EQ(failure.status(), c.status);
    // Exactly one request per case: no failure is retried.
    EXPECT_EQ(grantRequests(), before + 1);
    // Clears the 409 script so the next case meets the built-in route.
    controller().clearScripts();
  }
}

TEST_F(Grants, BuiltInKeyMustBeUsable) {
  const auto missing = "缺少配置签名公钥，请固定公钥或明确启用管理端信任";
  const auto wrongSize = "配置的 Ed25519 公钥无效";
  struct Case {
    const char* key;
    const char* expected;
    Outcome::Kind kind;
  };
  // Empty and whitespace-only keys count as missing. Keys that decode to the wrong size are
  // invalid. A character outside base64url is a format error.
  const Case cases[] = {
      {"", missing, Outcome::Kind::api},
      {"  \t", missing, Outcome::Kind::api},
      {"AAAA", wrongSize, Outcome::Kind::api},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", wrongSize, Outcome::Kind::api},  // 34 bytes
      {"9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7S*", "无效的 Base64URL 内容", Outcome::Kind::format},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto settings = server.settings();
    settings.verificationKey = c.key;
    auto other = std::make_shared<ControllerApi>(settings);
    loop.run(ControllerFixture::signIn(other));
    const auto failure =
        failureOf(other->grant(tokyo, test::testDeviceId, false, std::make_shared<GrantCancellation>()), c.kind);
    EXPECT_EQ(failure, c.expected);
  }
  // No case sent a grant request: the key is checked before anything is sent.
  EXPECT_EQ(grantRequests(), 0u);
}

TEST_F(Grants, ClosedClientOrCancelledHandleFailsWithoutARequest) {
  auto handle = std::make_shared<GrantCancellation>();
  // Cancelling twice is allowed. A handle cancelled beforehand fails the grant at once and is left
  // detached.
  handle->cancel();
  handle->cancel();
  EXPECT_EQ(failureOf(grant(tokyo, handle)), cancelled);
  EXPECT_FALSE(handle->attached());

  api->close();
  // After close(), a grant fails with the HTTP connection message, and neither grant sent a
  // request.
  EXPECT_EQ(failureOf(grant()), "管理端 HTTP 连接异常");
  EXPECT_EQ(grantRequests(), 0u);
}

TEST_F(Grants, CancelDuringTheRequestClosesItsConnection) {
  // The stall keeps the request open, so the handle is attached while it is in flight.
  controller().script("POST", "/v1/connect/grants", {.stall = true});
  auto handle = std::make_shared<GrantCancellation>();
  const auto outcome = start(grant(tokyo, handle));
  untilReceived(1);
  EXPECT_TRUE(handle->attached());

  handle->cancel();
  loop.runUntil([&] { return outcome.done(); }, 2s);
  EXPECT_EQ(outcome.failureText(), cancelled);
  EXPECT_FALSE(handle->attached());
  EXPECT_TRUE(handle->cancelled());
  // The controller sees the connection go; neither the grant's time limit
  // nor any request limit is left on the clock.
  loop.runUntil([&] { return controller().openConnections() == 0; }, 2s);
  loop.runUntilIdle();
  // No waits are left on the virtual clock once the cancelled grant has ended.
  EXPECT_EQ(clock.pendingWaits(), 0u);
}

TEST_F(Grants, CancelWhileTheAnswerIsCheckedRecordsNothing) {
  HookClock hook(clock);
  auto settings = server.settings();
  // Only the `checked` client reads time through the hook. The server and the fixture's client
  // keep the plain virtual clock.
  settings.clock = &hook;
  auto checked = std::make_shared<ControllerApi>(settings);
  loop.run(ControllerFixture::signIn(checked));

  controls().revision = 5;
  // The answer waits on the controller's clock, so the whole exchange cannot
  // end within one step of the loop before the hook is set.
  controls().answerDelay = 1s;
  auto handle = std::make_shared<GrantCancellation>();
  const auto outcome = start(checked->grant(tokyo, test::testDeviceId, false, handle));
  untilReceived(1);
  // The client reads the time next while it checks the answer's profile,
  // with no wait before the revision is recorded.
  bool fired = false;
  hook.onNextNow([&] {
    fired = true;
    handle->cancel();
  });
  // Advancing 1 s releases the answer. The hook cancels the grant during its checks, and the grant
  // still ends cancelled, even though a valid answer arrived.
  clock.advance(1s);
  loop.runUntil([&] { return outcome.done(); });
  // Reset so that the next grant is answered at once.
  controls().answerDelay = {};
  EXPECT_TRUE(fired);
  EXPECT_EQ(outcome.failureText(), cancelled);

  // Revision 5 was never recorded, so 4 is still accepted.
  controls().revision = 4;
  EXPECT_TRUE(run(checked->grant(tokyo, test::testDeviceId, false, std::make_shared<GrantCancellation>())).profile);
}

TEST_F(Grants, HandleServesOneGrantAtATime) {
  auto handle = std::make_shared<GrantCancellation>();
  // Sequential grants may share a handle: each detaches when it ends.
  EXPECT_TRUE(run(grant(tokyo, handle)).profile);
  EXPECT_TRUE(run(grant("sg-01", handle)).profile);

  controller().script("POST", "/v1/connect/grants", {.stall = true, .times = 1});
  const auto first = start(grant(tokyo, handle));
  // Three grant requests, because the two grants above used this handle first.
  untilReceived(3);
  // A second attach throws before sending, classed as a programming error, so the request count
  // stays at 3.
  EXPECT_EQ(failureOf(grant("sg-01", handle), Outcome::Kind::programming),
            "Grant cancellation is already attached to a request");
  EXPECT_EQ(grantRequests(), 3u);
  EXPECT_FALSE(first.done());
  // The first grant still owns the handle.
  handle->cancel();
  loop.runUntil([&] { return first.done(); }, 2s);
  EXPECT_EQ(first.failureText(), cancelled);
}

TEST_F(Grants, CloseAndSignOutCancelEveryGrantInFlight) {
  // Close comes last, because the closed client is not signed in again.
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "sign out");
    controller().clearScripts();
    controller().script("POST", "/v1/connect/grants", {.stall = true});
    const auto before = grantRequests();
    const auto tokyoGrant = start(grant(tokyo));
    const auto singaporeGrant = start(grant("sg-01"));
    // Both grants are held at the controller on two open connections before they are cancelled
    // together.
    loop.runUntil([&] { return grantRequests() == before + 2 && controller().openConnections() == 2; });

    if (close) {
      api->close();
    } else {
      loop.run(api->logout());
    }
    loop.runUntil([&] { return tokyoGrant.done() && singaporeGrant.done(); }, 2s);
    EXPECT_EQ(tokyoGrant.failureText(), cancelled);
    EXPECT_EQ(singaporeGrant.failureText(), cancelled);
    loop.runUntil([&] { return controller().openConnections() == 0; }, 2s);
    // Signing in again after logout gives the next round a session.
    if (!close) signIn();
  }
}

TEST_F(Grants, PendingNodeIsAskedAgainEveryTwoSeconds) {
  // Answers stay pending until 5 s on the virtual clock.
  controls().pendingUntil = clock.now() + 5s;
  const auto outcome = start(grant());
  // Asked at 0, 2 and 4 s while pending; granted at 6 s.
  for (std::size_t asked = 1; asked <= 3; ++asked) {
    untilServed(asked);
    // One millisecond before 2 s, no new request has been sent. The next millisecond triggers it.
    clock.advance(2s - 1ms);
    EXPECT_EQ(grantRequests(), asked);
    clock.advance(1ms);
  }
  loop.runUntil([&] { return outcome.done(); });
  ASSERT_TRUE(outcome.value()) << outcome.failureText();
  // The fourth request, at 6 s, is past the pending time and is granted.
  EXPECT_EQ(grantRequests(), 4u);
}

TEST_F(Grants, PendingGrantEndsAfterFortySeconds) {
  controls().pendingUntil = clock.now() + 50s;
  const auto started = clock.now();
  const auto outcome = start(grant());
  // Asked at 0, 2, ..., 38 s.
  for (std::size_t asked = 1; asked <= 20; ++asked) {
    untilServed(asked);
    ASSERT_FALSE(outcome.done()) << outcome.failureText();
    // Twenty requests at 0 to 38 s. The 40 s limit ends the wait after the last one without a 21st
    // request.
    clock.advance(2s);
  }
  loop.runUntil([&] { return outcome.done(); });
  EXPECT_EQ(outcome.failureText(), timedOut);
  EXPECT_EQ(clock.now() - started, 40s);
  EXPECT_EQ(grantRequests(), 20u);
  loop.runUntilIdle();
  EXPECT_EQ(clock.pendingWaits(), 0u);
}

TEST_F(Grants, FortySecondsBoundTheWholeGrant) {
  // Pending until 30 s, then a controller that never answers: the grant's
  // own limit ends it at 40 s, before the request's 15 s head limit would.
  controller().script("POST", "/v1/connect/grants", {.status = 409, .body = pendingBody, .times = 16});
  controller().script("POST", "/v1/connect/grants", {.stall = true});
  const auto outcome = start(grant());
  for (std::size_t asked = 1; asked <= 16; ++asked) {
    untilServed(asked);
    clock.advance(2s);
  }
  untilReceived(17);  // at 32 s
  // Eight seconds after 32 s is exactly the 40 s limit, which ends the grant one millisecond later
  // than this point.
  clock.advance(8s - 1ms);
  EXPECT_FALSE(outcome.done());
  clock.advance(1ms);
  loop.runUntil([&] { return outcome.done(); });
  EXPECT_EQ(outcome.failureText(), timedOut);
  loop.runUntil([&] { return controller().openConnections() == 0; }, 2s);
}

TEST_F(Grants, CancelDuringThePendingWaitEndsAtOnce) {
  // Keeps the controller answering pending, so the grant sits in its retry wait.
  controls().pendingRequests = 100;
  auto handle = std::make_shared<GrantCancellation>();
  const auto outcome = start(grant(tokyo, handle));
  untilServed(1);
  // Running until idle puts the grant into its 2 s wait before the cancel. Cancelling ends it
  // without a second request and leaves no wait on the clock.
  loop.runUntilIdle();
  handle->cancel();
  loop.runUntil([&] { return outcome.done(); }, 2s);
  EXPECT_EQ(outcome.failureText(), cancelled);
  EXPECT_EQ(grantRequests(), 1u);
  loop.runUntilIdle();
  EXPECT_EQ(clock.pendingWaits(), 0u);
}

TEST(JsonEquality, ComparesStructureAndNumbersByValue) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Numbers are equal by value across integer and fraction forms. -1 and the largest unsigned
  // 64-bit integer share two's-complement bits but differ. Values of different kinds never match,
  // and escapes are compared after parsing.
  const Case cases[] = {
      {R"({"a":1,"b":[true,null,"x"]})", R"({"b":[true,null,"x"],"a":1})", true},
      {R"({"a":{"c":1,"d":2}})", R"({"a":{"d":2,"c":1}})", true},
      {R"({"a":1})", R"({"a":1,"b":1})", false},
      {R"({"a":1,"b":1})", R"({"a":1,"c":1})", false},
      {R"([1,2])", R"([2,1])", false},
      {R"([1,2])", R"([1,2,2])", false},
      {R"({})", R"([])", false},
      {R"([])", R"(0)", false},
      {R"(443)", R"(443.0)", true},
      {R"(443)", R"(4.43e2)", true},
      {R"(443)", R"(443.5)", false},
      {R"(443)", R"("443")", false},
      {R"(0)", R"(-0.0)", true},
      {R"(-1)", R"(18446744073709551615)", false},
      {R"(9223372036854775807)", R"(9223372036854775807)", true},
      {R"(9223372036854775808)", R"(9223372036854775808.0)", true},
      // 2^53 + 1 is no double; the nearest one is 2^53.
      {R"(9007199254740993)", R"(9007199254740992.0)", false},
      {R"(9007199254740992)", R"(9007199254740992.0)", true},
      // 2^64 as a fraction is beyond every integer.
      {R"(18446744073709551615)", R"(18446744073709551616.0)", false},
      {R"(-9223372036854775808)", R"(-9223372036854775808.0)", true},
      {R"(true)", R"(1)", false},
      {R"(null)", R"(false)", false},
      {R"(null)", R"(null)", true},
      {R"("é")", R"("\u00e9")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto a = json::parse(c.a);
    const auto b = json::parse(c.b);
    // Checked in both orders, so the comparison must be symmetric for every case.
    EXPECT_EQ(ControllerApi::_equalJson(a, b), c.equal);
    EXPECT_EQ(ControllerApi::_equalJson(b, a), c.equal);
  }
}

}  // namespace
}  // namespace velt
