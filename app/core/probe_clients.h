#pragma once
// The real HTTPS requests a node is measured with, all made through the
// node's own local core: the common runner, the latency test over a SOCKS5
// tunnel of our own and the download test. The exit trace (exit_probe.h)
// uses the runner too.
//
// Failures callers tell apart, by type:
//   ProbeTimeoutError (a TimeoutError)   the probe's overall limit passed
//   HttpError                            input/output: socket (every SOCKS5
//                                        failure included), TLS, HTTP protocol
//                                        (including a refused destination)
//   CoreFailure, never retryable here    a wrong answer, with its finished text
// Anything else, a cancellation included, is passed on as it is.
//
// Clients and clocks are passed by reference: they must outlive the probe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>

#include "app/api/http_client.h"
#include "app/loop/async.h"
#include "app/loop/clock.h"

namespace velt {

// The overall limit of a probe passed.
class ProbeTimeoutError : public TimeoutError {
 public:
  explicit ProbeTimeoutError(Duration limit) : _limit(limit) {}
  const char* what() const noexcept override { return "HTTPS probe timed out"; }
  Duration limit() const noexcept { return _limit; }

 private:
  Duration _limit;
};

// What a probe's handler sees: the answer's head, its body on demand and
// the time it took to get the head. Valid only while the handler runs.
class ProbeResponse {
 public:
  ProbeResponse(HttpRequest& request, std::chrono::milliseconds headTime) : _request(request), _headTime(headTime) {}

  int status() const { return _request.status(); }
  std::optional<std::string> header(std::string_view name) const { return _request.header(name); }
  std::optional<std::uint64_t> contentLength() const { return _request.contentLength(); }

  // From opening the request to the answer's head, in whole milliseconds,
  // at least 1.
  std::chrono::milliseconds headTime() const noexcept { return _headTime; }

  // The next piece of the body (never empty), or none at its end. Throws
  // HttpError. A body the handler leaves unread is never read: the runner
  // drops the connection instead.
  asio::awaitable<std::optional<std::string>> readChunk() { return _request.readChunk(); }

