#pragma once
// Proof that a connection really leaves where its grant said: a real HTTPS
// request to the trace host through the local core, whose answer names the
// exit address and country, compared with the exit the signed grant
// promised.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/api/http_client.h"
#include "app/core/connection_evidence.h"
#include "app/loop/clock.h"
#include "app/model/proxy_profile.h"

namespace velt {

struct ExitProbeOptions {
  // The client to ask with; it keeps the proxy choice the probe sets and
  // stays open for its owner. When null the probe makes its own (connection
  // limit 8 s) and closes it at once afterwards.
  std::shared_ptr<HttpClient> client;
  // The connection's HTTP inbound: the route when no proxy port is given,
  // and what the evidence records.
  std::optional<std::uint16_t> localProxyPort;
  // Bounds the whole exchange.
  Duration timeout = std::chrono::seconds(12);
  // The clock of that limit and of a client the probe makes.
  Clock* clock = &systemClock();
  // Trust anchors for a client the probe makes; empty in the program.
  std::string extraTrustPem;
};

// GET of the trace host's /cdn-cgi/trace through the HTTP proxy on
// 127.0.0.1:`proxyPort`, else on 127.0.0.1:`options.localProxyPort`, else
// directly; the chosen route is set as the client's proxy choice and stays
// there. The answer must be 200 with at most 16384 bytes of strict UTF-8
// holding a line "ip=<address>" and a line "loc=<two capital letters>"
// (the first of each counts). The address is compared with the grant's
// expected exit address as an address (two texts of one IPv6 address are
// equal), the country exactly.
//
// Every failure it makes is a retryable CoreFailure: "经过该节点的实际 HTTPS
// 请求超时，未确认连接" (the limit passed), "出口探测 TLS 校验失败", "经过该节点的
// 实际 HTTPS 无法建立，未确认连接" (socket), "经过该节点的实际 HTTPS 响应中断，未确认
// 连接" (HTTP protocol), "出口探测返回了无法解析的数据", "实际 HTTPS 验证返回异常"
// (not 200), "出口探测响应异常" (too long), "实际 HTTPS 可达，但没有取得有效出口
// 数据" and "实际出口与已签名授权中的预期出口不符，已停止连接". Anything else, a
// cancellation included, passes on as it is. Cancelling it, or closing the
// client, ends the request at once.
asio::awaitable<ConnectionEvidence> probeExit(ProxyProfile profile, std::optional<std::uint16_t> proxyPort = std::nullopt,
                                              ExitProbeOptions options = {});

// The evidence in the body of a trace answer: strict UTF-8 with a line
// "ip=<address>" and a line "loc=<two capital letters>" (the first of each
// counts), compared with the exit `profile` expects. Throws the retryable
// CoreFailure "出口探测返回了无法解析的数据", "实际 HTTPS 可达，但没有取得有效出口
// 数据" or "实际出口与已签名授权中的预期出口不符，已停止连接".
ConnectionEvidence traceEvidence(std::string_view body, const ProxyProfile& profile,
                                 std::optional<std::uint16_t> localProxyPort);

}  // namespace velt
