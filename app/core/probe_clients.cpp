/*
 * Measures a node through a local SOCKS5 port. The HttpClient's connection factory dials the
 * SOCKS5 server, negotiates no authentication and has the server open a tunnel to the requested
 * host by name. Two probes run over that client, each passing a response handler to
 * requestNodeProbe. runNodeProbe bounds one exchange with a time limit, and exchange opens the
 * request, times its head and hands the response to the handler. The latency probe keeps the
 * faster of two 204 answers; the download probe counts an exact number of body bytes and reports
 * the running rate about every 200 ms.
 */
#include "app/core/probe_clients.h"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "app/core/core_failure.h"
#include "app/model/ascii_text.h"
#include "velt/build_settings.h"

namespace velt {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;

namespace {

// Awaited operations yield their error code in a tuple instead of throwing, so each caller can
// tell cancellation apart from other socket errors.
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

boost::urls::url httpsUrl(std::string_view host, std::string_view target) {
  // value() throws when the text does not parse as a URI.
  return boost::urls::url(boost::urls::parse_uri("https://" + std::string(host) + std::string(target)).value());
}

asio::awaitable<void> exchange(HttpClient& client, const boost::urls::url& url, const detail::ProbeStep& handle,
                               BodyEncoding encoding, Clock& clock) {
  const MonotonicInstant started = clock.monotonicNow();
  auto request = co_await client.open(HttpMethod::get, url);
  request->setHeader("cache-control", "no-cache");
  if (encoding == BodyEncoding::identity) request->setHeader("accept-encoding", "identity");
  co_await request->send();
  // The head time runs from before the request is opened, so it includes whatever opening takes.
  // It is floored at 1 ms so a sample never reads zero.
  const auto headTime = std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(clock.monotonicNow() - started));
  ProbeResponse response(*request, headTime);
  co_await handle(response);
  // Dropping the connection releases it without reading what is left of
  // the body; a failure of the handler drops it the same way on unwinding.
  request->abort();
}

// --- SOCKS5 -----------------------------------------------------------------

[[noreturn]] void socksFailure(const std::string& what, error_code code = {}) {
  throw HttpError(ErrorKind::socket, what, code);
}

[[noreturn]] void cancelledFailure() { socksFailure("Latency probe canceled", asio::error::operation_aborted); }

// The connection is given up: the coroutine was cancelled (its time limit
// passed) or the client closed the socket under it.
bool givenUp(const tcp::socket& socket, const asio::cancellation_state& state, error_code code = {}) {
  // Also called without an error after a successful connect, where it still reports a pending
  // cancellation or a closed socket.
  return code == asio::error::operation_aborted || !socket.is_open() ||
         state.cancelled() != asio::cancellation_type::none;
}

// How long a reply is, judged from what has arrived so far: none while
// that cannot be known yet. May refuse the reply outright.
std::optional<std::size_t> methodChoiceLength(std::string_view) { return 2; }

// Each reply is a 4-byte header, then an address, then a 2-byte port. So IPv4 (0x01) takes 4+4+2 =
// 10 bytes, IPv6 (0x04) takes 4+16+2 = 22, and an 11-byte name (0x03) takes 4+1+11+2 = 18. Any
// first three bytes other than 05 00 00 count as a refusal.
std::optional<std::size_t> connectReplyLength(std::string_view received) {
  if (received.size() < 4) return std::nullopt;
  if (received[0] != 0x05 || received[1] != 0x00 || received[2] != 0x00) socksFailure("SOCKS5 connection refused");
  switch (static_cast<unsigned char>(received[3])) {
    case 0x01:
      return 10;
    case 0x04:
      return 22;
    case 0x03:
      if (received.size() < 5) return std::nullopt;
      return 7 + static_cast<std::size_t>(static_cast<unsigned char>(received[4]));
    default:
      socksFailure("Invalid SOCKS5 address type");
  }
}

}  // namespace

bool detail::addSocksReplyPiece(std::string& reply, std::string_view piece, SocksReply kind) {
  // The longest possible reply carries a 255-byte name: 7 + 255.
  constexpr std::size_t longestReply = 262;
  reply.append(piece);
  const auto length = kind == SocksReply::methodChoice ? methodChoiceLength(reply) : connectReplyLength(reply);
  // True only once exactly the expected length has arrived. Bytes beyond that length, or beyond
  // 262 while the length is still unknown, are rejected rather than kept for a later read.
  if (length && reply.size() == *length) return true;
  if (length ? reply.size() > *length : reply.size() > longestReply) socksFailure("Invalid SOCKS5 response");
  return false;
}

