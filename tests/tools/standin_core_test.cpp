// The stand-in core and node as the supervisor's tests rely on them: the
// test run tells the documents our builder makes from malformed ones and
// answers as the real core does, and the running core routes, carries and
// fails connections as the real one would.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>

#include "app/api/http_client.h"
#include "app/core/child_process.h"
#include "app/core/xray_config.h"
#include "tests/support/background.h"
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
// The address the node's outgoing connections leave from. The trace body's ip= line and the test
// hosts' recorded peer are checked against it.
constexpr const char* kNodeExit = "127.0.0.5";
// The public key the node's REALITY handshake expects. The padded variant in the malformed cases
// is built from it.
constexpr const char* kRealityKey = "9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7Sc";
constexpr const char* kVersionLines = "Xray 26.7.28 (Xray, Penetrates Everything.) stand-in (c++20 linux)\n"
                                      "A unified platform for anti-censorship.\n";

std::string standinCore() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "xray").string();
}

// A profile the fixture's node accepts when given its port. Tests copy it and change single fields
// (flow, header type, short id, user id) to get variants.
ProxyProfile profile(std::uint16_t nodePort) {
  ProxyProfile p;
  p.host = "127.0.0.1";
  p.port = nodePort;
  p.serverName = "www.example.com";
  p.publicKey = kRealityKey;
  p.shortId = "";
  p.uuid = kUserId;
  p.fingerprint = "chrome";
  p.headerType = "none";
  return p;
}

// A SOCKS5 CONNECT to `host`:`port` by name on `socket`; the reply code.
asio::awaitable<int> socksRequest(tcp::socket& socket, std::string host, std::uint16_t port) {
  // The greeting offers version 5 with a single method, no authentication. The server's two-byte
  // choice is read before the request goes out.
  std::string hello{'\x05', '\x01', '\x00'};
  co_await asio::async_write(socket, asio::buffer(hello), asio::use_awaitable);
  std::array<char, 2> choice;
  co_await asio::async_read(socket, asio::buffer(choice), asio::use_awaitable);
  // Address type 3 is a domain name preceded by its length in one byte, so a host longer than 255
  // bytes cannot be sent. The port follows high byte first: 443 becomes 0x01, 0xBB.
  std::string request{'\x05', '\x01', '\x00', '\x03', static_cast<char>(host.size())};
  request += host;
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  // Ten bytes is a reply carrying an IPv4 bound address. Byte 1 is the reply code, with 0 for
  // success.
  std::array<char, 10> reply;
  co_await asio::async_read(socket, asio::buffer(reply), asio::use_awaitable);
  co_return static_cast<unsigned char>(reply[1]);
}

// How a client reaches a destination through an inbound.
enum class Via { connect, socks, plainRequest };

// What the inbound on `port` answers for `host`:`destination` (a plain
// request goes to port 80), and whether it then ends the connection: the
// answer's first line or "SOCKS5 reply <code>", with ", then closed" once
// the stream ends.
asio::awaitable<std::string> tunnel(std::uint16_t port, Via via, std::string host,
                                    std::uint16_t destination = 443) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  std::string answer;
  if (via == Via::socks) {
    answer = "SOCKS5 reply " + std::to_string(co_await socksRequest(socket, host, destination));
  } else {
    const auto authority = host + ":" + std::to_string(destination);
    const std::string request = via == Via::connect
                                    ? "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"
                                    : "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::string head;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
    // Only the status line is kept, for example "HTTP/1.1 200 Connection established".
    answer = head.substr(0, head.find("\r\n"));
  }
  // After the answer, one read shows what the proxy does next. End of file or a reset adds the ",
  // then closed" suffix, while data or any other error leaves it off.
  std::array<char, 512> rest;
  auto [error, n] = co_await socket.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
  if (error == asio::error::eof || error == asio::error::connection_reset) answer += ", then closed";
  co_return answer;
}

