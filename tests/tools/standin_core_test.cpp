// The stand-in core and node as the supervisor's tests rely on them: the
// test run tells the documents our builder makes from malformed ones, and
// the running core routes, carries and refuses as the real one would.

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>

#include "app/api/http_client.h"
#include "app/core/child_process.h"
#include "app/core/xray_config.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"
#include "tools/standin_node/standin_node.h"
#include "tools/test_hosts/test_hosts.h"
#include "velt/build_settings.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using test::TestLoop;
using test::unsharedLoopbackPort;
using tcp = asio::ip::tcp;

constexpr const char* kUserId = "0b9c5e38-6a8b-4c7e-9b0a-6f3f7d2e1a55";
constexpr const char* kNodeExit = "127.0.0.5";

std::string standinCore() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "xray").string();
}

ProxyProfile profile(std::uint16_t nodePort) {
  ProxyProfile p;
  p.host = "127.0.0.1";
  p.port = nodePort;
  p.serverName = "www.example.com";
  p.publicKey = "9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7Sc";
  p.shortId = "";
  p.uuid = kUserId;
  p.fingerprint = "chrome";
  p.headerType = "none";
  return p;
}

class StandinCore : public ::testing::Test {
 protected:
  // Starts the stand-in with `arguments` and `document` on its standard input.
  std::shared_ptr<ChildProcess> start(std::vector<std::string> arguments, const std::string& document) {
    auto child = ChildProcess::start({standinCore(), std::move(arguments), std::nullopt, ChildOutput::discard});
    t.run(child->writeStdinAndClose(document));
    return child;
  }

  ExitStatus testRun(const std::string& document) {
    auto child = start({"run", "-test", "-config", "stdin:"}, document);
    return t.run(child->wait());
  }

  std::shared_ptr<ChildProcess> serve(const json::object& document, std::uint16_t readyPort) {
    auto child = start({"run", "-config", "stdin:"}, encodeCompact(document));
    t.runUntil([&] {
      tcp::socket probe(loopExecutor());
      boost::system::error_code ec;
      probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), readyPort), ec);
      return !ec || child->exited();
    });
    EXPECT_FALSE(child->exited());
    return child;
  }

  // GET https://`host``path` through the HTTP proxy on `port`: the status,
  // or the failure's kind.
  std::string fetch(std::uint16_t port, const std::string& host, const std::string& path) {
    HttpClient::Options options;
    options.extraTrustPem = hosts.certificates().caPem;
    options.proxy = "PROXY 127.0.0.1:" + std::to_string(port);
    HttpClient client(options);
    try {
      return t.run([](HttpClient& client, std::string url) -> asio::awaitable<std::string> {
        const boost::urls::url parsed(url);
        auto request = co_await client.open(HttpMethod::get, parsed);
        co_await request->send();
        std::string body;
        while (auto chunk = co_await request->readChunk()) body += *chunk;
        co_return std::to_string(request->status()) + " " + body;
      }(client, "https://" + host + path));
    } catch (const HttpError& error) {
      return error.kind() == ErrorKind::protocol ? "refused" : "unreachable";
    }
  }

  // A SOCKS5 CONNECT to `host`:`port` by name; the reply code.
  int socksConnect(std::uint16_t proxyPort, const std::string& host, std::uint16_t port) {
    return t.run([](std::uint16_t proxyPort, std::string host, std::uint16_t port) -> asio::awaitable<int> {
      tcp::socket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxyPort), asio::use_awaitable);
      std::string hello{'\x05', '\x01', '\x00'};
      co_await asio::async_write(socket, asio::buffer(hello), asio::use_awaitable);
      std::array<char, 2> choice;
      co_await asio::async_read(socket, asio::buffer(choice), asio::use_awaitable);
      std::string request{'\x05', '\x01', '\x00', '\x03', static_cast<char>(host.size())};
      request += host;
      request += static_cast<char>(port >> 8);
      request += static_cast<char>(port & 0xff);
      co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
      std::array<char, 10> reply;
      co_await asio::async_read(socket, asio::buffer(reply), asio::use_awaitable);
      co_return static_cast<unsigned char>(reply[1]);
    }(proxyPort, host, port));
  }

  TestLoop t;
  tools::TestHosts hosts;
  standin::StandinNode node{loopExecutor(), {kUserId, kNodeExit, hosts.routes()}};
};

