// The HTTP client itself: streaming bodies, the CONNECT tunnel, the idle
// limit and the forced close, against the reference controller.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "app/api/http_client.h"
#include "app/loop/async.h"
#include "tests/support/background.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using test::TestLoop;

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// A local HTTP proxy that only tunnels: it answers CONNECT with `status`
// and, on 200, carries bytes both ways to the named port on 127.0.0.1.
class TunnelProxy {
 public:
  // The State is shared with every spawned coroutine, so the accept loop and any open tunnels keep
  // it alive after the proxy object is gone.
  explicit TunnelProxy(int status) : _state(std::make_shared<State>(status)) {
    spawn(accept(_state));
  }
  // Closing the acceptor makes the pending async_accept complete with an error, which ends the
  // accept loop; tunnels already being served keep running on their own sockets.
  ~TunnelProxy() {
    boost::system::error_code ignored;
    _state->acceptor.close(ignored);
  }

  // The listening port is the one the system picked for the port-0 bind, so each proxy gets a free
  // port and tests can run side by side.
  std::string choice() const { return "PROXY 127.0.0.1:" + std::to_string(_state->acceptor.local_endpoint().port()); }
  const std::vector<std::string>& requestLines() const { return _state->requestLines; }

 private:
  struct State {
    // The acceptor is bound on loopback with port 0, so the system picks any free port; choice()
    // reads it back afterwards.
    explicit State(int status) : status(status), acceptor(loopExecutor(), {asio::ip::make_address("127.0.0.1"), 0}) {}
    int status;
    tcp::acceptor acceptor;
    // Holds the first line of every request head, in order of arrival, so tests can check what the
    // client asked the proxy for.
    std::vector<std::string> requestLines;
  };

  static asio::awaitable<void> accept(std::shared_ptr<State> state) {
    for (;;) {
      // Each connection is served in its own coroutine so the loop can go back to accepting at
      // once; an accept error, such as the one after close, ends the loop.
      auto [ec, socket] = co_await state->acceptor.async_accept(awaitTuple);
      if (ec) co_return;
      spawn(serve(state, std::move(socket)));
    }
  }

  // Copies one direction until a read or write fails, end of stream included, then half-closes the
  // sending side of `to`, so the far end sees end of stream while the other direction may still
  // carry bytes.
  static asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
    std::array<char, 8192> data{};
    for (;;) {
      auto [readError, read] = co_await from.async_read_some(asio::buffer(data), awaitTuple);
      if (readError) break;
      auto [writeError, written] = co_await asio::async_write(to, asio::buffer(data, read), awaitTuple);
      if (writeError) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> state, tcp::socket client) {
    std::string head;
    // Reads up to the blank line that ends the request head; a client that closes before that gets
    // no answer.
    auto [ec, size] = co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", awaitTuple);
    if (ec) co_return;
    const auto line = head.substr(0, head.find("\r\n"));
    state->requestLines.push_back(line);
    // Any status other than 200 refuses the tunnel: an empty-bodied answer, after which the client
    // socket is closed as serve returns, and nothing is opened upstream.
    if (state->status != 200) {
      const auto answer = "HTTP/1.1 " + std::to_string(state->status) + " Refused\r\ncontent-length: 0\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(answer), awaitTuple);
      co_return;
    }
    // "CONNECT host:port HTTP/1.1"
    const auto authority = line.substr(8, line.rfind(' ') - 8);
    // For "CONNECT localhost:8443 HTTP/1.1", the authority starts after the 8-character "CONNECT "
    // and ends at the last space, giving "localhost:8443", so the port is 8443; the host part is
    // ignored and the tunnel always goes to 127.0.0.1.
    const auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(authority.rfind(':') + 1)));
    tcp::socket upstream(client.get_executor());
    auto [connectError] =
        co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), port}, awaitTuple);
    // If the target cannot be reached, the client gets no answer and its socket closes as serve
    // returns.
    if (connectError) co_return;
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(established), awaitTuple);
    // Both directions run at once; the tunnel ends only when both pipes have finished.
    co_await (pipe(client, upstream) && pipe(upstream, client));
  }

  std::shared_ptr<State> _state;
};

