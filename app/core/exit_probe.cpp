/*
 * Checks where a connection really exits by fetching the trace page through a local HTTP proxy, or
 * directly when no proxy port is given. probeExit uses the caller's client, or makes one that
 * OwnedClient closes however the coroutine ends. It routes the client, sends the request through
 * requestNodeProbe, and turns timeouts and HTTP error kinds into retryable failures. readTrace
 * requires status 200 and gathers the body under traceLimit. traceEvidence then takes the first
 * ip= and loc= lines and compares them with the exit the profile expects.
 */
#include "app/core/exit_probe.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "app/core/core_failure.h"
#include "app/core/probe_clients.h"
#include "app/model/unicode_text.h"
#include "velt/build_settings.h"

namespace velt {

namespace {

// A chunk that would push the total past this cap fails the probe, so a body of exactly 16384
// bytes still passes.
constexpr std::size_t traceLimit = 16384;

// Every failure raised in this file is marked retryable through the second argument.
CoreFailure failure(const char* message) { return CoreFailure(message, true); }

// The code point at the start of well-formed UTF-8 `text`, and its length.
std::pair<char32_t, std::size_t> codePointAt(std::string_view text) {
  const auto lead = static_cast<std::uint8_t>(text[0]);
  // The length comes from the lead byte alone, with no bounds check, so the input must already be
  // well-formed: for example, 0xE2 gives 3.
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // The mask keeps the lead byte's payload bits: for length 3 it is 0x7F >> 3 = 0x0F, and for
  // length 2 it is 0x1F.
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<std::uint8_t>(text[i]) & 0x3F);
  return {value, length};
}

// Line ends and white space as the trace format's patterns know them
// (ECMAScript regular expressions).
bool endsLine(char32_t c) { return c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029; }

bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

struct TraceLines {
  std::optional<std::string> ip;
  std::optional<std::string> country;
};

// This mirrors \S+: the value must be non-empty and hold no code point that isSpace accepts, so a
// multi-byte space such as U+3000 is rejected too.
bool matchesIp(std::string_view value) {
  if (value.empty()) return false;
  while (!value.empty()) {
    const auto [c, length] = codePointAt(value);
    if (isSpace(c)) return false;
    value.remove_prefix(length);
  }
  return true;
}

bool matchesCountry(std::string_view value) {
  return value.size() == 2 && value[0] >= 'A' && value[0] <= 'Z' && value[1] >= 'A' && value[1] <= 'Z';
}

// The first line matching ^ip=(\S+)$ and the first matching ^loc=([A-Z]{2})$
// in multi-line mode, over well-formed UTF-8.
TraceLines traceLines(std::string_view text) {
  TraceLines found;
  auto look = [&](std::string_view line) {
    // Once a field is found, later matching lines are ignored. A bare "ip=" fails matchesIp
    // because the value is empty.
    if (!found.ip && line.starts_with("ip=") && matchesIp(line.substr(3))) found.ip = line.substr(3);
    if (!found.country && line.starts_with("loc=") && matchesCountry(line.substr(4))) found.country = line.substr(4);
  };
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, length] = codePointAt(text.substr(at));
    // CR LF yields an empty line between the two characters, and an empty line matches neither
    // pattern.
    if (endsLine(c)) {
      look(text.substr(start, at - start));
      start = at + length;
    }
    at += length;
  }
  // The text after the last line end counts as a line, and so does the whole text when it has no
  // line end.
  look(text.substr(start));
  return found;
}