// Member order matters: the loop comes first because the node needs the loop's executor, and the
// hosts come before the node because it takes their routes.
class StandinCore : public ::testing::Test {
 protected:
  // Starts the stand-in with `arguments` and `document` on its standard input.
  std::shared_ptr<ChildProcess> start(std::vector<std::string> arguments, const std::string& document,
                                      ChildOutput output = ChildOutput::discard) {
    auto child = ChildProcess::start({standinCore(), std::move(arguments), std::nullopt, output});
    t.run(child->writeStdinAndClose(document));
    return child;
  }

  ExitStatus testRun(const std::string& document) {
    auto child = start({"run", "-test", "-config", "stdin:"}, document);
    return t.run(child->wait());
  }

  std::shared_ptr<ChildProcess> serve(const json::object& document, std::uint16_t readyPort) {
    auto child = start({"run", "-config", "stdin:"}, encodeCompact(document));
    // A probe connects to readyPort until one succeeds or the child exits. A core that cannot
    // start therefore ends the wait at once instead of running into the loop's guard.
    t.runUntil([&] {
      tcp::socket probe(loopExecutor());
      boost::system::error_code ec;
      probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), readyPort), ec);
      return !ec || child->exited();
    });
    // A child that exited here had its document refused or could not listen.
    EXPECT_FALSE(child->exited());
    return child;
  }

  // GET https://`host``path` through the HTTP proxy on `port`: the status,
  // or the failure's kind.
  std::string fetch(std::uint16_t port, const std::string& host, const std::string& path) {
    HttpClient::Options options;
    // The test hosts' CA is trusted, so TLS to them succeeds inside the tunnel the proxy opens.
    options.extraTrustPem = hosts.certificates().caPem;
    options.proxy = "PROXY 127.0.0.1:" + std::to_string(port);
    HttpClient client(options);
    try {
      // The result is the status, a space, then the whole body, so callers check prefixes such as
      // "200 ".
      return t.run([](HttpClient& client, std::string url) -> asio::awaitable<std::string> {
        const boost::urls::url parsed(url);
        auto request = co_await client.open(HttpMethod::get, parsed);
        co_await request->send();
        std::string body;
        while (auto chunk = co_await request->readChunk()) body += *chunk;
        co_return std::to_string(request->status()) + " " + body;
      }(client, "https://" + host + path));
    } catch (const HttpError& error) {
      // A protocol failure counts as the proxy refusing; every other HttpError kind counts as
      // unreachable.
      return error.kind() == ErrorKind::protocol ? "refused" : "unreachable";
    }
  }

  // A SOCKS5 CONNECT to `host`:`port` by name; the reply code.
  int socksConnect(std::uint16_t proxyPort, const std::string& host, std::uint16_t port) {
    return t.run([](std::uint16_t proxyPort, std::string host, std::uint16_t port) -> asio::awaitable<int> {
      tcp::socket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxyPort), asio::use_awaitable);
      co_return co_await socksRequest(socket, std::move(host), port);
    }(proxyPort, host, port));
  }

  TestLoop t;
  tools::TestHosts hosts;
  standin::StandinNode node{loopExecutor(), {kUserId, kNodeExit, hosts.routes()}};
};

