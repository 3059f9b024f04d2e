/*
 * Holds the targets' own copy of the rules for a connection profile, independent of the reader
 * under test. It checks host text, base64url key lengths and the profile's fields in one fixed
 * order. `profileError` walks the payload and returns the first message the reader must give, or
 * none when only the expiry is left to decide. `checkProfileOutcome` then takes the reader's
 * result and that prediction. It hands an accepted profile to `checkAcceptedProfile`, which
 * compares every field with the payload it came from.
 */
#pragma once
// The connection profile's rules written out plainly, as the model the
// profile and grant targets hold the reader to.

#include <arpa/inet.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/model/proxy_profile.h"
#include "fuzz/support/contract.h"
#include "fuzz/support/json_rules.h"

namespace velt::fuzz {

// The node and device a payload must name. Any other value in `node_id` or `device_id` gets the
// "not this device or node" message.
inline constexpr std::string_view profileNodeId = "node-7";
inline constexpr std::string_view profileDeviceId = "0123456789abcdef0123456789abcdef";

// 2030-01-01T00:00:00Z, the present of every profile check.
inline Instant profileNow() { return Instant{std::chrono::sys_days{std::chrono::year{2030} / 1 / 1}}; }

// A plain IPv4 or IPv6 literal: no zone, nothing after a NUL.
inline bool ipLiteralText(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos || text.find('%') != std::string_view::npos) {
    return false;
  }
  // `inet_pton` needs a NUL-terminated string, which a `string_view` does not promise.
  const std::string copy(text);
  unsigned char buffer[16];
  return inet_pton(AF_INET, copy.c_str(), buffer) == 1 || inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

inline bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
inline bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A DNS-style name of at most 253 characters, or an IP literal. Each dot-separated label is 1 to
// 63 letters, digits or hyphens and must not start or end with a hyphen.
inline bool hostText(std::string_view text) {
  if (ipLiteralText(text)) return true;
  if (text.empty() || text.size() > 253) return false;
  std::size_t labelStart = 0;
  // Running `i` up to `size()` treats the end as one more dot, so the last label is checked too.
  // "a." and "a..b" fail on an empty label.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      const auto label = text.substr(labelStart, i - labelStart);
      if (label.empty() || label.size() > 63 || !asciiAlnum(label.front()) || !asciiAlnum(label.back())) return false;
      for (char c : label) {
        if (!asciiAlnum(c) && c != '-') return false;
      }
      labelStart = i + 1;
    }
  }
  return true;
}

// What the base64url text of a key says: malformed (characters), or the
// number of bytes it decodes to (none for a length no encoder makes).
struct KeyText {
  bool malformed = false;
  std::optional<std::size_t> bytes;
};

inline KeyText keyText(std::string_view text) {
  // Everything from the first `=` on must be padding. "AB=C" gives padding "=C", which the
  // `find_first_not_of` check refuses.
  const auto firstPad = text.find('=');
  const auto data = text.substr(0, firstPad == std::string_view::npos ? text.size() : firstPad);
  const auto padding = text.substr(data.size());
  bool wellFormed = !data.empty() && padding.size() <= 2 && padding.find_first_not_of('=') == std::string_view::npos;
  for (char c : data) wellFormed = wellFormed && (asciiAlnum(c) || c == '-' || c == '_');
  if (!wellFormed) return {.malformed = true};
  // Four characters carry 3 bytes, so a remainder of 1 is impossible. Padding may only fill the
  // last group: 43 characters with remainder 3 allow one `=`, while "AAAA=" has remainder 0 and
  // allows none.
  if (data.size() % 4 == 1 || padding.size() > (4 - data.size() % 4) % 4) return {};
  // Integer division drops the partial byte. 43 characters give 129 / 4 = 32 bytes, and 3
  // characters give 2.
  return {.bytes = data.size() * 3 / 4};
}

