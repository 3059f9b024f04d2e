#pragma once
// The running stand-in core: the configured loopback inbounds (HTTP proxy
// with CONNECT and plain forwarding, SOCKS5 without authentication, and
// "mixed", which tells the two apart by the first byte), the routing rules,
// and the carrying of each allowed connection to the node of the vless
// outbound over the stand-in transport. Plain single-threaded asio.
//
// Its edges are the real core's: a tunnel is accepted (HTTP "200
// Connection established", SOCKS5 success) before anything is dialled, and
// a connection that cannot go on (the node unreachable after the core's
// five attempts, its REALITY handshake refused, a destination discarded or
// refused at the node) is then simply closed.
//
// It never reaches past the loopback range: a node, a direct destination or
// a listen address outside 127.0.0.0/8 (or ::1) is refused.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "tools/xray_standin/core_config.h"

namespace velt::standin {

class CoreServer {
 public:
  CoreServer(boost::asio::any_io_executor executor, CoreConfig config);
  ~CoreServer();
  CoreServer(const CoreServer&) = delete;
  CoreServer& operator=(const CoreServer&) = delete;

  // Binds every inbound and starts accepting. Throws
  // boost::system::system_error when an address cannot be bound.
  void open();

  // Closes the inbounds and every carried connection.
  void close();

  struct State;

 private:
  std::shared_ptr<State> _state;
};

// Whether `address` is on this machine's loopback.
bool loopback(const boost::asio::ip::address& address);

}  // namespace velt::standin