TEST_F(StandinCore, TestRunAcceptsTheBuildersDocumentsAndRefusesMalformedOnes) {
  auto vision = profile(node.port());
  vision.flow = "xtls-rprx-vision";
  vision.headerType = "http";
  vision.shortId = "0123456789abcdef";
  vision.mldsaVerify = "c29tZS1rZXk";
  auto measurement = xrayConfig(profile(node.port()), json::array{measurementInbound(20000)}, "eth0");
  addMeasurementRouting(measurement);
  for (const auto& document : {xrayConfig(profile(node.port()), connectionInbounds(20000, 20001), "eth0"),
                               xrayConfig(vision, connectionInbounds(20000, 20001), "wlp2s0"), measurement}) {
    EXPECT_TRUE(testRun(encodeCompact(document)).success()) << encodeCompact(document);
  }

  const auto valid = xrayConfig(profile(node.port()), connectionInbounds(20000, 20001), "eth0");
  auto edited = [&](auto change) {
    auto document = valid;
    change(document);
    return encodeCompact(document);
  };
  auto outbound = [](json::object& d) -> json::object& { return d["outbounds"].as_array()[0].as_object(); };
  auto server = [&](json::object& d) -> json::object& {
    return outbound(d)["settings"].as_object()["vnext"].as_array()[0].as_object();
  };
  const std::vector<std::pair<const char*, std::string>> malformed{
      {"not JSON", "{\"inbounds\": ["},
      {"empty", ""},
      {"no outbounds", edited([](json::object& d) { d.erase("outbounds"); })},
      {"port as text", edited([&](json::object& d) { server(d)["port"] = "443"; })},
      {"port zero", edited([](json::object& d) { d["inbounds"].as_array()[0].as_object()["port"] = 0; })},
      {"same port twice",
       edited([](json::object& d) { d["inbounds"].as_array()[1].as_object()["port"] = 20000; })},
      {"user id not a UUID",
       edited([&](json::object& d) { server(d)["users"].as_array()[0].as_object()["id"] = "node-user"; })},
      {"unknown protocol", edited([&](json::object& d) { outbound(d)["protocol"] = "vmess"; })},
      {"listen not an address",
       edited([](json::object& d) { d["inbounds"].as_array()[0].as_object()["listen"] = "localhost"; })},
      {"rule to no outbound", edited([](json::object& d) {
         d["routing"] = json::object{{"rules", json::array{json::object{{"port", "443"}, {"outboundTag", "none"}}}}};
       })},
      {"unknown member", edited([](json::object& d) { d["dns"] = json::object{}; })},
  };
  for (const auto& [name, document] : malformed) {
    auto exit = testRun(document);
    EXPECT_EQ(exit.code, 23) << name;
  }
}