namespace {

// Reads one reply, whatever pieces it arrives in.
asio::awaitable<std::string> socksReply(tcp::socket& socket, const asio::cancellation_state& state,
                                        detail::SocksReply kind) {
  std::string reply;
  std::array<char, 512> chunk{};
  for (;;) {
    auto [ec, read] = co_await socket.async_read_some(asio::buffer(chunk), awaitTuple);
    // Giving up is checked before end of stream, so a cancellation is reported as one. End of
    // stream before the reply is complete falls through to the invalid-response failure.
    if (ec && givenUp(socket, state, ec)) cancelledFailure();
    if (ec == asio::error::eof) break;
    if (ec) socksFailure("SOCKS5 reply: " + ec.message(), ec);
    if (detail::addSocksReplyPiece(reply, std::string_view(chunk.data(), read), kind)) co_return reply;
  }
  socksFailure("Invalid SOCKS5 response");
}

asio::awaitable<void> socksSend(tcp::socket& socket, const asio::cancellation_state& state, std::string bytes) {
  auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes), awaitTuple);
  if (ec && givenUp(socket, state, ec)) cancelledFailure();
  if (ec) socksFailure("SOCKS5 request: " + ec.message(), ec);
}

bool sameHost(std::string_view a, std::string_view b) { return equalsIgnoringAsciiCase(a, b); }

// The latency client talks to nothing but the latency host.
void checkDestination(boost::urls::url_view url) {
  const bool https = url.scheme_id() == boost::urls::scheme::https;
  const bool named = url.host_type() == boost::urls::host_type::name;
  // A URL without a port means 443, and any explicit port must also be 443. An IP-literal host is
  // refused even when it is the latency host's address.
  const std::uint16_t port = url.has_port() ? url.port_number() : 443;
  if (!https || !named || !sameHost(url.host(), build::latencyHost) || port != 443) {
    throw HttpError(ErrorKind::protocol, "Unexpected node probe destination", {}, std::string(url.buffer()));
  }
}

// Connects `socket` to the SOCKS5 server and has it open the tunnel to
// `url`'s host, sent by name so that the node resolves it.
asio::awaitable<void> connectThroughSocks(tcp::socket& socket, boost::urls::url_view url, tcp::endpoint server) {
  checkDestination(url);
  const auto state = co_await asio::this_coro::cancellation_state;

  auto [connectError] = co_await socket.async_connect(server, awaitTuple);
  if (givenUp(socket, state, connectError)) cancelledFailure();
  if (connectError) {
    socksFailure("cannot connect to " + server.address().to_string() + ":" + std::to_string(server.port()) + ": " +
                     connectError.message(),
                 connectError);
  }
  error_code ignored;
  // A failure to set no-delay is ignored; the handshake proceeds without it.
  socket.set_option(tcp::no_delay(true), ignored);

  // Named, not built inside the co_await: GCC 12 destroys such temporaries
  // twice.
  std::string greeting{0x05, 0x01, 0x00};
  // Version 5, offering the single method 0x00 (no authentication); the server's answer must
  // choose exactly that method.
  co_await socksSend(socket, state, std::move(greeting));
  const auto choice = co_await socksReply(socket, state, detail::SocksReply::methodChoice);
  if (choice != std::string_view("\x05\x00", 2)) socksFailure("SOCKS5 negotiation failed");

  const std::string host = url.host();
  // A CONNECT request with address type 0x03 (a name): a length byte, the name, then port 443 in
  // big-endian order as 0x01 0xBB.
  std::string request{0x05, 0x01, 0x00, 0x03, static_cast<char>(host.size())};
  request += host;
  request += static_cast<char>(443 >> 8);
  request += static_cast<char>(443 & 0xFF);
  co_await socksSend(socket, state, std::move(request));
  // The bound address and port say nothing we need.
  co_await socksReply(socket, state, detail::SocksReply::connectReply);
}

// --- latency and download ----------------------------------------------------

asio::awaitable<milliseconds> answeredWithoutBody(ProbeResponse& response) {
  // The status, any declared body and any actual body chunk are each refused, and only then does
  // the head time count as the sample.
  if (response.status() != 204) throw CoreFailure("Google 204 延迟测试返回异常");
  // A 204 ends at its head whatever it declares, so a declared body counts
  // as one delivered.
  const bool declaresBody = response.contentLength().value_or(0) > 0 || response.header("transfer-encoding");
  if (declaresBody) throw CoreFailure("Google 204 延迟测试响应异常");
  const auto chunk = co_await response.readChunk();
  if (chunk) throw CoreFailure("Google 204 延迟测试响应异常");
  co_return response.headTime();
}

// For example, 1,000,000 bytes in 800,000 µs is 8,000,000 bits / 800,000 = 10 Mbit/s. Elapsed time
// is floored at one tick so an instant transfer never divides by zero.
double megabitsPerSecond(std::uint64_t bytes, Duration elapsed) {
  // Bits per microsecond are megabits per second.
  return static_cast<double>(bytes) * 8.0 / static_cast<double>(std::max<Duration::rep>(1, elapsed.count()));
}

