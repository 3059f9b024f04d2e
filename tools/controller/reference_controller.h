#pragma once
// Our stand-in for the controller: the /v1 API over HTTPS on loopback,
// served by coroutines on the one loop. Tests run it in-process and script
// answers per route (statuses, bodies, delays, stalls, cut connections);
// the demo program serves its built-in fixture.
//
// Built-in routes, used when no script matches:
//   POST /v1/auth/login        fixture accounts; device_id must be 32
//                              lower-case hex digits, device_name present;
//                              200 {token, username, expires_at now + 12 h}
//   POST /v1/auth/logout       revokes the bearer token; 200 {}
//   GET  /v1/catalog           {"items": fixture nodes}
//   GET  /v1/me/usage          the fixture's usage object
//   POST /v1/me/password       403 wrong current password; 400 new one
//                              shorter than 8 or unchanged; else {"ok": true}
//   POST /v1/me/subscription   {"url": ".../sub/<64 hex>", "sing_box_url": url + "?format=sing-box"}
//   POST /v1/connect/grants    body {node_id, capabilities containing
//                              "xray", optional allow_alternate_path};
//                              404 unknown node; 403 node denied to the
//                              account, without a profile, or not
//                              connectable unless allow_alternate_path;
//                              409 pending marker while grants() says so;
//                              else a grant signed with the controller's
//                              Ed25519 key for the session's device:
//                              {signed_payload, signature, manifest,
//                              expires_at}, shaped by grants()
// A route needing a bearer token answers 401 for an unknown or expired one;
// an unknown path answers 404. Every connection serves one request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/loop/clock.h"
#include "tools/controller/signing_key.h"
#include "tools/certificates/test_certificates.h"

namespace velt::tools {

namespace json = boost::json;

struct Account {
  std::string username;
  std::string password;
};

// What the built-in routes serve. Tests may change it between requests.
struct Fixture {
  std::vector<Account> accounts;
  json::array nodes;   // catalog items, sent as they are
  json::object usage;  // the usage answer, sent as it is
  // The grant profile of each node that can be granted, by node id: every
  // profile member but node_id, device_id and expires_at, which each grant
  // fills in.
  std::map<std::string, json::object> profiles;
};

inline constexpr const char* demoUsername = "demo";
inline constexpr const char* demoPassword = "demo-password-1";

// The demo account and a handful of realistic nodes and usage rows.
Fixture demoFixture();

// How a demo node behaves when the demo runs it: the delay and rate limit
// of its stand-in node, and the country its exit reports where that is not
// the one its grant promises (so its exit check fails).
struct DemoNodeConditions {
  std::chrono::milliseconds delay{0};
  std::uint64_t rateLimit = 0;  // bytes per second; 0: unlimited
  std::optional<std::string> reportedCountry;
};

// By node id, for every node demoFixture() can grant.
std::map<std::string, DemoNodeConditions> demoNodeConditions();

// A scripted answer for one route.
struct ScriptedAnswer {
  int status = 200;
  std::string body;
  // When set, `body` (or "{}" when empty) padded with trailing spaces to
  // exactly this many bytes: still valid JSON, so size limits are tested
  // apart from parsing.
  std::optional<std::size_t> bodyBytes;
  Duration headDelay{};       // wait on the controller's clock before the head
  bool stall = false;         // never answer
  bool stallBody = false;     // head and part of the body, then nothing
  bool breakMidBody = false;  // head and part of the body, then close
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  int times = -1;  // -1: every matching request; n: only the next n

  // The route's own answer (its status and body, as the built-in routes
  // make it) in place of `status` and `body`, sent as the fields below say.
  bool routeAnswer = false;
  // The body in chunked transfer coding (chunks of `dripBytes`, or 4 KiB)
  // instead of with a length.
  bool chunked = false;
  // When set, these bytes go out as the whole answer in place of the
  // message made from the fields above, for answers that are not HTTP.
  std::optional<std::string> raw;
  // A slow drip: after the head, what follows goes out `dripBytes` at a
  // time, each piece after a wait of `dripEvery` on the controller's clock.
  std::size_t dripBytes = 0;
  Duration dripEvery{};
  // Where the answer stops: the connection cut without TLS's closing
  // message, as when a server dies, after this many bytes of the head, or
  // of what follows the head (the body as coded); or nothing more sent
  // after this many bytes of what follows the head while the connection
  // stays open. A raw answer counts as all body.
  std::optional<std::size_t> cutInHead;
  std::optional<std::size_t> cutAfter;
  std::optional<std::size_t> stallAfter;
};

// What the controller does to a new connection before any TLS: close it at
// once, leave it without an answer, or answer in plain text as a server
// without TLS would.
enum class HandshakeFault { close, stall, plainText };

// How the grants route shapes its answers, for tests of every check the
// client makes. The defaults give a valid grant.
struct GrantControls {
  // The node is still installing the device's credentials: the pending 409
  // until this instant on the controller's clock, and for this many more
  // requests.
  std::optional<Instant> pendingUntil;
  int pendingRequests = 0;

