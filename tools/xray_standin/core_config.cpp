/*
 * Parses a JSON core configuration into a CoreConfig of inbounds, outbounds and routing rules, and
 * throws ConfigError for any unknown key, missing member, wrong type or unsupported value. Each
 * helper takes a `where` path and extends it as it descends, so an error reads like
 * "outbounds[0].settings.vnext[0].port: port out of range". parseConfig reads log, inbounds,
 * outbounds and routing in that order; rules come last because their tags are checked against the
 * inbounds and outbounds already read. route then picks an outbound for a connection from the
 * parsed rules, falling back to the first outbound.
 */
#include "tools/xray_standin/core_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace velt::standin {

namespace {

namespace json = boost::json;

// Every validation error in this file goes through here, so each message has the form "<path>:
// <what>".
[[noreturn]] void fail(const std::string& where, const std::string& what) { throw ConfigError(where + ": " + what); }

// Rejects any key not in `known`; a listed key that is absent passes here, and required members
// are enforced separately through member().
void onlyKeys(const json::object& object, std::initializer_list<std::string_view> known, const std::string& where) {
  for (const auto& member : object) {
    if (std::find(known.begin(), known.end(), member.key()) == known.end()) {
      fail(where, "unknown key \"" + std::string(member.key()) + "\"");
    }
  }
}

const json::object& objectAt(const json::value& value, const std::string& where) {
  if (!value.is_object()) fail(where, "not an object");
  return value.get_object();
}

// Returns null when the key is absent, which lets optional sections be skipped with an if.
const json::value* optionalMember(const json::object& object, std::string_view key) { return object.if_contains(key); }

// Unlike optionalMember, a missing key is an error that names the key under the parent's path.
const json::value& member(const json::object& object, std::string_view key, const std::string& where) {
  const auto* value = object.if_contains(key);
  if (!value) fail(where, "missing \"" + std::string(key) + "\"");
  return *value;
}

std::string text(const json::value& value, const std::string& where) {
  if (!value.is_string()) fail(where, "not a string");
  return std::string(value.get_string());
}

// The key is appended to the path for type errors, so "inbounds[0]" and "listen" report as
// "inbounds[0].listen: not a string".
std::string textMember(const json::object& object, std::string_view key, const std::string& where) {
  return text(member(object, key, where), where + "." + std::string(key));
}

// Only JSON integers are accepted, so 443.0 or "443" fail here; 0 and anything above 65535 are out
// of range.
std::uint16_t portOf(const json::value& value, const std::string& where) {
  if (!value.is_int64() && !value.is_uint64()) fail(where, "port is not an integer");
  auto number = value.to_number<std::int64_t>();
  if (number < 1 || number > 65535) fail(where, "port out of range");
  return static_cast<std::uint16_t>(number);
}

const json::array& arrayAt(const json::value& value, const std::string& where) {
  if (!value.is_array()) fail(where, "not a list");
  return value.get_array();
}

bool hexDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Checks the 8-4-4-4-12 layout: dashes at offsets 8, 13, 18 and 23 and hex digits of either case
// everywhere else.
bool uuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// How many bytes unpadded base64url text decodes to, as the core reads its
// keys: none for a character outside the alphabet (a "=" included) or a
// length no encoder produces.
std::optional<std::size_t> unpaddedBase64UrlBytes(std::string_view text) {
  const bool alphabet = std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c < 0x80 && std::isalnum(c) != 0) || c == '-' || c == '_';
  });
  // A length of 1 modulo 4 cannot come from any byte count, so it is rejected rather than rounded.
  if (!alphabet || text.size() % 4 == 1) return std::nullopt;
  // Every full group of 4 characters gives 3 bytes and a tail of 2 or 3 characters gives 1 or 2
  // more; 43 characters give 10*3 + 2 = 32 bytes, and 2603 characters give 650*3 + 2 = 1952.
  return text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
}

void checkKey(const std::string& text, std::size_t bytes, const std::string& where) {
  // A nullopt from the decoder never equals `bytes`, so text outside the alphabet fails the same
  // way as a wrong length.
  if (unpaddedBase64UrlBytes(text) != bytes) {
    fail(where, "not " + std::to_string(bytes) + " bytes of unpadded base64url: \"" + text + "\"");
  }
}