asio::awaitable<double> countDownload(ProbeResponse& response, std::uint64_t bytes,
                                      const std::function<void(double)>& onProgress, Clock& clock) {
  if (response.status() != 200) throw CoreFailure("节点下载测速返回异常");
  const auto declared = response.contentLength();
  // A declared length must equal the requested size. A missing one is accepted, and the final
  // count is checked instead.
  if (declared && *declared != bytes) throw CoreFailure("节点下载测速响应长度异常");

  // The time to the head is not part of the rate.
  const MonotonicInstant started = clock.monotonicNow();
  constexpr Duration reportEvery = 200ms;
  // After each report, the next one falls due 200 ms after the callback returns, so a slow
  // callback does not cause a burst of reports.
  Duration due = reportEvery;
  std::uint64_t received = 0;
  for (;;) {
    const auto chunk = co_await response.readChunk();
    if (!chunk) break;
    received += chunk->size();
    // Stops as soon as more than the requested bytes arrive instead of reading the rest.
    if (received > bytes) throw CoreFailure("节点下载测速超过流量上限");
    const Duration elapsed = clock.monotonicNow() - started;
    if (elapsed >= due && received < maxDownloadBytes) {
      onProgress(megabitsPerSecond(received, elapsed));
      due = (clock.monotonicNow() - started) + reportEvery;
    }
  }
  const Duration elapsed = clock.monotonicNow() - started;
  if (received != bytes) throw CoreFailure("节点下载测速数据不完整");
  const double rate = megabitsPerSecond(received, elapsed);
  // The final rate is always reported, even when the transfer ends before the first 200 ms report.
  onProgress(rate);
  co_return rate;
}

}  // namespace

namespace detail {

asio::awaitable<void> runNodeProbe(HttpClient& client, const boost::urls::url& url, const ProbeStep& handle,
                                   Duration timeout, BodyEncoding encoding, Clock& clock) {
  try {
    co_await withTimeout(clock, timeout, exchange(client, url, handle, encoding, clock));
  } catch (const TimeoutError&) {
    // The generic timeout becomes a probe timeout that carries the limit.
    throw ProbeTimeoutError(timeout);
  }
}

}  // namespace detail

asio::awaitable<milliseconds> sampleNodeLatency(HttpClient& client, Duration timeout, Clock& clock) {
  const auto url = httpsUrl(build::latencyHost, "/generate_204");
  std::optional<milliseconds> best;
  std::exception_ptr failure;
  // Two attempts run 100 ms apart, and the smaller successful time wins. If neither succeeds, the
  // last caught failure is rethrown; exceptions of other types end the sampling at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) co_await clock.sleep(100ms);
    try {
      const auto time = co_await requestNodeProbe(client, url, answeredWithoutBody, timeout,
                                                  BodyEncoding::unspecified, clock);
      best = std::min(best.value_or(time), time);
    } catch (const CoreFailure&) {
      failure = std::current_exception();
    } catch (const HttpError&) {
      failure = std::current_exception();
    } catch (const TimeoutError&) {
      failure = std::current_exception();
    }
  }
  if (best) co_return *best;
  std::rethrow_exception(failure);
}

std::shared_ptr<HttpClient> createNodeLatencyClient(std::uint16_t port, HttpClient::Options base) {
  return _socksProbeClient(asio::ip::address_v4::loopback(), port, std::move(base));
}

std::shared_ptr<HttpClient> _socksProbeClient(asio::ip::address address, std::uint16_t port,
                                              HttpClient::Options base) {
  // Sets a 4 s connect limit, clears the idle limit and uses no HTTP proxy. Every connection goes
  // through connectThroughSocks to the server endpoint captured by value.
  base.connectLimit = 4s;
  base.idleLimit.reset();
  // The tunnel is made by the connection factory, not by an HTTP proxy.
  base.proxy = "DIRECT";
  const tcp::endpoint server(address, port);
  base.connect = [server](tcp::socket& socket, boost::urls::url_view url) {
    return connectThroughSocks(socket, url, server);
  };
  return std::make_shared<HttpClient>(std::move(base));
}

asio::awaitable<double> sampleNodeDownload(HttpClient& client, std::function<void(double)> onProgress,
                                           std::uint64_t bytes, Duration timeout, Clock& clock) {
  // Sizes from 1 to maxDownloadBytes inclusive are accepted; anything else is rejected before any
  // request is made.
  if (bytes < 1 || bytes > maxDownloadBytes) {
    throw std::invalid_argument("download size out of range: " + std::to_string(bytes));
  }
  const auto url = httpsUrl(build::downloadHost, "/__down?bytes=" + std::to_string(bytes));
  // Captures this coroutine's parameters by reference; they live in its frame until the awaited
  // probe finishes.
  auto handler = [&](ProbeResponse& response) { return countDownload(response, bytes, onProgress, clock); };
  try {
    co_return co_await requestNodeProbe(client, url, handler, timeout, BodyEncoding::identity, clock);
  } catch (const TimeoutError&) {
    // A timeout of the whole download reaches the caller as a CoreFailure with its own message,
    // not as a timeout.
    throw CoreFailure("节点下载测速超时");
  }
}

}  // namespace velt