  // A wait on the controller's clock before each grant is sent, as a busy
  // controller takes.
  Duration answerDelay{};

  // From the request to the profile's expiry; not positive gives a profile
  // that has already expired.
  Duration lifetime = std::chrono::minutes(10);
  // Replaces the fixture's revision.
  std::optional<json::value> revision;
  // The payload text padded with trailing spaces to exactly this many bytes
  // before it is signed (still the same JSON).
  std::optional<std::size_t> payloadBytes;

  // Changes made after signing.
  enum class Tamper { none, payloadByte, signatureByte, shortSignature, longSignature };
  Tamper tamper = Tamper::none;
  // Signs with this key in place of the controller's.
  std::optional<SigningKey> otherKey;
  // Sends again, byte for byte, the grant answered this many grants ago
  // (0: the last one; the controller keeps the last few) instead of
  // issuing a new one.
  std::optional<std::size_t> replay;

  // The unsigned copy: the same members, in reverse order, with one member
  // more, with the port as a text, or with the port as a fraction (443.0).
  enum class Manifest { same, reordered, extraMember, portAsText, portAsFraction };
  Manifest manifest = Manifest::same;

  // The answer's own expires_at: written in this zone offset (same
  // instant), and moved by this much.
  int expiryZoneMinutes = 0;
  Duration expiryShift{};
};

struct RecordedRequest {
  std::string method;
  std::string target;                         // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The header's value, or "" when absent; `name` in lower case.
  std::string header(std::string_view name) const;
};

namespace detail {
struct ControllerState;
}  // namespace detail

class ReferenceController {
 public:
  struct Options {
    Fixture fixture = demoFixture();
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    // Empty: a fresh CA and a certificate for localhost, 127.0.0.1 and ::1.
    Certificates certificates;
    // None: a fresh key for this controller.
    std::optional<SigningKey> signingKey;
    Clock* clock = &systemClock();
    // From a sign-in to its token's expiry.
    Duration sessionLifetime = std::chrono::hours(12);
  };

  // Starts listening at once on the loop (a MainLoop must exist). Throws
  // boost::system::system_error when the address cannot be bound.
  ReferenceController();
  explicit ReferenceController(Options options);
  // Stops listening and closes every connection.
  ~ReferenceController();
  ReferenceController(const ReferenceController&) = delete;
  ReferenceController& operator=(const ReferenceController&) = delete;

  std::uint16_t port() const;
  // "https://localhost:<port>"
  std::string rootUrl() const;
  // The certificates it started with (useCertificates() changes only what
  // later connections are served).
  const Certificates& certificates() const;

  // Answers requests for `method` and `path` (the target without its query)
  // with `answer`. Scripts for one route are used in the order given; one
  // with `times` -1 is never used up.
  void script(std::string method, std::string path, ScriptedAnswer answer);
  void clearScripts();

  // The next `times` connections meet `fault` instead of a TLS server.
  void failHandshakes(HandshakeFault fault, int times = 1);

  // Serves connections accepted from now on with `certificates` (a server
  // certificate and its key); connections already open keep theirs.
  void useCertificates(Certificates certificates);

  // Moves the controller's idea of now by `offset` (its sessions' and
  // grants' times, its token checks), as a controller whose clock is off;
  // its waits stay on its clock.
  void skewClock(Duration offset);

  // Every request read so far, in arrival order.
  const std::vector<RecordedRequest>& requests() const;
  // Drops the requests read so far, for a long run that would otherwise
  // keep every one.
  void forgetRequests();
  Fixture& fixture();
  GrantControls& grants();

  // The public half of the grant signing key as the client is built with
  // it (43 characters of unpadded base64url), and the key itself.
  std::string verifyKey() const;
  const SigningKey& signingKey() const;

  // Connections accepted and not yet closed. Zero once every client has
  // read its answer and gone.
  std::size_t openConnections() const;

 private:
  // Shared with the connections' coroutines, which may end after this.
  std::shared_ptr<detail::ControllerState> _state;
};

}  // namespace velt::tools
