#pragma once
// An HTTP proxy on loopback that only tunnels, as a local core's HTTP
// inbound does: it answers CONNECT host:port and then carries bytes both
// ways to where its routes send that authority, leaving from a source
// address of its own when given (the exit the trace host then reports).
// Scripts make it misbehave: any reply bytes, in pieces with delays, and no
// tunnel after them.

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
struct ProxyState;
}  // namespace detail

class ConnectProxy {
 public:
  struct Options {
    Routes routes;
    // Connections onward leave from this address (any of 127.0.0.0/8).
    std::optional<asio::ip::address> source;
    Clock* clock = &systemClock();
  };

  // A scripted answer to the next CONNECTs.
  struct Answer {
    // Sent in place of the proxy's own reply ("HTTP/1.1 200 Connection
    // established", or 502 when the authority has no route or its route
    // does not connect).
    std::vector<Piece> reply;
    // Whether the tunnel is carried after the reply; otherwise the proxy
    // closes the connection.
    bool tunnel = true;
    int times = -1;  // -1: every CONNECT; n: only the next n
  };

  // Starts listening on 127.0.0.1 at once (a MainLoop must exist).
  explicit ConnectProxy(Options options);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  // "PROXY 127.0.0.1:<port>", the client's proxy choice for it.
  std::string choice() const;

  void route(std::string authority, tcp::endpoint to);
  void script(Answer answer);

  // The authority of every CONNECT read so far, in arrival order.
  const std::vector<std::string>& targets() const;
  std::size_t openConnections() const;

 private:
  std::shared_ptr<detail::ProxyState> _state;
  detail::LoopServer _server;
};

}  // namespace velt::tools
