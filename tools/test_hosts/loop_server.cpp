/*
 * Implements LoopServer and the helpers the fixtures share. acceptLoop accepts connections, keeps
 * each in State's list and spawns serveOne with the connection's cancellation slot. serveOne runs
 * the Serve callback, then marks the connection finished, closes it and removes it from the list.
 * The destructor sets `stopped`, closes the acceptor and each connection, and posts a terminal
 * cancellation for each. State outlives the LoopServer through shared_ptr, so coroutines that
 * finish later still find their list and flag.
 */
#include "tools/test_hosts/loop_server.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdio>
#include <exception>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/loop/async.h"

namespace velt::tools::detail {

using boost::system::error_code;

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// Copies one direction in blocks of up to 16 KiB until a read fails, end of stream included, or a
// write fails.
asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16 * 1024> data{};
  for (;;) {
    auto [readError, read] = co_await from.async_read_some(asio::buffer(data), awaitTuple);
    if (readError) break;
    auto [writeError, written] = co_await asio::async_write(to, asio::buffer(data, read), awaitTuple);
    if (writeError) break;
  }
  error_code ignored;
  // Half-closes only the sending side of `to`, so its peer sees end of stream while the other
  // direction may go on.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

void Connection::close() {
  error_code ignored;
  socket.close(ignored);
  // The onward leg is closed together with the client socket, which ends both pipes of a relay.
  if (onward) onward->close(ignored);
}

struct LoopServer::State {
  explicit State(Serve serve) : acceptor(loopExecutor()), serve(std::move(serve)) {}

  tcp::acceptor acceptor;
  Serve serve;
  // Read by the accept loop and serveOne after their awaits, to tell a shutdown from a real error.
  bool stopped = false;
  std::list<std::shared_ptr<Connection>> connections;
};

LoopServer::LoopServer(const std::string& address, std::uint16_t port, Serve serve)
    : _state(std::make_shared<State>(std::move(serve))) {
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  auto& acceptor = _state->acceptor;
  acceptor.open(endpoint.protocol());
  // Allows binding a port left in TIME_WAIT by an earlier run.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  // With port 0, this holds the port the system actually chose.
  _endpoint = acceptor.local_endpoint();
  spawn(acceptLoop(_state));
}

LoopServer::~LoopServer() {
  // Set before the acceptor is closed, so the accept that then fails ends the loop instead of
  // retrying.
  _state->stopped = true;
  error_code ignored;
  _state->acceptor.close(ignored);
  // Closing does not remove entries; each serveOne removes its own once it ends.
  for (auto& c : _state->connections) {
    c->close();
    // Cancellation is emitted from a step of the loop, never from outside.
    if (MainLoop::current() != nullptr) {
      asio::post(loopExecutor(), [c] {
        // A coroutine that already ended before this step is not signalled; the copy of `c` in the
        // lambda keeps the connection alive until then.
        if (!c->finished) c->stop.emit(asio::cancellation_type::terminal);
      });
    }
  }
}

std::size_t LoopServer::openConnections() const { return _state->connections.size(); }

asio::awaitable<void> LoopServer::acceptLoop(std::shared_ptr<State> state) {
  while (!state->stopped) {
    auto [ec, socket] = co_await state->acceptor.async_accept(awaitTuple);
    // Any other accept error is skipped and accepting goes on.
    if (state->stopped || ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    error_code ignored;
    // Turns off Nagle so small scripted pieces leave at once; a failure is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(std::move(socket));
    state->connections.push_back(c);
    // Binds the coroutine to the connection's signal, so the destructor can cancel a wait that
    // closing the sockets would not end.
    spawn(serveOne(state, c), c->stop.slot());
  }
}

asio::awaitable<void> LoopServer::serveOne(std::shared_ptr<State> state, std::shared_ptr<Connection> c) {
  try {
    co_await state->serve(c);
  } catch (const std::exception& e) {
    // Errors judged to be cancellation, or any error after the server stopped, are not printed.
    if (!isCancellation(std::current_exception()) && !state->stopped) {
      std::fprintf(stderr, "test server: %s\n", e.what());
    }
  }
  // Set before closing so a cancellation posted by the destructor skips this connection.
  c->finished = true;
  c->close();
  state->connections.remove(c);
}

asio::awaitable<bool> writePieces(const std::vector<Piece>& pieces, Clock& clock, const WriteBytes& write) {
  // A 16 KiB block cycling through 'a' to 'z', built once. A piece with filler 40000 is written as
  // 16384, 16384 and 7232 bytes.
  static const std::string filler = [] {
    std::string block(16 * 1024, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    return block;
  }();
  for (const auto& piece : pieces) {
    // The delay comes before the piece's bytes, so a first piece with a delay holds back
    // everything.
    if (piece.delay > Duration::zero()) co_await clock.sleep(piece.delay);
    if (!piece.bytes.empty()) {
      const std::string_view bytes = piece.bytes;
      if (!co_await write(bytes)) co_return false;
    }
    for (std::uint64_t left = piece.filler; left > 0;) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, filler.size()));
      const std::string_view block(filler.data(), size);
      if (!co_await write(block)) co_return false;
      left -= size;
    }
  }
  co_return true;
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

asio::awaitable<bool> writeAll(tcp::socket& socket, std::string_view bytes) {
  // async_write completes only when every byte is written or an error occurs.
  auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), awaitTuple);
  co_return !ec;
}

asio::awaitable<std::optional<tcp::socket>> connectOnward(tcp::endpoint to, std::optional<asio::ip::address> source) {
  tcp::socket socket(co_await asio::this_coro::executor);
  error_code ec;
  socket.open(to.protocol(), ec);
  // Port 0 lets the system pick a free port on the source address.
  if (!ec && source) socket.bind(tcp::endpoint(*source, 0), ec);
  if (ec) co_return std::nullopt;
  auto [connectError] = co_await socket.async_connect(to, awaitTuple);
  if (connectError) co_return std::nullopt;
  // The result of setting this option is not checked.
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::optional<tcp::socket>(std::move(socket));
}

asio::awaitable<void> relay(tcp::socket& a, tcp::socket& b) {
  using namespace asio::experimental::awaitable_operators;
  // Completes once both pipes have ended; each pipe ends by half-closing the socket it writes to.
  co_await (pipe(a, b) && pipe(b, a));
}

}  // namespace velt::tools::detail
