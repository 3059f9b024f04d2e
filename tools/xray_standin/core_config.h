#pragma once
// The configuration document as the stand-in core understands it: the
// subset of the real core's format that our builder produces, checked as
// strictly as a test run should be, so a malformed document fails there
// rather than half-working later.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace velt::standin {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Inbound {
  enum class Protocol { http, socks, mixed };
  std::string tag;
  boost::asio::ip::address listen;
  std::uint16_t port = 0;
  Protocol protocol = Protocol::http;
};

struct Outbound {
  enum class Protocol { vless, blackhole, freedom };
  std::string tag;
  Protocol protocol = Protocol::blackhole;
  // vless only: the node, the REALITY public key and the user id presented
  // to it, and what decides whether the vision flow can work.
  std::string address;
  std::uint16_t port = 0;
  std::string realityKey;
  std::string userId;
  bool vision = false;
  bool httpHeader = false;
};

// One routing rule. Every condition given must hold; an empty list or an
// absent value places no condition.
struct Rule {
  std::vector<std::string> domains;  // "full:x", "domain:x" or a plain substring
  std::optional<std::string> network;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ports;  // inclusive ranges
  std::vector<std::string> inboundTags;
  std::string outboundTag;
};

struct CoreConfig {
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;  // never empty: the first is the default
  std::vector<Rule> rules;
};

// Throws ConfigError naming the first problem.
CoreConfig parseConfig(std::string_view text);

// The outbound for a TCP connection that came in on `inboundTag` for
// `host`:`port`: the first rule that matches, else the first outbound.
const Outbound& route(const CoreConfig& config, std::string_view inboundTag, std::string_view host, std::uint16_t port);

}  // namespace velt::standin
