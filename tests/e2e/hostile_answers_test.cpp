// Hostile controller answers, end to end: each row scripts one bad answer
// (too large, cut off at a stage, dripping, stalled, of the wrong shape,
// signed wrongly, replayed, from a controller whose clock or certificate is
// off) for one operation of the state, and names how the state must end,
// with which message, after how much virtual time.

#include <string>
#include <vector>

#include "tests/e2e/hostile_fixture.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;
using tools::GrantControls;
using tools::HandshakeFault;
using tools::ScriptedAnswer;
using enum Operation;
using enum Ends;

// Each oversize row asks for one byte more than this limit, and LoginExactlyTheLimit shows the
// limit itself still passes.
constexpr std::size_t limitBytes = ControllerApi::maxAnswerBytes;

// These are the messages a row expects the state to end with, compared exactly. Several operations
// share one message, so a row names the class of failure rather than the request that failed.
const std::string tooLarge = "管理端响应超过允许大小";
const std::string timedOut = "管理端请求超时，请稍后重试";
const std::string httpBroken = "管理端 HTTP 连接异常";
const std::string tlsRefused = "管理端 TLS 验证失败，请核对证书和域名";
const std::string unreachable = "连接不到管理服务器，请检查地址和网络";
const std::string badAnswer = "管理端返回的数据格式无效";
const std::string badData = "管理端返回了格式无效或不兼容的数据";
const std::string badSignature = "连接授权签名验证失败";
const std::string copyDiffers = "连接授权副本与已签名内容不一致";
const std::string expiryDiffers = "连接授权有效期不一致";
const std::string olderRevision = "拒绝较旧的节点配置代次";
const std::string grantTimedOut = "等待节点安装设备凭据超时，请稍后重试";
const std::string sessionExpired = "会话已过期，请重新登录";

// The path each operation's answer comes from.
std::string pathOf(Operation op) {
  // Operations that share a route get the same path: catalog and poll, then grant, renewal and
  // reconnect, then subscription and singBoxLink. A script on one of these paths therefore meets
  // whichever of them asks. The empty string after the switch is reached only by a value outside
  // the enum.
  switch (op) {
    case login:
      return "/v1/auth/login";
    case catalog:
    case poll:
      return "/v1/catalog";
    case usage:
      return "/v1/me/usage";
    case grant:
    case renewal:
    case reconnect:
      return "/v1/connect/grants";
    case password:
      return "/v1/me/password";
    case subscription:
    case singBoxLink:
      return "/v1/me/subscription";
    case logout:
      return "/v1/auth/logout";
  }
  return "";
}

std::string methodOf(Operation op) {
  // Only catalog, poll and usage are reads; every other operation, logout included, is a POST.
  return op == catalog || op == poll || op == usage ? "GET" : "POST";
}

// Scripts `answer` for the operation's own route: once, or for every
// request.
std::function<void(HostileAnswer&)> always(Operation op, ScriptedAnswer answer) {
  // The script is keyed by method and path, and answer.times is left as the caller set it.
  // GrantPendingForever relies on this to keep answering 409 to every grant attempt until the 40 s
  // grant limit ends it.
  return [op, answer](HostileAnswer& w) { w.controller().script(methodOf(op), pathOf(op), answer); };
}
std::function<void(HostileAnswer&)> answers(Operation op, ScriptedAnswer answer) {
  // Setting times to 1 limits the hostile answer to a single request on the route.
  answer.times = 1;
  return always(op, std::move(answer));
}

// Only the body is set; status and headers keep ScriptedAnswer's defaults.
ScriptedAnswer body(std::string text) { return ScriptedAnswer{.body = std::move(text)}; }
// The route's own answer, delivered as `answer` says.
ScriptedAnswer own(ScriptedAnswer answer) {
  // The delivery fields then act on a well-formed answer: cutInHead, cutAfter, chunked, stallAfter
  // and the drip settings. Only the way the answer arrives is hostile, not its content.
  answer.routeAnswer = true;
  return answer;
}
// Raw bytes carry the status line and head themselves. This lets a row send a head that no body
// setting can produce, such as a flooded header, an impossible length or a stream that is not
// HTTP.
ScriptedAnswer raw(std::string bytes) { return ScriptedAnswer{.raw = std::move(bytes)}; }

