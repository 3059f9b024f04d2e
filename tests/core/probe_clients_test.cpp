// The probe runner, the latency test over our own SOCKS5 client and the
// download test, against the local test hosts reached by their real names
// through a CONNECT proxy or a SOCKS5 server.

#include "app/core/probe_clients.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "app/core/core_failure.h"
#include "tests/core/probe_fixture.h"
#include "velt/build_settings.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::letPass;
using test::ProbeHosts;
using test::TestLoop;
using test::VirtualClock;
using tools::HostAnswer;
using tools::Piece;
using Framing = HostAnswer::Framing;

// Parses `text` as an absolute URI and copies it into an owning url. `value()` throws on malformed
// text, so a bad literal ends the test with an exception rather than a half-built URL.
boost::urls::url url(const std::string& text) { return boost::urls::url(boost::urls::parse_uri(text).value()); }

// The latency host on its default port is the only destination the latency client accepts (see
// GoesNowhereButTheLatencyHost).
std::string latencyUrl() { return std::string("https://") + build::latencyHost + "/generate_204"; }

// Handler that returns the response's head time without touching the body, so a probe's result is
// the time the runner measured up to the head.
asio::awaitable<milliseconds> headTimeOf(ProbeResponse& response) { co_return response.headTime(); }

// --- the runner ---------------------------------------------------------------

TEST(NodeProbe, AsksWithoutCacheAndTimesTheHead) {
  // One probe per case: how long the host holds back its head, the encoding asked for, the head
  // time expected, and the accept-encoding value the host should see for that encoding.
  struct Case {
    Duration headDelay;
    BodyEncoding encoding;
    milliseconds headTime;
    const char* acceptEncoding;
  };
  // With `unspecified` the host sees an empty accept-encoding, while `identity` is sent as
  // written.
  const Case cases[] = {
      {30ms, BodyEncoding::unspecified, 30ms, ""},
      {0ms, BodyEncoding::identity, 1ms, "identity"},  // never 0
  };
  // Everything is rebuilt per case, so `requests().at(0)` is always this case's request; `at`
  // throws if the host saw none.
  for (const auto& c : cases) {
    TestLoop loop;
    VirtualClock clock;
    ProbeHosts servers(clock);
    servers.hosts().script("/probe", {.headDelay = c.headDelay});
    auto client = servers.proxyClient();

    // requestNodeProbe takes the client, the URL, a handler run on the response, a 5 s limit, the
    // encoding and the clock the limit is measured on.
    test::Background running(requestNodeProbe(*client, url(std::string("https://") + build::traceHost + "/probe"),
                                          headTimeOf, 5s, c.encoding, clock));
    // Nothing waits on the virtual clock for a zero delay, so calling letPass there would never
    // return.
    if (c.headDelay > 0ms) letPass(loop, clock, c.headDelay);
    loop.runUntil([&] { return running.done(); });
    ASSERT_TRUE(running.value());
    EXPECT_EQ(*running.value(), c.headTime);
    const auto& request = servers.hosts().requests().at(0);
    EXPECT_EQ(request.target, "/probe");
    EXPECT_EQ(request.header("cache-control"), "no-cache");
    EXPECT_EQ(request.header("accept-encoding"), c.acceptEncoding);
  }
}

TEST(NodeProbe, TimeLimitCoversTheHandler) {
  TestLoop loop;
  VirtualClock clock;
  ProbeHosts servers(clock);
  auto client = servers.proxyClient();
  // The handler itself waits 10 s of virtual time, well past the 2 s limit given to the probe.
  auto slowHandler = [&](ProbeResponse&) -> asio::awaitable<int> {
    co_await clock.sleep(10s);
    co_return 1;
  };

  test::Background running(requestNodeProbe(*client, url(latencyUrl()), slowHandler, 2s, BodyEncoding::unspecified, clock));
  letPass(loop, clock, 10s);  // the handler's wait; the limit passes on the way
  loop.runUntil([&] { return running.done(); });
  // The timeout carries the limit it enforced (2 s here), not the 10 s that actually passed.
  auto failure = running.failure<ProbeTimeoutError>();
  ASSERT_TRUE(failure);
  EXPECT_STREQ(failure->what(), "HTTPS probe timed out");
  EXPECT_EQ(failure->limit(), 2s);
  // After the timeout the connection to the host must be closed; waiting for zero open connections
  // catches a probe that leaves it open.
  loop.runUntil([&] { return servers.hosts().openConnections() == 0; });
}

