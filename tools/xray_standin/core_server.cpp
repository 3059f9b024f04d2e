#include "tools/xray_standin/core_server.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tools/relay/relay.h"
#include "tools/standin_node/node_protocol.h"

namespace velt::standin {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Socket = std::shared_ptr<tcp::socket>;
using namespace asio::experimental::awaitable_operators;

// Completion token that hands back the error code in a tuple instead of throwing, so each step can
// give up quietly on failure.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// Cap on an HTTP request head. It is checked before each read, so the buffer may pass it by one
// read of up to 4096 bytes before the connection is dropped.
constexpr std::size_t kMaxHead = 16384;

bool loopback(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.is_v6() && address.to_v6().is_loopback();
}

// Shared through a shared_ptr by the server and every coroutine it spawns, so the config, and the
// Inbound references taken from it, outlive any connection still running.
struct CoreServer::State {
  asio::any_io_executor executor;
  CoreConfig config;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  // Each socket appears once in the set. So a socket must not be held by two overlapping Tracked
  // objects, or the first to end removes it while the other still runs.
  std::set<Socket> sockets;
  // Set by close() and checked by the accept loops and the node retry loop, so neither starts new
  // work after shutdown.
  bool closed = false;

  // Keeps a connection's socket reachable by close() for its lifetime.
  struct Tracked {
    State& state;
    Socket socket;
    Tracked(State& state, Socket socket) : state(state), socket(std::move(socket)) { state.sockets.insert(this->socket); }
    ~Tracked() { state.sockets.erase(socket); }
  };
};

namespace {

using State = CoreServer::State;

// Where a connection goes on: none when it ends there (discarded, or the
// destination could not be reached).
struct Dialed {
  // Null when the connection should just be closed.
  Socket node;
  std::string early;  // bytes that came after the node's answer line
};

// Carries bytes both ways until both directions have ended.
awaitable<void> carry(Socket client, Socket node, std::string clientEarly, std::string nodeEarly) {
  // Early bytes go out before the two relays start, so data the parser already read is not
  // reordered behind later traffic.
  if (!clientEarly.empty()) {
    auto [error, n] = co_await asio::async_write(*node, asio::buffer(clientEarly), tuple);
    (void)n;
    if (error) co_return;
  }
  if (!nodeEarly.empty()) {
    auto [error, n] = co_await asio::async_write(*client, asio::buffer(nodeEarly), tuple);
    (void)n;
    if (error) co_return;
  }
  // Runs both directions at once and waits until both coroutines have completed.
  co_await (relay(client, node) && relay(node, client));
}

// Reads until `buffer` holds at least `size` bytes.
awaitable<bool> fill(tcp::socket& socket, std::string& buffer, std::size_t size) {
  std::array<char, 4096> chunk;
  while (buffer.size() < size) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), tuple);
    // Bytes that arrive together with an error are still kept. A read that ends the stream after
    // enough data has come still counts as success.
    buffer.append(chunk.data(), n);
    if (error) co_return buffer.size() >= size;
  }
  co_return true;
}

std::optional<asio::ip::address> literal(std::string_view host) {
  boost::system::error_code ec;
  // Only numeric addresses are accepted: a name such as "localhost" gives none here, and it is
  // never resolved.
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

awaitable<std::optional<Socket>> connectLoopback(const asio::any_io_executor& executor, std::string_view host,
                                                 std::uint16_t port) {
  auto address = literal(host);
  if (!address || !loopback(*address)) co_return std::nullopt;
  auto socket = std::make_shared<tcp::socket>(executor);
  auto [error] = co_await socket->async_connect(tcp::endpoint(*address, port), tuple);
  if (error) co_return std::nullopt;
  socket->set_option(tcp::no_delay(true));
  co_return socket;
}

// Sends `line` and reads the node's answer line; true when it is "OK", with
// whatever came after it in `early`.
awaitable<bool> exchange(tcp::socket& node, std::string line, std::string& early) {
  auto [writeError, written] = co_await asio::async_write(node, asio::buffer(line), tuple);
  (void)written;
  if (writeError) co_return false;
  std::string answer;
  auto [readError, n] = co_await asio::async_read_until(node, asio::dynamic_buffer(answer, kMaxLine), '\n', tuple);
  // The compared slice runs up to and including the newline, so kAccepted must carry its own line
  // ending to match.
  if (readError || answer.substr(0, n) != kAccepted) co_return false;
  early = answer.substr(n);
  co_return true;
}

// The connection to the node with its handshake done. Like the real core's
// dial, which its REALITY handshake is part of: five attempts, waiting 0,
// 200, 400, 600 and 800 ms after each failed one, before it gives up.
awaitable<std::optional<Socket>> dialNode(State& state, const Outbound& outbound) {
  constexpr int kAttempts = 5;
  constexpr auto kBackoffStep = std::chrono::milliseconds(200);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Tracked while the handshake runs so close() can abort a node that is slow to answer. Once
    // the coroutine returns, the registration ends and the caller tracks the socket again.
    if (auto socket = co_await connectLoopback(state.executor, outbound.address, outbound.port)) {
      State::Tracked tracked(state, *socket);
      // Named, not built inside the co_await: GCC 12 destroys such
      // temporaries twice.
      auto handshake = encodeHandshake(outbound.realityKey);
      std::string early;
      if (co_await exchange(**socket, std::move(handshake), early)) co_return *socket;
      boost::system::error_code ignored;
      (*socket)->close(ignored);
    }
    // The wait follows every failed attempt, the last one too. With attempt running 0 to 4, the
    // waits are 0, 200, 400, 600 and 800 ms, so giving up takes at least two seconds.
    asio::steady_timer wait(state.executor, kBackoffStep * attempt);
    co_await wait.async_wait(tuple);
    // Checked after the wait so a shutdown during the backoff stops further attempts.
    if (state.closed) break;
  }
  co_return std::nullopt;
}

