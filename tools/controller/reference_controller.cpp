/*
 * An HTTPS controller on loopback for tests and the demo. An accepting coroutine takes each
 * connection and hands it to a coroutine that may first apply a queued handshake fault, then reads
 * one HTTP request and records it. It answers with a queued script for that method and path, or
 * else with the built-in API over the fixture, sending with optional delay, dripping, stalling or
 * cutting, then closes. All mutable state sits in one ControllerState shared by the controller
 * object and every coroutine, so it stays alive while coroutines still run after the controller is
 * gone.
 */
#include "tools/controller/reference_controller.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdio>
#include <deque>
#include <list>
#include <stdexcept>

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/loop/async.h"
#include "tools/script_queue/script_queue.h"

namespace velt::tools {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Completions yield their error code in a tuple instead of throwing, so every await below checks
// ec itself.
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// What a script answers: a method and a path.
struct Route {
  std::string method;
  std::string path;
};

struct HandshakeFaultScript {
  HandshakeFault fault;
  int times;
};

// A session made by login; the device id it was made for goes into every grant issued under it.
struct Token {
  std::string username;
  Instant expiresAt;
  std::string deviceId;
};

// One accepted connection. finished is set by serve when handling ends, so the destructor does not
// emit a stop for a connection already done.
struct ServerConnection {
  // Keeps the TLS context it was accepted with, which the controller may
  // replace meanwhile.
  ServerConnection(tcp::socket socket, std::shared_ptr<ssl::context> context)
      : tls(std::move(context)), stream(std::move(socket), *tls) {}

  // Errors are ignored because both serve and the controller's destructor may close the same
  // socket.
  void close() {
    error_code ignored;
    stream.lowest_layer().close(ignored);
  }

  std::shared_ptr<ssl::context> tls;
  ssl::stream<tcp::socket> stream;
  asio::cancellation_signal stop;
  bool finished = false;
};

// Two hex digits per random byte, so randomHex(32) gives 64 characters. Throws when OpenSSL cannot
// supply randomness.
std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("reference controller: no random bytes");
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    // High nibble first: the byte 0xA7 becomes "a7".
    hex += digits[c >> 4];
    hex += digits[c & 0x0F];
  }
  return hex;
}

