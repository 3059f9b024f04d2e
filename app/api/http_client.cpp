#include "app/api/http_client.h"

#include <array>
#include <charconv>
#include <list>
#include <type_traits>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "app/api/tls_context.h"
#include "app/loop/async.h"
#include "velt/build_settings.h"

namespace velt {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t headerLimit = 64 * 1024;

// Where a request goes, taken apart once.
struct Target {
  std::string host;       // for resolving, SNI and verification (no brackets)
  std::string port;       // decimal
  std::string authority;  // host (bracketed for IPv6) and port, for CONNECT
  std::string hostHeader;
  std::string resource;  // path and query
  bool ipLiteral = false;
};

std::uint16_t portNumber(std::string_view text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) {
    throw std::invalid_argument("invalid port: " + std::string(text));
  }
  return static_cast<std::uint16_t>(value);
}

Target targetOf(const boost::urls::url_view& url) {
  if (url.scheme_id() != boost::urls::scheme::https) {
    throw std::invalid_argument("only https addresses are supported: " + std::string(url.buffer()));
  }
  Target target;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      target.host = url.host_ipv4_address().to_string();
      target.ipLiteral = true;
      break;
    case boost::urls::host_type::ipv6:
      target.host = url.host_ipv6_address().to_string();
      target.ipLiteral = true;
      break;
    default:
      target.host = url.host();
      break;
  }
  if (target.host.empty()) throw std::invalid_argument("address without host: " + std::string(url.buffer()));
  const bool explicitPort = url.has_port() && !url.port().empty();
  target.port = explicitPort ? std::string(url.port()) : "443";
  portNumber(target.port);
  std::string bracketed(url.encoded_host());
  target.authority = bracketed + ":" + target.port;
  target.hostHeader = explicitPort ? target.authority : bracketed;
  target.resource = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) target.resource += "?" + std::string(url.encoded_query());
  return target;
}

struct ProxyAddress {
  std::string host;
  std::string port;
};

// "DIRECT" or "PROXY host:port".
std::optional<ProxyAddress> parseProxy(std::string_view choice) {
  if (choice == "DIRECT") return std::nullopt;
  constexpr std::string_view prefix = "PROXY ";
  if (choice.substr(0, prefix.size()) == prefix) {
    auto authority = boost::urls::parse_authority(choice.substr(prefix.size()));
    if (authority && !authority->has_userinfo() && !authority->encoded_host().empty() && authority->has_port()) {
      ProxyAddress proxy;
      if (authority->host_type() == boost::urls::host_type::ipv6) {
        proxy.host = authority->host_ipv6_address().to_string();
      } else {
        proxy.host = authority->host();
      }
      proxy.port = authority->port();
      portNumber(proxy.port);
      return proxy;
    }
  }
  throw std::invalid_argument("proxy choice must be DIRECT or PROXY host:port, not: " + std::string(choice));
}

// A connection factory makes the whole route itself.
void checkRoute(const std::optional<ProxyAddress>& proxy, const HttpClient::ConnectionFactory& factory) {
  if (proxy && factory) throw std::invalid_argument("a client with a connection factory takes no proxy");
}

}  // namespace

namespace detail {

struct HttpClientShared {
  explicit HttpClientShared(HttpClient::Options options)
      : options(std::move(options)), proxy(parseProxy(this->options.proxy)) {
    checkRoute(proxy, this->options.connect);
  }

