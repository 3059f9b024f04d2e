// The exit probe against the local trace host, reached by its real name
// through a CONNECT proxy that leaves from an exit address of its own.

#include "app/core/exit_probe.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/core/core_failure.h"
#include "tests/core/probe_fixture.h"
#include "tests/support/loopback_port.h"
#include "velt/build_settings.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using test::ProbeHosts;
using test::TestLoop;
using test::unsharedLoopbackPort;
using test::VirtualClock;
using tools::HostAnswer;
using tools::Piece;

// The failure for a trace that reached the host but gave no usable exit: the cases below show it
// for a lower-case or three-letter country, a missing ip line, an ip that is no address, and a NUL
// inside the ip value.
constexpr const char* kNoExitData = "实际 HTTPS 可达，但没有取得有效出口数据";
// The failure when the parsed exit disagrees with the IP or country the profile expects.
constexpr const char* kMismatch = "实际出口与已签名授权中的预期出口不符，已停止连接";

// Fills in only the expected exit. An empty optional leaves that part uncompared, and with both
// empty the evidence comes back unverified.
ProxyProfile expecting(std::optional<std::string> ip, std::optional<std::string> country) {
  ProxyProfile profile;
  profile.expectedEgressIp = std::move(ip);
  profile.expectedCountryCode = std::move(country);
  return profile;
}

// A one-piece answer for the trace path, status 200 unless given.
HostAnswer trace(std::string body, int status = 200) { return {.status = status, .body = {Piece{.bytes = body}}}; }

struct Expected {
  std::string exitIp;
  std::string exitCountry;
  bool verified;
};

// The evidence, or the retryable failure's message.
struct Outcome {
  std::optional<ConnectionEvidence> evidence;
  std::string failure;
};

// Runs the probe to its end. A CoreFailure must be retryable, and its message becomes the outcome
// with no evidence. Any other exception leaves the test as a failure.
Outcome probe(TestLoop& loop, asio::awaitable<ConnectionEvidence> op) {
  try {
    return {loop.run(std::move(op)), {}};
  } catch (const CoreFailure& failure) {
    EXPECT_TRUE(failure.retryable()) << failure.message();
    return {std::nullopt, failure.message()};
  }
}

TEST(ProbeExit, FindsTheExitLinesAndComparesThemWithTheGrant) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::optional<HostAnswer> answer;  // none: the trace host's own
    ProxyProfile profile;
    std::optional<Expected> evidence;  // none: fails with `failure`
    const char* failure = "";
  };
  // Addresses are compared by value, not text: "2001:0db8::0001" matches "2001:db8:0:0:0:0:0:1",
  // while the evidence keeps the host's text. The NUL cases build the body with the s literal so
  // the NUL bytes stay in it.
  const Case cases[] = {
      {"the host's own trace", {}, expecting(test::proxyExitAddress, "US"), Expected{test::proxyExitAddress, "US", true}},
      {"lines in another order", trace("loc=JP\nuag=x\nip=203.0.113.9\nts=1\n"), expecting("203.0.113.9", "JP"),
       Expected{"203.0.113.9", "JP", true}},
      {"CRLF lines, only a country expected", trace("ip=203.0.113.9\r\nloc=JP\r\n"), expecting({}, "JP"),
       Expected{"203.0.113.9", "JP", true}},
      {"another text of the same IPv6 address", trace("ip=2001:db8:0:0:0:0:0:1\nloc=DE\n"),
       expecting("2001:0db8::0001", "DE"), Expected{"2001:db8:0:0:0:0:0:1", "DE", true}},
      {"nothing expected, nothing compared", trace("ip=198.51.100.1\nloc=FR\n"), expecting({}, {}),
       Expected{"198.51.100.1", "FR", false}},
      {"a line with trailing space is no ip line", trace("ip=192.0.2.1 \nloc=JP\nip=203.0.113.9\n"),
       expecting("203.0.113.9", {}), Expected{"203.0.113.9", "JP", true}},
      {"lower-case country", trace("ip=203.0.113.9\nloc=jp\n"), expecting({}, {}), {}, kNoExitData},
      {"three-letter country", trace("ip=203.0.113.9\nloc=JPN\n"), expecting({}, {}), {}, kNoExitData},
      {"no ip line", trace("loc=JP\n"), expecting({}, {}), {}, kNoExitData},
      {"ip that is no address", trace("ip=203.0.113.300\nloc=JP\n"), expecting({}, {}), {}, kNoExitData},
      {"other address", trace("ip=203.0.113.9\nloc=JP\n"), expecting("203.0.113.10", "JP"), {}, kMismatch},
      {"other country", trace("ip=203.0.113.9\nloc=JP\n"), expecting("203.0.113.9", "US"), {}, kMismatch},
      {"IPv4-mapped IPv6 is another family", trace("ip=::ffff:203.0.113.9\nloc=JP\n"), expecting("203.0.113.9", {}),
       {}, kMismatch},
      {"an address cut short by a NUL", trace("ip=::ffff:20\0\0\0" "33.0.113.9\nloc=JP\n"s), expecting({}, {}), {},
       kNoExitData},
      {"a NUL after the promised address", trace("ip=203.0.113.9\0x\nloc=JP\n"s), expecting("203.0.113.9", {}), {},
       kNoExitData},
      {"malformed UTF-8", trace("ip=203.0.113.9\nloc=JP\nx=\xc3\x28\n"s), expecting({}, {}), {},
       "出口探测返回了无法解析的数据"},
      {"status", trace("ip=203.0.113.9\nloc=JP\n", 500), expecting({}, {}), {}, "实际 HTTPS 验证返回异常"},
  };
  // One loop, one set of hosts and one proxied client serve every case in turn.
  TestLoop loop;
  ProbeHosts servers(systemClock());
  auto client = servers.proxyClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a case that sets no answer would get the previous case's script instead of the
    // host's own trace.
    servers.hosts().clearScripts();
    if (c.answer) servers.hosts().script("/cdn-cgi/trace", *c.answer);
    const auto outcome = probe(loop, probeExit(c.profile, servers.proxy().port(), {.client = client}));
    if (!c.evidence) {
      EXPECT_EQ(outcome.failure, c.failure);
      continue;
    }
    ASSERT_TRUE(outcome.evidence) << outcome.failure;
    EXPECT_EQ(outcome.evidence->exitIp, c.evidence->exitIp);
    EXPECT_EQ(outcome.evidence->exitCountry, c.evidence->exitCountry);
    EXPECT_EQ(outcome.evidence->verified, c.evidence->verified);
  }
  // Request 0 comes from the first case. It must name the real trace host through the proxy, ask
  // for the trace path, and send no-cache.
  const auto& request = servers.hosts().requests().at(0);
  EXPECT_EQ(request.host, build::traceHost);
  EXPECT_EQ(request.target, "/cdn-cgi/trace");
  EXPECT_EQ(request.header("cache-control"), "no-cache");
}