// Every document the builder makes must pass a test run: the plain one, a vision one with header
// and short id, and a measurement one. Each malformed variant must exit with 23.
TEST_F(StandinCore, TestRunAcceptsTheBuildersDocumentsAndRefusesMalformedOnes) {
  auto vision = profile(node.port());
  // Accepted, as by the real core, which then fails every connection.
  vision.flow = "xtls-rprx-vision";
  vision.headerType = "http";
  vision.shortId = "0123456789abcdef";
  vision.mldsaVerify = std::string(2603, 'A');  // 1952 bytes
  // The measurement document has one inbound and its own routing rules added afterwards.
  auto measurement = xrayConfig(profile(node.port()), json::array{measurementInbound(20000)}, "eth0");
  addMeasurementRouting(measurement);
  for (const auto& document : {xrayConfig(profile(node.port()), connectionInbounds(20000, 20001), "eth0"),
                               xrayConfig(vision, connectionInbounds(20000, 20001), "wlp2s0"), measurement}) {
    EXPECT_TRUE(testRun(encodeCompact(document)).success()) << encodeCompact(document);
  }

  const auto valid = xrayConfig(profile(node.port()), connectionInbounds(20000, 20001), "eth0");
  // Every malformed case copies the valid document and changes exactly one thing, so its exit can
  // only come from that change.
  auto edited = [&](auto change) {
    auto document = valid;
    change(document);
    return encodeCompact(document);
  };
  // Paths into the first outbound, its first vnext server, and its REALITY settings.
  auto outbound = [](json::object& d) -> json::object& { return d["outbounds"].as_array()[0].as_object(); };
  auto server = [&](json::object& d) -> json::object& {
    return outbound(d)["settings"].as_object()["vnext"].as_array()[0].as_object();
  };
  auto reality = [&](json::object& d) -> json::object& {
    return outbound(d)["streamSettings"].as_object()["realitySettings"].as_object();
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
      // The core reads both keys as unpadded base64url of their exact size.
      {"padded key", edited([&](json::object& d) { reality(d)["password"] = std::string(kRealityKey) + "="; })},
      {"31-byte key", edited([&](json::object& d) { reality(d)["password"] = std::string(42, 'A'); })},
      {"padded ML-DSA key",
       edited([&](json::object& d) { reality(d)["mldsa65Verify"] = std::string(2603, 'A') + "="; })},
      {"1951-byte ML-DSA key",
       edited([&](json::object& d) { reality(d)["mldsa65Verify"] = std::string(2602, 'A'); })},
  };
  // 23 is also the code the output test expects for a refused document, both in a test run and in
  // a real run.
  for (const auto& [name, document] : malformed) {
    auto exit = testRun(document);
    EXPECT_EQ(exit.code, 23) << name;
  }
}