// The first failure of reading a profile, by the rules; none when it must
// be accepted.
inline std::optional<std::string> profileError(const json::object& payload, std::string_view nodeId,
                                               std::string_view deviceId, Instant now) {
  // The checks below run in the order the messages must come out. Moving one changes which message
  // an input with several faults must give.
  auto missing = [](std::string_view key) { return "数据缺少有效字段：" + std::string(key); };
  for (const char* key : {"node_id", "device_id"}) {
    if (!requiredTextOk(member(payload, key))) return missing(key);
  }
  // `at` cannot throw here: the loop above has already made sure both keys hold non-empty strings.
  if (payload.at("node_id").get_string() != nodeId || payload.at("device_id").get_string() != deviceId) {
    return "连接授权不属于当前设备或节点";
  }
  const auto* protocol = member(payload, "protocol");
  if (!requiredTextOk(protocol)) return missing("protocol");
  std::string lower(protocol->get_string());
  // Only ASCII letters are lowered, so "VLESS" passes while other case mappings do not.
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (lower != "vless") return "当前核心不支持该节点协议";

  // Only the type is checked here. A count such as 0 or 70000 passes this step and is refused
  // later, at the range check, with the generic message.
  if (!countOf(member(payload, "port"))) return "数值不合法：port";
  for (const char* key : {"host", "server_name", "public_key"}) {
    if (!requiredTextOk(member(payload, key))) return missing(key);
  }
  if (!optionalTextOk(member(payload, "short_id"))) return missing("short_id");
  for (const char* key : {"uuid", "fingerprint", "header_type"}) {
    if (!requiredTextOk(member(payload, key))) return missing(key);
  }
  for (const char* key : {"flow", "mldsa_verify"}) {
    if (!optionalTextOk(member(payload, key))) return missing(key);
  }
  if (auto error = timestampPrecheck(payload, "expires_at")) return error;
  // Whether a zoned date parses is the time reader's own rule, checked by
  // its target; here it only decides the message.
  try {
    // Runs the time reader only for its exception, so its own wording becomes the expected
    // message.
    timestamp(payload, "expires_at");
  } catch (const FormatError& error) {
    return error.what();
  }
  for (const char* key : {"expected_egress_ip", "expected_country_code"}) {
    if (!optionalTextOk(member(payload, key))) return missing(key);
  }

  auto text = [&](const char* key) {
    const auto* value = member(payload, key);
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
  };
  // The one message that every later field and range failure shares.
  constexpr const char* unusable = "连接授权参数不合法、已过期或不兼容";
  // Dereferencing is sound because `countOf` on the port succeeded at the type check above.
  const auto port = *countOf(member(payload, "port"));
  if (!hostText(text("host")) || !hostText(text("server_name")) || port < 1 || port > 65535) return unusable;
  const auto key = keyText(text("public_key"));
  // A key with characters outside base64url gets its own message before its length is looked at.
  if (key.malformed) return "无效的 Base64URL 内容";
  if (key.bytes != 32) return unusable;
  const auto shortId = text("short_id");
  // Empty is allowed. Otherwise it must be an even number of hex digits, at most 16.
  if (shortId.size() > 16 || shortId.size() % 2 != 0) return unusable;
  for (char c : shortId) {
    if (!hexDigit(c)) return unusable;
  }
  const auto uuid = text("uuid");
  if (uuid.size() != 36) return unusable;
  // The 8-4-4-4-12 layout: dashes at 8, 13, 18 and 23, and hex digits everywhere else.
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !hexDigit(uuid[i])) return unusable;
  }
  const auto fingerprint = text("fingerprint");
  if (fingerprint.empty() || fingerprint.size() > 32) return unusable;
  for (char c : fingerprint) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return unusable;
  }
  const auto headerType = text("header_type");
  if (headerType != "none" && headerType != "http") return unusable;
  const auto flow = text("flow");
  if (!flow.empty() && flow != "xtls-rprx-vision") return unusable;
  // The vision flow cannot be used together with the http header type.
  if (flow == "xtls-rprx-vision" && headerType == "http") return unusable;
  // An absent or empty `mldsa_verify` skips this check. A present one must decode to exactly 1952
  // bytes.
  if (const auto mldsa = text("mldsa_verify"); !mldsa.empty()) {
    const auto mldsaKey = keyText(mldsa);
    if (mldsaKey.malformed) return "无效的 Base64URL 内容";
    if (mldsaKey.bytes != 1952) return unusable;
  }
  const auto* revision = member(payload, "revision");
  // An integer of either sign or a non-empty string is accepted. Doubles, booleans and a missing
  // key are refused.
  const bool revisionOk = revision && (revision->is_int64() || revision->is_uint64() ||
                                       (revision->is_string() && !revision->get_string().empty()));
  if (!revisionOk) return unusable;
  const auto egress = text("expected_egress_ip");
  if (!egress.empty() && !ipLiteralText(egress)) return unusable;
  const auto country = text("expected_country_code");
  if (!country.empty() && !(country.size() == 2 && country[0] >= 'A' && country[0] <= 'Z' && country[1] >= 'A' &&
                            country[1] <= 'Z')) {
    return unusable;
  }
  (void)now;  // the expiry is compared by the caller once it is parsed
  return std::nullopt;
}