// The fault is set on the controller, not on a route, so it acts at the TLS handshake before any
// method or path is seen.
std::function<void(HostileAnswer&)> handshake(HandshakeFault fault) {
  return [fault](HostileAnswer& w) { w.controller().failHandshakes(fault); };
}
// Only the controller's clock moves, so the times in its answers drift against the client's clock
// by offset.
std::function<void(HostileAnswer&)> skew(Duration offset) {
  return [offset](HostileAnswer& w) { w.controller().skewClock(offset); };
}
// The change runs on the controller's grant settings during setup, before the row's operation
// sends its request.
std::function<void(HostileAnswer&)> controls(std::function<void(GrantControls&)> change) {
  return [change](HostileAnswer& w) { change(w.grants()); };
}
// The certificate names only another host, so the name check fails while the rest of the chain can
// still be valid.
const auto wrongHost = [](HostileAnswer& w) { w.serveCertificate({"controller.example.com"}); };
const auto expiredCertificate = [](HostileAnswer& w) { w.serveCertificate({"localhost", "127.0.0.1"}, {-30, -1}); };
const auto untrustedCertificate = [](HostileAnswer& w) { w.serveUntrustedCertificate(); };

// Within the signed payload's size limit.
std::string deepNesting() { return std::string(10000, '['); }

// A catalog of `count` well-formed nodes; the one at `badAt` has a number
// for its id.
std::string catalogOf(int count, int badAt = -1) {
  // With the default badAt of -1, i never matches it, and every id is quoted. At badAt the bare
  // number is written instead. For example, catalogOf(3, 1) gives the ids "node-0", 1 and
  // "node-2".
  std::string text = R"({"items":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    const auto n = std::to_string(i);
    const std::string id = i == badAt ? n : "\"node-" + n + "\"";
    text += R"({"id":)" + id + R"(,"name":"节点 )" + n + R"(","country":"JP","can_connect":true})";
  }
  return text + "]}";
}

// A success answer that is one array of zeros in a member the client
// ignores, as long as the size limit allows.
std::string hugeIgnoredArray() {
  // Each pass adds ",0", and the 4 in the test counts those two bytes plus the closing "]}". The
  // loop stops with size + 4 >= limitBytes, having entered it with at most limitBytes - 5. The
  // final text is therefore limitBytes - 2 or limitBytes - 1 bytes long, just under the limit.
  std::string text = R"({"items":[],"padding":[0)";
  while (text.size() + 4 < limitBytes) text += ",0";
  return text + "]}";
}

// LoginExpiryWithoutZone differs from this value only by dropping the trailing Z.
const std::string validExpiry = "2027-01-01T00:00:00Z";