TEST(NodeProbe, BodyNobodyReadsIsNotWaitedFor) {
  // A head promising a body that never comes: reading it would hang.
  for (const bool handlerFails : {false, true}) {
    TestLoop loop;
    // Real time here: with no virtual clock to advance, the stalled body can only be passed over,
    // not waited out.
    ProbeHosts servers(systemClock());
    // The head promises 1000 body bytes that never arrive.
    servers.hosts().script("/generate_204", {.declaredLength = 1000, .stallBody = true});
    auto client = servers.proxyClient();
    auto handler = [handlerFails](ProbeResponse& response) -> asio::awaitable<int> {
      if (handlerFails) throw CoreFailure("handler failed");
      co_return response.status();
    };
    // Omitting the encoding and clock uses the defaults; the 30 s limit is far beyond the 5 s the
    // run below allows.
    auto probe = requestNodeProbe(*client, url(latencyUrl()), handler, 30s);
    if (handlerFails) {
      auto failure = test::failureOf<CoreFailure>(loop, std::move(probe));
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message(), "handler failed");
    } else {
      // Ending with status 200 within 5 s shows the unread body was never awaited.
      EXPECT_EQ(loop.run(std::move(probe), 5s), 200);
    }
    // In both outcomes the runner drops the connection that still has body bytes pending.
    loop.runUntil([&] { return servers.hosts().openConnections() == 0; }, 5s);
  }
}

// --- latency --------------------------------------------------------------------

TEST(NodeLatency, IsTheBetterOfTwoAttemptsTimedToTheHead) {
  // Both orders, so the result is the minimum whichever attempt is faster: min(80, 60) = min(60,
  // 80) = 60 ms.
  for (const auto& [first, second] : {std::pair{80ms, 60ms}, std::pair{60ms, 80ms}}) {
    TestLoop loop;
    VirtualClock clock;
    ProbeHosts servers(clock);
    // `times = 1` makes each script answer a single request, so the first attempt gets the first
    // delay and the second gets the second.
    servers.hosts().script("/generate_204", {.status = 204, .headDelay = first, .times = 1});
    servers.hosts().script("/generate_204", {.status = 204, .headDelay = second, .times = 1});
    auto client = servers.latencyClient();

    // The virtual time passed below is first delay, 100 ms pause, second delay, in that order;
    // skipping the pause would leave the second attempt unstarted.
    test::Background running(sampleNodeLatency(*client, 5s, clock));
    letPass(loop, clock, first);
    letPass(loop, clock, 100ms);  // the pause between the attempts
    letPass(loop, clock, second);
    loop.runUntil([&] { return running.done(); });
    ASSERT_TRUE(running.value());
    EXPECT_EQ(*running.value(), 60ms);

    // Both through our own SOCKS5 exchange, the host sent by name.
    const std::string host = build::latencyHost;
    // The host goes as a length byte followed by the name itself, so the SOCKS server never gets
    // an address resolved locally.
    const std::string request =
        std::string{0x05, 0x01, 0x00, 0x03, static_cast<char>(host.size())} + host + "\x01\xbb";
    // One SOCKS exchange per attempt: each attempt opens its own connection.
    ASSERT_EQ(servers.socks().exchanges().size(), 2u);
    for (const auto& exchange : servers.socks().exchanges()) {
      EXPECT_EQ(exchange.greeting, std::string({0x05, 0x01, 0x00}));
      EXPECT_EQ(exchange.request, request);
    }
    ASSERT_EQ(servers.hosts().requests().size(), 2u);
    EXPECT_EQ(servers.hosts().requests()[1].host, host);
    EXPECT_EQ(servers.hosts().requests()[1].target, "/generate_204");
  }
}

