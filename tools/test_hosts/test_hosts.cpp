/*
 * Serves HTTPS test hosts on one listener, one request per connection. handle completes the TLS
 * handshake, reads one HTTP request and records it as a HostRequest. It then answers with a script
 * matching the path and peer address, or with a built-in answer: trace text, an empty 204 or a
 * download of filler bytes. respond writes the head and body with the chosen framing, and can
 * stall, cut the connection or leave the body open. HostsState holds the TLS context, scripts,
 * recorded requests and per-peer countries, shared with each connection's coroutine.
 */
#include "tools/test_hosts/test_hosts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <list>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "tools/script_queue/script_queue.h"
#include "velt/build_settings.h"

namespace velt::tools {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;
using detail::Connection;
using detail::lowerCase;

namespace {

// Makes awaited operations return their error code instead of throwing.
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
// Larger downloads than any test asks for are refused, not streamed.
constexpr std::uint64_t downloadLimit = 1ull << 30;

using TlsStream = ssl::stream<tcp::socket&>;

// "[::1]:443" gives "[::1]" and "Example.com:443" gives "Example.com"; text without a colon is
// kept whole, and "[" without "]" gives an empty string.
std::string withoutPort(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') return std::string(authority.substr(0, authority.find(']') + 1));
  return std::string(authority.substr(0, authority.rfind(':')));
}

HostAnswer text(int status, std::string body) {
  HostAnswer answer{.status = status};
  answer.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  answer.body.push_back(Piece{.bytes = std::move(body)});
  return answer;
}

// Accepts only plain digits: "", "-1", "12x" and values above the uint64 range give none.
std::optional<std::uint64_t> decimal(std::string_view digits) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Reads until the client goes away.
asio::awaitable<void> drain(TlsStream& stream) {
  // Used to keep the connection open without answering; any error, the client's close included,
  // ends it.
  std::array<char, 4096> sink{};
  for (;;) {
    auto [ec, read] = co_await stream.async_read_some(asio::buffer(sink), awaitTuple);
    if (ec) co_return;
  }
}

}  // namespace

namespace detail {

struct HostsState {
  explicit HostsState(TestHosts::Options options) : options(std::move(options)) {}

  TestHosts::Options options;
  ssl::context tls{ssl::context::tls_server};
  // Keyed by request path, without the query.
  ScriptQueue<HostAnswer, std::string> scripts;  // by path
  std::vector<HostRequest> requests;
  // Keyed by the peer address text that HostRequest::peer holds.
  std::map<std::string, std::string> countries;

  Clock& clock() { return *options.clock; }

  // An answer matches when its path equals `path` and its peer is empty or equals the client's
  // address.
  std::optional<HostAnswer> scripted(std::string_view path, const std::string& peer) {
    return scripts.take([&](const std::string& scriptPath, const HostAnswer& answer) {
      return scriptPath == path && (answer.peer.empty() || answer.peer == peer);
    });
  }

  // What the real trace service writes, with this connection's exit.
  HostAnswer trace(const HostRequest& request) {
    const auto country = countries.find(request.peer);
    // The count is formatted as seconds with three decimals, reading it as microseconds:
    // 1700000000123456 gives "1700000000.123".
    const auto micros = clock().now().time_since_epoch().count();
    char timestamp[32];
    std::snprintf(timestamp, sizeof timestamp, "%lld.%03lld", static_cast<long long>(micros / 1000000),
                  static_cast<long long>(micros / 1000 % 1000));
    // `h` is the Host header lower-cased and without its port; `loc` is the peer's country from
    // setCountry, else the default.
    return text(200, "fl=29f1\nh=" + request.host + "\nip=" + request.peer + "\nts=" + timestamp +
                         "\nvisit_scheme=https\nuag=" + request.header("user-agent") +
                         "\ncolo=SJC\nsliver=none\nhttp=http/1.1\nloc=" +
                         (country == countries.end() ? options.defaultCountry : country->second) +
                         "\ntls=TLSv1.3\nsni=plaintext\nwarp=off\ngateway=off\nrbi=off\nkex=X25519\n");
  }