TEST(ProbeExit, TakesAtMost16384Bytes) {
  // These lines are 30 bytes, so the filler is 16354 bytes for a 16384-byte body, which still
  // parses. One byte more must fail with the response message.
  const std::string lines = "ip=203.0.113.9\nloc=JP\npadding=";
  TestLoop loop;
  ProbeHosts servers(systemClock());
  auto client = servers.proxyClient();
  for (const std::uint64_t size : {16384, 16385}) {
    servers.hosts().clearScripts();
    servers.hosts().script("/cdn-cgi/trace", {.body = {Piece{.bytes = lines, .filler = size - lines.size()}}});
    const auto outcome = probe(loop, probeExit(expecting({}, "JP"), servers.proxy().port(), {.client = client}));
    if (size == 16384) {
      EXPECT_TRUE(outcome.evidence) << outcome.failure;
    } else {
      EXPECT_EQ(outcome.failure, "出口探测响应异常");
    }
  }
}

// Each transport failure is caught by probe(), which also checks that it is retryable.
TEST(ProbeExit, TransportFailuresAreRetryableWithTheirOwnMessages) {
  TestLoop loop;
  ProbeHosts servers(systemClock());
  const auto profile = expecting({}, "US");

  // A client of the probe's own trusts only the system's anchors.
  EXPECT_EQ(probe(loop, probeExit(profile, servers.proxy().port())).failure, "出口探测 TLS 校验失败");

  auto client = servers.proxyClient();
  // A loopback port other than the proxy's, so the connection through it cannot be made.
  EXPECT_EQ(probe(loop, probeExit(profile, unsharedLoopbackPort(), {.client = client})).failure,
            "经过该节点的实际 HTTPS 无法建立，未确认连接");

  // The host declares 100 bytes, sends 50, then cuts the connection.
  servers.hosts().script("/cdn-cgi/trace", {.body = {Piece{.filler = 50}}, .declaredLength = 100, .cut = true});
  EXPECT_EQ(probe(loop, probeExit(profile, servers.proxy().port(), {.client = client})).failure,
            "经过该节点的实际 HTTPS 响应中断，未确认连接");
}

TEST(ProbeExit, TimeLimitIsTwelveSecondsUnlessGiven) {
  TestLoop loop;
  VirtualClock clock;
  ProbeHosts servers(clock);
  // The trace host never answers, so only the time limit can end the probe.
  servers.hosts().script("/cdn-cgi/trace", {.stall = true});
  test::Background running(
      probeExit(expecting({}, "US"), servers.proxy().port(), {.client = servers.proxyClient(), .clock = &clock}));
  // Exactly twelve virtual seconds must be enough to trigger the timeout.
  test::letPass(loop, clock, 12s);
  loop.runUntil([&] { return running.done(); });
  auto failure = running.failure<CoreFailure>();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "经过该节点的实际 HTTPS 请求超时，未确认连接");
  EXPECT_TRUE(failure->retryable());
  // Ends only once the probe's connection to the host has closed after the timeout.
  loop.runUntil([&] { return servers.hosts().openConnections() == 0; });
}

TEST(ProbeExit, RoutesThroughTheGivenPortAndLeavesTheClientSo) {
  TestLoop loop;
  ProbeHosts servers(systemClock());
  const auto profile = expecting(test::proxyExitAddress, {});
  const auto port = servers.proxy().port();

  // The proxy port routes; the connection's own port is what the evidence
  // records.
  auto client = servers.proxyClient();
  // Set beforehand so that the next check shows the probe put the proxy's own choice on the
  // client.
  client->setProxy("DIRECT");
  auto evidence = loop.run(probeExit(profile, port, {.client = client, .localProxyPort = 1080}));
  EXPECT_EQ(evidence.localProxyPort, 1080);
  // The client keeps the proxy route and stays open after the probe.
  EXPECT_EQ(client->proxy(), servers.proxy().choice());
  EXPECT_FALSE(client->closed());

  // Without a proxy port the connection's port is the route.
  evidence = loop.run(probeExit(profile, std::nullopt, {.client = client, .localProxyPort = port}));
  EXPECT_EQ(evidence.localProxyPort, port);
  // With a route port but no localProxyPort, the evidence records no port.
  evidence = loop.run(probeExit(profile, port, {.client = client}));
  EXPECT_FALSE(evidence.localProxyPort);
  // All three probes went through the proxy, including the second, whose route came from
  // localProxyPort.
  EXPECT_EQ(servers.proxy().targets().size(), 3u);
}

}  // namespace
}  // namespace velt