awaitable<Dialed> dial(State& state, const Inbound& inbound, const std::string& host, std::uint16_t port) {
  // The returned reference points into state.config, which lives as long as state does.
  const auto& outbound = route(state.config, inbound.tag, host, port);
  Dialed dialed;
  switch (outbound.protocol) {
    case Outbound::Protocol::blackhole:
      co_return dialed;
    case Outbound::Protocol::freedom: {
      auto socket = co_await connectLoopback(state.executor, host, port);
      if (socket) dialed.node = *socket;
      co_return dialed;
    }
    case Outbound::Protocol::vless:
      break;
  }
  auto socket = co_await dialNode(state, outbound);
  if (!socket) co_return dialed;
  // The vision flow needs the REALITY connection itself, and a header
  // disguise wraps it: the real core gives up on every connection here
  // ("XTLS only supports TLS and REALITY directly for now."), after the
  // dial and without another.
  if (outbound.vision && outbound.httpHeader) co_return dialed;
  State::Tracked tracked(state, *socket);
  auto request = encodeRequest({outbound.userId, host, port});
  // Bytes the node sent after its answer line become the early bytes carried back to the client.
  if (co_await exchange(**socket, std::move(request), dialed.early)) dialed.node = *socket;
  co_return dialed;
}

// SOCKS5, CONNECT only, no authentication.
awaitable<void> serveSocks(State& state, Socket client, const Inbound& inbound, std::string buffer) {
  // The first byte must be SOCKS version 5. The second is the number of method bytes that follow.
  if (!co_await fill(*client, buffer, 2) || buffer[0] != 0x05) co_return;
  const std::size_t methods = static_cast<unsigned char>(buffer[1]);
  if (!co_await fill(*client, buffer, 2 + methods)) co_return;
  // Method 0 is "no authentication". If it is not offered, 0xff is sent to refuse, and the
  // connection ends.
  const bool noAuth = buffer.substr(2, methods).find('\0') != std::string::npos;
  const std::string choice{'\x05', noAuth ? '\x00' : '\xff'};
  auto [choiceError, n1] = co_await asio::async_write(*client, asio::buffer(choice), tuple);
  (void)n1;
  if (choiceError || !noAuth) co_return;
  // The greeting is consumed so the request that follows starts at index 0.
  buffer.erase(0, 2 + methods);

  // Five bytes are enough to see version, command, reserved, address type and, for a domain, its
  // length byte.
  if (!co_await fill(*client, buffer, 5)) co_return;
  const auto command = buffer[1];
  const auto type = static_cast<unsigned char>(buffer[3]);
  std::string host;
  std::size_t end = 0;
  if (type == 0x01) {
    end = 4 + 4 + 2;
    if (!co_await fill(*client, buffer, end)) co_return;
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(buffer.begin() + 4, 4, bytes.begin());
    host = asio::ip::address_v4(bytes).to_string();
  } else if (type == 0x03) {
    // A domain address is length-prefixed, so a length of 11 gives end = 5 + 11 + 2 = 18, with the
    // port in bytes 16 and 17.
    const std::size_t length = static_cast<unsigned char>(buffer[4]);
    end = 5 + length + 2;
    if (!co_await fill(*client, buffer, end)) co_return;
    host = buffer.substr(5, length);
  } else if (type == 0x04) {
    end = 4 + 16 + 2;
    if (!co_await fill(*client, buffer, end)) co_return;
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(buffer.begin() + 4, 16, bytes.begin());
    host = asio::ip::address_v6(bytes).to_string();
  } else {
    co_return;
  }
  // The port is big-endian. Bytes 0x01 0xBB give 443.
  const auto port = static_cast<std::uint16_t>((static_cast<unsigned char>(buffer[end - 2]) << 8) |
                                                static_cast<unsigned char>(buffer[end - 1]));
  // What remains is payload the client sent early. It is forwarded once the destination is
  // reached.
  buffer.erase(0, end);

  // The inbound's own address and port, as the real core answers.
  auto reply = [&](char code) {
    // Version 5, the reply code, then a reserved zero, then the bound address and port, matching
    // the request layout.
    std::string answer{'\x05', code, '\x00'};
    if (inbound.listen.is_v4()) {
      answer += '\x01';
      for (auto byte : inbound.listen.to_v4().to_bytes()) answer += static_cast<char>(byte);
    } else {
      answer += '\x04';
      for (auto byte : inbound.listen.to_v6().to_bytes()) answer += static_cast<char>(byte);
    }
    answer += static_cast<char>(inbound.port >> 8);
    answer += static_cast<char>(inbound.port & 0xff);
    return answer;
  };
  if (command != 0x01) {
    // Code 7 is SOCKS5's "command not supported", used for BIND and UDP ASSOCIATE.
    auto answer = reply('\x07');
    co_await asio::async_write(*client, asio::buffer(answer), tuple);
    co_return;
  }
  // Success comes with the handshake, before anything is dialled: a node
  // that cannot be reached, or a destination routed nowhere, only ends the
  // connection afterwards.
  auto answer = reply('\x00');
  auto [replyError, n2] = co_await asio::async_write(*client, asio::buffer(answer), tuple);
  (void)n2;
  if (replyError) co_return;
  auto dialed = co_await dial(state, inbound, host, port);
  if (!dialed.node) co_return;
  State::Tracked tracked(state, dialed.node);
  co_await carry(client, dialed.node, std::move(buffer), std::move(dialed.early));
}