// Only validates; nothing from the log section is stored in the config.
void checkLog(const json::value& value) {
  const auto& log = objectAt(value, "log");
  onlyKeys(log, {"loglevel", "access", "error"}, "log");
  if (const auto* level = optionalMember(log, "loglevel")) {
    auto name = text(*level, "log.loglevel");
    if (name != "debug" && name != "info" && name != "warning" && name != "error" && name != "none") {
      fail("log.loglevel", "unknown level \"" + name + "\"");
    }
  }
  if (const auto* access = optionalMember(log, "access")) text(*access, "log.access");
}

// listen, port and protocol are required; an inbound without a tag keeps an empty tag, and
// settings and sniffing are allowed but not read.
Inbound readInbound(const json::value& value, const std::string& where) {
  const auto& object = objectAt(value, where);
  onlyKeys(object, {"tag", "listen", "port", "protocol", "settings", "sniffing"}, where);
  Inbound inbound;
  if (const auto* tag = optionalMember(object, "tag")) inbound.tag = text(*tag, where + ".tag");
  auto listen = textMember(object, "listen", where);
  boost::system::error_code ec;
  // The error_code overload turns unparsable text into a ConfigError with the path instead of a
  // boost exception.
  inbound.listen = boost::asio::ip::make_address(listen, ec);
  if (ec) fail(where + ".listen", "not an IP address: " + listen);
  inbound.port = portOf(member(object, "port", where), where + ".port");
  auto protocol = textMember(object, "protocol", where);
  if (protocol == "http") {
    inbound.protocol = Inbound::Protocol::http;
  } else if (protocol == "socks") {
    inbound.protocol = Inbound::Protocol::socks;
  } else if (protocol == "mixed") {
    inbound.protocol = Inbound::Protocol::mixed;
  } else {
    fail(where + ".protocol", "unsupported \"" + protocol + "\"");
  }
  return inbound;
}

// Besides validating, records on `outbound` whether the raw header type is http and, for reality,
// the password key.
void checkStream(const json::object& stream, const std::string& where, Outbound& outbound) {
  onlyKeys(stream, {"network", "security", "sockopt", "rawSettings", "realitySettings"}, where);
  auto network = textMember(stream, "network", where);
  if (network != "raw" && network != "tcp") fail(where + ".network", "unsupported \"" + network + "\"");
  auto security = textMember(stream, "security", where);
  if (security != "reality" && security != "none") fail(where + ".security", "unsupported \"" + security + "\"");
  if (const auto* sockopt = optionalMember(stream, "sockopt")) {
    const auto& options = objectAt(*sockopt, where + ".sockopt");
    onlyKeys(options, {"interface"}, where + ".sockopt");
    if (const auto* name = optionalMember(options, "interface")) {
      if (text(*name, where + ".sockopt.interface").empty()) fail(where + ".sockopt.interface", "empty");
    }
  }
  if (const auto* raw = optionalMember(stream, "rawSettings")) {
    const auto& settings = objectAt(*raw, where + ".rawSettings");
    onlyKeys(settings, {"header"}, where + ".rawSettings");
    const auto& header = objectAt(member(settings, "header", where + ".rawSettings"), where + ".rawSettings.header");
    auto type = textMember(header, "type", where + ".rawSettings.header");
    if (type == "none") {
      onlyKeys(header, {"type"}, where + ".rawSettings.header");
    } else if (type == "http") {
      outbound.httpHeader = true;
      onlyKeys(header, {"type", "request"}, where + ".rawSettings.header");
      if (const auto* request = optionalMember(header, "request")) {
        objectAt(*request, where + ".rawSettings.header.request");
      }
    } else {
      fail(where + ".rawSettings.header.type", "unsupported \"" + type + "\"");
    }
  }
  // realitySettings is required only with security "reality"; under "none" it stays in the allowed
  // key list but is not inspected.
  if (security == "reality") {
    const auto& reality = objectAt(member(stream, "realitySettings", where), where + ".realitySettings");
    const auto at = where + ".realitySettings";
    onlyKeys(reality, {"fingerprint", "serverName", "password", "shortId", "mldsa65Verify"}, at);
    if (textMember(reality, "serverName", at).empty()) fail(at + ".serverName", "empty");
    if (textMember(reality, "fingerprint", at).empty()) fail(at + ".fingerprint", "empty");
    outbound.realityKey = textMember(reality, "password", at);
    // The password must decode to 32 bytes, which unpadded is exactly 43 characters.
    checkKey(outbound.realityKey, 32, at + ".password");
    auto shortId = textMember(reality, "shortId", at);
    // An empty short id passes; otherwise it must be an even number of hex digits, at most 16.
    if (shortId.size() > 16 || shortId.size() % 2 != 0 || !hexDigits(shortId)) fail(at + ".shortId", "malformed");
    if (const auto* verify = optionalMember(reality, "mldsa65Verify")) {
      checkKey(text(*verify, at + ".mldsa65Verify"), 1952, at + ".mldsa65Verify");
    }
  }
}