  HostAnswer download(const HostRequest& request) {
    // The target is in origin form, e.g. "/__down?bytes=1000".
    auto target = boost::urls::parse_origin_form(request.target);
    if (!target) return text(400, "bad target\n");
    auto params = target->params();
    auto bytes = params.find("bytes");
    // No "bytes" parameter, or "?bytes" with no "=", gives none; "?bytes=" has an empty value,
    // which decimal also rejects.
    const auto count = bytes == params.end() || !(*bytes).has_value ? std::nullopt : decimal((*bytes).value);
    // Zero is a valid count and gives an empty body.
    if (!count || *count > downloadLimit) return text(400, "bytes= must be a byte count\n");
    HostAnswer answer;
    answer.headers.emplace_back("content-type", "application/octet-stream");
    // Streamed by writePieces in 16 KiB blocks, never held whole.
    answer.body.push_back(Piece{.filler = *count});
    return answer;
  }

  HostAnswer builtIn(const HostRequest& request, std::string_view path) {
    // Any method other than GET, and any other host or path, gets the 404.
    if (request.method == "GET") {
      if (request.host == options.traceHost && path == "/cdn-cgi/trace") return trace(request);
      if (request.host == options.latencyHost && path == "/generate_204") return HostAnswer{.status = 204};
      if (request.host == options.downloadHost && path == "/__down") return download(request);
    }
    return text(404, "not found\n");
  }
};

}  // namespace detail

using detail::HostsState;

namespace {

asio::awaitable<void> respond(HostsState& state, TlsStream& stream, tcp::socket& socket, HostAnswer answer) {
  // A stalled answer sends nothing and only reads until the client leaves.
  if (answer.stall) co_return co_await drain(stream);
  if (answer.headDelay > Duration::zero()) co_await state.clock().sleep(answer.headDelay);

  const bool chunked = answer.framing == HostAnswer::Framing::chunked;
  std::uint64_t length = 0;
  // The real body size, filler included, used when no declared length overrides it.
  for (const auto& piece : answer.body) length += piece.bytes.size() + piece.filler;
  const auto status = static_cast<unsigned>(answer.status);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(http::obsolete_reason(http::int_to_status(status))) + "\r\n";
  if (answer.framing == HostAnswer::Framing::length) {
    // declaredLength lets a script declare a length that differs from the body. With framing other
    // than length or chunked, neither header is sent and the body ends at the close.
    head += "content-length: " + std::to_string(answer.declaredLength.value_or(length)) + "\r\n";
  }
  if (chunked) head += "transfer-encoding: chunked\r\n";
  head += "connection: close\r\n";
  // Scripted headers come last, after connection: close, and are not checked for duplicates.
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";

  auto [headError, written] = co_await asio::async_write(stream, asio::buffer(head), awaitTuple);
  if (headError) co_return;
  // In chunked framing, each write becomes one chunk with a hex size, e.g. 16384 bytes becomes
  // "4000\r\n", the bytes, then "\r\n". Capturing by reference works because writePieces is
  // awaited inside respond.
  const detail::WriteBytes write = [&](std::string_view bytes) -> asio::awaitable<bool> {
    std::string frame;
    if (chunked) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      frame = std::string(size) + std::string(bytes) + "\r\n";
      bytes = frame;
    }
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), awaitTuple);
    co_return !ec;
  };
  if (!co_await detail::writePieces(answer.body, state.clock(), write)) co_return;

  error_code ignored;
  // Runs only after the whole body was written.
  if (answer.cut) {
    // As when a server dies: no end of the body, no TLS close.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    co_return;
  }
  // The body goes out without a final chunk or close, and the connection stays open until the
  // client leaves.
  if (answer.stallBody) co_return co_await drain(stream);
  if (chunked) {
    const std::string last = "0\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(last), awaitTuple);
    if (ec) co_return;
  }
  // Sends end of stream on the TCP socket without a TLS close_notify, then reads until the client
  // closes, so the connection counts as open until then.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_await drain(stream);
}