  HttpClient::Options options;
  std::optional<ProxyAddress> proxy;
  bool automaticDecompression = true;
  // Shared with every client of the same trust anchors.
  std::shared_ptr<ssl::context> tls;
  bool closed = false;
  std::list<HttpConnection*> connections;
};

struct HttpConnection {
  HttpConnection(std::shared_ptr<HttpClientShared> owner, const asio::any_io_executor& executor)
      : shared(std::move(owner)), resolver(executor), stream(executor, *shared->tls) {
    position = shared->connections.insert(shared->connections.end(), this);
  }
  ~HttpConnection() {
    shared->connections.erase(position);
    closeSocket();
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  Clock& clock() const { return *shared->options.clock; }

  void closeSocket() {
    error_code ignored;
    stream.lowest_layer().close(ignored);
  }

  void abort() {
    aborted = true;
    resolver.cancel();
    closeSocket();
  }

  // First member: the TLS context must outlive the stream.
  std::shared_ptr<HttpClientShared> shared;
  std::list<HttpConnection*>::iterator position;
  tcp::resolver resolver;
  ssl::stream<tcp::socket> stream;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::array<char, 16 * 1024> chunk{};
  bool aborted = false;  // by abort() or the client's close()
  bool broken = false;   // a step failed; nothing more can happen on it
  bool sent = false;
};

}  // namespace detail

using detail::HttpConnection;

namespace {

// A request aborted by its owner reads as a cut connection, whatever the
// interrupted step reported.
HttpError abortedError() { return HttpError(ErrorKind::protocol, "connection closed by the client"); }

// The end of a failed step. A cancellation from outside stays a
// cancellation, so callers' time limits and cancellations work as usual.
[[noreturn]] void fail(HttpConnection& c, ErrorKind kind, std::string_view step, error_code ec) {
  c.broken = true;
  c.closeSocket();
  if (c.aborted) throw abortedError();
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  throw HttpError(kind, std::string(step) + ": " + ec.message(), ec);
}

void checkUsable(HttpConnection& c) {
  if (c.aborted) throw abortedError();
  if (c.broken) throw HttpError(ErrorKind::protocol, "the request already failed");
}

// Runs `op` under `limit` when there is one.
template <typename T>
asio::awaitable<T> limited(Clock& clock, const std::optional<Duration>& limit, asio::awaitable<T> op) {
  if (!limit) co_return co_await std::move(op);
  co_return co_await withTimeout(clock, *limit, std::move(op));
}

// Runs one step of `c` under `limit` (the client's idle limit unless the
// caller gives another); any failure leaves the connection closed, and an
// abort that raced the step is reported as such.
template <typename T>
asio::awaitable<T> step(HttpConnection& c, asio::awaitable<T> op, std::optional<Duration> limit) {
  checkUsable(c);
  try {
    co_return co_await limited(c.clock(), limit, std::move(op));
  } catch (const boost::system::system_error&) {
    c.broken = true;
    c.closeSocket();
    if (c.aborted) throw abortedError();
    throw;
  } catch (...) {
    c.broken = true;
    c.closeSocket();
    throw;
  }
}

template <typename T>
asio::awaitable<T> step(HttpConnection& c, asio::awaitable<T> op) {
  return step(c, std::move(op), c.shared->options.idleLimit);
}

// async_resolve does not take per-operation cancellation; forward a
// cancellation of the awaiting coroutine to the resolver as a whole.
asio::awaitable<tcp::resolver::results_type> resolve(HttpConnection& c, const std::string& host,
                                                     const std::string& port) {
  auto slot = (co_await asio::this_coro::cancellation_state).slot();
  if (slot.is_connected()) {
    slot.assign([&resolver = c.resolver](asio::cancellation_type) { resolver.cancel(); });
  }
  auto [ec, results] = co_await c.resolver.async_resolve(host, port, awaitTuple);
  if (slot.is_connected()) slot.clear();
  if (ec) fail(c, ErrorKind::socket, "cannot resolve " + host, ec);
  co_return results;
}

asio::awaitable<void> connectTcp(HttpConnection& c, std::string host, std::string port) {
  auto& socket = c.stream.next_layer();
  error_code literal;
  const auto address = asio::ip::make_address(host, literal);
  if (!literal) {
    auto [ec] = co_await socket.async_connect(tcp::endpoint(address, portNumber(port)), awaitTuple);
    if (ec) fail(c, ErrorKind::socket, "cannot connect to " + host + ":" + port, ec);
  } else {
    auto results = co_await resolve(c, host, port);
    if (c.aborted) throw abortedError();
    auto [ec, endpoint] = co_await asio::async_connect(socket, results, awaitTuple);
    if (ec) fail(c, ErrorKind::socket, "cannot connect to " + host + ":" + port, ec);
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<void> openTunnel(HttpConnection& c, const Target& target) {
  auto& socket = c.stream.next_layer();
  http::request<http::empty_body> connect{http::verb::connect, target.authority, 11};
  connect.set(http::field::host, target.authority);
  auto [writeError, written] = co_await http::async_write(socket, connect, awaitTuple);
  if (writeError) fail(c, ErrorKind::protocol, "proxy tunnel", writeError);
  // A CONNECT answer has no body, whatever its head says.
  http::response_parser<http::empty_body> answer;
  answer.skip(true);
  auto [readError, read] = co_await http::async_read(socket, c.buffer, answer, awaitTuple);
  if (readError) fail(c, ErrorKind::protocol, "proxy tunnel", readError);
  const int status = answer.get().result_int();
  if (status / 100 != 2) {
    fail(c, ErrorKind::protocol, "proxy refused the tunnel (HTTP " + std::to_string(status) + ")",
         http::error::bad_status);
  }
  // TLS speaks first; a proxy that sends more has broken the tunnel.
  if (c.buffer.size() != 0) fail(c, ErrorKind::protocol, "proxy tunnel", http::error::unexpected_body);
}

asio::awaitable<void> handshake(HttpConnection& c, const Target& target) {
  // SNI carries names only, never address literals.
  if (!target.ipLiteral && !SSL_set_tlsext_host_name(c.stream.native_handle(), target.host.c_str())) {
    fail(c, ErrorKind::tls, "TLS server name", error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()));
  }
  c.stream.set_verify_mode(ssl::verify_peer);
  c.stream.set_verify_callback(ssl::host_name_verification(target.host));
  auto [ec] = co_await c.stream.async_handshake(ssl::stream_base::client, awaitTuple);
  if (ec) {
    // A peer that ended the connection before sending a single TLS byte
    // (a proxy's tunnel closed behind its "200", a server that drops the
    // connection) refused the connection; it never got as far as TLS.
    if (BIO_number_read(SSL_get_rbio(c.stream.native_handle())) == 0) {
      fail(c, ErrorKind::socket, "connection ended before the TLS handshake with " + target.host, ec);
    }
    std::string what = "TLS handshake with " + target.host;
    const long verify = SSL_get_verify_result(c.stream.native_handle());
    if (verify != X509_V_OK) what += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    fail(c, ErrorKind::tls, what, ec);
  }
}

asio::awaitable<void> writeRequest(HttpConnection& c) {
  auto [ec, written] = co_await http::async_write(c.stream, c.request, awaitTuple);
  if (ec) fail(c, ErrorKind::protocol, "sending the request", ec);
}

asio::awaitable<void> readHead(HttpConnection& c) {
  auto [ec, read] = co_await http::async_read_header(c.stream, c.buffer, *c.parser, awaitTuple);
  if (ec) fail(c, ErrorKind::protocol, "reading the answer", ec);
}

// Reads until some body bytes landed in `c.chunk` or the body ended; gives
// the number of bytes.
asio::awaitable<std::size_t> readSome(HttpConnection& c) {
  // Beast reads no more than the buffer's free room (512 bytes at least)
  // from the stream at a time: room for a whole TLS record reads a large
  // answer in a thirtieth of the steps, each with its own time limit.
  if (c.buffer.capacity() < c.chunk.size()) c.buffer.reserve(c.chunk.size());
  auto& body = c.parser->get().body();
  body.data = c.chunk.data();
  body.size = c.chunk.size();
  auto [ec, read] = co_await http::async_read_some(c.stream, c.buffer, *c.parser, awaitTuple);
  if (ec == http::error::need_buffer) ec = {};
  // A body delimited by the end of the connection ends there even when the
  // peer skipped TLS's closing message; any other cut is an error.
  if (ec == ssl::error::stream_truncated && c.parser->need_eof()) {
    ec = {};
    c.parser->put_eof(ec);
  }
  if (ec) fail(c, ErrorKind::protocol, "reading the answer", ec);
  co_return c.chunk.size() - body.size;
}

}  // namespace

HttpRequest::HttpRequest(std::shared_ptr<HttpConnection> connection) : _connection(std::move(connection)) {}

HttpRequest::~HttpRequest() {
  _connection->broken = true;
  _connection->closeSocket();
}

void HttpRequest::setHeader(std::string_view name, std::string_view value) {
  _connection->request.set(name, value);
}

asio::awaitable<void> HttpRequest::send(std::string body, std::optional<Duration> headLimit) {
  auto c = _connection;
  if (c->sent) throw std::logic_error("HttpRequest::send called twice");
  c->sent = true;
  if (c->request.method() == http::verb::post || !body.empty()) {
    c->request.body() = std::move(body);
    c->request.prepare_payload();
  }
  co_await step(*c, writeRequest(*c));
  c->parser.emplace();
  c->parser->header_limit(headerLimit);
  // Callers count body bytes themselves, chunk by chunk.
  c->parser->body_limit(boost::none);
  co_await step(*c, readHead(*c), headLimit ? headLimit : c->shared->options.idleLimit);
}

int HttpRequest::status() const { return _connection->parser->get().result_int(); }

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  const auto& head = _connection->parser->get();
  auto it = head.find(name);
  if (it == head.end()) return std::nullopt;
  return std::string(it->value());
}

std::optional<std::uint64_t> HttpRequest::contentLength() const {
  auto length = _connection->parser->content_length();
  if (!length) return std::nullopt;
  return *length;
}

asio::awaitable<std::optional<std::string>> HttpRequest::readChunk() {
  auto c = _connection;
  if (!c->parser) throw std::logic_error("HttpRequest::readChunk before send");
  for (;;) {
    if (c->parser->is_done()) co_return std::nullopt;
    const auto size = co_await step(*c, readSome(*c));
    if (size > 0) co_return std::string(c->chunk.data(), size);
  }
}

void HttpRequest::abort() { _connection->abort(); }

HttpClient::HttpClient(Options options) : _shared(std::make_shared<detail::HttpClientShared>(std::move(options))) {
  try {
    _shared->tls = sharedTlsContext(_shared->options.extraTrustPem);
  } catch (const boost::system::system_error& error) {
    throw HttpError(ErrorKind::tls, std::string("extra trust anchors: ") + error.what(), error.code());
  }
}

HttpClient::~HttpClient() = default;

asio::awaitable<std::unique_ptr<HttpRequest>> HttpClient::open(HttpMethod method, boost::urls::url url) {
  // Only the shared part is used below: the client object may go away
  // while this runs.
  auto shared = _shared;
  const Target target = targetOf(url);
  if (shared->closed) throw HttpError(ErrorKind::protocol, "the client is closed");

  auto c = std::make_shared<HttpConnection>(shared, co_await asio::this_coro::executor);
  c->request.method(method == HttpMethod::post ? http::verb::post : http::verb::get);
  c->request.target(target.resource);
  c->request.version(11);
  c->request.set(http::field::host, target.hostHeader);
  c->request.set(http::field::user_agent, std::string("velt/") + build::version);
  c->request.set(http::field::connection, "close");

  const auto& options = shared->options;
  // The route of this request, whatever setProxy does meanwhile.
  const auto proxy = shared->proxy;
  const std::string& host = proxy ? proxy->host : target.host;
  const std::string& port = proxy ? proxy->port : target.port;
  try {
    if (options.connect) {
      const boost::urls::url_view view = url;
      auto made = options.connect(c->stream.next_layer(), view);
      co_await limited(*options.clock, options.connectLimit, std::move(made));
    } else {
      co_await limited(*options.clock, options.connectLimit, connectTcp(*c, host, port));
    }
  } catch (const TimeoutError&) {
    c->closeSocket();
    if (c->aborted) throw abortedError();
    throw HttpError(ErrorKind::socket, "cannot connect to " + host + ":" + port + ": connection timed out",
                    asio::error::timed_out);
  } catch (const boost::system::system_error&) {
    c->closeSocket();
    if (c->aborted) throw abortedError();
    throw;
  } catch (...) {
    // A factory's own failure goes out as it is.
    c->closeSocket();
    throw;
  }
  if (proxy) co_await step(*c, openTunnel(*c, target));
  co_await step(*c, handshake(*c, target));
  co_return std::unique_ptr<HttpRequest>(new HttpRequest(std::move(c)));
}

void HttpClient::setProxy(std::string choice) {
  auto parsed = parseProxy(choice);
  checkRoute(parsed, _shared->options.connect);
  _shared->proxy = std::move(parsed);
  _shared->options.proxy = std::move(choice);
}

const std::string& HttpClient::proxy() const noexcept { return _shared->options.proxy; }

void HttpClient::setAutomaticDecompression(bool on) noexcept { _shared->automaticDecompression = on; }

bool HttpClient::automaticDecompression() const noexcept { return _shared->automaticDecompression; }

void HttpClient::close() {
  _shared->closed = true;
  // Aborting only closes sockets; nothing leaves the list meanwhile.
  for (auto* connection : _shared->connections) connection->abort();
}

bool HttpClient::closed() const noexcept { return _shared->closed; }

}  // namespace velt