Outbound readOutbound(const json::value& value, const std::string& where) {
  const auto& object = objectAt(value, where);
  onlyKeys(object, {"tag", "protocol", "settings", "streamSettings"}, where);
  Outbound outbound;
  if (const auto* tag = optionalMember(object, "tag")) outbound.tag = text(*tag, where + ".tag");
  auto protocol = textMember(object, "protocol", where);
  // blackhole and freedom return before settings and streamSettings are looked at, so those keys
  // go unchecked for them.
  if (protocol == "blackhole") {
    outbound.protocol = Outbound::Protocol::blackhole;
    return outbound;
  }
  if (protocol == "freedom") {
    outbound.protocol = Outbound::Protocol::freedom;
    return outbound;
  }
  if (protocol != "vless") fail(where + ".protocol", "unsupported \"" + protocol + "\"");
  outbound.protocol = Outbound::Protocol::vless;

  const auto& settings = objectAt(member(object, "settings", where), where + ".settings");
  onlyKeys(settings, {"vnext"}, where + ".settings");
  const auto& vnext = arrayAt(member(settings, "vnext", where + ".settings"), where + ".settings.vnext");
  // Exactly one server and one user are accepted, so the single-valued fields of Outbound can hold
  // them.
  if (vnext.size() != 1) fail(where + ".settings.vnext", "exactly one server expected");
  const auto at = where + ".settings.vnext[0]";
  const auto& server = objectAt(vnext.front(), at);
  onlyKeys(server, {"address", "port", "users"}, at);
  outbound.address = textMember(server, "address", at);
  if (outbound.address.empty()) fail(at + ".address", "empty");
  outbound.port = portOf(member(server, "port", at), at + ".port");
  const auto& users = arrayAt(member(server, "users", at), at + ".users");
  if (users.size() != 1) fail(at + ".users", "exactly one user expected");
  const auto& user = objectAt(users.front(), at + ".users[0]");
  onlyKeys(user, {"id", "encryption", "flow"}, at + ".users[0]");
  outbound.userId = textMember(user, "id", at + ".users[0]");
  if (!uuidText(outbound.userId)) fail(at + ".users[0].id", "not a UUID");
  if (textMember(user, "encryption", at + ".users[0]") != "none") fail(at + ".users[0].encryption", "must be none");
  if (const auto* flow = optionalMember(user, "flow")) {
    auto name = text(*flow, at + ".users[0].flow");
    if (!name.empty() && name != "xtls-rprx-vision") fail(at + ".users[0].flow", "unsupported \"" + name + "\"");
    // An empty or absent flow leaves vision off; only the one named flow turns it on.
    outbound.vision = !name.empty();
  }
  if (const auto* stream = optionalMember(object, "streamSettings")) {
    checkStream(objectAt(*stream, where + ".streamSettings"), where + ".streamSettings", outbound);
  }
  return outbound;
}

std::vector<std::string> texts(const json::value& value, const std::string& where) {
  std::vector<std::string> result;
  for (std::size_t i = 0; const auto& item : arrayAt(value, where)) {
    result.push_back(text(item, where + "[" + std::to_string(i++) + "]"));
  }
  return result;
}

// The whole text must be digits forming 1..65535, so "", "+80", " 80" and "80x" are all malformed.
std::uint16_t portNumber(std::string_view text, const std::string& where) {
  unsigned port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    fail(where, "malformed port \"" + std::string(text) + "\"");
  }
  return static_cast<std::uint16_t>(port);
}