// Everything an accepted profile must hold, against the payload it came
// from.
inline void checkAcceptedProfile(const json::object& payload, const ProxyProfile& profile, Instant now) {
  // A missing or non-string key reads as empty, which is also what an absent optional field is
  // expected to become.
  auto text = [&](const char* key) {
    const auto* value = member(payload, key);
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
  };
  expectEqual(profile.nodeId, text("node_id"), "node id as signed");
  expectEqual(profile.deviceId, text("device_id"), "device id as signed");
  expect(profile.port == *countOf(member(payload, "port")), "port as signed");
  expectEqual(profile.host, text("host"), "host as signed");
  expect(validHost(profile.host) && hostText(profile.host), "a usable host", profile.host);
  expectEqual(profile.serverName, text("server_name"), "server name as signed");
  expectEqual(profile.publicKey, text("public_key"), "public key as signed");
  expect(decodeUrlBase64(profile.publicKey).size() == 32, "a 32-byte public key");
  expectEqual(profile.shortId, text("short_id"), "short id as signed");
  expectEqual(profile.uuid, text("uuid"), "uuid as signed");
  expectEqual(profile.fingerprint, text("fingerprint"), "fingerprint as signed");
  expectEqual(profile.headerType, text("header_type"), "header type as signed");
  expectEqual(profile.flow, text("flow"), "flow as signed");
  expectEqual(profile.mldsaVerify, text("mldsa_verify"), "ML-DSA key as signed");
  // Only called once `profileError` gave none, so `revision` exists and is an integer or a string.
  const auto& revision = payload.at("revision");
  // The profile keeps the revision as text. JSON 7 must read back as "7" and -3 as "-3".
  const std::string revisionText = revision.is_string()  ? std::string(revision.get_string())
                                   : revision.is_int64() ? std::to_string(revision.get_int64())
                                                         : std::to_string(revision.get_uint64());
  expectEqual(profile.revision, revisionText, "revision in text form");
  // The expiry must equal what the time reader makes of the payload and must also lie after `now`.
  expect(profile.expiresAt == timestamp(payload, "expires_at") && profile.expiresAt > now, "a future expiry as signed");
  const auto egress = text("expected_egress_ip");
  // An empty or absent field must become no value at all, not an empty string.
  expect(profile.expectedEgressIp == (egress.empty() ? std::nullopt : std::optional(egress)), "expected exit address");
  const auto country = text("expected_country_code");
  expect(profile.expectedCountryCode == (country.empty() ? std::nullopt : std::optional(country)),
         "expected exit country");
}

// The outcome a profile must have: the rules' message, or, when they
// leave only the expiry open, accepted with a future expiry or refused for
// a past one.
inline void checkProfileOutcome(const json::object& payload, const std::optional<std::string>& expected,
                         const std::optional<ProxyProfile>& profile, const std::string& message, Instant now) {
  // A predicted message means the reader must refuse the payload, and with exactly that message.
  if (expected) {
    expect(!profile, "a profile the rules refuse was accepted", *expected);
    expectEqual(message, *expected, "the first failing step's message");
    return;
  }
  if (profile) {
    checkAcceptedProfile(payload, *profile, now);
    return;
  }
  // The rules passed everything but the expiry, so a refusal is only right with the generic
  // message and an expiry at or before `now`.
  expectEqual(message, "连接授权参数不合法、已过期或不兼容", "only the expiry may still refuse it");
  expect(timestamp(payload, "expires_at") <= now, "refused although nothing is wrong with it");
}

}  // namespace velt::fuzz