// Whole seconds, in UTC ("Z") or as the local time of a zone `zoneMinutes`
// east of UTC ("+08:00").
std::string rfc3339(Instant at, int zoneMinutes = 0) {
  // The zone offset is added before splitting into date and time, so both are local. With 480
  // minutes, 23:30Z becomes 07:30 of the next day with "+08:00".
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at) + std::chrono::minutes(zoneMinutes);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{seconds - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string result = text;
  if (zoneMinutes == 0) return result + "Z";
  // A negative zone prints its sign and magnitude: -330 minutes gives "-05:30".
  const int offset = zoneMinutes < 0 ? -zoneMinutes : zoneMinutes;
  std::snprintf(text, sizeof text, "%c%02d:%02d", zoneMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return result + text;
}

// Header names are stored and compared in this form. The unsigned char cast keeps tolower defined
// for bytes above 127.
std::string lowerCase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Upper-case digits fail, so a device id must be exactly the given number of digits 0-9 and a-f.
bool isLowerHex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is two bytes but one
// character. The password rule counts characters this way, not bytes.
std::size_t characters(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Every built-in answer is JSON; failures carry only an "error" member with the message.
ScriptedAnswer answer(int status, const json::object& body) { return ScriptedAnswer{status, json::serialize(body)}; }
ScriptedAnswer failure(int status, std::string_view message) { return answer(status, json::object{{"error", message}}); }

// The message of every 409 answer for a grant still pending.
constexpr std::string_view pendingMarker = "正在等待节点安装设备凭据，请稍后重试";

// The member as a non-empty text, or none.
std::optional<std::string> text(const json::object& body, std::string_view key) {
  const auto* value = body.if_contains(key);
  if (value == nullptr || !value->is_string() || value->get_string().empty()) return std::nullopt;
  return std::string(value->get_string());
}

}  // namespace

namespace detail {

// Uses the caller's signing key when given, else a fresh one for this controller alone. The
// acceptor runs on the loop's executor.
struct ControllerState {
  explicit ControllerState(ReferenceController::Options options)
      : options(std::move(options)),
        signingKey(this->options.signingKey ? *this->options.signingKey : SigningKey::generate()),
        acceptor(loopExecutor()) {}

  ReferenceController::Options options;
  SigningKey signingKey;
  GrantControls grants;
  std::shared_ptr<ssl::context> tls;
  // Faults for the next connections, before any TLS.
  ScriptQueue<HandshakeFaultScript> handshakeFaults;
  // Added to every reading of now(): token expiry, grant expiry and pendingUntil. Clock sleeps are
  // not affected.
  Duration skew{};
  tcp::acceptor acceptor;
  std::string rootUrl;
  bool stopped = false;
  std::list<std::shared_ptr<ServerConnection>> connections;
  std::vector<RecordedRequest> requests;
  ScriptQueue<ScriptedAnswer, Route> scripts;
  std::map<std::string, Token> tokens;
  std::map<std::string, std::string> subscriptions;  // username to link token
  // The last grants answered, the latest first, for replays.
  std::deque<ScriptedAnswer> issuedGrants;
  // A replay index must be below the number of grants kept, at most four.
  static constexpr std::size_t keptGrants = 4;

  Clock& clock() { return *options.clock; }
  // The controller's idea of now, off by the skew a test gave it.
  Instant now() { return clock().now() + skew; }

  // Takes a queued answer whose route matches the method and query-free path exactly, or none.
  std::optional<ScriptedAnswer> scripted(const std::string& method, const std::string& path) {
    return scripts.take(
        [&](const Route& route, const ScriptedAnswer&) { return route.method == method && route.path == path; });
  }

  // First account with that username. The pointer is into the fixture's vector and is meant for
  // use at once.
  Account* account(std::string_view username) {
    auto& accounts = options.fixture.accounts;
    auto it = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.username == username; });
    return it == accounts.end() ? nullptr : &*it;
  }

  // The session of the request's bearer token.
  std::optional<Token> bearer(const RecordedRequest& request) {
    const std::string authorization = request.header("authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (authorization.substr(0, scheme.size()) != scheme) return std::nullopt;
    auto it = tokens.find(authorization.substr(scheme.size()));
    if (it == tokens.end()) return std::nullopt;
    if (it->second.expiresAt <= now()) {
      tokens.erase(it);
      return std::nullopt;
    }
    return it->second;
  }

  // Checks run in order: missing credentials, a device id that is not 32 lower-case hex digits,
  // and a missing device name each give 400 before any account lookup; a wrong username or
  // password gives 401. Each success makes a new 64-character token bound to the device, expiring
  // after sessionLifetime of skewed time.
  ScriptedAnswer login(const json::object& body) {
    const auto username = text(body, "username");
    const auto password = text(body, "password");
    const auto deviceId = text(body, "device_id");
    const auto deviceName = text(body, "device_name");
    if (!username || !password) return failure(400, "username and password are required");
    if (!deviceId || !isLowerHex(*deviceId, 32)) return failure(400, "device_id must be 32 lower-case hex digits");
    if (!deviceName) return failure(400, "device_name is required");
    const Account* found = account(*username);
    if (found == nullptr || found->password != *password) return failure(401, "账号或密码错误");
    const auto token = randomHex(32);
    const auto expiresAt = now() + options.sessionLifetime;
    tokens[token] = Token{*username, expiresAt, *deviceId};
    return answer(200, {{"token", token}, {"username", *username}, {"expires_at", rfc3339(expiresAt)}});
  }

  // A wrong current password gives 403. A new one under 8 characters, or equal to the current one,
  // gives 400. Sessions already issued stay valid.
  ScriptedAnswer changePassword(const std::string& username, const json::object& body) {
    const auto current = text(body, "current_password");
    const auto next = text(body, "new_password");
    if (!current || !next) return failure(400, "current_password and new_password are required");
    Account* found = account(username);
    if (found == nullptr || found->password != *current) return failure(403, "当前密码不正确");
    if (characters(*next) < 8 || *next == *current) return failure(400, "新密码不符合要求");
    found->password = *next;
    return answer(200, {{"ok", true}});
  }

  // One link token per username, made on first request and returned unchanged after, so repeated
  // calls give the same URL.
  ScriptedAnswer subscription(const std::string& username) {
    auto& token = subscriptions[username];
    if (token.empty()) token = randomHex(32);
    const std::string url = rootUrl + "/sub/" + token;
    return answer(200, {{"url", url}, {"sing_box_url", url + "?format=sing-box"}});
  }

  // First catalog item whose id is this string; non-object items are skipped. Copies such as
  // "jp-tokyo-01-7" are found here but have no profile.
  const json::object* node(std::string_view id) const {
    for (const auto& item : options.fixture.nodes) {
      const auto* object = item.if_object();
      if (object == nullptr) continue;
      const auto* nodeId = object->if_contains("id");
      if (nodeId != nullptr && nodeId->is_string() && nodeId->get_string() == id) return object;
    }
    return nullptr;
  }

  // Checks run in order: a node id; an xray capability; a boolean allow_alternate_path if present;
  // a known node (404). Next, 403 for a denied node, for one with can_connect false unless the
  // alternate path is allowed, and for any node without a profile. So Osaka needs the alternate
  // path, and Virginia and catalog copies are always refused. Only then do the pending and replay
  // controls apply.
  ScriptedAnswer grant(const Token& session, const json::object& body) {
    const auto nodeId = text(body, "node_id");
    if (!nodeId) return failure(400, "node_id is required");
    const auto* capabilities = body.if_contains("capabilities");
    const bool xray = capabilities != nullptr && capabilities->is_array() &&
                      std::any_of(capabilities->get_array().begin(), capabilities->get_array().end(),
                                  [](const json::value& c) { return c.is_string() && c.get_string() == "xray"; });
    if (!xray) return failure(400, "capabilities must include xray");
    const auto* alternate = body.if_contains("allow_alternate_path");
    if (alternate != nullptr && !alternate->is_bool()) return failure(400, "allow_alternate_path must be a boolean");
    const bool alternatePath = alternate != nullptr && alternate->get_bool();

    const auto* found = node(*nodeId);
    if (found == nullptr) return failure(404, "no such node");
    const auto* authorization = found->if_contains("authorization");
    const auto* canConnect = found->if_contains("can_connect");
    const auto profile = options.fixture.profiles.find(*nodeId);
    if ((authorization != nullptr && authorization->is_string() && authorization->get_string() == "denied") ||
        (canConnect != nullptr && canConnect->is_bool() && !canConnect->get_bool() && !alternatePath) ||
        profile == options.fixture.profiles.end()) {
      return failure(403, "节点当前不可连接");
    }

    const auto now = this->now();
    if (grants.pendingRequests > 0) {
      // Each refused request uses up one of the pending count, so a count of 2 gives two 409s and
      // then a grant.
      --grants.pendingRequests;
      return failure(409, pendingMarker);
    }
    if (grants.pendingUntil && now < *grants.pendingUntil) return failure(409, pendingMarker);
    if (grants.replay) {
      // The exception reaches serve, which prints it, and the client gets no answer.
      if (*grants.replay >= issuedGrants.size()) throw std::logic_error("no grant that old to replay");
      return issuedGrants[*grants.replay];
    }
    auto granted = issue(*nodeId, session.deviceId, profile->second, now);
    // Only fresh grants take the answer delay. A replay returns the stored answer with whatever
    // delay it had when issued.
    granted.headDelay = grants.answerDelay;
    issuedGrants.push_front(granted);
    if (issuedGrants.size() > keptGrants) issuedGrants.pop_back();
    return granted;
  }

  // A grant signed over the exact payload bytes, then changed as the
  // controls say.
  ScriptedAnswer issue(const std::string& nodeId, const std::string& deviceId, const json::object& profile,
                       Instant now) {
    // Floored to whole seconds so the signed payload and the answer's expires_at agree.
    const auto expiresAt = std::chrono::floor<std::chrono::seconds>(now + grants.lifetime);
    json::object payload{{"node_id", nodeId}, {"device_id", deviceId}};
    // Member order is node_id, device_id, the profile's members, then expires_at. An overriding
    // revision replaces the profile's value in place.
    for (const auto& member : profile) payload[member.key()] = member.value();
    if (grants.revision) payload["revision"] = *grants.revision;
    payload["expires_at"] = rfc3339(expiresAt);

    // The signature covers the serialised text itself. With payloadBytes the text is padded with
    // trailing spaces before signing: a 900-byte payload padded to 1024 gets 124 spaces, all
    // signed.
    std::string payloadText = json::serialize(payload);
    if (grants.payloadBytes) {
      if (payloadText.size() > *grants.payloadBytes) throw std::logic_error("grant payload longer than payloadBytes");
      payloadText.append(*grants.payloadBytes - payloadText.size(), ' ');
    }
    // otherKey, when set, signs in place of the controller's own key.
    std::string signature = grants.otherKey ? grants.otherKey->sign(payloadText) : signingKey.sign(payloadText);
    // Tampering happens after signing, so the sent payload or signature no longer matches; a flip
    // changes the lowest bit of the middle byte.
    switch (grants.tamper) {
      case GrantControls::Tamper::none:
        break;
      case GrantControls::Tamper::payloadByte:
        payloadText[payloadText.size() / 2] ^= 0x01;
        break;
      case GrantControls::Tamper::signatureByte:
        signature[signature.size() / 2] ^= 0x01;
        break;
      case GrantControls::Tamper::shortSignature:
        signature.pop_back();
        break;
      case GrantControls::Tamper::longSignature:
        signature.push_back('\0');
        break;
    }

    // The manifest is an unsigned copy of the payload object, made without the padding. reordered
    // walks the payload from its end to reverse member order; portAsText turns 24411 into the text
    // "24411"; portAsFraction makes it a double.
    json::object manifest;
    switch (grants.manifest) {
      case GrantControls::Manifest::same:
        manifest = payload;
        break;
      case GrantControls::Manifest::reordered:
        for (auto it = payload.end(); it != payload.begin();) {
          --it;
          manifest[it->key()] = it->value();
        }
        break;
      case GrantControls::Manifest::extraMember:
        manifest = payload;
        manifest["note"] = "unsigned";
        break;
      case GrantControls::Manifest::portAsText:
        manifest = payload;
        manifest["port"] = json::serialize(payload.at("port"));
        break;
      case GrantControls::Manifest::portAsFraction:
        manifest = payload;
        manifest["port"] = static_cast<double>(payload.at("port").to_number<std::int64_t>());
        break;
    }
    // The answer's expires_at can be shifted or written in another zone, while the payload keeps
    // the UTC value that was signed.
    return answer(200, {{"signed_payload", encodeUrlBase64(payloadText)},
                        {"signature", encodeUrlBase64(signature)},
                        {"manifest", std::move(manifest)},
                        {"expires_at", rfc3339(expiresAt + grants.expiryShift, grants.expiryZoneMinutes)}});
  }

  // Unknown paths give 404 before a wrong method gives 405. A POST body must parse as a JSON
  // object even for logout. Only login runs without a valid bearer token. Subscription is reached
  // last because it is the one route left.
  ScriptedAnswer builtIn(const RecordedRequest& request, const std::string& path) {
    static const std::map<std::string, std::string, std::less<>> routes{
        {"/v1/auth/login", "POST"},      {"/v1/auth/logout", "POST"},    {"/v1/catalog", "GET"},
        {"/v1/me/usage", "GET"},         {"/v1/me/password", "POST"},    {"/v1/me/subscription", "POST"},
        {"/v1/connect/grants", "POST"},
    };
    auto route = routes.find(path);
    if (route == routes.end()) return failure(404, "not found");
    if (route->second != request.method) return failure(405, "method not allowed");

    json::object body;
    if (request.method == "POST") {
      error_code ec;
      auto parsed = json::parse(request.body, ec);
      if (ec || !parsed.is_object()) return failure(400, "the body must be a JSON object");
      body = std::move(parsed.as_object());
    }
    if (path == "/v1/auth/login") return login(body);

    const auto session = bearer(request);
    if (!session) return failure(401, "invalid or expired token");
    if (path == "/v1/auth/logout") {
      // Strips the 7 characters of "Bearer ", which bearer has already checked are present.
      tokens.erase(request.header("authorization").substr(7));
      return answer(200, {});
    }
    // Answers with the fixture's current nodes, so changes made through fixture() show on the next
    // request.
    if (path == "/v1/catalog") return answer(200, {{"items", options.fixture.nodes}});
    if (path == "/v1/me/usage") return answer(200, options.fixture.usage);
    if (path == "/v1/me/password") return changePassword(session->username, body);
    if (path == "/v1/connect/grants") return grant(*session, body);
    return subscription(session->username);
  }
};

}  // namespace detail

