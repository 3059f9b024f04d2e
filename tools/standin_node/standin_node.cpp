#include "tools/standin_node/standin_node.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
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

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

asio::ip::address loopbackAddress(const std::string& text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(text, ec);
  bool loopback = !ec && ((address.is_v4() && (address.to_v4().to_uint() >> 24) == 127) ||
                          (address.is_v6() && address.to_v6().is_loopback()));
  if (!loopback) throw std::invalid_argument("not a loopback address: " + text);
  return address;
}

}  // namespace

struct StandinNode::State {
  asio::any_io_executor executor;
  NodeOptions options;
  asio::ip::address source;
  tcp::acceptor acceptor;
  std::set<Socket> sockets;
  std::size_t carried = 0;
  std::size_t refused = 0;
  std::uint16_t port = 0;
  bool closed = false;

  State(asio::any_io_executor ex, NodeOptions opts)
      : executor(ex), options(std::move(opts)), source(loopbackAddress(options.sourceAddress)), acceptor(ex) {}

  // Registers a socket for one scope; the destructor erases it when the coroutine unwinds,
  // whichever way it returns.
  struct Tracked {
    State& state;
    Socket socket;
    Tracked(State& state, Socket socket) : state(state), socket(std::move(socket)) { state.sockets.insert(this->socket); }
    ~Tracked() { state.sockets.erase(socket); }
  };
};