// A valid session answer, gzip-compressed, as a proxy that compresses on
// its own would pass it on.
std::string gzippedSession() {
  static const char bytes[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\xc9\xcf\x4e\xcd\x53\xb2\x52\x2a\x51\xd2\x51"
      "\x2a\x2d\x4e\x2d\xca\x4b\xcc\x4d\x05\x72\x53\x52\x73\xf3\x81\x22\xa9\x15\x05\x99\x45\xa9\xc5\xf1"
      "\x89\x25\x40\x31\x23\x03\x23\x73\x5d\x03\x43\x20\x0a\x31\x30\xb0\x02\xa3\x28\xa5\x5a\x00\xce\x29"
      "\x78\xf2\x43\x00\x00\x00";
  // sizeof counts the literal's terminating NUL, which the - 1 drops. The length is passed
  // explicitly because the compressed bytes contain zeros that a C-string constructor would stop
  // at.
  return std::string(bytes, sizeof bytes - 1);
}
// The sing-box row builds its second URL from this link with "&format=sing-box" appended, and that
// form must be refused.
const std::string link = "https://localhost/sub/" + std::string(64, 'a');

// No request ever reached the address a redirect named.
void notFollowed(HostileAnswer& w) {
  // This runs as a row's extra check. It goes through every request the controller recorded,
  // whatever the status was, so following the redirect even once fails the row.
  for (const auto& request : w.controller().requests()) EXPECT_NE(request.target, "/v1/elsewhere");
}

std::vector<HostileCase> cases() {
  // The location is a path on the same controller, so a host check alone would not stop the client
  // from following it. Only refusing redirects does.
  const std::vector<std::pair<std::string, std::string>> redirect{{"location", "/v1/elsewhere"}};
  // A row gives its name, the operation, the setup, the expected ending and message, and
  // optionally the virtual time, an extra check and one further number that only
  // CatalogHugeIgnoredArray sets. The times follow the limits and drips: 15 s for a missing head,
  // 10 s idle after it, 10 × 9 s = 90 s and 15 × 9 s = 135 s for the drips, 33 × 5 s = 165 s for
  // the oversize drip, 40 s for a grant. The reconnect stall's 16 s is the 1 s delay plus 15 s.
  return {
      // Sign-in.
      {"LoginOversize", login, answers(login, {.bodyBytes = limitBytes + 1}), refused, tooLarge},
      {"LoginOversizeErrorStatus", login, answers(login, {.status = 401, .bodyBytes = limitBytes + 1}), refused,
       tooLarge},
      {"LoginExactlyTheLimit", login, answers(login, own({.bodyBytes = limitBytes})), accepted, ""},
      {"LoginConnectionClosedBeforeTls", login, handshake(HandshakeFault::close), refused, unreachable},
      {"LoginTlsNeverAnswered", login, handshake(HandshakeFault::stall), refused, timedOut, 10s},
      {"LoginPlainHttpOnTheTlsPort", login, handshake(HandshakeFault::plainText), refused, tlsRefused},
      {"LoginCutBeforeTheAnswer", login, answers(login, own({.cutInHead = 0})), refused, httpBroken},
      {"LoginCutInTheStatusLine", login, answers(login, own({.cutInHead = 7})), refused, httpBroken},
      {"LoginCutInTheHeaders", login, answers(login, own({.cutInHead = 40})), refused, httpBroken},
      {"LoginCutAfterTheHead", login, answers(login, own({.cutAfter = 0})), refused, httpBroken},
      {"LoginCutMidBody", login, answers(login, own({.cutAfter = 20})), refused, httpBroken},
      {"LoginCutMidChunk", login, answers(login, own({.chunked = true, .cutAfter = 30})), refused, httpBroken},
      {"LoginChunksWithoutTheLastChunk", login,
       answers(login, raw("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n")), refused, httpBroken},
      {"LoginStallBeforeTheHead", login, answers(login, {.stall = true}), refused, timedOut, 15s},
      {"LoginStallAfterTheHead", login, answers(login, own({.stallAfter = 0})), refused, timedOut, 10s},
      {"LoginStallMidBody", login, answers(login, own({.stallAfter = 20})), refused, timedOut, 10s},
      // 160 bytes, 16 at a time every 9 s: each read within the idle limit.
      {"LoginSlowDripWithinTheLimits", login,
       answers(login, own({.bodyBytes = 160, .dripBytes = 16, .dripEvery = 9s})), accepted, "", 90s},
      // The same 160 bytes in 10 chunks: 225 bytes coded, 15 pieces.
      {"LoginSlowChunkedDrip", login,
       answers(login, own({.bodyBytes = 160, .chunked = true, .dripBytes = 16, .dripEvery = 9s})), accepted, "",
       135s},
      {"LoginDripSlowerThanTheIdleLimit", login, answers(login, own({.dripBytes = 16, .dripEvery = 11s})), refused,
       timedOut, 10s},
      {"LoginTokenOfTheWrongType", login,
       answers(login, body(R"({"token":5,"username":"demo","expires_at":")" + validExpiry + "\"}")), refused, badData},
      {"LoginExpiryWithoutZone", login,
       answers(login, body(R"({"token":"t","username":"demo","expires_at":"2027-01-01T00:00:00"})")), refused,
       badData},
      {"LoginSessionAlreadyExpired", login,
       answers(login, body(R"({"token":"t","username":"demo","expires_at":"2020-01-01T00:00:00Z"})")), refused,
       "管理端返回了已经过期的会话"},
      {"LoginInvalidUtf8", login,
       answers(login, body("{\"token\":\"\xff\",\"username\":\"demo\",\"expires_at\":\"" + validExpiry + "\"}")),
       refused, badAnswer},
      {"LoginArrayInsteadOfObject", login, answers(login, body("[]")), refused, badAnswer},
      {"LoginDeepNesting", login, answers(login, body(deepNesting())), refused, badAnswer},
      {"LoginHtmlPage", login,
       answers(login, {.body = "<html><body>Bad gateway</body></html>", .headers = {{"content-type", "text/html"}}}),
       refused, badAnswer},
      {"LoginRedirect", login, answers(login, {.status = 302, .headers = redirect}), refused,
       "管理端请求失败（HTTP 302）", 0s, notFollowed},
      {"LoginHeaderFlood", login,
       answers(login, raw("HTTP/1.1 200 OK\r\nx-flood: " + std::string(70000, 'a') + "\r\ncontent-length: 2\r\n\r\n{}")),
       refused, httpBroken},
      {"LoginCompressedAnswer", login,
       answers(login, {.body = gzippedSession(), .headers = {{"content-encoding", "gzip"}}}), refused, badAnswer},
      // The head a byte at a time, each in time for the idle limit: the
      // head's own limit ends it.
      {"LoginHeadDripsSlowly", login,
       answers(login, {.raw = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}", .dripBytes = 1, .dripEvery = 5s}),
       refused, timedOut, 15s},
      {"LoginLengthBeyondAnyNumber", login,
       answers(login, raw("HTTP/1.1 200 OK\r\ncontent-length: 99999999999999999999999\r\n\r\n{}")), refused,
       httpBroken},
      {"LoginChunkSizeBeyondAnyNumber", login,
       answers(login, raw("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nfffffffffffffffffff\r\n{}")), refused,
       httpBroken},
      {"LoginNotHttp", login, answers(login, raw("SSH-2.0-OpenSSH_9.2\r\n")), refused, httpBroken},
      {"LoginInvalidLength", login, answers(login, raw("HTTP/1.1 200 OK\r\ncontent-length: -5\r\n\r\n{}")), refused,
       httpBroken},
      {"LoginCertificateForAnotherHost", login, wrongHost, refused, tlsRefused},
      {"LoginExpiredCertificate", login, expiredCertificate, refused, tlsRefused},
      {"LoginUntrustedCertificate", login, untrustedCertificate, refused, tlsRefused},
      {"LoginControllerClockADayBehind", login, skew(-24h), refused, "管理端返回了已经过期的会话"},
      {"LoginControllerClockADayAhead", login, skew(24h), accepted, ""},

      // Catalog and usage, through a refresh.
      {"CatalogOversize", catalog, answers(catalog, {.bodyBytes = limitBytes + 1}), refused, tooLarge},
      {"CatalogOf20000Nodes", catalog, answers(catalog, body(catalogOf(20000))), accepted, "", 0s,
       [](HostileAnswer& w) { EXPECT_EQ(w.vpn().nodes.size(), 20000u); }},
      {"CatalogHugeArrayWithOneBadNode", catalog, answers(catalog, body(catalogOf(20000, 19999))), refused, badData},
      // A million values: the parser's stack and the array it builds hold
      // 16 bytes a value, for a moment.
      {"CatalogHugeIgnoredArray", catalog, answers(catalog, body(hugeIgnoredArray())), accepted, "", 0s, {}, 64},
      {"CatalogIdOfTheWrongType", catalog, answers(catalog, body(catalogOf(3, 1))), refused, badData},
      {"CatalogItemsNotAList", catalog, answers(catalog, body(R"({"items":{}})")), refused, badData},
      {"CatalogDeepNesting", catalog, answers(catalog, body(R"({"items":[],"x":)" + deepNesting())), refused,
       badAnswer},
      {"CatalogOverlongUtf8", catalog, answers(catalog, body("{\"items\":[],\"x\":\"\xc0\xaf\"}")), refused,
       badAnswer},
      {"CatalogUtf8Surrogate", catalog, answers(catalog, body("{\"items\":[],\"x\":\"\xed\xa0\x80\"}")), refused,
       badAnswer},
      // 64 KiB every 5 s, past the size limit: the 33rd piece ends it.
      {"CatalogDripOfAnOversizeBody", catalog,
       answers(catalog, {.bodyBytes = limitBytes + 1, .dripBytes = 64 * 1024, .dripEvery = 5s}), refused, tooLarge,
       165s},
      {"CatalogStallAfterTheHead", catalog, answers(catalog, own({.stallAfter = 0})), refused, timedOut, 10s},
      {"CatalogCutMidBody", catalog, answers(catalog, own({.cutAfter = 100})), refused, httpBroken},
      {"CatalogSessionRefused", catalog, answers(catalog, {.status = 401}), sessionEnded, sessionExpired},
      {"CatalogExpiredCertificate", catalog, expiredCertificate, refused, tlsRefused},
      {"UsageBytesAsText", usage,
       answers(usage, body(R"({"total_up_bytes":1,"total_down_bytes":1,"used_bytes":"12","items":[]})")), refused,
       badData},
      {"UsageNegativeBytes", usage,
       answers(usage, body(R"({"total_up_bytes":1,"total_down_bytes":1,"used_bytes":-1,"items":[]})")), refused,
       badData},
      {"UsageOversize", usage, answers(usage, {.bodyBytes = limitBytes + 1}), refused, tooLarge},
      {"UsageCutMidBody", usage, answers(usage, own({.cutAfter = 30})), refused, httpBroken},
      {"UsageStallAfterTheHead", usage, answers(usage, own({.stallAfter = 0})), refused, timedOut, 10s},
      {"PollOversize", poll, answers(poll, {.bodyBytes = limitBytes + 1}), retried, ""},
      {"PollStall", poll, answers(poll, {.stall = true}), retried, "", 15s},
      {"PollWrongType", poll, answers(poll, body(catalogOf(3, 0))), retried, ""},

      // Grants, for a connection.
      {"GrantPayloadTampered", grant, controls([](auto& g) { g.tamper = GrantControls::Tamper::payloadByte; }),
       refused, badSignature},
      {"GrantSignatureTampered", grant, controls([](auto& g) { g.tamper = GrantControls::Tamper::signatureByte; }),
       refused, badSignature},
      {"GrantSignatureCut", grant, controls([](auto& g) { g.tamper = GrantControls::Tamper::shortSignature; }),
       refused, badSignature},
      {"GrantSignedByAnotherKey", grant, controls([](auto& g) { g.otherKey = tools::SigningKey::generate(); }),
       refused, badSignature},
      {"GrantPayloadOverLimit", grant, controls([](auto& g) { g.payloadBytes = ControllerApi::maxPayloadBytes + 1; }),
       refused, badSignature},
      {"GrantCopyWithAnExtraMember", grant,
       controls([](auto& g) { g.manifest = GrantControls::Manifest::extraMember; }), refused, copyDiffers},
      {"GrantExpiryASecondOff", grant, controls([](auto& g) { g.expiryShift = 1s; }), refused, expiryDiffers},
      {"GrantReplayOfAnOlderRevision", grant,
       [](HostileAnswer& w) {
         // Two connections, at revisions 6 and then 7, leave the client having accepted revision
         // 7.
         w.grants().revision = json::value(6);
         w.connectOnce();
         w.grants().revision = json::value(7);
         w.connectOnce();
         // Resetting the revision lets later grants carry what the controller would send by
         // itself. replay then makes the controller answer with a grant it issued earlier, whose
         // revision is below the accepted one.
         w.grants().revision.reset();
         w.grants().replay = 1;
       },
       refused, olderRevision},
      {"GrantReplayOfAnExpiredGrant", grant,
       [](HostileAnswer& w) {
         // The grant from this connection is the one replayed.
         w.connectOnce();
         // The lease in GrantControllerClockADayAhead shows a grant lasts ten minutes. After 11
         // minutes this grant has expired, one minute past its end.
         w.wait(11min);
         w.grants().replay = 0;
       },
       refused, badData},
      {"GrantReplayOfAnotherNodesGrant", grant,
       [](HostileAnswer& w) {
         // The grant issued for sg-01 is replayed in answer to the row's own grant request, so it
         // names a node other than the one asked for.
         w.connectOnce("sg-01");
         w.grants().replay = 0;
       },
       refused, badData},
      {"GrantControllerClockADayBehind", grant, skew(-24h), refused, badData},
      {"GrantControllerClockADayAhead", grant,
       [](HostileAnswer& w) {
         // The sign-in follows the skew, so the session in use is one issued by the shifted
         // controller.
         w.controller().skewClock(24h);
         w.signInAgain();
       },
       accepted, "", 0s,
       [](HostileAnswer& w) {
         // The lease is what the grant says: a day and ten minutes.
         EXPECT_EQ(VpnStateTestPeer::leaseExpiresAt(w.vpn()),
                   std::chrono::floor<std::chrono::seconds>(w.vpn().now() + 24h + 10min));
       }},
      {"GrantInvalidBase64", grant,
       answers(grant, body(R"({"signed_payload":"a+b/","signature":"AA","manifest":{},"expires_at":")" + validExpiry +
                           "\"}")),
       refused, badData},
      {"GrantSignedDeepNesting", grant,
       [](HostileAnswer& w) {
         // signedAnswer signs the payload it is given, so the nesting passes the signature check
         // and has to be rejected when the payload is parsed. times = 1 confines it to this grant
         // request.
         w.controller().script("POST", "/v1/connect/grants",
                               {.body = w.signedAnswer(deepNesting(), json::object{}), .times = 1});
       },
       refused, badData},
      {"GrantSignedInvalidUtf8", grant,
       [](HostileAnswer& w) {
         // The invalid byte lies inside a correctly signed payload. It has to be caught while the
         // payload is decoded, not by the signature check.
         w.controller().script("POST", "/v1/connect/grants",
                               {.body = w.signedAnswer("{\"node_id\":\"\xff\"}", json::object{}), .times = 1});
       },
       refused, badData},
      {"GrantCopyNotAnObject", grant,
       [](HostileAnswer& w) {
         // The signed payload is a well-formed empty object, and the copy given as the second
         // argument is an array.
         w.controller().script("POST", "/v1/connect/grants",
                               {.body = w.signedAnswer("{}", json::array{}), .times = 1});
       },
       refused, badData},
      {"GrantOversize", grant, answers(grant, {.bodyBytes = limitBytes + 1}), refused, tooLarge},
      {"GrantCutMidBody", grant, answers(grant, own({.cutAfter = 50})), refused, httpBroken},
      {"GrantStallBeforeTheHead", grant, answers(grant, {.stall = true}), refused, timedOut, 15s},
      {"GrantTlsNeverAnswered", grant, handshake(HandshakeFault::stall), refused, timedOut, 10s},
      // A byte every 9 s never passes the idle limit; the grant's own
      // limit ends it.
      {"GrantEndlessDrip", grant, answers(grant, {.bodyBytes = limitBytes, .dripBytes = 1, .dripEvery = 9s}), refused,
       grantTimedOut, 40s},
      {"GrantPendingForever", grant,
       always(grant, {.status = 409, .body = R"({"error":"正在等待节点安装设备凭据，请稍后重试"})"}),
       refused, grantTimedOut, 40s},
      {"GrantCertificateForAnotherHost", grant, wrongHost, refused, tlsRefused},
      {"GrantRedirect", grant, answers(grant, {.status = 307, .headers = redirect}), refused,
       "管理端请求失败（HTTP 307）", 0s, notFollowed},

      // The renewal of a standing connection: a bad answer leaves the lease
      // as it was, and the renewal is tried again.
      {"RenewalPayloadTampered", renewal, controls([](auto& g) { g.tamper = GrantControls::Tamper::payloadByte; }),
       retried, ""},
      {"RenewalSignedByAnotherKey", renewal, controls([](auto& g) { g.otherKey = tools::SigningKey::generate(); }),
       retried, ""},
      {"RenewalOlderRevision", renewal, controls([](auto& g) { g.revision = json::value(-1); }), retried, ""},
      {"RenewalOversize", renewal, answers(renewal, {.bodyBytes = limitBytes + 1}), retried, ""},
      {"RenewalCutMidBody", renewal, answers(renewal, own({.cutAfter = 50})), retried, ""},
      {"RenewalStall", renewal, answers(renewal, {.stall = true}), retried, "", 15s},
      {"RenewalControllerClockADayBehind", renewal, skew(-24h), retried, ""},
      // Its clock jumping a day ahead, the controller takes the token as
      // expired.
      {"RenewalControllerClockJumpsADayAhead", renewal, skew(24h), sessionEnded, sessionExpired},
      {"RenewalForbidden", renewal, answers(renewal, {.status = 403}), disconnected,
       "当前账号无此权限，或节点当前不可连接"},
      {"RenewalSessionRefused", renewal, answers(renewal, {.status = 401}), sessionEnded, sessionExpired},

      // The reconnect after the core died, a second after: what can pass
      // takes the next back-off step, what cannot ends it.
      {"ReconnectGrantTampered", reconnect, controls([](auto& g) { g.tamper = GrantControls::Tamper::payloadByte; }),
       retried, "", 1s},
      {"ReconnectGrantOversize", reconnect, answers(reconnect, {.bodyBytes = limitBytes + 1}), retried, "", 1s},
      {"ReconnectGrantStall", reconnect, answers(reconnect, {.stall = true}), retried, "", 16s},
      {"ReconnectGrantForbidden", reconnect, answers(reconnect, {.status = 403}), refused,
       "当前账号无此权限，或节点当前不可连接", 1s},
      {"ReconnectControllerClockADayBehind", reconnect, skew(-24h), refused, badData, 1s},

      // The password and the subscription links.
      {"PasswordOkAsText", password, answers(password, body(R"({"ok":"true"})")), refused, "管理端未确认密码已更新"},
      {"PasswordOversize", password, answers(password, {.bodyBytes = limitBytes + 1}), refused, tooLarge},
      {"PasswordStallAfterTheHead", password, answers(password, own({.stallAfter = 0})), refused, timedOut, 10s},
      {"PasswordInvalidUtf8", password, answers(password, body("{\"ok\":true,\"x\":\"\xf5\x80\x80\x80\"}")), refused,
       badAnswer},
      {"PasswordRedirect", password, answers(password, {.status = 302, .headers = redirect}), refused,
       "管理端请求失败（HTTP 302）", 0s, notFollowed},
      {"PasswordUntrustedCertificate", password, untrustedCertificate, refused, tlsRefused},
      {"PasswordSessionRefused", password, answers(password, {.status = 401}), sessionEnded, sessionExpired},
      {"LinkOfTheWrongType", subscription, answers(subscription, body(R"({"url":5})")), refused, badData},
      {"LinkInPlainHttp", subscription, answers(subscription, body(R"({"url":"http://localhost/sub/)" +
                                                                      std::string(64, 'a') + "\"}")),
       refused, "管理端返回了无效的订阅链接"},
      {"LinkWithUserInformation", subscription,
       answers(subscription, body(R"({"url":"https://user@localhost/sub/)" + std::string(64, 'a') + "\"}")), refused,
       "管理端返回了无效的订阅链接"},
      {"LinkForSingBoxJoinedWithAnAmpersand", singBoxLink,
       answers(singBoxLink, body(R"({"url":")" + link + R"(","sing_box_url":")" + link + "&format=sing-box\"}")),
       refused, "管理端返回的 sing-box 订阅链接与账号订阅不一致"},
      {"LinkCutMidBody", subscription, answers(subscription, own({.cutAfter = 10})), refused, httpBroken},
      {"LinkDeepNesting", subscription, answers(subscription, body(deepNesting())), refused, badAnswer},

      // Signing out ends the session whatever the controller answers; the
      // revocation it could not confirm within 4 s is said.
      {"LogoutStall", logout, answers(logout, {.stall = true}), sessionEnded, "服务端令牌撤销未确认", 4s},
      {"LogoutOversize", logout, answers(logout, {.bodyBytes = limitBytes + 1}), sessionEnded, "服务端令牌撤销未确认"},
      {"LogoutSessionRefused", logout, answers(logout, {.status = 401}), sessionEnded, ""},
  };
}

// runCase takes the whole row, so adding a case needs only a new entry in cases().
TEST_P(HostileAnswer, EndsAsTheUserShouldSeeIt) { runCase(GetParam()); }

// The row's name becomes the test name. Names must therefore be unique and use only letters,
// digits and underscores, as gtest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(Controller, HostileAnswer, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velt::test