// "443", "1000-2000", "80,443,8000-8080", or a plain integer.
std::vector<std::pair<std::uint16_t, std::uint16_t>> portRanges(const json::value& value, const std::string& where) {
  // A bare JSON integer is treated as a one-port range.
  if (value.is_int64() || value.is_uint64()) {
    auto port = portOf(value, where);
    return {{port, port}};
  }
  std::string list = text(value, where);
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges;
  std::string_view rest = list;
  // Splits on commas, then each part on its first dash: "80,443,8000-8080" gives (80,80),
  // (443,443), (8000,8080). A trailing comma leaves an empty part that portNumber rejects, and
  // "2000-1000" fails as an empty range.
  while (true) {
    auto comma = rest.find(',');
    auto part = rest.substr(0, comma);
    auto dash = part.find('-');
    if (dash == std::string_view::npos) {
      auto port = portNumber(part, where);
      ranges.emplace_back(port, port);
    } else {
      auto low = portNumber(part.substr(0, dash), where);
      auto high = portNumber(part.substr(dash + 1), where);
      if (low > high) fail(where, "empty range");
      ranges.emplace_back(low, high);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return ranges;
}

// `config` must already hold every inbound and outbound, since both tag kinds are resolved here
// and an unknown one is an error.
Rule readRule(const json::value& value, const std::string& where, const CoreConfig& config) {
  const auto& object = objectAt(value, where);
  onlyKeys(object, {"type", "domain", "network", "port", "inboundTag", "outboundTag"}, where);
  if (const auto* type = optionalMember(object, "type")) {
    if (text(*type, where + ".type") != "field") fail(where + ".type", "must be field");
  }
  Rule rule;
  if (const auto* domains = optionalMember(object, "domain")) {
    rule.domains = texts(*domains, where + ".domain");
    for (const auto& domain : rule.domains) {
      // A prefix with nothing after it would match everything as a substring or nothing as an
      // exact name, so it is refused like an empty pattern.
      if (domain.empty() || domain == "full:" || domain == "domain:") fail(where + ".domain", "empty pattern");
    }
  }
  if (const auto* network = optionalMember(object, "network")) {
    rule.network = text(*network, where + ".network");
    if (*rule.network != "tcp" && *rule.network != "udp" && *rule.network != "tcp,udp") {
      fail(where + ".network", "unsupported \"" + *rule.network + "\"");
    }
  }
  if (const auto* port = optionalMember(object, "port")) rule.ports = portRanges(*port, where + ".port");
  if (const auto* tags = optionalMember(object, "inboundTag")) {
    rule.inboundTags = texts(*tags, where + ".inboundTag");
    for (const auto& tag : rule.inboundTags) {
      bool known = std::any_of(config.inbounds.begin(), config.inbounds.end(),
                               [&](const Inbound& inbound) { return inbound.tag == tag; });
      if (!known) fail(where + ".inboundTag", "no inbound \"" + tag + "\"");
    }
  }
  rule.outboundTag = textMember(object, "outboundTag", where);
  bool known = std::any_of(config.outbounds.begin(), config.outbounds.end(),
                           [&](const Outbound& outbound) { return outbound.tag == rule.outboundTag; });
  if (!known) fail(where + ".outboundTag", "no outbound \"" + rule.outboundTag + "\"");
  // A rule needs at least one condition; without one it would match every connection.
  if (rule.domains.empty() && !rule.network && rule.ports.empty() && rule.inboundTags.empty()) {
    fail(where, "a rule without conditions");
  }
  return rule;
}

// Only the host is lowercased; the pattern is compared as written. "full:" needs an exact match,
// "domain:example.com" matches "example.com" and "a.example.com" but not "badexample.com", and a
// bare pattern matches as a substring.
bool domainMatches(const std::string& pattern, std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (pattern.starts_with("full:")) return lower == pattern.substr(5);
  if (pattern.starts_with("domain:")) {
    auto suffix = pattern.substr(7);
    return lower == suffix || (lower.size() > suffix.size() && lower.ends_with("." + suffix));
  }
  return lower.find(pattern) != std::string::npos;
}

// Every condition the rule has must hold, while within one list any entry suffices; conditions the
// rule leaves out are ignored.
bool matches(const Rule& rule, std::string_view inboundTag, std::string_view host, std::uint16_t port) {
  if (!rule.domains.empty() &&
      std::none_of(rule.domains.begin(), rule.domains.end(), [&](const auto& d) { return domainMatches(d, host); })) {
    return false;
  }
  // Connections routed here are always taken as TCP, so a rule whose network is "udp" never
  // matches.
  if (rule.network && rule.network->find("tcp") == std::string::npos) return false;
  if (!rule.ports.empty() && std::none_of(rule.ports.begin(), rule.ports.end(), [&](const auto& range) {
        return port >= range.first && port <= range.second;
      })) {
    return false;
  }
  if (!rule.inboundTags.empty() &&
      std::find(rule.inboundTags.begin(), rule.inboundTags.end(), inboundTag) == rule.inboundTags.end()) {
    return false;
  }
  return true;
}

}  // namespace

CoreConfig parseConfig(std::string_view document) {
  boost::system::error_code ec;
  auto parsed = json::parse(document, ec);
  if (ec) fail("document", "not JSON: " + ec.message());
  const auto& root = objectAt(parsed, "document");
  onlyKeys(root, {"log", "inbounds", "outbounds", "routing"}, "document");
  if (const auto* log = optionalMember(root, "log")) checkLog(*log);

  CoreConfig config;
  // Tags must be unique only when non-empty, so several untagged inbounds may coexist; the listen
  // address and port pair must be unique for every inbound.
  std::set<std::string> inboundTags;
  std::set<std::pair<std::string, std::uint16_t>> endpoints;
  for (std::size_t i = 0; const auto& item : arrayAt(member(root, "inbounds", "document"), "inbounds")) {
    auto where = "inbounds[" + std::to_string(i++) + "]";
    auto inbound = readInbound(item, where);
    if (!inbound.tag.empty() && !inboundTags.insert(inbound.tag).second) fail(where, "duplicate tag");
    if (!endpoints.emplace(inbound.listen.to_string(), inbound.port).second) fail(where, "duplicate listen port");
    config.inbounds.push_back(std::move(inbound));
  }

  std::set<std::string> outboundTags;
  const auto& outbounds = arrayAt(member(root, "outbounds", "document"), "outbounds");
  // route falls back to the first outbound, so an empty list is refused here rather than left to
  // fail there.
  if (outbounds.empty()) fail("outbounds", "empty");
  for (std::size_t i = 0; const auto& item : outbounds) {
    auto where = "outbounds[" + std::to_string(i++) + "]";
    auto outbound = readOutbound(item, where);
    if (!outbound.tag.empty() && !outboundTags.insert(outbound.tag).second) fail(where, "duplicate tag");
    config.outbounds.push_back(std::move(outbound));
  }

  if (const auto* routing = optionalMember(root, "routing")) {
    const auto& object = objectAt(*routing, "routing");
    onlyKeys(object, {"domainStrategy", "rules"}, "routing");
    // The strategy is validated against three names but not stored.
    if (const auto* strategy = optionalMember(object, "domainStrategy")) {
      auto name = text(*strategy, "routing.domainStrategy");
      if (name != "AsIs" && name != "IPIfNonMatch" && name != "IPOnDemand") {
        fail("routing.domainStrategy", "unknown \"" + name + "\"");
      }
    }
    if (const auto* rules = optionalMember(object, "rules")) {
      for (std::size_t i = 0; const auto& item : arrayAt(*rules, "routing.rules")) {
        // Each rule sees the complete inbound and outbound lists, since those were filled above
        // before routing is read.
        config.rules.push_back(readRule(item, "routing.rules[" + std::to_string(i++) + "]", config));
      }
    }
  }
  return config;
}

// Rules are tried in document order and the first match wins; readRule has already confirmed its
// outbound tag exists, so the inner loop finds a non-empty tag.
const Outbound& route(const CoreConfig& config, std::string_view inboundTag, std::string_view host,
                      std::uint16_t port) {
  for (const auto& rule : config.rules) {
    if (!matches(rule, inboundTag, host, port)) continue;
    for (const auto& outbound : config.outbounds) {
      if (outbound.tag == rule.outboundTag) return outbound;
    }
  }
  // With no rules or no match, traffic goes to the first outbound listed, which parseConfig
  // guarantees exists.
  return config.outbounds.front();
}

}  // namespace velt::standin
