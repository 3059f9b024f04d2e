/*
 * Serves each accepted loopback connection as a SOCKS5 server, in the same shape as the CONNECT
 * proxy. serve first adds an Exchange for the connection, then reads the greeting and takes the
 * next script. It writes the method choice, reads the CONNECT request through readDestination,
 * looks the "host:port" up in the lower-cased routes, connects onward, writes the connect reply
 * and relays. The Exchange keeps the raw greeting and request bytes even when the exchange stops
 * midway, so tests can check exactly what a client sent.
 */
#include "tools/test_hosts/socks_server.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/script_queue/script_queue.h"

namespace velt::tools {

using detail::Connection;
using detail::lowerCase;

namespace detail {

struct SocksState {
  explicit SocksState(SocksServer::Options options) : options(std::move(options)) {}

  SocksServer::Options options;
  ScriptQueue<SocksServer::Answer> scripts;
  std::vector<SocksServer::Exchange> exchanges;
};

}  // namespace detail

using detail::SocksState;

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// Appends exactly `count` bytes to `into`; false when the client went away.
asio::awaitable<bool> readExactly(tcp::socket& socket, std::string& into, std::size_t count) {
  // Resizing first lets async_read fill the new tail in place; on failure the string keeps its
  // larger size.
  const auto start = into.size();
  into.resize(start + count);
  auto [ec, read] = co_await asio::async_read(socket, asio::buffer(into.data() + start, count), awaitTuple);
  co_return !ec;
}

// The "host:port" a CONNECT request names, or none for a request this
// server does not take. Reads the rest of the request into `request`.
asio::awaitable<std::optional<std::string>> readDestination(tcp::socket& socket, std::string& request) {
  // The first four bytes are version, command, reserved and address type; only command 0x01,
  // CONNECT, is taken, and the version is not checked.
  if (!co_await readExactly(socket, request, 4) || request[1] != 0x01) co_return std::nullopt;
  std::string host;
  switch (request[3]) {
    case 0x01: {
      // The IPv4 address sits at offsets 4 to 7.
      if (!co_await readExactly(socket, request, 4)) co_return std::nullopt;
      asio::ip::address_v4::bytes_type bytes;
      std::copy_n(request.begin() + 4, 4, bytes.begin());
      host = asio::ip::address_v4(bytes).to_string();
      break;
    }
    case 0x03: {
      // The domain form has a length byte at offset 4 and then the name; "Example.com" (11) takes
      // offsets 5 to 15.
      if (!co_await readExactly(socket, request, 1)) co_return std::nullopt;
      const auto length = static_cast<unsigned char>(request[4]);
      if (!co_await readExactly(socket, request, length)) co_return std::nullopt;
      host = request.substr(5, length);
      break;
    }
    case 0x04: {
      if (!co_await readExactly(socket, request, 16)) co_return std::nullopt;
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(request.begin() + 4, 16, bytes.begin());
      // Brackets keep the address apart from the port, e.g. "[::1]:443".
      host = "[" + asio::ip::address_v6(bytes).to_string() + "]";
      break;
    }
    default:
      co_return std::nullopt;
  }
  // The port is the last two bytes, big-endian: 0x01 0xBB gives 443. Only the host is lower-cased;
  // a dotted or bracketed address is unchanged by it.
  if (!co_await readExactly(socket, request, 2)) co_return std::nullopt;
  const auto high = static_cast<unsigned char>(request[request.size() - 2]);
  const auto low = static_cast<unsigned char>(request[request.size() - 1]);
  co_return lowerCase(host) + ":" + std::to_string(high << 8 | low);
}

// Wraps raw byte values as a single piece with no delay.
std::vector<Piece> bytes(std::initializer_list<unsigned char> values) {
  return {Piece{.bytes = std::string(values.begin(), values.end())}};
}

asio::awaitable<void> serve(std::shared_ptr<SocksState> state, std::shared_ptr<Connection> c) {
  // An index rather than a reference, because other connections may grow the vector while this
  // coroutine waits. The entry exists even for a client that sends nothing.
  const std::size_t index = state->exchanges.size();
  state->exchanges.emplace_back();
  const detail::WriteBytes write = [c](std::string_view bytes) { return detail::writeAll(c->socket, bytes); };
  Clock& clock = *state->options.clock;

  std::string greeting;
  if (!co_await readExactly(c->socket, greeting, 2)) co_return;
  // The second byte counts the methods that follow; "05 01 00" ends as a three-byte greeting.
  const auto methods = static_cast<unsigned char>(greeting[1]);
  if (!co_await readExactly(c->socket, greeting, methods)) co_return;
  state->exchanges[index].greeting = greeting;

  // The script is taken only after a full greeting, so a client that leaves earlier consumes none.
  const auto answer = state->scripts.take();
  const auto choice = answer && answer->methodChoice ? *answer->methodChoice : bytes({0x05, 0x00});
  if (!co_await detail::writePieces(choice, clock, write)) co_return;

  std::string request;
  const auto destination = co_await readDestination(c->socket, request);
  // Stored before the check, so a rejected or cut request still shows the bytes that arrived.
  state->exchanges[index].request = request;
  if (!destination) co_return;

  const bool tunnel = !answer || answer->tunnel;
  const auto route = state->options.routes.find(*destination);
  std::optional<tcp::socket> onward;
  if (tunnel && route != state->options.routes.end()) {
    onward = co_await detail::connectOnward(route->second, state->options.source);
  }
  // 0x04 unless an onward socket is open, so a route that fails to connect and a missing route
  // both answer 05 04.
  const unsigned char outcome = onward ? 0x00 : 0x04;
  // A scripted connect reply replaces the status but not the tunnel decision.
  const auto reply = answer && answer->connectReply ? *answer->connectReply
                                                    : bytes({0x05, outcome, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
  if (!co_await detail::writePieces(reply, clock, write) || !onward) co_return;

  c->onward = std::move(onward);
  co_await detail::relay(c->socket, *c->onward);
}

}  // namespace

// Lower-cases route keys, as route() does, because readDestination lower-cases the host it
// returns.
SocksServer::SocksServer(Options options)
    : _state(std::make_shared<SocksState>(std::move(options))),
      _server("127.0.0.1", 0, [state = _state](std::shared_ptr<Connection> c) { return serve(state, std::move(c)); }) {
  Routes lower;
  for (auto& [authority, to] : _state->options.routes) lower[lowerCase(authority)] = to;
  _state->options.routes = std::move(lower);
}

SocksServer::~SocksServer() = default;

std::uint16_t SocksServer::port() const { return _server.endpoint().port(); }

void SocksServer::route(std::string authority, tcp::endpoint to) {
  _state->options.routes[lowerCase(authority)] = to;
}

void SocksServer::script(Answer answer) {
  _state->scripts.add(std::move(answer));
}

const std::vector<SocksServer::Exchange>& SocksServer::exchanges() const { return _state->exchanges; }

std::size_t SocksServer::openConnections() const { return _server.openConnections(); }

}  // namespace velt::tools