std::optional<asio::ip::address> parseAddress(std::string_view text) {
  // The parser stops at a NUL, so "ip=192.0.2.1\0junk" would pass as the
  // address before it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

// The same family and the same bytes, whatever the texts looked like.
bool sameAddress(const asio::ip::address& a, const asio::ip::address& b) {
  // An IPv4 address and its IPv4-mapped IPv6 form belong to different families here, so they never
  // compare equal.
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a.to_v4().to_bytes() == b.to_v4().to_bytes();
  return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

asio::awaitable<ConnectionEvidence> readTrace(ProbeResponse& response, const ProxyProfile& profile,
                                              std::optional<std::uint16_t> localProxyPort) {
  // The status is checked before any of the body is read.
  if (response.status() != 200) throw failure("实际 HTTPS 验证返回异常");
  std::string body;
  while (auto chunk = co_await response.readChunk()) {
    if (body.size() + chunk->size() > traceLimit) throw failure("出口探测响应异常");
    body += *chunk;
  }
  co_return traceEvidence(body, profile, localProxyPort);
}

// Closes a client the probe made itself, however the probe ends.
struct OwnedClient {
  std::shared_ptr<HttpClient> client;
  // The client is set only when the probe made it, so a caller's client is never closed here.
  ~OwnedClient() {
    if (client) client->close();
  }
};

}  // namespace

ConnectionEvidence traceEvidence(std::string_view body, const ProxyProfile& profile,
                                 std::optional<std::uint16_t> localProxyPort) {
  // The body must equal its well-formed UTF-8 form; this guarantees the precondition that
  // codePointAt relies on inside traceLines.
  if (wellFormedUtf8(body) != body) throw failure("出口探测返回了无法解析的数据");

  const auto lines = traceLines(body);
  const auto exitAddress = lines.ip ? parseAddress(*lines.ip) : std::nullopt;
  if (!exitAddress || !lines.country) throw failure("实际 HTTPS 可达，但没有取得有效出口数据");

  constexpr const char* mismatch = "实际出口与已签名授权中的预期出口不符，已停止连接";
  if (profile.expectedEgressIp) {
    const auto expected = parseAddress(*profile.expectedEgressIp);
    // An expected address that fails to parse counts as a mismatch rather than being skipped.
    if (!expected || !sameAddress(*expected, *exitAddress)) throw failure(mismatch);
  }
  // The country is compared as exact text, so "us" never equals "US".
  if (profile.expectedCountryCode && *profile.expectedCountryCode != *lines.country) throw failure(mismatch);

  return ConnectionEvidence{
      .exitIp = *lines.ip,
      .exitCountry = *lines.country,
      .verified = profile.expectedEgressIp.has_value() || profile.expectedCountryCode.has_value(),
      .localProxyPort = localProxyPort,
  };
}

asio::awaitable<ConnectionEvidence> probeExit(ProxyProfile profile, std::optional<std::uint16_t> proxyPort,
                                              ExitProbeOptions options) {
  Clock& clock = *options.clock;
  OwnedClient owned;
  auto client = options.client;
  if (!client) {
    client = std::make_shared<HttpClient>(HttpClient::Options{
        .clock = &clock, .connectLimit = std::chrono::seconds(8), .extraTrustPem = options.extraTrustPem});
    owned.client = client;
  }
  // An explicit proxyPort takes precedence over options.localProxyPort, yet the evidence still
  // records options.localProxyPort.
  const auto port = proxyPort ? proxyPort : options.localProxyPort;
  client->setProxy(port ? "PROXY 127.0.0.1:" + std::to_string(*port) : "DIRECT");

  const auto url = boost::urls::url(
      boost::urls::parse_uri("https://" + std::string(build::traceHost) + "/cdn-cgi/trace").value());
  const auto localProxyPort = options.localProxyPort;
  // The lambda captures profile by reference; this is sound because profile is a coroutine
  // parameter held in the frame for the whole request.
  auto handler = [&](ProbeResponse& response) { return readTrace(response, profile, localProxyPort); };
  try {
    co_return co_await requestNodeProbe(*client, url, handler, options.timeout, BodyEncoding::unspecified, clock);
  } catch (const TimeoutError&) {
    throw failure("经过该节点的实际 HTTPS 请求超时，未确认连接");
  } catch (const HttpError& error) {
    switch (error.kind()) {
      case ErrorKind::tls:
        throw failure("出口探测 TLS 校验失败");
      case ErrorKind::socket:
        throw failure("经过该节点的实际 HTTPS 无法建立，未确认连接");
      case ErrorKind::protocol:
        throw failure("经过该节点的实际 HTTPS 响应中断，未确认连接");
    }
    // Any error kind not listed above passes on unchanged.
    throw;
  }
}

}  // namespace velt
