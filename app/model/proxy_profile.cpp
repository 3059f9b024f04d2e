// The connection profile read from a verified grant.

#include "app/model/proxy_profile.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "app/model/ascii_text.h"

namespace velt {

namespace {

constexpr std::string_view kForeignGrant = "连接授权不属于当前设备或节点";
constexpr std::string_view kUnsupportedProtocol = "当前核心不支持该节点协议";
constexpr std::string_view kUnusableGrant = "连接授权参数不合法、已过期或不兼容";
constexpr std::string_view kInvalidBase64 = "无效的 Base64URL 内容";

// The core's vision flow works only straight over REALITY: an "http" header
// wraps the connection, the test run still passes, and every connection
// then fails. Such a grant is refused like any other the core cannot use.
constexpr std::string_view kVision = "xtls-rprx-vision";

constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kMldsaKeyBytes = 1952;
constexpr std::size_t kMaximumHostLength = 253;
constexpr std::size_t kMaximumLabelLength = 63;

// ASCII only: the patterns these stand for know no other letters or digits.
bool isAlphanumeric(char c) { return isAsciiDigit(c) || isAsciiAlpha(c); }
bool isHex(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <class Predicate>
bool all(std::string_view text, Predicate predicate) {
  return std::all_of(text.begin(), text.end(), predicate);
}

bool ipLiteral(std::string_view text) {
  // The parser reads up to the first NUL and would resolve a zone name
  // against this machine's interfaces; neither belongs in a grant.
  if (text.empty() || text.find('\0') != std::string_view::npos || text.find('%') != std::string_view::npos) {
    return false;
  }
  boost::system::error_code error;
  boost::asio::ip::make_address(std::string{text}, error);
  return !error;
}

bool validShortId(std::string_view text) { return text.size() <= 16 && text.size() % 2 == 0 && all(text, isHex); }

bool validUuid(std::string_view text) {
  static constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (text.size() != kShape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == '-' ? text[i] != '-' : !isHex(text[i])) {
      return false;
    }
  }
  return true;
}

bool validFingerprint(std::string_view text) {
  return !text.empty() && text.size() <= 32 && all(text, [](char c) { return isAsciiLower(c) || isAsciiDigit(c) || c == '_'; });
}

bool validCountryCode(std::string_view text) { return text.size() == 2 && all(text, isAsciiUpper); }

// Alphabet characters followed by at most two "=". Only this is reported as
// malformed base64url; a length no encoder produces counts as a wrong key.
bool urlBase64Text(std::string_view text) {
  const std::size_t dataLength = std::min(text.find('='), text.size());
  const std::string_view data = text.substr(0, dataLength);
  const std::string_view padding = text.substr(dataLength);
  return !data.empty() && padding.size() <= 2 && all(padding, [](char c) { return c == '='; }) &&
         all(data, [](char c) { return isAlphanumeric(c) || c == '-' || c == '_'; });
}

bool decodesTo(std::string_view text, std::size_t byteCount) {
  if (!urlBase64Text(text)) {
    throw FormatError(std::string{kInvalidBase64});
  }
  try {
    return decodeUrlBase64(text).size() == byteCount;
  } catch (const FormatError&) {
    return false;
  }
}

// The revision is compared as text later, so an integer keeps its decimal
// form and a text is kept unchanged.
std::optional<std::string> revisionText(const json::value* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (const auto* signedValue = value->if_int64()) {
    return std::to_string(*signedValue);
  }
  if (const auto* unsignedValue = value->if_uint64()) {
    return std::to_string(*unsignedValue);
  }
  if (const auto* text = value->if_string(); text != nullptr && !text->empty()) {
    return std::string{text->data(), text->size()};
  }
  return std::nullopt;
}

std::optional<std::string> noneWhenEmpty(std::string text) {
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

ProxyProfile ProxyProfile::fromJson(const json::object& payload, std::string_view expectedNodeId,
                                    std::string_view expectedDeviceId, Instant now) {
  // Whose grant it is decides before anything else, so a grant for another
  // device is reported as such however malformed the rest of it is.
  std::string nodeId = field(payload, "node_id");
  std::string deviceId = field(payload, "device_id");
  if (nodeId != expectedNodeId || deviceId != expectedDeviceId) {
    throw FormatError(std::string{kForeignGrant});
  }
  if (asciiLower(field(payload, "protocol")) != "vless") {
    throw FormatError(std::string{kUnsupportedProtocol});
  }

  const std::int64_t port = number(payload, "port");
  std::string host = field(payload, "host");
  std::string serverName = field(payload, "server_name");
  std::string publicKey = field(payload, "public_key");
  std::string shortId = field(payload, "short_id", Optional::yes);
  std::string uuid = field(payload, "uuid");
  std::string fingerprint = field(payload, "fingerprint");
  std::string headerType = field(payload, "header_type");
  std::string flow = field(payload, "flow", Optional::yes);
  std::string mldsaVerify = field(payload, "mldsa_verify", Optional::yes);
  std::optional<std::string> revision = revisionText(payload.if_contains("revision"));
  const Instant expiresAt = timestamp(payload, "expires_at");
  std::string expectedEgressIp = field(payload, "expected_egress_ip", Optional::yes);
  std::string expectedCountryCode = field(payload, "expected_country_code", Optional::yes);

  const bool usable = validHost(host) && validHost(serverName) && port >= 1 && port <= 65535 &&
                      decodesTo(publicKey, kPublicKeyBytes) && validShortId(shortId) && validUuid(uuid) &&
                      validFingerprint(fingerprint) && (headerType == "none" || headerType == "http") &&
                      (flow.empty() || flow == kVision) && !(flow == kVision && headerType == "http") &&
                      (mldsaVerify.empty() || decodesTo(mldsaVerify, kMldsaKeyBytes)) && revision.has_value() &&
                      (expectedEgressIp.empty() || ipLiteral(expectedEgressIp)) &&
                      (expectedCountryCode.empty() || validCountryCode(expectedCountryCode)) && expiresAt > now;
  if (!usable) {
    throw FormatError(std::string{kUnusableGrant});
  }

  ProxyProfile profile;
  profile.nodeId = std::move(nodeId);
  profile.deviceId = std::move(deviceId);
  profile.port = static_cast<std::uint16_t>(port);
  profile.host = std::move(host);
  profile.serverName = std::move(serverName);
  profile.publicKey = std::move(publicKey);
  profile.shortId = std::move(shortId);
  profile.uuid = std::move(uuid);
  profile.fingerprint = std::move(fingerprint);
  profile.headerType = std::move(headerType);
  profile.flow = std::move(flow);
  profile.mldsaVerify = std::move(mldsaVerify);
  profile.revision = std::move(*revision);
  profile.expiresAt = expiresAt;
  profile.expectedEgressIp = noneWhenEmpty(std::move(expectedEgressIp));
  profile.expectedCountryCode = noneWhenEmpty(std::move(expectedCountryCode));
  return profile;
}

bool validHost(std::string_view text) {
  if (ipLiteral(text)) {
    return true;
  }
  if (text.empty() || text.size() > kMaximumHostLength || !isAlphanumeric(text.front()) ||
      !isAlphanumeric(text.back()) || !all(text, [](char c) { return isAlphanumeric(c) || c == '.' || c == '-'; })) {
    return false;
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    const std::string_view label = text.substr(start, end - start);
    if (label.empty() || label.size() > kMaximumLabelLength || label.front() == '-' || label.back() == '-') {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace velt