class HttpClientTest : public ::testing::Test {
 protected:
  // The client trusts the controller's CA as an extra anchor; proxy is "DIRECT" or a "PROXY
  // host:port" choice, and the idle limit is off unless given.
  std::shared_ptr<HttpClient> client(std::string proxy = "DIRECT", std::optional<Duration> idleLimit = {}) {
    HttpClient::Options options;
    options.extraTrustPem = server.controller().certificates().caPem;
    options.proxy = std::move(proxy);
    options.idleLimit = idleLimit;
    return std::make_shared<HttpClient>(std::move(options));
  }

  struct Answer {
    int status = 0;
    std::optional<std::uint64_t> length;
    std::size_t chunks = 0;
    std::string body;
  };

  // Records status and Content-Length before any body is read, then drains readChunk until it
  // yields no chunk; each chunk must be non-empty, and more than one chunk shows the body was
  // streamed.
  static asio::awaitable<Answer> get(std::shared_ptr<HttpClient> client, std::string url) {
    auto request = co_await client->open(HttpMethod::get, boost::urls::url(url));
    co_await request->send();
    Answer answer;
    answer.status = request->status();
    answer.length = request->contentLength();
    while (auto chunk = co_await request->readChunk()) {
      EXPECT_FALSE(chunk->empty());
      ++answer.chunks;
      answer.body += *chunk;
    }
    co_return answer;
  }

  TestLoop loop;
  test::ControllerFixture server;
};

TEST_F(HttpClientTest, StreamsTheBodyInChunksByNameOrAddress) {
  constexpr std::size_t size = 300'000;
  server.controller().script("GET", "/big", {.bodyBytes = size});
  const auto port = std::to_string(server.controller().port());
  for (const auto& root : {"https://localhost:" + port, "https://127.0.0.1:" + port}) {
    SCOPED_TRACE(root);
    const auto answer = loop.run(get(client(), root + "/big?x=1"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.length, size);
    EXPECT_EQ(answer.body.size(), size);
    EXPECT_GT(answer.chunks, 1u);
  }
  const auto& sent = server.controller().requests().back();
  EXPECT_EQ(sent.target, "/big?x=1");
  EXPECT_EQ(sent.header("host"), "127.0.0.1:" + port);
  EXPECT_EQ(sent.header("accept-encoding"), "");
}

TEST_F(HttpClientTest, TunnelsThroughAnHttpProxy) {
  TunnelProxy proxy(200);
  // The path is not scripted, so a 404 shows the request went through the tunnel to the
  // controller; the proxy must have seen exactly one CONNECT, naming localhost and the
  // controller's port.
  const auto answer = loop.run(get(client(proxy.choice()), server.controller().rootUrl() + "/v1/nothing"));
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(proxy.requestLines(),
            std::vector<std::string>{"CONNECT localhost:" + std::to_string(server.controller().port()) + " HTTP/1.1"});
  EXPECT_EQ(server.controller().requests().size(), 1u);

  TunnelProxy refusing(403);
  try {
    // A proxy that answers 403 must fail the request as a protocol error before anything reaches
    // the controller, so the request count stays at 1.
    loop.run(get(client(refusing.choice()), server.controller().rootUrl() + "/v1/nothing"));
    ADD_FAILURE() << "tunnel refused, yet the request went through";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::protocol);
  }
  EXPECT_EQ(server.controller().requests().size(), 1u);
}

// A connection that ends before the peer sent any TLS byte never reached
// TLS: through a proxy that accepted the tunnel, this is how a node that
// cannot be reached shows. Only an answer that is no TLS is a TLS failure.
TEST_F(HttpClientTest, AHandshakeFailsAsTlsOnlyOnceThePeerAnswered) {
  TunnelProxy proxy(200);
  struct Case {
    const char* name;
    tools::HandshakeFault fault;
    std::string route;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"closed at once", tools::HandshakeFault::close, "DIRECT", ErrorKind::socket},
      {"closed behind an accepted tunnel", tools::HandshakeFault::close, proxy.choice(), ErrorKind::socket},
      {"plain text", tools::HandshakeFault::plainText, "DIRECT", ErrorKind::tls},
      {"plain text behind a tunnel", tools::HandshakeFault::plainText, proxy.choice(), ErrorKind::tls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is set anew for each case, so every case sees its own kind of failed handshake.
    server.controller().failHandshakes(c.fault);
    try {
      loop.run(get(client(c.route), server.controller().rootUrl() + "/v1/nothing"));
      ADD_FAILURE() << "the handshake succeeded";
    } catch (const HttpError& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.what();
    }
  }
  // No case may have let a request through to the controller.
  EXPECT_TRUE(server.controller().requests().empty());
}

