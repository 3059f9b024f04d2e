#pragma once
// The three test hosts with a CONNECT proxy (as a core's HTTP inbound,
// leaving from its own exit address) and a SOCKS5 server (as its SOCKS
// inbound) in front of them, all on loopback and on one clock, and the
// helpers the probe tests drive them with. Construct after the TestLoop.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>


#include "app/api/http_client.h"
#include "app/core/probe_clients.h"
#include "app/loop/async.h"
#include "tests/support/background.h"
#include "tests/support/test_loop.h"
#include "tests/support/virtual_clock.h"
#include "tools/test_hosts/connect_proxy.h"
#include "tools/test_hosts/socks_server.h"
#include "tools/test_hosts/test_hosts.h"

namespace velt::test {

// The address connections through the proxy leave from: what the trace
// host reports as the exit.
inline constexpr const char* proxyExitAddress = "127.0.0.7";

class ProbeHosts {
 public:
  explicit ProbeHosts(Clock& clock)
      : _clock(&clock),
        _hosts({.clock = &clock}),
        _proxy({.routes = _hosts.routes(), .source = asio::ip::make_address(proxyExitAddress), .clock = &clock}),
        _socks({.routes = _hosts.routes(), .clock = &clock}) {}

  tools::TestHosts& hosts() { return _hosts; }
  tools::ConnectProxy& proxy() { return _proxy; }
  tools::SocksServer& socks() { return _socks; }

  // On the hosts' clock, trusting their CA.
  HttpClient::Options clientOptions() const {
    return {.clock = _clock, .connectLimit = std::chrono::seconds(8), .extraTrustPem = _hosts.certificates().caPem};
  }
  // A client whose requests go through the CONNECT proxy.
  std::shared_ptr<HttpClient> proxyClient() const {
    auto options = clientOptions();
    options.proxy = _proxy.choice();
    return std::make_shared<HttpClient>(std::move(options));
  }
  // The latency client for the SOCKS5 server.
  std::shared_ptr<HttpClient> latencyClient() const { return createNodeLatencyClient(_socks.port(), clientOptions()); }

 private:
  Clock* _clock;
  tools::TestHosts _hosts;
  tools::ConnectProxy _proxy;
  tools::SocksServer _socks;
};

// Lets `delay` pass on `clock` once something has started waiting for
// exactly that long.
inline void letPass(TestLoop& loop, VirtualClock& clock, Duration delay) {
  loop.runUntil([&] { return clock.waitsUntil(clock.now() + delay); });
  clock.advance(delay);
}

// The failure of type E that `op` ended with; any other outcome fails the
// test.
template <typename E, typename T>
std::optional<E> failureOf(TestLoop& loop, asio::awaitable<T> op) {
  try {
    loop.run(std::move(op));
    ADD_FAILURE() << "the operation succeeded";
  } catch (const E& failure) {
    return failure;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "failed with another error: " << other.what();
  }
  return std::nullopt;
}

}  // namespace velt::test