// The first attempt never gets a head and is ended by its 3 s limit. That counts as a failed
// attempt, not a failed sample, so the second attempt's 40 ms is the result.
TEST(NodeLatency, TimedOutAttemptCountsAsFailed) {
  TestLoop loop;
  VirtualClock clock;
  ProbeHosts servers(clock);
  servers.hosts().script("/generate_204", {.stall = true, .times = 1});
  servers.hosts().script("/generate_204", {.status = 204, .headDelay = 40ms, .times = 1});
  auto client = servers.latencyClient();

  test::Background running(sampleNodeLatency(*client, 3s, clock));
  // This is the first attempt's limit running out; the 100 ms pause and the second attempt's 40 ms
  // head delay follow.
  letPass(loop, clock, 3s);
  letPass(loop, clock, 100ms);
  letPass(loop, clock, 40ms);
  loop.runUntil([&] { return running.done(); });
  ASSERT_TRUE(running.value());
  EXPECT_EQ(*running.value(), 40ms);
}

TEST(NodeLatency, OneGoodAttemptIsEnoughAndTwoFailuresGiveTheLater) {
  const HostAnswer ok{.status = 204};
  const HostAnswer wrongStatus{.status = 200};
  const HostAnswer withBody{.status = 204, .body = {Piece{.bytes = "hello"}}};
  const HostAnswer serverError{.status = 500};
  struct Case {
    HostAnswer first;
    HostAnswer second;
    const char* failure;  // none: a latency
  };
  // A good attempt in either position gives a latency. When both fail, the message is the later
  // attempt's: a wrong status in the third case and a 204 carrying a body in the fourth, each with
  // its own message.
  const Case cases[] = {
      {wrongStatus, ok, nullptr},
      {ok, serverError, nullptr},
      {withBody, wrongStatus, "Google 204 延迟测试返回异常"},
      {serverError, withBody, "Google 204 延迟测试响应异常"},
  };
  for (const auto& c : cases) {
    TestLoop loop;
    ProbeHosts servers(systemClock());
    // Only the first script is limited to one answer, so the second answers every later request.
    auto first = c.first;
    first.times = 1;
    servers.hosts().script("/generate_204", first);
    servers.hosts().script("/generate_204", c.second);
    auto client = servers.latencyClient();
    if (c.failure) {
      auto failure = test::failureOf<CoreFailure>(loop, sampleNodeLatency(*client, 5s));
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message(), c.failure);
      EXPECT_FALSE(failure->retryable());
    } else {
      EXPECT_GE(loop.run(sampleNodeLatency(*client, 5s)), 1ms);
    }
    // Two requests in every case, even when the first attempt already succeeded, so a good first
    // attempt does not stop the second.
    EXPECT_EQ(servers.hosts().requests().size(), 2u);
  }
}

// --- the SOCKS5 client ------------------------------------------------------------

std::vector<Piece> oneByOne(const std::string& bytes) {
  // Each byte arrives as its own piece 2 ms apart, so the client must put the reply together
  // across many reads.
  std::vector<Piece> pieces;
  for (char c : bytes) pieces.push_back(Piece{.delay = 2ms, .bytes = std::string(1, c)});
  return pieces;
}

std::vector<Piece> inOne(const std::string& bytes) { return {Piece{.bytes = bytes}}; }

