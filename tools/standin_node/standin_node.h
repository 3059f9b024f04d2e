#pragma once
// A stand-in proxy node: accepts the stand-in core's connections, checks the
// user id they present, and connects onward to the destination from a
// loopback source address of its own, so whatever it reaches sees the
// node's own exit address, as a real exit would show. Destinations are
// mapped: the test host names go to the local test hosts; a loopback IP
// literal is reached as it is; anything else is refused, so a node never
// sends a byte off this machine.
//
// Plain single-threaded asio on the executor it is given: tests run it
// in-process on the application's loop, the demo as a program of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velt::standin {

struct NodeOptions {
  // The id the core must present (the profile's uuid).
  std::string userId;
  // The node's exit: the source address of every onward connection.
  std::string sourceAddress = "127.0.0.2";
  // Where a destination "host:port" really is, e.g. "trace.example:443" ->
  // 127.0.0.1:40123 (the test hosts' routes). Only loopback endpoints are
  // used.
  std::map<std::string, boost::asio::ip::tcp::endpoint> destinations;
  std::string listenAddress = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  // How far away the node seems: every connection waits this long before
  // it is carried onward, so each request through the node takes at least
  // this much longer.
  std::chrono::milliseconds delay{0};
  // Bytes per second carried back to the core on each connection (what a
  // download through the node gets); 0: as fast as loopback goes.
  std::uint64_t rateLimit = 0;
  // The REALITY public key the core must present, unpadded base64url as the
  // core writes it; another key fails the handshake, as a REALITY server
  // of another key refuses. Empty: any key.
  std::string realityKey;
};

class StandinNode {
 public:
  // Listens at once. Throws boost::system::system_error when the address
  // cannot be bound, std::invalid_argument for a non-loopback address.
  StandinNode(boost::asio::any_io_executor executor, NodeOptions options);
  // Stops listening and closes every connection.
  ~StandinNode();
  StandinNode(const StandinNode&) = delete;
  StandinNode& operator=(const StandinNode&) = delete;

  std::uint16_t port() const;
  const NodeOptions& options() const;

  // Connections carried onward, and connections turned away (another
  // REALITY key, wrong user id, unknown or unreachable destination,
  // malformed request).
  std::size_t carried() const;
  std::size_t refused() const;
  // Sockets open right now; a carried connection holds two.
  std::size_t openConnections() const;

  void close();

  struct State;

 private:
  std::shared_ptr<State> _state;
};

}  // namespace velt::standin
