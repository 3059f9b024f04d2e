#pragma once
// The connection profile a verified grant carries: what the local core needs
// to reach one node over VLESS with REALITY, the exit the connection must
// show and the instant the grant ends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "app/model/models.h"

namespace velt {

// Built only by `fromJson`, which accepts nothing but the shapes the core
// configuration knows how to use; later stages take the fields unchecked.
// Holders treat it as immutable and share it by reference. The default value
// exists only so that asynchronous results can be declared before they are
// filled; it is never a usable profile.
struct ProxyProfile {
  std::string nodeId;
  std::string deviceId;
  std::uint16_t port = 0;
  std::string host;
  std::string serverName;
  std::string publicKey;    // base64url of 32 bytes, as granted (padded or not)
  std::string shortId;      // 0 to 16 hex digits
  std::string uuid;
  std::string fingerprint;
  std::string headerType;   // "none" or "http"
  std::string flow;         // "" or "xtls-rprx-vision"
  std::string mldsaVerify;  // "" or base64url of a 1952-byte ML-DSA-65 key
  std::string revision;     // an integer revision in decimal, or the text sent
  Instant expiresAt;
  std::optional<std::string> expectedEgressIp;
  std::optional<std::string> expectedCountryCode;

  // Reads the signed payload of a grant requested for `expectedNodeId` by
  // `expectedDeviceId`; `now` decides whether the grant has already expired.
  // Throws FormatError: "连接授权不属于当前设备或节点" before any other field
  // is looked at, "当前核心不支持该节点协议", a field reader's message with its
  // key, "无效的 Base64URL 内容" for a key with characters outside the
  // alphabet, and "连接授权参数不合法、已过期或不兼容" for any other value or
  // combination the core cannot use (the vision flow under an "http" header).
  static ProxyProfile fromJson(const json::object& payload, std::string_view expectedNodeId,
                               std::string_view expectedDeviceId, Instant now);
};

// An IPv4 or IPv6 address literal (without zone), or a DNS name of at most
// 253 characters whose dot-separated labels have 1 to 63 letters, digits or
// inner hyphens.
bool validHost(std::string_view text);

}  // namespace velt