// The client must read each reply field by field to know its length; both short and overlong
// replies are rejected.
TEST(SocksProbeClient, TakesRepliesOfExactlyTheirLength) {
  using namespace std::string_literals;
  // A well-formed reply of 10 bytes. The cases below cut it to 7 bytes, add one byte, or alter
  // single fields of the same layout.
  const std::string ipv4Reply = "\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb"s;
  struct Case {
    const char* name;
    // `{}` in a case leaves this field unset in the server's script.
    std::optional<std::vector<Piece>> methodChoice;
    std::optional<std::vector<Piece>> connectReply;
    // Whether the server goes on to relay to the host after its reply; the failing cases set it
    // false, except "extra byte".
    bool tunnel;
    const char* failure;  // none: the request goes through
  };
  // "extra byte" keeps the tunnel, yet the one surplus byte after the reply still fails it. "bad
  // reserved byte" is reported with the same message as an outright refusal.
  const Case cases[] = {
      {"one byte at a time", oneByOne("\x05\x00"s), oneByOne(ipv4Reply), true, nullptr},
      {"domain name of 3", {}, inOne("\x05\x00\x00\x03\x03" "abc\x00\x50"s), true, nullptr},
      {"domain name in pieces", {}, std::vector<Piece>{{.bytes = "\x05\x00\x00\x03"s}, {.delay = 2ms, .bytes = "\x03" "ab"s},
                                                       {.delay = 2ms, .bytes = "c\x01\xbb"s}}, true, nullptr},
      {"IPv6", {}, inOne("\x05\x00\x00\x04"s + std::string(16, '\0') + "\x01\xbb"s), true, nullptr},
      {"extra byte", {}, inOne(ipv4Reply + "x"), true, "Invalid SOCKS5 response"},
      {"cut short", {}, inOne(ipv4Reply.substr(0, 7)), false, "Invalid SOCKS5 response"},
      {"refused", {}, inOne("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s), false, "SOCKS5 connection refused"},
      {"bad reserved byte", {}, inOne("\x05\x00\x01\x01\x00\x00\x00\x00\x00\x00"s), false, "SOCKS5 connection refused"},
      {"unknown address type", {}, inOne("\x05\x00\x00\x02\x00\x00\x00\x00\x00\x00"s), false,
       "Invalid SOCKS5 address type"},
      {"no acceptable method", inOne("\x05\xff"s), {}, false, "SOCKS5 negotiation failed"},
      {"long method choice", inOne("\x05\x00\x00"s), {}, false, "Invalid SOCKS5 response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLoop loop;
    ProbeHosts servers(systemClock());
    servers.socks().script({.methodChoice = c.methodChoice, .connectReply = c.connectReply, .tunnel = c.tunnel});
    servers.hosts().script("/generate_204", {.status = 204});
    auto client = servers.latencyClient();
    auto probe = requestNodeProbe(*client, url(latencyUrl()), headTimeOf, 5s);
    // On success the probe returns a head time of at least 1 ms.
    if (!c.failure) {
      EXPECT_GE(loop.run(std::move(probe)), 1ms);
      continue;
    }
    auto failure = test::failureOf<HttpError>(loop, std::move(probe));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), ErrorKind::socket);
    EXPECT_STREQ(failure->what(), c.failure);
    // No failure lets a request reach the host: the client gives up before sending HTTP.
    EXPECT_TRUE(servers.hosts().requests().empty());
  }
}

TEST(SocksProbeClient, GoesNowhereButTheLatencyHost) {
  TestLoop loop;
  ProbeHosts servers(systemClock());
  auto client = servers.latencyClient();
  const std::string latency = build::latencyHost;
  // A non-default port on the right host, a different host, and an address literal are each
  // refused as a protocol error before any SOCKS connection is made.
  for (const auto& destination : {"https://" + latency + ":8443/generate_204",
                                  std::string("https://") + build::downloadHost + "/__down?bytes=1",
                                  std::string("https://127.0.0.1/generate_204")}) {
    auto failure = test::failureOf<HttpError>(loop, requestNodeProbe(*client, url(destination), headTimeOf, 5s));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), ErrorKind::protocol);
    EXPECT_STREQ(failure->what(), "Unexpected node probe destination");
    // The error keeps the destination exactly as it was asked for.
    EXPECT_EQ(failure->url(), destination);
  }
  EXPECT_TRUE(servers.socks().exchanges().empty());

  // The default port written out is the same destination.
  EXPECT_GE(loop.run(requestNodeProbe(*client, url("https://" + latency + ":443/generate_204"), headTimeOf, 5s)), 1ms);
}

TEST(SocksProbeClient, ClosingWhileConnectingCancelsTheExchange) {
  TestLoop loop;
  ProbeHosts servers(systemClock());
  // Only the first byte of the method choice is scripted, behind a one-hour delay, so the client
  // stays blocked mid-negotiation.
  servers.socks().script({.methodChoice = std::vector<Piece>{{.delay = 1h, .bytes = "\x05"}}});
  auto client = servers.latencyClient();
  test::Background running(client->open(HttpMethod::get, url(latencyUrl())));
  // Closing only after the server has the greeting puts the close inside the exchange rather than
  // before it starts.
  loop.runUntil([&] { return !servers.socks().exchanges().empty() && !servers.socks().exchanges()[0].greeting.empty(); });
  client->close();
  // The 2 s bound in real time is far short of the one-hour delay, so finishing means the close
  // cancelled the pending read.
  loop.runUntil([&] { return running.done(); }, 2s);
  auto failure = running.failure<HttpError>();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), ErrorKind::socket);
  EXPECT_STREQ(failure->what(), "Latency probe canceled");
}

