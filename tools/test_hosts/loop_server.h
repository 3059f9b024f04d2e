#pragma once
// What the test hosts, the CONNECT proxy and the SOCKS5 server share: a
// listening socket on the loop whose connections are each served by a
// coroutine and all closed when the server goes, scripted bytes with delays,
// and the onward leg of a proxy.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/loop/clock.h"

namespace velt::tools {

using tcp = asio::ip::tcp;

// Where a proxy takes each "host:port" it is asked for.
using Routes = std::map<std::string, tcp::endpoint>;

// Bytes a fixture sends, after `delay` on its clock: `bytes` as they are,
// then `filler` bytes of filler streamed without being held in memory.
struct Piece {
  Duration delay{};
  std::string bytes;
  std::uint64_t filler = 0;
};

namespace detail {

// One accepted connection and, for a proxy, its onward leg.
struct Connection {
  explicit Connection(tcp::socket accepted) : socket(std::move(accepted)) {}
  void close();

  tcp::socket socket;
  std::optional<tcp::socket> onward;
  // Ends a wait on a clock, which closing the sockets does not.
  asio::cancellation_signal stop;
  bool finished = false;
};

// Listens on `address`:`port` (0: any free port) at once, on the loop of
// this thread, and serves every connection with `serve`. Destroying it
// stops listening and closes every connection.
class LoopServer {
 public:
  using Serve = std::function<asio::awaitable<void>(std::shared_ptr<Connection>)>;

  LoopServer(const std::string& address, std::uint16_t port, Serve serve);
  ~LoopServer();
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  tcp::endpoint endpoint() const { return _endpoint; }
  // Connections accepted and not yet closed.
  std::size_t openConnections() const;

 private:
  struct State;
  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> state);
  static asio::awaitable<void> serveOne(std::shared_ptr<State> state, std::shared_ptr<Connection> connection);

  // Shared with the connections' coroutines, which may end after this.
  std::shared_ptr<State> _state;
  tcp::endpoint _endpoint;
};

// Calls `write` with the bytes of `pieces` in order, each piece after its
// delay on `clock`, filler in blocks of 16 KiB. Gives false as soon as a
// write does (the peer went away).
using WriteBytes = std::function<asio::awaitable<bool>(std::string_view bytes)>;
asio::awaitable<bool> writePieces(const std::vector<Piece>& pieces, Clock& clock, const WriteBytes& write);

// `text` with ASCII letters in lower case: host names and header names
// compare without case.
std::string lowerCase(std::string_view text);

// Writes all of `bytes` to `socket`; false when the peer went away.
asio::awaitable<bool> writeAll(tcp::socket& socket, std::string_view bytes);

// Connects a new socket to `to`, from `source` when given (so the far end
// sees that address). Gives none when it cannot connect.
asio::awaitable<std::optional<tcp::socket>> connectOnward(tcp::endpoint to, std::optional<asio::ip::address> source);

// Carries bytes both ways until both directions have ended.
asio::awaitable<void> relay(tcp::socket& a, tcp::socket& b);

}  // namespace detail

}  // namespace velt::tools