 private:
  HttpRequest& _request;
  std::chrono::milliseconds _headTime;
};

// Whether the request asks for the body without any content coding, so
// that counted bytes are the bytes on the wire.
enum class BodyEncoding { unspecified, identity };

namespace detail {

using ProbeStep = std::function<asio::awaitable<void>(ProbeResponse&)>;

// The runner without its result type; requestNodeProbe wraps it.
asio::awaitable<void> runNodeProbe(HttpClient& client, const boost::urls::url& url, const ProbeStep& handle,
                                   Duration timeout, BodyEncoding encoding, Clock& clock);

// The two SOCKS5 replies the latency client reads.
enum class SocksReply { methodChoice, connectReply };

// Adds one piece read from the SOCKS5 server to `reply`: true once `reply`
// is exactly the whole reply, false while more must be read. A reply is
// taken only at exactly its length. Throws the socket HttpError "SOCKS5
// connection refused" or "Invalid SOCKS5 address type" as soon as the
// connect reply's head says so, and "Invalid SOCKS5 response" for a piece
// that runs past the reply (or past the longest possible reply while its
// length is unknown).
bool addSocksReplyPiece(std::string& reply, std::string_view piece, SocksReply kind);

}  // namespace detail

// Runs one GET of `url` on `client` (cache-control: no-cache, redirects not
// followed, accept-encoding: identity when asked) and gives what `handler`
// gives for the answer: `handler` is a callable taking ProbeResponse& and
// returning asio::awaitable<T>. `timeout` on `clock` bounds the whole
// exchange, the handler included; when it passes the request is dropped
// and ProbeTimeoutError is thrown. Whatever the handler did, the connection
// is closed before this completes, without reading a body nobody read.
// Failures of the request and of the handler pass on as they are.
template <typename Handler>
auto requestNodeProbe(HttpClient& client, boost::urls::url url, Handler handler, Duration timeout,
                      BodyEncoding encoding = BodyEncoding::unspecified, Clock& clock = systemClock())
    -> asio::awaitable<typename std::invoke_result_t<Handler&, ProbeResponse&>::value_type> {
  using T = typename std::invoke_result_t<Handler&, ProbeResponse&>::value_type;
  std::optional<T> result;
  const detail::ProbeStep handle = [&](ProbeResponse& response) -> asio::awaitable<void> {
    auto value = co_await handler(response);
    result.emplace(std::move(value));
  };
  co_await detail::runNodeProbe(client, url, handle, timeout, encoding, clock);
  co_return std::move(*result);
}

// The latency of the node in whole milliseconds (at least 1): the better of
// two attempts, 100 ms apart, each a GET of the latency host's
// /generate_204 bounded by `timeout`. An attempt counts only when it is
// answered 204 without a body; the time is from opening the request to the
// answer's head, so it spans the connection to the local core, the SOCKS5
// exchange, the core's way through the node, the TLS handshake and one HTTP
// round trip. When neither attempt succeeds the later failure is thrown:
// CoreFailure "Google 204 延迟测试返回异常" (not 204) or "Google 204
// 延迟测试响应异常" (a body), an HttpError or a ProbeTimeoutError. Any
// other failure ends it at once.
asio::awaitable<std::chrono::milliseconds> sampleNodeLatency(HttpClient& client, Duration timeout,
                                                            Clock& clock = systemClock());

// The latency client for the SOCKS5 inbound of a local core on
// 127.0.0.1:`port`. `base` supplies the clock and any extra trust anchors;
// its limits, proxy choice and connection factory are replaced.
std::shared_ptr<HttpClient> createNodeLatencyClient(std::uint16_t port, HttpClient::Options base = {});

// The same for a SOCKS5 server at any address. Its connections go only to
// https on the latency host at port 443: any other destination fails with
// the protocol HttpError "Unexpected node probe destination" (carrying the
// address in url()) before anything is connected. For the accepted one it
// connects to the SOCKS5 server within 4 s, switches off Nagle's
// algorithm, makes the SOCKS5 exchange (no authentication, the host sent
// by name) and leaves TLS to the client. SOCKS5 failures are socket
// HttpErrors: "SOCKS5 negotiation failed", "SOCKS5 connection refused",
// "Invalid SOCKS5 address type", "Invalid SOCKS5 response" (a reply that
// is too long, or the stream ended), and "Latency probe canceled" when the
// connection was cancelled or the client closed while it was made.
std::shared_ptr<HttpClient> _socksProbeClient(asio::ip::address address, std::uint16_t port,
                                              HttpClient::Options base = {});

// The largest download the test asks for (2 MiB).
inline constexpr std::uint64_t maxDownloadBytes = 2 * 1024 * 1024;

// The download rate in megabits per second: GET of the download host's
// /__down?bytes=`bytes` without content coding, bounded by `timeout`. The
// body is counted and dropped, never kept. The clock starts at the
// answer's head; `onProgress` gets the current rate when a piece arrives
// 200 ms or more after the previous report (or the start), unless the full
// 2 MiB are in, and the final rate once more at the end. The rate is
// bytes × 8 / elapsed microseconds (1 when none elapsed).
// `bytes` must be 1 to maxDownloadBytes (std::invalid_argument otherwise).
// Throws CoreFailure "节点下载测速返回异常" (not 200), "节点下载测速响应长度异常"
// (a declared length other than `bytes`, before any body is read),
// "节点下载测速超过流量上限", "节点下载测速数据不完整", "节点下载测速超时" (the
// limit passed), or an HttpError; failures of `onProgress` pass on.
asio::awaitable<double> sampleNodeDownload(HttpClient& client, std::function<void(double mbps)> onProgress,
                                           std::uint64_t bytes, Duration timeout, Clock& clock = systemClock());

}  // namespace velt