// "host:port" or "[v6]:port"; none when malformed.
std::optional<std::pair<std::string, std::uint16_t>> authority(std::string_view text, std::uint16_t defaultPort) {
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // A bracketed host may hold colons. "[::1]:8080" gives host "::1" and port 8080, and "[::1]"
    // alone keeps the default port.
    host = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    // The last colon splits, so "example.com:443" gives "example.com" and 443. Text without a
    // colon keeps the default port.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  unsigned number = defaultPort;
  if (!port.empty()) {
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size()) return std::nullopt;
  }
  // Port 0 is refused. This is what makes a CONNECT target without a port fail, since its default
  // is 0. Values such as 70000 are refused too.
  if (number == 0 || number > 65535) return std::nullopt;
  return std::pair{std::string(host), static_cast<std::uint16_t>(number)};
}

std::string status(int code, std::string_view reason) {
  // Every status answer has an empty body and asks for the connection to close, since the handler
  // returns right after sending it.
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
         "\r\nConnection: close\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n";
}

// An HTTP proxy request: CONNECT tunnels, and plain requests in absolute
// form passed on in origin form.
awaitable<void> serveHttp(State& state, Socket client, const Inbound& inbound, std::string buffer) {
  std::array<char, 4096> chunk;
  std::size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead) co_return;
    auto [error, n] = co_await client->async_read_some(asio::buffer(chunk), tuple);
    if (error) co_return;
    buffer.append(chunk.data(), n);
  }
  // The head keeps the CRLF ending its last header line, so the header loop below sees every
  // header ended the same way. rest holds body bytes already read.
  std::string head = buffer.substr(0, headEnd + 2);
  std::string rest = buffer.substr(headEnd + 4);
  auto lineEnd = head.find("\r\n");
  std::string_view line(head.data(), lineEnd);
  auto firstSpace = line.find(' ');
  // The request line is split at its first and last space. A line with one space, such as "GET /",
  // has both at the same spot and gets a 400.
  auto secondSpace = line.rfind(' ');
  auto answer = [&](std::string text) -> awaitable<void> {
    co_await asio::async_write(*client, asio::buffer(text), tuple);
  };
  if (firstSpace == std::string_view::npos || secondSpace == firstSpace) {
    co_await answer(status(400, "Bad Request"));
    co_return;
  }
  const std::string method(line.substr(0, firstSpace));
  const std::string target(line.substr(firstSpace + 1, secondSpace - firstSpace - 1));
  const std::string version(line.substr(secondSpace + 1));

  std::optional<std::pair<std::string, std::uint16_t>> destination;
  std::string forward;
  if (method == "CONNECT") {
    destination = authority(target, 0);
  } else if (target.starts_with("http://")) {
    auto pathStart = target.find('/', 7);
    destination = authority(std::string_view(target).substr(7, pathStart - 7), 80);
    std::string path = pathStart == std::string::npos ? "/" : target.substr(pathStart);
    forward = method + " " + path + " " + version + "\r\n";
    // Headers meant for the proxy stop here.
    std::string_view headers = std::string_view(head).substr(lineEnd + 2);
    while (!headers.empty()) {
      auto end = headers.find("\r\n");
      auto header = headers.substr(0, end);
      std::string lower(header.substr(0, header.find(':')));
      // Header names are compared case-insensitively, so "Proxy-Authorization" and
      // "PROXY-CONNECTION" are both dropped.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!lower.starts_with("proxy-")) forward.append(header).append("\r\n");
      headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    }
    // The blank line ending the head is restored, followed by any body bytes already read.
    forward += "\r\n" + rest;
  }
  if (!destination) {
    co_await answer(status(400, "Bad Request"));
    co_return;
  }

  // A tunnel is established before anything is dialled: a node that cannot
  // be reached, or a destination routed nowhere, only ends the connection
  // afterwards. A plain request whose answer never comes gets a 503.
  if (method == "CONNECT") {
    auto established = std::string("HTTP/1.1 200 Connection established\r\n\r\n");
    auto [error, n] = co_await asio::async_write(*client, asio::buffer(established), tuple);
    (void)n;
    if (error) co_return;
  }
  auto dialed = co_await dial(state, inbound, destination->first, destination->second);
  if (!dialed.node) {
    auto unavailable = status(503, "Service Unavailable");
    // A CONNECT client has already had its 200, so a failed dial only closes the tunnel.
    if (method != "CONNECT") co_await answer(std::move(unavailable));
    co_return;
  }
  State::Tracked tracked(state, dialed.node);
  // A CONNECT carries whatever followed the head as is. A plain request carries the rewritten head
  // instead.
  co_await carry(client, dialed.node, std::move(method == "CONNECT" ? rest : forward), std::move(dialed.early));
}