// --- download -------------------------------------------------------------------

TEST(NodeDownload, CountsExactlyTheBytesAskedFor) {
  TestLoop loop;
  ProbeHosts servers(systemClock());
  auto client = servers.proxyClient();
  std::vector<double> reports;
  // Asks for 524288 bytes with a 20 s limit; every progress rate is collected.
  const double rate = loop.run(sampleNodeDownload(*client, [&](double r) { reports.push_back(r); }, 524288, 20s));
  EXPECT_GT(rate, 0.0);
  ASSERT_FALSE(reports.empty());
  // The last progress report is the final rate itself.
  EXPECT_EQ(reports.back(), rate);

  const auto& request = servers.hosts().requests().at(0);
  EXPECT_EQ(request.host, build::downloadHost);
  // The byte count goes into the query of the download path.
  EXPECT_EQ(request.target, "/__down?bytes=524288");
  EXPECT_EQ(request.header("accept-encoding"), "identity");
  // The CONNECT target carries the host name with port 443.
  EXPECT_EQ(servers.proxy().targets().at(0), std::string(build::downloadHost) + ":443");
}

TEST(NodeDownload, RefusesWrongAnswers) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
    HostAnswer answer;
    const char* failure;  // none: an HTTP protocol error
  };
  // 503 fails at once. A declared length of 1000 against 524288 asked for is refused from the head
  // alone. 4097 of 4096 bytes exceeds the cap. 4095 bytes, chunked or ended by close, is
  // incomplete. A body cut below its declared length fails in the HTTP layer instead, as a
  // protocol error.
  const Case cases[] = {
      {"status", 4096, {.status = 503}, "节点下载测速返回异常"},
      // Refused at the head: the body never comes, so reading would hang.
      {"declared length", 524288, {.declaredLength = 1000, .stallBody = true}, "节点下载测速响应长度异常"},
      {"one byte too many", 4096, {.body = {Piece{.filler = 4097}}, .framing = Framing::chunked}, "节点下载测速超过流量上限"},
      {"one byte short, chunked", 4096, {.body = {Piece{.filler = 4095}}, .framing = Framing::chunked},
       "节点下载测速数据不完整"},
      {"one byte short, up to the close", 4096, {.body = {Piece{.filler = 4095}}, .framing = Framing::close},
       "节点下载测速数据不完整"},
      {"cut before the declared length", 4096, {.body = {Piece{.filler = 4095}}, .declaredLength = 4096, .cut = true},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLoop loop;
    ProbeHosts servers(systemClock());
    servers.hosts().script("/__down", c.answer);
    auto client = servers.proxyClient();
    int reports = 0;
    auto download = sampleNodeDownload(*client, [&](double) { ++reports; }, c.bytes, 20s);
    if (c.failure) {
      auto failure = test::failureOf<CoreFailure>(loop, std::move(download));
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message(), c.failure);
      EXPECT_FALSE(failure->retryable());
    } else {
      auto failure = test::failureOf<HttpError>(loop, std::move(download));
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->kind(), ErrorKind::protocol);
    }
    // No progress is reported for any refused answer, not even those that delivered 4095 of 4096
    // bytes.
    EXPECT_EQ(reports, 0);
    loop.runUntil([&] { return servers.hosts().openConnections() == 0; }, 5s);
  }
}

TEST(NodeDownload, TimeLimitIsItsOwnFailure) {
  TestLoop loop;
  VirtualClock clock;
  ProbeHosts servers(clock);
  // The single byte asked for arrives only after an hour, so the 5 s limit ends the download.
  servers.hosts().script("/__down", {.body = {Piece{.delay = 1h, .filler = 1}}});
  auto client = servers.proxyClient();
  test::Background running(sampleNodeDownload(*client, [](double) {}, 1, 5s, clock));
  letPass(loop, clock, 5s);
  loop.runUntil([&] { return running.done(); });
  auto failure = running.failure<CoreFailure>();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "节点下载测速超时");
}

// One progress report: time since the head and the rate passed to the callback. Defaulted `==`
// lets whole vectors be compared; `<<` makes failures printable.
struct Report {
  Duration at;
  double rate;
  friend bool operator==(const Report&, const Report&) = default;
};

std::ostream& operator<<(std::ostream& out, const Report& r) { return out << r.at.count() << " µs: " << r.rate; }