asio::awaitable<void> handle(std::shared_ptr<HostsState> state, std::shared_ptr<Connection> c) {
  // The stream borrows the Connection's socket, which the shared_ptr keeps alive for the whole
  // coroutine.
  TlsStream stream(c->socket, state->tls);
  auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::server, awaitTuple);
  if (handshakeError) co_return;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // A body over 64 KiB makes the read fail, and the connection closes with no reply.
  parser.body_limit(64 * 1024);
  auto [readError, read] = co_await http::async_read(stream, buffer, parser, awaitTuple);
  if (readError) co_return;

  const auto& message = parser.get();
  HostRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  // Header names are lower-cased for lookup; with a repeated header the last value wins.
  for (const auto& header : message) request.headers[lowerCase(header.name_string())] = std::string(header.value());
  // With no Host header, `host` is empty and no built-in host matches.
  request.host = lowerCase(withoutPort(request.header("host")));
  error_code ec;
  // An error here is ignored, and `peer` is then whatever the default endpoint's address prints
  // as.
  request.peer = c->socket.remote_endpoint(ec).address().to_string();
  // Recorded before answering, so unknown paths and stalled answers are recorded too.
  state->requests.push_back(request);

  const std::string path = request.target.substr(0, request.target.find('?'));
  // Decided before the co_await: GCC 12 destroys a temporary of a
  // conditional inside a co_await expression twice.
  auto scripted = state->scripted(path, request.peer);
  // A scripted answer wins over the built-in one for the same path.
  HostAnswer answer = scripted ? std::move(*scripted) : state->builtIn(request, path);
  co_await respond(*state, stream, c->socket, std::move(answer));
}

// Empty host names get the build's names. A certificate covering the three names is made only when
// none is given, and it is ready before the server starts.
TestHosts::Options filledIn(TestHosts::Options options) {
  if (options.traceHost.empty()) options.traceHost = build::traceHost;
  if (options.latencyHost.empty()) options.latencyHost = build::latencyHost;
  if (options.downloadHost.empty()) options.downloadHost = build::downloadHost;
  if (options.certificates.certPem.empty()) {
    options.certificates = makeCertificates({options.traceHost, options.latencyHost, options.downloadHost});
  }
  return options;
}

}  // namespace

std::string HostRequest::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

TestHosts::TestHosts() : TestHosts(Options{}) {}

TestHosts::TestHosts(Options options)
    : _state(std::make_shared<HostsState>(filledIn(std::move(options)))),
      _server(_state->options.address, _state->options.port,
               [state = _state](std::shared_ptr<Connection> c) { return handle(state, std::move(c)); }) {
  const auto& certificates = _state->options.certificates;
  // Turns on the usual compatibility workarounds and refuses SSLv2 and SSLv3.
  _state->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  _state->tls.use_certificate_chain(asio::buffer(certificates.certPem));
  _state->tls.use_private_key(asio::buffer(certificates.keyPem), ssl::context::pem);
}

TestHosts::~TestHosts() = default;

tcp::endpoint TestHosts::endpoint() const { return _server.endpoint(); }

const TestHosts::Options& TestHosts::options() const { return _state->options; }

const Certificates& TestHosts::certificates() const { return _state->options.certificates; }

// All three names, each with port 443, lead to this one listener; a proxy lower-cases these keys
// itself.
Routes TestHosts::routes() const {
  const auto& o = _state->options;
  return {{o.traceHost + ":443", endpoint()}, {o.latencyHost + ":443", endpoint()}, {o.downloadHost + ":443", endpoint()}};
}

void TestHosts::script(std::string path, HostAnswer answer) {
  _state->scripts.add(std::move(path), std::move(answer));
}

void TestHosts::clearScripts() { _state->scripts.clear(); }

void TestHosts::setCountry(std::string address, std::string country) {
  _state->countries[std::move(address)] = std::move(country);
}

const std::vector<HostRequest>& TestHosts::requests() const { return _state->requests; }

// shrink_to_fit also gives back the vector's memory, beyond just emptying it.
void TestHosts::forgetRequests() {
  _state->requests.clear();
  _state->requests.shrink_to_fit();
}

std::size_t TestHosts::openConnections() const { return _server.openConnections(); }

}  // namespace velt::tools