TEST_F(StandinCore, AnswersOnItsOutputAndWithItsExitCodeAsTheRealCore) {
  const auto valid = xrayConfig(profile(node.port()), connectionInbounds(20000, 20001), "eth0");
  auto padded = valid;
  padded["outbounds"].as_array()[0].at("streamSettings").at("realitySettings").as_object()["password"] =
      std::string(kRealityKey) + "=";
  const auto refused = encodeCompact(padded);
  // An HTTP port something else already listens on.
  tcp::acceptor taken(loopExecutor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto unbindable = encodeCompact(
      xrayConfig(profile(node.port()), connectionInbounds(taken.local_endpoint().port(), unsharedLoopbackPort()), "eth0"));
  const std::vector<std::string> test{"run", "-test", "-config", "stdin:"};
  const std::vector<std::string> run{"run", "-config", "stdin:"};
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string document;
    int code;
    std::string after;  // what follows the version lines
  };
  const std::vector<Case> cases{
      {"version", {"version"}, "", 0, ""},
      {"test run of a usable document", test, encodeCompact(valid), 0, "Configuration OK.\n"},
      {"test run of a refused document", test, refused, 23, "Failed to start: "},
      {"run of a refused document", run, refused, 23, "Failed to start: "},
      {"run whose inbound cannot listen", run, unbindable, 255, "Failed to start: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = start(c.arguments, c.document, ChildOutput::capture);
    const auto output = t.run(child->output());
    EXPECT_EQ(t.run(child->wait()).code, c.code);
    // The version lines come first for every command, followed by the result line or the start of
    // the failure message.
    EXPECT_TRUE(output.starts_with(kVersionLines + c.after)) << output;
  }
}

TEST_F(StandinCore, CarriesConnectionsThroughTheNodeWhichLeavesFromItsOwnAddress) {
  // The test hosts report this country for the node's exit address, so the trace body must say
  // loc=SG.
  hosts.setCountry(kNodeExit, "SG");
  const auto httpPort = unsharedLoopbackPort();
  const auto socksPort = unsharedLoopbackPort();
  auto core = serve(xrayConfig(profile(node.port()), connectionInbounds(httpPort, socksPort), "eth0"), httpPort);

  // The trace goes through the HTTP inbound and the SOCKS connect goes through the other inbound,
  // so both inbounds must reach the node.
  const auto trace = fetch(httpPort, build::traceHost, "/cdn-cgi/trace");
  EXPECT_TRUE(trace.starts_with("200 ")) << trace;
  EXPECT_NE(trace.find("ip=127.0.0.5\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("loc=SG\n"), std::string::npos) << trace;
  EXPECT_EQ(socksConnect(socksPort, build::latencyHost, 443), 0);
  // The reply comes first; the node is dialled after it.
  t.runUntil([&] { return node.carried() == 2; });
  // The test hosts saw the request come from the node's exit address, not from the client's
  // loopback address.
  EXPECT_EQ(hosts.requests().back().peer, kNodeExit);
  EXPECT_EQ(node.carried(), 2u);
  // A terminated core must exit with success.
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
  // The hanging test run can only be ended by the signal. The record directory is where test.pid
  // appears once the run is ready for it.
  test::EnvironmentVariable hang("VELT_STANDIN_HANG_TEST", "1");
  test::TemporaryDirectory record;
  test::EnvironmentVariable recording("VELT_STANDIN_RECORD", record.path().string());
  auto testRun = start({"run", "-test", "-config", "stdin:"}, encodeCompact(document));
  // Once it has read the document, its handler is in place.
  t.runUntil([&] { return std::filesystem::exists(record / "test.pid"); });
  ::kill(testRun->pid(), SIGUSR1);
  EXPECT_EQ(t.run(testRun->wait()), (ExitStatus{1, 0}));
}

// Whatever stops a connection behind the inbound, the client has already
// been told it stands: the tunnel just ends, after the core's five dials
// (0, 200, 400, 600 and 800 ms apart) when the node cannot be reached or
// refuses the REALITY handshake, at once otherwise.
TEST_F(StandinCore, AcceptsATunnelBeforeDiallingAndClosesItWhenItCannotGoOn) {
  // A second node expecting a different key, so the profile's key fails its handshake. Its refused
  // count then shows how many dials were made.
  standin::NodeOptions keyedOptions{kUserId, kNodeExit, hosts.routes()};
  keyedOptions.realityKey = "HnbjhLeLDf0-L36071AyeVPLvJ3tOkeIOlM_0AY8rAE";
  standin::StandinNode keyed(loopExecutor(), keyedOptions);
  auto stranger = profile(node.port());
  // A well-formed UUID that the node does not know.
  stranger.uuid = "11111111-2222-3333-4444-555555555555";
  auto vision = profile(node.port());
  // The vision flow combined with an HTTP header, a pairing the node does not go on with.
  vision.flow = "xtls-rprx-vision";
  vision.headerType = "http";
  // A measurement document has one mixed inbound on `port` and ignores the SOCKS port it is given.
  auto measurement = [&](std::uint16_t port) {
    auto document = xrayConfig(profile(node.port()), json::array{measurementInbound(port)}, "eth0");
    addMeasurementRouting(document);
    return document;
  };
  struct Case {
    const char* name;
    std::function<json::object(std::uint16_t http, std::uint16_t socks)> document;
    std::string host;
    bool redialled;
  };
  auto connection = [](ProxyProfile p) {
    return [p](std::uint16_t http, std::uint16_t socks) {
      return xrayConfig(p, connectionInbounds(http, socks), "eth0");
    };
  };
  // Only the unreachable and refused-handshake cases are marked redialled, because only there does
  // the core dial five times.
  const std::vector<Case> cases{
      {"node unreachable", connection(profile(unsharedLoopbackPort())), build::traceHost, true},
      {"REALITY handshake refused", connection(profile(keyed.port())), build::traceHost, true},
      {"destination unknown to the node", connection(profile(node.port())), "unknown.example", false},
      {"user id unknown to the node", connection(stranger), build::traceHost, false},
      {"vision flow under a header", connection(vision), build::traceHost, false},
      {"destination discarded by the routing", [&](std::uint16_t port, std::uint16_t) { return measurement(port); },
       std::string("sub.") + build::traceHost, false},
  };
  struct Running {
    const Case* c;
    std::shared_ptr<ChildProcess> core;
    std::vector<std::unique_ptr<test::Background<std::string>>> tunnels;
  };
  std::vector<Running> running;
  // One start time covers every case, because all cores run side by side. A redialled case needs
  // at least 2 s: the gaps 200 + 400 + 600 + 800 ms add up to 2000 ms.
  const auto started = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    const auto http = unsharedLoopbackPort();
    auto document = c.document(http, unsharedLoopbackPort());
    // A measurement document has one mixed inbound, so its SOCKS request goes to the same port and
    // no plain request is sent. Otherwise the last inbound is the SOCKS one.
    const bool mixed = document.at("inbounds").as_array().size() == 1;
    const auto socks = document.at("inbounds").as_array().back().at("port").to_number<std::uint16_t>();
    Running r{&c, serve(document, http), {}};
    // Tunnels run in the background and are only awaited later, so every case's core is dialling
    // at the same time.
    r.tunnels.push_back(std::make_unique<test::Background<std::string>>(tunnel(http, Via::connect, c.host)));
    r.tunnels.push_back(std::make_unique<test::Background<std::string>>(tunnel(socks, Via::socks, c.host)));
    if (!mixed) {
      r.tunnels.push_back(std::make_unique<test::Background<std::string>>(tunnel(http, Via::plainRequest, c.host)));
    }
    running.push_back(std::move(r));
  }
  for (auto& r : running) {
    SCOPED_TRACE(r.c->name);
    t.runUntil([&] {
      return std::all_of(r.tunnels.begin(), r.tunnels.end(), [](const auto& tunnel) { return tunnel->done(); });
    });
    // The entries line up with the order the tunnels were started. The 503 entry only applies to
    // cases with separate inbounds, which have a third tunnel.
    const std::vector<std::string> expected{"HTTP/1.1 200 Connection established, then closed",
                                            "SOCKS5 reply 0, then closed",
                                            "HTTP/1.1 503 Service Unavailable, then closed"};
    for (std::size_t i = 0; i < r.tunnels.size(); ++i) {
      EXPECT_EQ(r.tunnels[i]->value(), expected[i]) << r.tunnels[i]->failureText();
    }
    if (r.c->redialled) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
    // Killed once its tunnels have ended, so it does not keep its ports through the later cases.
    r.core->kill();
  }
  EXPECT_EQ(keyed.refused(), 15u) << "five handshakes for each of the three connections";
  // Neither node carried any connection in any case, and no request reached the test hosts.
  EXPECT_EQ(keyed.carried() + node.carried(), 0u);
  EXPECT_TRUE(hosts.requests().empty());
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
  // Three fetches plus one SOCKS connect make 4 carried connections. The wait is needed because
  // the node is dialled only after the SOCKS reply.
  t.runUntil([&] { return node.carried() == 4; });
  const auto carried = node.carried();

  // Discarded: accepted, then closed.
  EXPECT_EQ(t.run(tunnel(port, Via::socks, build::traceHost, 80)), "SOCKS5 reply 0, then closed");
  EXPECT_EQ(t.run(tunnel(port, Via::socks, std::string("sub.") + build::traceHost)), "SOCKS5 reply 0, then closed");
  EXPECT_EQ(t.run(tunnel(port, Via::connect, "127.0.0.1")), "HTTP/1.1 200 Connection established, then closed");
  // An unknown host has no route through the test hosts, so the fetch fails with a non-protocol
  // error.
  EXPECT_EQ(fetch(port, "unknown.example", "/"), "unreachable");
  // A count unchanged since the allowed connections shows the routing dropped these before any
  // dial to the node.
  EXPECT_EQ(node.carried(), carried) << "discarded connections never reach the node";
  core->terminate();
  t.run(core->wait());
}

}  // namespace
}  // namespace velt
