/*
 * Serves each accepted loopback connection as an HTTP CONNECT proxy. serve reads the request head
 * and records its authority, then takes the next scripted Answer, if any. It connects onward
 * through the routes, writes a scripted reply or its own through writePieces, and relays bytes
 * once an onward socket exists. ProxyState is shared through a shared_ptr by the ConnectProxy
 * object and every connection's coroutine, so calls to route() and script() during a test apply to
 * CONNECTs read after them.
 */
#include "tools/test_hosts/connect_proxy.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/script_queue/script_queue.h"

namespace velt::tools {

using detail::Connection;
using detail::lowerCase;

namespace detail {

struct ProxyState {
  explicit ProxyState(ConnectProxy::Options options) : options(std::move(options)) {}

  ConnectProxy::Options options;
  ScriptQueue<ConnectProxy::Answer> scripts;
  std::vector<std::string> targets;
};

}  // namespace detail

using detail::ProxyState;

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(std::shared_ptr<ProxyState> state, std::shared_ptr<Connection> c) {
  std::string head;
  // Reads until the blank line that ends the head; `head` may hold bytes past it, and `size` is
  // the offset just after "\r\n\r\n". A client that leaves before a full head gets no reply.
  auto [ec, size] = co_await asio::async_read_until(c->socket, asio::dynamic_buffer(head), "\r\n\r\n", awaitTuple);
  if (ec) co_return;
  const detail::WriteBytes write = [c](std::string_view bytes) { return detail::writeAll(c->socket, bytes); };

  // "CONNECT host:port HTTP/1.1"
  const std::string line = head.substr(0, head.find("\r\n"));
  // The request line needs two spaces and the exact, case-sensitive method "CONNECT"; "GET /
  // HTTP/1.1" or "connect x:443 HTTP/1.1" gets a 405.
  const auto space = line.find(' ');
  const auto secondSpace = line.find(' ', space + 1);
  if (space == std::string::npos || secondSpace == std::string::npos || line.substr(0, space) != "CONNECT") {
    co_await write("HTTP/1.1 405 Method Not Allowed\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    co_return;
  }
  // The text between the two spaces, e.g. "Example.com:443". It is recorded as sent; only the
  // route lookup uses the lower-cased form.
  const std::string authority = line.substr(space + 1, secondSpace - space - 1);
  state->targets.push_back(authority);

  // Empty when no script applies, which is how an unscripted proxy behaves normally.
  const auto answer = state->scripts.take();
  // Without a script the proxy tunnels; a script can only turn the tunnel off.
  const bool tunnel = !answer || answer->tunnel;
  const auto route = state->options.routes.find(lowerCase(authority));
  std::optional<tcp::socket> onward;
  // No onward connection is tried without a tunnel or a route, so `onward` stays empty and the
  // default reply becomes a 502.
  if (tunnel && route != state->options.routes.end()) {
    onward = co_await detail::connectOnward(route->second, state->options.source);
  }
  std::vector<Piece> reply;
  // A scripted reply replaces the 200 or the 502 but does not change whether the tunnel follows,
  // so a scripted error reply can still be followed by relayed bytes.
  if (answer && !answer->reply.empty()) {
    reply = answer->reply;
  } else if (onward) {
    reply.push_back(Piece{.bytes = "HTTP/1.1 200 Connection established\r\n\r\n"});
  } else {
    reply.push_back(Piece{.bytes = "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"});
  }
  // Also ends when there is no onward socket; serveOne then closes the client connection.
  if (!co_await detail::writePieces(reply, *state->options.clock, write) || !onward) co_return;

  // Kept in the Connection so that Connection::close, and so LoopServer's destructor, also closes
  // the onward leg.
  c->onward = std::move(onward);
  // Whatever the client sent after its head belongs to the tunnel.
  const std::string early = head.substr(size);
  if (!early.empty() && !co_await detail::writeAll(*c->onward, early)) co_return;
  co_await detail::relay(c->socket, *c->onward);
}

}  // namespace

// _state is built before _server, because it is declared first, and the serve lambda holds its own
// reference to it. The loop below lower-cases route keys as route() does, so they match the
// lower-cased lookup in serve.
ConnectProxy::ConnectProxy(Options options)
    : _state(std::make_shared<ProxyState>(std::move(options))),
      _server("127.0.0.1", 0, [state = _state](std::shared_ptr<Connection> c) { return serve(state, std::move(c)); }) {
  Routes lower;
  for (auto& [authority, to] : _state->options.routes) lower[lowerCase(authority)] = to;
  _state->options.routes = std::move(lower);
}

ConnectProxy::~ConnectProxy() = default;

std::uint16_t ConnectProxy::port() const { return _server.endpoint().port(); }

std::string ConnectProxy::choice() const { return "PROXY 127.0.0.1:" + std::to_string(port()); }

void ConnectProxy::route(std::string authority, tcp::endpoint to) {
  _state->options.routes[lowerCase(authority)] = to;
}

void ConnectProxy::script(Answer answer) {
  _state->scripts.add(std::move(answer));
}

const std::vector<std::string>& ConnectProxy::targets() const { return _state->targets; }

std::size_t ConnectProxy::openConnections() const { return _server.openConnections(); }

}  // namespace velt::tools