awaitable<void> serve(std::shared_ptr<State> state, Socket client, const Inbound& inbound) {
  // The client socket stays tracked for the whole connection, including while its destination is
  // dialled.
  State::Tracked tracked(*state, client);
  std::string buffer;
  if (!co_await fill(*client, buffer, 1)) co_return;
  const bool socks = inbound.protocol == Inbound::Protocol::socks ||
                     (inbound.protocol == Inbound::Protocol::mixed && buffer[0] == 0x05);
  if (socks) {
    co_await serveSocks(*state, client, inbound, std::move(buffer));
  } else {
    co_await serveHttp(*state, client, inbound, std::move(buffer));
  }
}

awaitable<void> accept(std::shared_ptr<State> state, tcp::acceptor& acceptor, const Inbound& inbound) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(tuple);
    // close() closes the acceptor, which ends the pending accept. The flag tells that apart from
    // transient accept errors, which are skipped.
    if (state->closed) co_return;
    if (error) continue;
    socket.set_option(tcp::no_delay(true));
    // Each connection runs detached and holds its own copy of the state pointer.
    asio::co_spawn(state->executor, serve(state, std::make_shared<tcp::socket>(std::move(socket)), inbound),
                   asio::detached);
  }
}

}  // namespace

CoreServer::CoreServer(asio::any_io_executor executor, CoreConfig config)
    : _state(std::make_shared<State>(State{std::move(executor), std::move(config), {}, {}, false})) {}

// Closing on destruction ends the accept loops and shuts every tracked socket.
CoreServer::~CoreServer() { close(); }

void CoreServer::open() {
  for (const auto& inbound : _state->config.inbounds) {
    // The address check runs before binding, and accept loops start only after every inbound is
    // bound. A throw part way therefore leaves no inbound accepting.
    if (!loopback(inbound.listen)) {
      throw boost::system::system_error(asio::error::address_family_not_supported,
                                        "the stand-in core listens on loopback only");
    }
    auto acceptor = std::make_unique<tcp::acceptor>(_state->executor);
    tcp::endpoint endpoint(inbound.listen, inbound.port);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    _state->acceptors.push_back(std::move(acceptor));
  }
  // Acceptors were pushed in inbound order, so index i pairs each acceptor with its inbound.
  for (std::size_t i = 0; i < _state->acceptors.size(); ++i) {
    asio::co_spawn(_state->executor, accept(_state, *_state->acceptors[i], _state->config.inbounds[i]),
                   asio::detached);
  }
}

void CoreServer::close() {
  // Set first so that accept loops woken by the closes below, and node dials that are backing off,
  // stop instead of continuing.
  _state->closed = true;
  boost::system::error_code ignored;
  for (auto& acceptor : _state->acceptors) acceptor->close(ignored);
  // Closing cancels the pending operations on each socket. Each Tracked removes its own entry
  // later, when its coroutine unwinds.
  for (const auto& socket : _state->sockets) socket->close(ignored);
}

}  // namespace velt::standin