TEST_F(HttpClientTest, IdleLimitBoundsEachRead) {
  server.controller().script("GET", "/slow", {.body = std::string(1000, 'x'), .stallBody = true});
  const auto started = std::chrono::steady_clock::now();
  // The body stalls after the head, so only the 100 ms idle limit on a single read can end the
  // request, well before the 3-second bound.
  EXPECT_THROW(loop.run(get(client("DIRECT", 100ms), server.controller().rootUrl() + "/slow")), TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(HttpClientTest, CloseAbortsEveryConnectionAndRefusesMore) {
  server.controller().script("GET", "/stall", {.stall = true});
  auto shared = client();
  const auto url = server.controller().rootUrl() + "/stall";
  test::Background first(get(shared, url));
  test::Background second(get(shared, url));
  // Both requests must have reached the controller, so two connections are open and stalled when
  // close is called.
  loop.runUntil([&] { return server.controller().requests().size() == 2; });

  shared->close();
  loop.runUntil([&] { return first.done() && second.done(); }, 2s);
  for (const auto* request : {&first, &second}) {
    const auto failure = request->failure<HttpError>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), ErrorKind::protocol);
  }
  try {
    loop.run(get(shared, server.controller().rootUrl() + "/stall"));
    ADD_FAILURE() << "a closed client opened a request";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::protocol);
  }
  // The count stays at 2: the refused third request never reached the server.
  EXPECT_EQ(server.controller().requests().size(), 2u);
}

// The steps of TheSystemStoreIsReadOnceAndSharedByEveryClient in a process
// where no client has been made yet; gives the number of the first step
// that failed, 0 when all held.
int checkTrustStoreReadOnce() {
  test::TemporaryDirectory dir;
  TestLoop loop;
  test::ControllerFixture system;  // its CA stands for the system's anchors
  test::ControllerFixture extra;   // its CA is a client's extra anchor
  const auto store = dir.path() / "ca-certificates.crt";
  // Each write truncates the file, so the store holds only the given CA.
  const auto writeStore = [&](const std::string& pem) { std::ofstream(store, std::ios::trunc) << pem; };
  writeStore(system.controller().certificates().caPem);
  std::filesystem::create_directory(dir.path() / "certs");
  // SSL_CERT_FILE and SSL_CERT_DIR point OpenSSL's default trust locations at the temporary store
  // and an empty directory.
  test::EnvironmentVariable file("SSL_CERT_FILE", store.string());
  test::EnvironmentVariable directory("SSL_CERT_DIR", (dir.path() / "certs").string());

  // Returns true only when the request completes with a 404, which needs a verified handshake; any
  // exception is printed and counts as false.
  const auto answers = [&](HttpClient::Options options, test::ControllerFixture& server) {
    try {
      auto client = std::make_shared<HttpClient>(std::move(options));
      auto request = loop.run(client->open(HttpMethod::get, boost::urls::url(server.controller().rootUrl() + "/x")));
      loop.run(request->send());
      return request->status() == 404;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      return false;
    }
  };
  // Step 1: the first client made reads the store, which holds the system CA.
  if (!answers({}, system)) return 1;
  // Another store on disk now; clients made from here on still trust what
  // the first one read, also when they bring anchors of their own.
  writeStore(extra.controller().certificates().caPem);
  if (!answers({}, system)) return 2;
  // Step 3: the extra CA now on disk must not be trusted, since the store was read only once.
  if (answers({}, extra)) return 3;
  HttpClient::Options withExtra;
  withExtra.extraTrustPem = extra.controller().certificates().caPem;
  // Steps 4 and 5: extra anchors add to the store that was read first; they do not replace it.
  if (!answers(withExtra, system)) return 4;
  if (!answers(withExtra, extra)) return 5;
  return 0;
}

TEST(HttpClientTrust, TheSystemStoreIsReadOnceAndSharedByEveryClient) {
  // A fresh process of its own: the store is read by the first client made
  // in a process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe death-test style runs the check in a fresh child process, where no client has
  // been made yet; a non-zero exit code is the number of the step that failed.
  EXPECT_EXIT(std::exit(checkTrustStoreReadOnce()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velt