namespace {

using State = StandinNode::State;

// Where the destination really is: a mapped test host, or a loopback
// literal as it stands.
std::optional<tcp::endpoint> resolve(const State& state, const NodeRequest& request) {
  // Map keys are "host:port", so a request for trace.example port 443 looks up
  // "trace.example:443".
  auto mapped = state.options.destinations.find(request.host + ":" + std::to_string(request.port));
  try {
    if (mapped != state.options.destinations.end()) {
      // A mapped endpoint is checked again, so a map entry pointing to a non-loopback address is
      // refused rather than dialled.
      return tcp::endpoint(loopbackAddress(mapped->second.address().to_string()), mapped->second.port());
    }
    return tcp::endpoint(loopbackAddress(request.host), request.port);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// The refusal is counted before the ERR line is written, so it counts even when the write fails.
awaitable<void> refuse(State& state, tcp::socket& socket, std::string reason) {
  ++state.refused;
  auto line = "ERR " + reason + "\n";
  co_await asio::async_write(socket, asio::buffer(line), tuple);
}

// The next line without its line feed, taken off the front of `buffer`;
// none when the connection ends first or sends something longer.
awaitable<std::optional<std::string>> readLine(tcp::socket& socket, std::string& buffer) {
  // The kMaxLine cap on the dynamic buffer makes the read fail once that many bytes arrive without
  // a line feed; bytes past the line feed stay in buffer for the next call.
  auto [error, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxLine), '\n', tuple);
  if (error) co_return std::nullopt;
  // n counts up to and including the line feed, so n - 1 drops it.
  std::string line = buffer.substr(0, n - 1);
  buffer.erase(0, n);
  co_return line;
}

awaitable<void> serve(std::shared_ptr<State> state, Socket client) {
  State::Tracked tracked(*state, client);
  std::string buffer;
  // A connection that ends or overruns before its handshake counts as refused without any ERR
  // line.
  auto hello = co_await readLine(*client, buffer);
  if (!hello) {
    ++state->refused;
    co_return;
  }
  auto key = decodeHandshake(*hello);
  if (!key) co_return co_await refuse(*state, *client, "malformed handshake");
  if (!state->options.realityKey.empty() && *key != state->options.realityKey) {
    co_return co_await refuse(*state, *client, "REALITY handshake refused");
  }
  auto [helloError, helloWritten] = co_await asio::async_write(*client, asio::buffer(kAccepted), tuple);
  (void)helloWritten;
  if (helloError) co_return;

  auto line = co_await readLine(*client, buffer);
  if (!line) {
    ++state->refused;
    co_return;
  }
  auto request = decodeRequest(*line);
  // Bytes the core sent after the request line, without waiting for OK, are kept here and written
  // onward first, so a pipelined payload is not lost.
  std::string early = std::move(buffer);
  if (!request) co_return co_await refuse(*state, *client, "malformed request");
  if (request->userId != state->options.userId) co_return co_await refuse(*state, *client, "unknown user");
  auto destination = resolve(*state, *request);
  if (!destination) co_return co_await refuse(*state, *client, "destination not reachable from here");

  if (state->options.delay.count() > 0) {
    asio::steady_timer wait(state->executor, state->options.delay);
    co_await wait.async_wait(tuple);
    // close may have run during the wait; without this check the node would still dial out after
    // being closed.
    if (state->closed) co_return;
  }

  auto onward = std::make_shared<tcp::socket>(state->executor);
  State::Tracked trackedOnward(*state, onward);
  boost::system::error_code error;
  onward->open(destination->protocol(), error);
  // Binding to port 0 on the source address makes the onward connection leave from the node's exit
  // address on any free port.
  if (!error) onward->bind(tcp::endpoint(state->source, 0), error);
  if (error) co_return co_await refuse(*state, *client, "cannot use the source address");
  auto [connectError] = co_await onward->async_connect(*destination, tuple);
  if (connectError) co_return co_await refuse(*state, *client, "destination refused");
  onward->set_option(tcp::no_delay(true));

  // Counted before OK is written, so a connection that fails to receive OK still counts as
  // carried.
  ++state->carried;
  auto [writeError, written] = co_await asio::async_write(*client, asio::buffer(kAccepted), tuple);
  (void)written;
  if (writeError) co_return;
  if (!early.empty()) {
    auto [earlyError, sent] = co_await asio::async_write(*onward, asio::buffer(early), tuple);
    (void)sent;
    if (earlyError) co_return;
  }
  // Both directions run together until both have ended; only the bytes going back to the core are
  // paced.
  co_await (relay(client, onward) && relay(onward, client, state->options.rateLimit));
}

awaitable<void> accept(std::shared_ptr<State> state) {
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(tuple);
    // close makes the pending accept complete with an error. Checking closed first stops the loop
    // from spinning on the closed acceptor, while any other accept error just retries.
    if (state->closed) co_return;
    if (error) continue;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(state->executor, serve(state, std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
  }
}

}  // namespace

StandinNode::StandinNode(asio::any_io_executor executor, NodeOptions options)
    : _state(std::make_shared<State>(executor, std::move(options))) {
  tcp::endpoint endpoint(loopbackAddress(_state->options.listenAddress), _state->options.port);
  _state->acceptor.open(endpoint.protocol());
  _state->acceptor.set_option(tcp::acceptor::reuse_address(true));
  _state->acceptor.bind(endpoint);
  _state->acceptor.listen();
  // With port 0 the system picks the port, and it is read back here so port() reports the real
  // one.
  _state->port = _state->acceptor.local_endpoint().port();
  asio::co_spawn(executor, accept(_state), asio::detached);
}

StandinNode::~StandinNode() { close(); }

std::uint16_t StandinNode::port() const { return _state->port; }
const NodeOptions& StandinNode::options() const { return _state->options; }
std::size_t StandinNode::carried() const { return _state->carried; }
std::size_t StandinNode::refused() const { return _state->refused; }
std::size_t StandinNode::openConnections() const { return _state->sockets.size(); }

void StandinNode::close() {
  _state->closed = true;
  boost::system::error_code ignored;
  _state->acceptor.close(ignored);
  // Sockets stay in the set; each is erased by its Tracked once the coroutine holding it sees the
  // close and returns.
  for (const auto& socket : _state->sockets) socket->close(ignored);
}

}  // namespace velt::standin