using detail::ControllerState;

namespace {

// Reads until the client goes away (or the controller closes the socket).
asio::awaitable<void> waitForClose(ServerConnection& c) {
  // Discards whatever arrives; any error, including the close of the socket, ends the wait.
  std::array<char, 1024> sink{};
  for (;;) {
    auto [ec, read] = co_await c.stream.async_read_some(asio::buffer(sink), awaitTuple);
    if (ec) co_return;
  }
}

// The body in chunked transfer coding, in chunks of `size` bytes.
std::string chunkedBody(std::string_view body, std::size_t size) {
  // Chunk sizes are hexadecimal: a 10000-byte body in 4096-byte chunks gives sizes 1000, 1000 and
  // 710. An empty body gives only the final "0" chunk.
  std::string coded;
  for (std::size_t at = 0; at < body.size(); at += size) {
    const auto piece = body.substr(at, size);
    char length[20];
    std::snprintf(length, sizeof length, "%zx\r\n", piece.size());
    coded += length;
    coded += piece;
    coded += "\r\n";
  }
  return coded + "0\r\n\r\n";
}

// The answer's bytes as they go out, and where its head ends.
struct Wire {
  std::string bytes;
  std::size_t headBytes = 0;
};

// A raw answer goes out byte for byte with a head length of 0, so cuts and drips count from its
// first byte.
Wire wireOf(ScriptedAnswer& answer) {
  if (answer.raw) return Wire{std::move(*answer.raw), 0};
  std::string body = std::move(answer.body);
  if (answer.bodyBytes) {
    // An empty body becomes "{}" before padding, so the padded body stays JSON: "{}" padded to 10
    // bytes gets 8 spaces.
    if (body.empty()) body = "{}";
    if (body.size() > *answer.bodyBytes) throw std::logic_error("scripted body longer than bodyBytes");
    body.append(*answer.bodyBytes - body.size(), ' ');
  }
  const auto status = static_cast<unsigned>(answer.status);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(http::obsolete_reason(http::int_to_status(status))) + "\r\n";
  const bool typed = std::any_of(answer.headers.begin(), answer.headers.end(),
                                 [](const auto& header) { return lowerCase(header.first) == "content-type"; });
  // Added only when the script set no content type, compared without regard to case.
  if (!typed) head += "content-type: application/json; charset=utf-8\r\n";
  if (answer.chunked) {
    head += "transfer-encoding: chunked\r\n";
    // When dripping, the chunk size follows dripBytes; otherwise chunks are 4096 bytes.
    body = chunkedBody(body, answer.dripBytes > 0 ? answer.dripBytes : 4096);
  } else {
    head += "content-length: " + std::to_string(body.size()) + "\r\n";
  }
  // Always sent, since each connection serves only one request.
  head += "connection: close\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  // The older switches name a point half-way through the body.
  if (answer.stallBody) answer.stallAfter = body.size() / 2;
  // Measured on the body as sent, after any chunked coding.
  if (answer.breakMidBody) answer.cutAfter = body.size() / 2;
  return Wire{head + body, head.size()};
}

// A stalled answer sends nothing at all. The head delay sleeps on the controller's clock, so a
// test clock decides when it ends.
asio::awaitable<void> respond(ControllerState& state, ServerConnection& c, ScriptedAnswer answer) {
  if (answer.stall) co_return co_await waitForClose(c);
  if (answer.headDelay > Duration::zero()) co_await state.clock().sleep(answer.headDelay);

  const Wire wire = wireOf(answer);
  // Where sending stops, and whether the connection is cut there.
  std::size_t limit = wire.bytes.size();
  bool cut = false;
  if (answer.cutInHead) {
    limit = std::min(*answer.cutInHead, wire.headBytes);
    cut = true;
  } else if (answer.cutAfter) {
    limit = std::min(wire.headBytes + *answer.cutAfter, limit);
    cut = true;
  } else if (answer.stallAfter) {
    limit = std::min(wire.headBytes + *answer.stallAfter, limit);
  }
  // The head at once; then the rest, dripping when asked.
  std::size_t sent = 0;
  while (sent < limit) {
    std::size_t piece = limit - sent;
    // When dripping, the head goes out in one write. Each later body piece of at most dripBytes
    // waits dripEvery first: a 300-byte body with dripBytes 100 takes three delayed writes.
    if (answer.dripBytes > 0 && sent >= wire.headBytes) {
      co_await state.clock().sleep(answer.dripEvery);
      piece = std::min(piece, answer.dripBytes);
    } else if (answer.dripBytes > 0) {
      // Caps the first write at the head's end, so dripping starts exactly at the body.
      piece = std::min(piece, wire.headBytes - sent);
    }
    auto [ec, written] =
        co_await asio::async_write(c.stream, asio::buffer(wire.bytes.data() + sent, piece), awaitTuple);
    // A failed write means the client is gone; serve closes the socket.
    if (ec) co_return;
    sent += piece;
  }
  error_code ignored;
  if (cut) {
    // The connection ends abruptly without a TLS close_notify, as a dropped link would.
    c.stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    c.close();
    co_return;
  }
  // A stall: the rest is never sent and the connection stays open until the client leaves.
  if (sent < wire.bytes.size()) co_return co_await waitForClose(c);
  // After a full answer only the TCP send side is shut, with no TLS shutdown, so the client sees
  // end of stream and the server still waits for it to close.
  c.stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
  co_await waitForClose(c);
}

// Waits, below TLS, until the client goes away.
asio::awaitable<void> waitForPlainClose(ServerConnection& c) {
  std::array<char, 1024> sink{};
  for (;;) {
    auto [ec, read] = co_await c.stream.next_layer().async_read_some(asio::buffer(sink), awaitTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> handle(ControllerState& state, ServerConnection& c) {
  // At most one queued fault per connection. close ends at once and serve closes the socket; stall
  // accepts TCP but never answers the handshake; plainText writes cleartext HTTP where the client
  // expects TLS.
  if (auto fault = state.handshakeFaults.take()) {
    switch (fault->fault) {
      case HandshakeFault::close:
        co_return;
      case HandshakeFault::stall:
        co_return co_await waitForPlainClose(c);
      case HandshakeFault::plainText: {
        const std::string_view text = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
        co_await asio::async_write(c.stream.next_layer(), asio::buffer(text), awaitTuple);
        co_return co_await waitForPlainClose(c);
      }
    }
  }
  auto [handshakeError] = co_await c.stream.async_handshake(ssl::stream_base::server, awaitTuple);
  if (handshakeError) co_return;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // A body over 4 MiB makes the read fail, and the connection closes without an answer.
  parser.body_limit(4 * 1024 * 1024);
  auto [readError, read] = co_await http::async_read(c.stream, buffer, parser, awaitTuple);
  // A client that opened a connection and then gave up sends nothing.
  if (readError) co_return;

  const auto& message = parser.get();
  RecordedRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  // Names are stored lower-case; of repeated headers the last one is kept.
  for (const auto& header : message) request.headers[lowerCase(header.name_string())] = std::string(header.value());
  request.body = message.body();
  // Every request read in full is recorded before it is answered, whether by a script, the
  // built-in API or an error.
  state.requests.push_back(request);

  // Routing uses the path without its query, while the recorded target keeps it whole.
  const std::string path = request.target.substr(0, request.target.find('?'));
  // Decided before the co_await: GCC 12 destroys a temporary of a
  // conditional inside a co_await expression twice.
  auto scripted = state.scripted(request.method, path);
  ScriptedAnswer answer = scripted ? std::move(*scripted) : state.builtIn(request, path);
  // With routeAnswer the script keeps its delivery settings but takes status and body from the
  // built-in handler, whose side effects (a new token, a remembered grant) still happen. Head
  // delays add: 200 ms scripted plus a 1 s grant delay gives 1.2 s.
  if (scripted && answer.routeAnswer) {
    auto own = state.builtIn(request, path);
    answer.status = own.status;
    answer.body = std::move(own.body);
    answer.headDelay += own.headDelay;
  }
  co_await respond(state, c, std::move(answer));
}

// Exceptions, such as the logic errors of impossible grant controls, are printed unless they come
// from cancellation or stopping. The connection is then marked finished, closed and dropped from
// the list, so openConnections counts only live ones.
asio::awaitable<void> serve(std::shared_ptr<ControllerState> state, std::shared_ptr<ServerConnection> c) {
  try {
    co_await handle(*state, *c);
  } catch (const std::exception& e) {
    if (!isCancellation(std::current_exception()) && !state->stopped) {
      std::fprintf(stderr, "reference controller: %s\n", e.what());
    }
  }
  c->finished = true;
  c->close();
  state->connections.remove(c);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<ControllerState> state) {
  while (!state->stopped) {
    auto [ec, socket] = co_await state->acceptor.async_accept(awaitTuple);
    // stopped is checked again after each accept because the destructor closes the acceptor while
    // an accept is pending.
    if (state->stopped || ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    // Each connection takes the TLS context current at accept time, so useCertificates affects
    // only later connections.
    auto c = std::make_shared<ServerConnection>(std::move(socket), state->tls);
    state->connections.push_back(c);
    // The completion holds the connection: Asio reaches its stop signal
    // after the coroutine's frame is gone (a connection served without a
    // wait completes within this step).
    asio::co_spawn(loopExecutor(), serve(state, c),
                   asio::bind_cancellation_slot(c->stop.slot(), [c](const std::exception_ptr&) {}));
  }
}

// A TLS server context with SSLv2 and SSLv3 disabled, loaded from PEM in memory rather than from
// files.
std::shared_ptr<ssl::context> serverContext(const Certificates& certificates) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  tls->use_certificate_chain(asio::buffer(certificates.certPem));
  tls->use_private_key(asio::buffer(certificates.keyPem), ssl::context::pem);
  return tls;
}

}  // namespace

// Names must be given in lower case, since headers are stored that way; a missing header gives an
// empty string.
std::string RecordedRequest::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

ReferenceController::ReferenceController() : ReferenceController(Options{}) {}

// Certificates for localhost and the loopback addresses are made when none are given. Port 0 binds
// any free port, which port() reads back. rootUrl always names localhost, whatever host was bound.
ReferenceController::ReferenceController(Options options)
    : _state(std::make_shared<ControllerState>(std::move(options))) {
  auto& state = *_state;
  if (state.options.certificates.certPem.empty()) {
    state.options.certificates = makeCertificates({"localhost", "127.0.0.1", "::1"});
  }
  state.tls = serverContext(state.options.certificates);

  const tcp::endpoint endpoint(asio::ip::make_address(state.options.host), state.options.port);
  state.acceptor.open(endpoint.protocol());
  state.acceptor.set_option(tcp::acceptor::reuse_address(true));
  state.acceptor.bind(endpoint);
  state.acceptor.listen();
  state.rootUrl = "https://localhost:" + std::to_string(port());
  spawn(acceptLoop(_state));
}

// Coroutines still hold the state, so this only stops and closes; the state is freed when the last
// of them ends.
ReferenceController::~ReferenceController() {
  _state->stopped = true;
  error_code ignored;
  _state->acceptor.close(ignored);
  for (auto& c : _state->connections) {
    c->close();
    // Closing ends every socket wait; a head delay on the clock needs a
    // cancellation, emitted from a step of the loop.
    if (MainLoop::current() != nullptr) {
      asio::post(loopExecutor(), [c] {
        if (!c->finished) c->stop.emit(asio::cancellation_type::terminal);
      });
    }
  }
}

std::uint16_t ReferenceController::port() const { return _state->acceptor.local_endpoint().port(); }

std::string ReferenceController::rootUrl() const { return _state->rootUrl; }

const Certificates& ReferenceController::certificates() const { return _state->options.certificates; }

// Each script answers one matching request and is then used up.
void ReferenceController::script(std::string method, std::string path, ScriptedAnswer answer) {
  _state->scripts.add(Route{std::move(method), std::move(path)}, std::move(answer));
}

void ReferenceController::clearScripts() { _state->scripts.clear(); }

void ReferenceController::failHandshakes(HandshakeFault fault, int times) {
  _state->handshakeFaults.add(HandshakeFaultScript{fault, times});
}

// Connections already open keep the context they were accepted with.
void ReferenceController::useCertificates(Certificates certificates) { _state->tls = serverContext(certificates); }

void ReferenceController::skewClock(Duration offset) { _state->skew = offset; }

const std::vector<RecordedRequest>& ReferenceController::requests() const { return _state->requests; }

// Also releases the vector's memory, which matters for long runs with many requests.
void ReferenceController::forgetRequests() {
  _state->requests.clear();
  _state->requests.shrink_to_fit();
}

Fixture& ReferenceController::fixture() { return _state->options.fixture; }

GrantControls& ReferenceController::grants() { return _state->grants; }

std::string ReferenceController::verifyKey() const { return _state->signingKey.publicKeyText(); }

const SigningKey& ReferenceController::signingKey() const { return _state->signingKey; }

std::size_t ReferenceController::openConnections() const { return _state->connections.size(); }

}  // namespace velt::tools