TEST_F(StandinCore, CarriesConnectionsThroughTheNodeWhichLeavesFromItsOwnAddress) {
  hosts.setCountry(kNodeExit, "SG");
  const auto httpPort = unsharedLoopbackPort();
  const auto socksPort = unsharedLoopbackPort();
  auto core = serve(xrayConfig(profile(node.port()), connectionInbounds(httpPort, socksPort), "eth0"), httpPort);

  const auto trace = fetch(httpPort, build::traceHost, "/cdn-cgi/trace");
  EXPECT_TRUE(trace.starts_with("200 ")) << trace;
  EXPECT_NE(trace.find("ip=127.0.0.5\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("loc=SG\n"), std::string::npos) << trace;
  EXPECT_EQ(socksConnect(socksPort, build::latencyHost, 443), 0);
  // Only names the node knows are reachable; it never leaves this machine.
  EXPECT_EQ(fetch(httpPort, "unknown.example", "/"), "refused");
  EXPECT_EQ(socksConnect(socksPort, "unknown.example", 443), 5);
  EXPECT_EQ(hosts.requests().back().peer, kNodeExit);
  EXPECT_EQ(node.carried(), 2u);
  core->terminate();
  EXPECT_TRUE(t.run(core->wait()).success());
}

TEST_F(StandinCore, ExitsByItselfWhenToldTo) {
  test::EnvironmentVariable exitAfter("VELT_STANDIN_EXIT_AFTER", "0.2");
  auto document =
      xrayConfig(profile(node.port()), connectionInbounds(unsharedLoopbackPort(), unsharedLoopbackPort()), "eth0");
  auto core = start({"run", "-config", "stdin:"}, encodeCompact(document));
  EXPECT_EQ(t.run(core->wait()), (ExitStatus{1, 0}));

  // SIGUSR1 ends a serving core and a hanging test run with status 1.
  const auto httpPort = unsharedLoopbackPort();
  auto serving = serve(xrayConfig(profile(node.port()), connectionInbounds(httpPort, unsharedLoopbackPort()), "eth0"),
                       httpPort);
  ::kill(serving->pid(), SIGUSR1);
  EXPECT_EQ(t.run(serving->wait()), (ExitStatus{1, 0}));
  test::EnvironmentVariable hang("VELT_STANDIN_HANG_TEST", "1");
  test::TemporaryDirectory record;
  test::EnvironmentVariable recording("VELT_STANDIN_RECORD", record.path().string());
  auto testRun = start({"run", "-test", "-config", "stdin:"}, encodeCompact(document));
  // Once it has read the document, its handler is in place.
  t.runUntil([&] { return std::filesystem::exists(record / "test.pid"); });
  ::kill(testRun->pid(), SIGUSR1);
  EXPECT_EQ(t.run(testRun->wait()), (ExitStatus{1, 0}));
}

TEST_F(StandinCore, TheNodeTurnsAwayAnotherUserId) {
  const auto httpPort = unsharedLoopbackPort();
  auto stranger = profile(node.port());
  stranger.uuid = "11111111-2222-3333-4444-555555555555";
  auto core = serve(xrayConfig(stranger, connectionInbounds(httpPort, unsharedLoopbackPort()), "eth0"), httpPort);
  EXPECT_EQ(fetch(httpPort, build::traceHost, "/cdn-cgi/trace"), "refused");
  EXPECT_EQ(node.refused(), 1u);
  EXPECT_EQ(node.carried(), 0u);
  EXPECT_TRUE(hosts.requests().empty());
  core->kill();
}

TEST_F(StandinCore, TheMeasurementRoutingLetsOnlyTheTestHostsOnPort443Through) {
  const auto port = unsharedLoopbackPort();
  auto document = xrayConfig(profile(node.port()), json::array{measurementInbound(port)}, "eth0");
  addMeasurementRouting(document);
  auto core = serve(document, port);

  // One mixed inbound: HTTP CONNECT and SOCKS5 on the same port.
  EXPECT_TRUE(fetch(port, build::traceHost, "/cdn-cgi/trace").starts_with("200 "));
  EXPECT_TRUE(fetch(port, build::latencyHost, "/generate_204").starts_with("204 "));
  EXPECT_TRUE(fetch(port, build::downloadHost, "/__down?bytes=10").starts_with("200 "));
  EXPECT_EQ(socksConnect(port, build::traceHost, 443), 0);
  const auto carried = node.carried();

  EXPECT_EQ(socksConnect(port, build::traceHost, 80), 2);
  EXPECT_EQ(socksConnect(port, std::string("sub.") + build::traceHost, 443), 2);
  EXPECT_EQ(socksConnect(port, "127.0.0.1", 443), 2);
  EXPECT_EQ(fetch(port, "unknown.example", "/"), "refused");
  EXPECT_EQ(node.carried(), carried) << "discarded connections never reach the node";
  core->terminate();
  t.run(core->wait());
}

}  // namespace
}  // namespace velt
