#pragma once
// Stand-ins for the three public endpoints a node is measured with: the exit
// trace, the 204 latency endpoint and the download service. One HTTPS
// listener on loopback serves all three names with a certificate from a
// test CA; clients reach it by those names through a ConnectProxy or a
// SocksServer whose routes() point here, so no name is ever resolved.
//
// Built-in answers, used when no script matches:
//   <trace host>/cdn-cgi/trace       200, key=value lines as the real service
//                                    writes them, with ip= the address the
//                                    connection came from and loc= the
//                                    country set for it (setCountry)
//   <latency host>/generate_204      204 without a body
//   <download host>/__down?bytes=N   200 with exactly N bytes, streamed
//   anything else                    404
// Every connection serves one request and closes after its answer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/loop/clock.h"
#include "tools/certificates/test_certificates.h"
#include "tools/test_hosts/loop_server.h"

namespace velt::tools {

// A scripted answer. The defaults give "200" with an empty body.
struct HostAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // extra header lines
  std::vector<Piece> body;
  // How the body is delimited: by content-length, by the chunked transfer
  // coding (every write one chunk), or by the end of the connection.
  enum class Framing { length, chunked, close };
  Framing framing = Framing::length;
  // Sent as content-length in place of the true length (a lying server).
  std::optional<std::uint64_t> declaredLength;
  Duration headDelay{};  // on the hosts' clock, before the head
  bool stall = false;    // read the request, never answer
  // After the head and the pieces: end nothing and wait for the client to
  // go (stallBody), or drop the connection without ending the body or TLS
  // (cut).
  bool stallBody = false;
  bool cut = false;
  int times = -1;  // -1: every matching request; n: only the next n
  // Only for connections from this address (a stand-in node's exit, so one
  // node can be made slow or silent); empty: from anywhere.
  std::string peer;
};

struct HostRequest {
  std::string host;  // the Host header without a port
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string peer;                            // address the connection came from

  // The header's value, or "" when absent; `name` in lower case.
  std::string header(std::string_view name) const;
};

namespace detail {
struct HostsState;
}  // namespace detail

class TestHosts {
 public:
  struct Options {
    // The names served; the build's settings by default.
    std::string traceHost;
    std::string latencyHost;
    std::string downloadHost;
    // Empty: a fresh CA and a certificate for the three names. Otherwise
    // the certificate and key to present.
    Certificates certificates;
    Clock* clock = &systemClock();
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    // The trace's loc= for a source address without a country of its own.
    std::string defaultCountry = "US";
  };

  // Starts listening at once on the loop (a MainLoop must exist). Throws
  // boost::system::system_error when the address cannot be bound.
  TestHosts();
  explicit TestHosts(Options options);
  ~TestHosts();
  TestHosts(const TestHosts&) = delete;
  TestHosts& operator=(const TestHosts&) = delete;

  tcp::endpoint endpoint() const;
  const Options& options() const;
  const Certificates& certificates() const;

  // "<name>:443" of each served name to this listener, for a proxy.
  Routes routes() const;

  // Answers requests whose path (the target without its query) is `path`,
  // on any of the names, from the script's peer if it names one. Scripts
  // for one path are used in the order given; one with `times` -1 is never
  // used up.
  void script(std::string path, HostAnswer answer);
  void clearScripts();

  // The trace's loc= for connections from `address`.
  void setCountry(std::string address, std::string country);

  // Every request read so far, in arrival order.
  const std::vector<HostRequest>& requests() const;
  // Drops the requests read so far, for a long run that would otherwise
  // keep every one.
  void forgetRequests();
  // Connections accepted and not yet closed.
  std::size_t openConnections() const;

 private:
  std::shared_ptr<detail::HostsState> _state;
  detail::LoopServer _server;
};

}  // namespace velt::tools
