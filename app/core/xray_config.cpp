// The core configuration document.

#include "app/core/xray_config.h"

#include <boost/json/serialize.hpp>

#include "velt/build_settings.h"

namespace velt {

namespace {

// The tags tie the outbounds to the routing rules, which name them by these texts.
constexpr std::string_view kLoopback = "127.0.0.1";
constexpr std::string_view kProxyTag = "proxy";
constexpr std::string_view kBlockedTag = "blocked";
constexpr std::string_view kMeasurementTag = "node-measurement";

// Every inbound listens on the loopback address only, so just local programs can reach it.
json::object inbound(std::string_view tag, std::uint16_t port, std::string_view protocol) {
  return {{"tag", tag}, {"listen", kLoopback}, {"port", port}, {"protocol", protocol}};
}

// The core matches the header type case-sensitively, so only the exact
// "http" gets the request disguise.
json::object headerObject(const ProxyProfile& profile) {
  json::object header{{"type", profile.headerType}};
  if (profile.headerType == "http") {
    header["request"] = json::object{
        {"version", "1.1"},
        {"method", "GET"},
        {"path", json::array{"/"}},
        {"headers", json::object{{"Host", json::array{""}}}},
    };
  }
  return header;
}

// The core reads both keys as unpadded base64url and refuses a "=", which
// a grant may carry: the profile was checked, so dropping the padding is
// all that is left to do.
std::string_view unpadded(std::string_view key) {
  while (key.ends_with('=')) key.remove_suffix(1);
  return key;
}

json::object realityObject(const ProxyProfile& profile) {
  json::object reality{
      {"fingerprint", profile.fingerprint},
      {"serverName", profile.serverName},
      {"password", unpadded(profile.publicKey)},
      {"shortId", profile.shortId},
  };
  // The verify key is added only when the profile carries one.
  if (!profile.mldsaVerify.empty()) {
    reality["mldsa65Verify"] = unpadded(profile.mldsaVerify);
  }
  return reality;
}

json::object nodeOutbound(const ProxyProfile& profile, std::string_view interfaceName) {
  json::object user{{"id", profile.uuid}, {"encryption", "none"}, {"flow", profile.flow}};
  // One server with one user; encryption "none" is the VLESS setting, the REALITY layer below
  // protects the stream.
  json::object server{{"address", profile.host}, {"port", profile.port}, {"users", json::array{std::move(user)}}};
  json::object stream{
      {"network", "raw"},
      {"security", "reality"},
      {"sockopt", json::object{{"interface", interfaceName}}},
      {"rawSettings", json::object{{"header", headerObject(profile)}}},
      {"realitySettings", realityObject(profile)},
  };
  return {
      {"tag", kProxyTag},
      {"protocol", "vless"},
      {"settings", json::object{{"vnext", json::array{std::move(server)}}}},
      {"streamSettings", std::move(stream)},
  };
}

std::string fullDomain(std::string_view host) {
  // The "full:" prefix makes the core match the host exactly, not its subdomains.
  std::string domain{"full:"};
  domain += host;
  return domain;
}

}  // namespace

json::object xrayConfig(const ProxyProfile& profile, const json::array& inbounds, std::string_view interfaceName) {
  json::object document;
  document["log"] = json::object{{"loglevel", "warning"}, {"access", "none"}};
  document["inbounds"] = inbounds;
  // The node outbound is first, so the core sends it everything no routing rule sends elsewhere;
  // "blocked" only takes what a rule sends to it.
  document["outbounds"] = json::array{
      nodeOutbound(profile, interfaceName),
      json::object{{"tag", kBlockedTag}, {"protocol", "blackhole"}},
  };
  return document;
}

json::array connectionInbounds(std::uint16_t httpPort, std::uint16_t socksPort) {
  return {inbound("local-http", httpPort, "http"), inbound("local-socks", socksPort, "socks")};
}

json::object measurementInbound(std::uint16_t port) { return inbound(kMeasurementTag, port, "mixed"); }

void addMeasurementRouting(json::object& document) {
  json::object throughNode{
      {"domain", json::array{fullDomain(build::traceHost), fullDomain(build::latencyHost),
                             fullDomain(build::downloadHost)}},
      {"network", "tcp"},
      {"port", "443"},
      {"outboundTag", kProxyTag},
  };
  // Anything else arriving on the measurement inbound goes to the blackhole and is dropped.
  json::object discardRest{{"inboundTag", json::array{kMeasurementTag}}, {"outboundTag", kBlockedTag}};
  // Replaces any routing the document already had; AsIs matches on the requested domain without
  // resolving it.
  document["routing"] = json::object{
      {"domainStrategy", "AsIs"},
      {"rules", json::array{std::move(throughNode), std::move(discardRest)}},
  };
}

// Serialized without spaces or line breaks.
std::string encodeCompact(const json::object& document) { return json::serialize(document); }

}  // namespace velt