// Runs a download whose body comes in `pieces`, letting each piece's delay
// pass, and gives the reports with their times from the head.
std::vector<Report> reportsOf(std::uint64_t bytes, const std::vector<Piece>& pieces, double* result = nullptr) {
  TestLoop loop;
  VirtualClock clock;
  ProbeHosts servers(clock);
  servers.hosts().script("/__down", {.body = pieces});
  auto client = servers.proxyClient();
  std::vector<Report> reports;
  const Instant started = clock.now();  // the head comes at once
  auto onProgress = [&](double rate) { reports.push_back({clock.now() - started, rate}); };
  test::Background running(sampleNodeDownload(*client, onProgress, bytes, 20s, clock));
  // Delays are passed in piece order, so each piece is released at the sum of the delays up to it;
  // zero delays are skipped since nothing waits for them.
  for (const auto& piece : pieces) {
    if (piece.delay > 0ms) letPass(loop, clock, piece.delay);
  }
  loop.runUntil([&] { return running.done(); });
  // Rethrowing makes a failed download fail the calling test instead of returning partial reports.
  if (running.error()) std::rethrow_exception(running.error());
  if (result) *result = *running.value();
  return reports;
}

// Bits over the Duration's count; with that count in microseconds this is megabits per second.
// Example: 400 bytes over 300 ms is 3200 / 300000 ≈ 0.0107.
double mbps(std::uint64_t bytes, Duration elapsed) { return static_cast<double>(bytes) * 8.0 / elapsed.count(); }

// Pieces of 400 bytes are single TLS records, which the client delivers as
// single chunks, so each report's count is known.
TEST(NodeDownload, ReportsAtMostEvery200Milliseconds) {
  // Pieces arrive at 300, 400, 499, 500 and 650 ms. The interval runs from the last report, not a
  // fixed grid: after the report at 300 the next is due at 500, so 400 stays silent although it is
  // a multiple of 200. The 650 ms report is the final one, given at completion.
  const std::vector<Piece> pieces{{.delay = 300ms, .filler = 400},  // due at 200: reported
                                  {.delay = 100ms, .filler = 400},  // 400: not yet
                                  {.delay = 99ms, .filler = 400},   // 499: not yet
                                  {.delay = 1ms, .filler = 400},    // 500: due again
                                  {.delay = 150ms, .filler = 400}};
  double result = 0;
  const auto reports = reportsOf(2000, pieces, &result);
  const std::vector<Report> expected{{300ms, mbps(400, 300ms)}, {500ms, mbps(1600, 500ms)}, {650ms, mbps(2000, 650ms)}};
  EXPECT_EQ(reports, expected);
  // The returned rate equals the final report: 2000 bytes over 650 ms.
  EXPECT_EQ(result, mbps(2000, 650ms));
}

TEST(NodeDownload, FullTwoMebibytesGiveOnlyTheFinalReport) {
  constexpr std::uint64_t full = maxDownloadBytes;
  // The last piece completes the count after 250 ms: intermediate reports
  // stop at the full size, not one byte earlier.
  EXPECT_EQ(reportsOf(full, {{.filler = full - 400}, {.delay = 250ms, .filler = 400}}),
            (std::vector<Report>{{250ms, mbps(full, 250ms)}}));
  // One byte short of the maximum, the piece at 250 ms still triggers an interval report, and
  // completion adds the final one at the same moment and rate. Only a count at the maximum
  // suppresses the interval report.
  EXPECT_EQ(reportsOf(full - 1, {{.filler = full - 400}, {.delay = 250ms, .filler = 399}}),
            (std::vector<Report>{{250ms, mbps(full - 1, 250ms)}, {250ms, mbps(full - 1, 250ms)}}));
}

TEST(NodeDownload, SizeMustBeOneByteToTwoMebibytes) {
  TestLoop loop;
  // A client with default options is enough: both sizes must be rejected with invalid_argument, 0
  // for being empty and the maximum plus one for exceeding the cap.
  HttpClient client({});
  for (const std::uint64_t bytes : {std::uint64_t{0}, maxDownloadBytes + 1}) {
    EXPECT_THROW(loop.run(sampleNodeDownload(client, [](double) {}, bytes, 5s)), std::invalid_argument);
  }
}

}  // namespace
}  // namespace velt
