#pragma once
// A SOCKS5 server on loopback (RFC 1928, no authentication), as a local
// core's SOCKS inbound: it reads the greeting and a CONNECT request for a
// domain name, IPv4 or IPv6 address, connects to where its routes send
// "host:port" (from a source address of its own when given), replies and
// carries bytes both ways. Scripts make it misbehave byte by byte: any
// method choice and connect reply, in pieces with delays, and no tunnel
// after them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "app/loop/clock.h"
#include "tools/test_hosts/loop_server.h"

namespace velt::tools {

namespace detail {
struct SocksState;
}  // namespace detail

class SocksServer {
 public:
  struct Options {
    Routes routes;
    std::optional<asio::ip::address> source;
    Clock* clock = &systemClock();
  };

  // A scripted answer for the next connections. An unset reply is the
  // server's own: method choice 05 00; connect reply 05 00 00 01 and a
  // zero IPv4 address and port when the route connected, 05 04 (host
  // unreachable) with the same tail when it did not.
  struct Answer {
    std::optional<std::vector<Piece>> methodChoice;
    std::optional<std::vector<Piece>> connectReply;
    bool tunnel = true;  // carry bytes after the connect reply, or close
    int times = -1;
  };

  // What one client sent before the tunnel, byte for byte.
  struct Exchange {
    std::string greeting;
    std::string request;
  };

  explicit SocksServer(Options options);
  ~SocksServer();
  SocksServer(const SocksServer&) = delete;
  SocksServer& operator=(const SocksServer&) = delete;

  std::uint16_t port() const;
  void route(std::string authority, tcp::endpoint to);
  void script(Answer answer);

  // One entry per accepted connection, in arrival order.
  const std::vector<Exchange>& exchanges() const;
  std::size_t openConnections() const;

 private:
  std::shared_ptr<detail::SocksState> _state;
  detail::LoopServer _server;
};

}  // namespace velt::tools
