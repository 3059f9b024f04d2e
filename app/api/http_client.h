#pragma once
// Our HTTP/1.1 client over TLS: one connection per request, no redirects
// followed, no compression asked for, bodies read chunk by chunk so callers
// can count bytes before they keep any.
//
// A request goes through three awaited steps, each of which a caller may
// bound with withTimeout or cancel (terminal cancellation ends it with
// asio::error::operation_aborted):
//   auto request = co_await client->open(HttpMethod::get, url);  // TCP, tunnel, TLS
//   co_await request->send();                                    // request out, head in
//   while (auto chunk = co_await request->readChunk()) ...        // body
//
// Failures are told apart by kind, not by text: HttpError with its
// ErrorKind for socket, TLS and HTTP protocol problems, TimeoutError (from
// the loop's helpers) when one of the client's own limits passes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "app/loop/clock.h"

namespace velt {

enum class HttpMethod { get, post };

// What went wrong, in the terms callers turn into their messages.
//   socket:   the connection could not be made (refused, unreachable, name
//             not resolved, connection limit passed), or it ended before
//             the peer sent a single TLS byte
//   tls:      the TLS handshake failed (certificate or host name refused,
//             or the peer's answer was no TLS)
//   protocol: anything after the connection stood: a malformed or cut-off
//             answer, a proxy that refused the tunnel, a request aborted by
//             the client's close, a request on a closed client
enum class ErrorKind { socket, tls, protocol };

class HttpError : public std::runtime_error {
 public:
  HttpError(ErrorKind kind, const std::string& what, boost::system::error_code code = {}, std::string url = {})
      : std::runtime_error(what), _kind(kind), _code(code), _url(std::move(url)) {}

  ErrorKind kind() const noexcept { return _kind; }
  boost::system::error_code code() const noexcept { return _code; }
  // The address the failure concerns, when the message leaves it out.
  const std::string& url() const noexcept { return _url; }

 private:
  ErrorKind _kind;
  boost::system::error_code _code;
  std::string _url;
};

class HttpClient;

namespace detail {
struct HttpClientShared;
struct HttpConnection;
}  // namespace detail

// One request on a connection of its own. Destroying it (or abort())
// closes the connection at once.
class HttpRequest {
 public:
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Replaces a header of the request; call before send().
  void setHeader(std::string_view name, std::string_view value);

  // Writes the request with `body` (a POST always carries a length, even
  // when empty) and reads the answer's head. Writing is bounded by the
  // client's idleLimit; the wait for the head, which is the server's time
  // to answer rather than an idle connection, by `headLimit` when given and
  // by idleLimit otherwise. Throws HttpError or TimeoutError; after a
  // failure the request is unusable.
  asio::awaitable<void> send(std::string body = {}, std::optional<Duration> headLimit = std::nullopt);

  // The answer's head; valid after send().
  int status() const;
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::uint64_t> contentLength() const;

  // The next piece of the body as it arrives (never empty), or none at its
  // end. Throws HttpError (a connection cut before the end of the body is a
  // protocol error) or TimeoutError.
  asio::awaitable<std::optional<std::string>> readChunk();

  // Closes the connection; pending steps fail with a protocol HttpError.
  void abort();

 private:
  friend class HttpClient;
  explicit HttpRequest(std::shared_ptr<detail::HttpConnection> connection);
  std::shared_ptr<detail::HttpConnection> _connection;
};

class HttpClient {
 public:
  // Makes the connection for a request to `url` in place of the client:
  // connects `socket` (not yet open) by whatever way it chooses, after which
  // the client runs TLS over it as usual. It is bounded by connectLimit and
  // its failures reach open()'s caller as they are; a cancellation of
  // open() or the client's close() reaches it through its socket operations
  // (close() closes `socket` under it).
  using ConnectionFactory =
      std::function<asio::awaitable<void>(asio::ip::tcp::socket& socket, boost::urls::url_view url)>;

  struct Options {
    // The clock of every limit below.
    Clock* clock = &systemClock();
    // Bounds name resolution and the TCP connection (to the proxy when one
    // is used); passing it is a socket error, as when the system gives up.
    std::optional<Duration> connectLimit;
    // Bounds every single read and write on an open connection (TLS
    // handshake, tunnel set-up, request, each body read); passing it is a
    // TimeoutError.
    std::optional<Duration> idleLimit;
    // Trust anchors (PEM, one or more certificates) on top of the system
    // store. The store itself is read once per process and shared by every
    // client (app/api/tls_context.h), so making a client is cheap.
    std::string extraTrustPem;
    // "DIRECT", or "PROXY host:port" for an HTTP CONNECT tunnel through
    // that proxy. Environment proxy variables are never read.
    std::string proxy = "DIRECT";
    // When set, every connection is made by it; the proxy choice must then
    // stay "DIRECT".
    ConnectionFactory connect;
  };

  // Throws std::invalid_argument for a malformed proxy choice (or a proxy
  // together with a connection factory) and HttpError(tls) when
  // extraTrustPem holds no usable certificate.
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Connects for a request to `url` (https only): resolves the host unless
  // it is an IP literal, connects directly or through the proxy tunnel, and
  // completes the TLS handshake with SNI and host-name verification.
  // Throws HttpError (socket, tls, protocol), TimeoutError, or
  // std::invalid_argument for a URL that is not https with a host.
  asio::awaitable<std::unique_ptr<HttpRequest>> open(HttpMethod method, boost::urls::url url);

  // Replaces the proxy choice for requests opened from now on; requests
  // already open keep their route. Throws std::invalid_argument as the
  // constructor does.
  void setProxy(std::string choice);
  const std::string& proxy() const noexcept;

  // This client never asks for a compressed answer and never decodes one,
  // so a body is always the bytes on the wire. The switch records a
  // caller's choice for code that must state it (the download test turns
  // it off); it changes nothing on the wire. On by default.
  void setAutomaticDecompression(bool on) noexcept;
  bool automaticDecompression() const noexcept;

  // Forced close: aborts every open connection and every request in
  // progress of this client at once; later open() calls fail with a
  // protocol HttpError. Requests already handed out fail at their next step.
  void close();
  bool closed() const noexcept;

 private:
  // Shared with the connections: close() reaches every one of them, and a
  // request handed out may outlive the client object.
  std::shared_ptr<detail::HttpClientShared> _shared;
};

}  // namespace velt
