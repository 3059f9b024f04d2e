#pragma once
// The configuration document every core receives on its standard input, and
// the inbounds and routing its two callers add to it. Pure: no I/O, no state,
// no validation (the profile and the interface name arrive checked).

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "app/model/proxy_profile.h"

namespace velt {

// The document with "log", the caller's `inbounds` as given and the two
// outbounds: the node, bound to `interfaceName`, then the discard outbound
// tagged "blocked". Returned mutable so a measurement can add its routing.
json::object xrayConfig(const ProxyProfile& profile, const json::array& inbounds, std::string_view interfaceName);

// The loopback HTTP inbound, then the SOCKS inbound, of a connection.
json::array connectionInbounds(std::uint16_t httpPort, std::uint16_t socksPort);

// The one loopback "mixed" inbound of a measurement session, serving the
// HTTP-proxy and the SOCKS5 probe clients on the same port.
json::object measurementInbound(std::uint16_t port);

// Appends "routing" so that only HTTPS to the trace, latency and download
// hosts leaves through the node and everything else reaching the
// measurement inbound is discarded.
void addMeasurementRouting(json::object& document);

// Compact JSON text, member order kept, as the core launcher writes it.
std::string encodeCompact(const json::object& document);

}  // namespace velt
