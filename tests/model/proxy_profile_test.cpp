/*
 * Checks ProxyProfile::fromJson, which turns a connection grant into a ProxyProfile for an
 * expected node id, device id and current time, and also checks validHost. Reading runs in stages.
 * First the two ids must match, then protocol must be vless, then every field is read for type,
 * and only after that are values checked in a fixed order ending with expiry. Tests change
 * grantPayload through patched and compare the thrown text through errorOf. The k constants are
 * the stage messages, which name no key.
 */
#include "app/model/proxy_profile.h"

#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "tests/model/record_fixtures.h"

namespace velt {
namespace {

using namespace std::chrono;
using testing::formatErrorOf;
using testing::parseObject;
using testing::patched;

// Messages for a grant belonging to another node or device, an unsupported protocol, a value that
// fails its check, and key text outside the base64url alphabet.
constexpr const char* kForeign = "连接授权不属于当前设备或节点";
constexpr const char* kUnsupported = "当前核心不支持该节点协议";
constexpr const char* kUnusable = "连接授权参数不合法、已过期或不兼容";
constexpr const char* kBadBase64 = "无效的 Base64URL 内容";

// 43 characters of unpadded base64url: 32 bytes.
constexpr const char* kPublicKey = "9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7Sc";

// Every read is judged at this instant; the fixture grant expires ten minutes after it.
const Instant kNow = Instant{sys_days{2030y / January / 1}};

// Base64url text of exactly `bytes` bytes, without padding.
std::string keyOfBytes(std::size_t bytes) { return std::string((bytes * 4 + 2) / 3, 'Q'); }

// A grant that passes every stage for node-7 and device-1 at kNow. It is built fresh on each call,
// so tests may edit the result; it has no mldsa_verify.
json::object grantPayload() {
  return parseObject(R"({
    "node_id": "node-7", "device_id": "device-1", "protocol": "vless", "port": 443,
    "host": "203.0.113.7", "server_name": "www.example.com",
    "public_key": "9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7Sc", "short_id": "0123456789abcdef",
    "uuid": "2f1c6c4e-8d3b-4b7a-9c1e-5a6f7d8e9f00", "fingerprint": "chrome", "header_type": "none",
    "flow": "xtls-rprx-vision", "revision": 12, "expires_at": "2030-01-01T00:10:00Z",
    "expected_egress_ip": "198.51.100.4", "expected_country_code": "JP"
  })");
}

// The expected ids and time match grantPayload, so only what a test changes can fail.
ProxyProfile read(const json::object& payload) { return ProxyProfile::fromJson(payload, "node-7", "device-1", kNow); }

// Returns the message read throws, through formatErrorOf.
std::string errorOf(const json::object& payload) {
  return formatErrorOf([&] { read(payload); });
}

TEST(ProxyProfile, ReadsEveryField) {
  json::object payload = grantPayload();
  // keyOfBytes gives (1952 × 4 + 2) / 3 = 2603 characters for a 1952-byte key.
  payload["mldsa_verify"] = keyOfBytes(1952);
  const ProxyProfile profile = read(payload);

  EXPECT_EQ(profile.nodeId, "node-7");
  EXPECT_EQ(profile.deviceId, "device-1");
  EXPECT_EQ(profile.port, 443);
  EXPECT_EQ(profile.host, "203.0.113.7");
  EXPECT_EQ(profile.serverName, "www.example.com");
  EXPECT_EQ(profile.publicKey, kPublicKey);
  EXPECT_EQ(profile.shortId, "0123456789abcdef");
  EXPECT_EQ(profile.uuid, "2f1c6c4e-8d3b-4b7a-9c1e-5a6f7d8e9f00");
  EXPECT_EQ(profile.fingerprint, "chrome");
  EXPECT_EQ(profile.headerType, "none");
  EXPECT_EQ(profile.flow, "xtls-rprx-vision");
  EXPECT_EQ(profile.mldsaVerify, keyOfBytes(1952));
  // The JSON number 12 is kept as the text "12".
  EXPECT_EQ(profile.revision, "12");
  EXPECT_EQ(profile.expiresAt, kNow + minutes{10});
  EXPECT_EQ(profile.expectedEgressIp, "198.51.100.4");
  EXPECT_EQ(profile.expectedCountryCode, "JP");
}

TEST(ProxyProfile, OptionalFieldsDefaultToEmptyOrNone) {
  // null and empty strings are treated alike: texts become empty and the expected-exit fields
  // become nullopt.
  for (const char* patch : {R"({"short_id":null,"flow":null,"mldsa_verify":null,
                               "expected_egress_ip":null,"expected_country_code":null})",
                            R"({"short_id":"","flow":"","mldsa_verify":"",
                               "expected_egress_ip":"","expected_country_code":""})"}) {
    SCOPED_TRACE(patch);
    const ProxyProfile profile = read(patched(grantPayload(), patch));
    EXPECT_EQ(profile.shortId, "");
    EXPECT_EQ(profile.flow, "");
    EXPECT_EQ(profile.mldsaVerify, "");
    EXPECT_EQ(profile.expectedEgressIp, std::nullopt);
    EXPECT_EQ(profile.expectedCountryCode, std::nullopt);
  }
  json::object absent = grantPayload();
  for (const char* key : {"short_id", "flow", "mldsa_verify", "expected_egress_ip", "expected_country_code"}) {
    absent.erase(key);
  }
  const ProxyProfile profile = read(absent);
  EXPECT_EQ(profile.shortId, "");
  EXPECT_EQ(profile.flow, "");
  EXPECT_EQ(profile.expectedEgressIp, std::nullopt);
  EXPECT_EQ(profile.expectedCountryCode, std::nullopt);
}

// Whose grant it is must be decided on the two ids alone: the rest of the
// payload here would fail every other step.
TEST(ProxyProfile, RefusesAForeignGrantBeforeLookingAtAnythingElse) {
  // Every field after the ids is wrong, so the message that appears shows which stage ran.
  const json::object garbage = parseObject(R"({
    "protocol": 5, "port": "x", "host": "", "public_key": "+/", "expires_at": "yesterday", "revision": true
  })");
  struct Case {
    const char* ids;
    const char* message;
  };
  // Ids are compared exactly, so a case change or a trailing space makes the grant foreign. A
  // missing or empty id is a read error instead. With both ids right, the next stage fails on
  // protocol 5.
  const Case cases[] = {
      {R"({"node_id":"node-8","device_id":"device-1"})", kForeign},
      {R"({"node_id":"node-7","device_id":"device-2"})", kForeign},
      {R"({"node_id":"NODE-7","device_id":"device-1"})", kForeign},
      {R"({"node_id":"node-7 ","device_id":"device-1"})", kForeign},
      {R"({"device_id":"device-1"})", "数据缺少有效字段：node_id"},
      {R"({"node_id":"node-7","device_id":""})", "数据缺少有效字段：device_id"},
      {R"({"node_id":"node-7","device_id":"device-1"})", "数据缺少有效字段：protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids);
    EXPECT_EQ(errorOf(patched(garbage, c.ids)), c.message);
  }
}

TEST(ProxyProfile, AcceptsOnlyVlessInAnyLetterCase) {
  // Only letter case is ignored. Extra characters or another protocol give the unsupported
  // message, and a missing key is a read error.
  for (const char* protocol : {"vless", "VLESS", "VLess"}) {
    json::object payload = grantPayload();
    payload["protocol"] = protocol;
    EXPECT_EQ(read(payload).port, 443) << protocol;
  }
  for (const char* protocol : {"vmess", "trojan", "vless ", "vless2"}) {
    json::object payload = grantPayload();
    payload["protocol"] = protocol;
    EXPECT_EQ(errorOf(payload), kUnsupported) << protocol;
  }
  EXPECT_EQ(errorOf(patched(grantPayload(), "{}", "protocol")), "数据缺少有效字段：protocol");
}

// Every field starts out unreadable, listed in reverse so the text order
// differs from the reading order. Repairing them one by one in reading
// order must reveal them in that order; each is first repaired only to a
// readable but unusable value, so the value checks must wait until every
// field has been read, and then run in their own order.
TEST(ProxyProfile, ReadsAllFieldsBeforeCheckingAnyInTheirOrder) {
  struct Step {
    const char* key;
    const char* unreadable;  // nullptr when reading never fails
    const char* readError;
    const char* unusable;
  };
  // Rows follow reading order. revision reads any value, so it starts with its unusable value and
  // has no read error.
  const Step steps[] = {
      {"port", R"("443")", "数值不合法：port", "0"},
      {"host", "5", "数据缺少有效字段：host", R"("a..b")"},
      {"server_name", R"("")", "数据缺少有效字段：server_name", R"("-x")"},
      {"public_key", "null", "数据缺少有效字段：public_key", R"("a+b")"},
      {"short_id", "7", "数据缺少有效字段：short_id", R"("abc")"},
      {"uuid", "[]", "数据缺少有效字段：uuid", R"("not-a-uuid")"},
      {"fingerprint", "{}", "数据缺少有效字段：fingerprint", R"("Chrome")"},
      {"header_type", "false", "数据缺少有效字段：header_type", R"("HTTP")"},
      {"flow", "1", "数据缺少有效字段：flow", R"("xtls-rprx-vision-udp443")"},
      {"mldsa_verify", "2", "数据缺少有效字段：mldsa_verify", R"("a/b")"},
      {"revision", nullptr, nullptr, R"("")"},
      {"expires_at", R"("2030-01-01 00:20:00")", "时间缺少明确时区：expires_at", R"("2029-12-31T23:59:59Z")"},
      {"expected_egress_ip", "4", "数据缺少有效字段：expected_egress_ip", R"("1.2.3")"},
      {"expected_country_code", "86", "数据缺少有效字段：expected_country_code", R"("jp")"},
  };
  const json::object good = grantPayload();
  json::object payload = parseObject(R"({"node_id":"node-7","device_id":"device-1","protocol":"vless"})");
  for (auto step = std::rbegin(steps); step != std::rend(steps); ++step) {
    payload[step->key] = json::parse(step->unreadable != nullptr ? step->unreadable : step->unusable);
  }

  // Each pass must report the current field first; that field is then given a readable but
  // unusable value, so the next field becomes the first read failure.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key);
    if (step.readError != nullptr) {
      EXPECT_EQ(errorOf(payload), step.readError);
      payload[step.key] = json::parse(step.unusable);
    }
  }
  // Checks run host, server name, port, public key, ..., expiry last; the
  // keys' alphabet errors show where they sit among the others.
  const char* checkOrder[] = {
      "host", "server_name", "port", "public_key", "short_id", "uuid", "fingerprint", "header_type", "flow",
      "mldsa_verify", "revision", "expected_egress_ip", "expected_country_code", "expires_at",
  };
  for (const char* key : checkOrder) {
    SCOPED_TRACE(key);
    const bool keyAlphabet = std::string_view{key} == "public_key" || std::string_view{key} == "mldsa_verify";
    EXPECT_EQ(errorOf(payload), keyAlphabet ? kBadBase64 : kUnusable);
    // Repairing in check order exposes each next check. mldsa_verify is absent from grantPayload,
    // so it gets a 1952-byte key. public_key and mldsa_verify fail with the base64url message
    // because their unusable values contain + or /.
    payload[key] = good.contains(key) ? good.at(key) : json::value(keyOfBytes(1952));
  }
  EXPECT_EQ(read(payload).mldsaVerify, keyOfBytes(1952));
}

// Each row changes one member of a good payload; a null message means the
// payload is accepted.
struct ValueCase {
  const char* patch;
  const char* message;
};

// A fresh grantPayload is patched for each row, so rows never affect each other.
void expectCases(const ValueCase* begin, const ValueCase* end) {
  for (const ValueCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->patch);
    const json::object payload = patched(grantPayload(), c->patch);
    if (c->message == nullptr) {
      EXPECT_NO_THROW(read(payload));
    } else {
      EXPECT_EQ(errorOf(payload), c->message);
    }
  }
}

// port must be an integer from 1 to 65535. 0 and 65536 read but fail the check, while negative,
// fractional, quoted or above-64-bit values fail reading. short_id must be an even number of hex
// digits, up to 16, in either case.
TEST(ProxyProfile, ChecksPortShortIdAndTexts) {
  // uuid must be the 36-character hyphenated form in either case, with nothing trailing.
  // fingerprint allows lower-case letters, digits and underscore, up to 32 characters. header_type
  // and flow are matched exactly. host and server_name go through name or address rules, so an
  // IPv6 server name passes.
  const ValueCase cases[] = {
      {R"({"port":1})", nullptr},
      {R"({"port":65535})", nullptr},
      {R"({"port":0})", kUnusable},
      {R"({"port":65536})", kUnusable},
      {R"({"port":18446744073709551615})", "数值不合法：port"},
      {R"({"port":-443})", "数值不合法：port"},
      {R"({"port":443.0})", "数值不合法：port"},
      {R"({"port":"443"})", "数值不合法：port"},
      {R"({"short_id":"ab"})", nullptr},
      {R"({"short_id":"ABCDEF01"})", nullptr},
      {R"({"short_id":"abc"})", kUnusable},
      {R"({"short_id":"0123456789abcdef01"})", kUnusable},
      {R"({"short_id":"0x"})", kUnusable},
      {R"({"uuid":"2F1C6C4E-8D3B-4B7A-9C1E-5A6F7D8E9F00"})", nullptr},
      {R"({"uuid":"2f1c6c4e8d3b4b7a9c1e5a6f7d8e9f00"})", kUnusable},
      {R"({"uuid":"2f1c6c4e-8d3b-4b7a-9c1e-5a6f7d8e9f0g"})", kUnusable},
      {R"({"uuid":"2f1c6c4e-8d3b-4b7a-9c1e-5a6f7d8e9f00\n"})", kUnusable},
      {R"({"fingerprint":"random_2"})", nullptr},
      {R"({"fingerprint":"abcdefghijklmnopqrstuvwxyz012345"})", nullptr},
      {R"({"fingerprint":"abcdefghijklmnopqrstuvwxyz0123456"})", kUnusable},
      {R"({"fingerprint":"fire-fox"})", kUnusable},
      // The vision flow (the good payload's) works only straight over
      // REALITY, never under the "http" header.
      {R"({"header_type":"http"})", kUnusable},
      {R"({"header_type":"http","flow":""})", nullptr},
      {R"({"header_type":"tls"})", kUnusable},
      {R"({"header_type":"Http"})", kUnusable},
      {R"({"flow":"xtls-rprx-vision-udp443"})", kUnusable},
      {R"({"flow":"XTLS-RPRX-VISION"})", kUnusable},
      {R"({"host":"node.example.com","server_name":"2001:db8::1"})", nullptr},
      {R"({"host":"node_1.example.com"})", kUnusable},
      {R"({"server_name":"example.com."})", kUnusable},
  };
  expectCases(std::begin(cases), std::end(cases));
}

// Only characters outside the alphabet are a base64url error; a key of the
// wrong size, an impossible length included, is an unusable grant.
TEST(ProxyProfile, ChecksKeyAlphabetBeforeSize) {
  // 31 and 33 bytes become 42 and 44 characters, both the wrong size for the 32-byte key.
  const std::string key31 = keyOfBytes(31);
  const std::string key33 = keyOfBytes(33);
  const std::string mldsa1951 = keyOfBytes(1951);
  const std::string mldsa1953 = keyOfBytes(1953);
  // Same length as a good verify key, but with a + at index 5, which is outside the alphabet.
  const std::string mldsaPlus = keyOfBytes(1952).replace(5, 1, "+");
  // One trailing = after the 43 characters is accepted (empty message), while == or extra data
  // characters only give a wrong size. Three = signs, a lone =, a space, + or / fail the alphabet.
  // In the last row short_id is reported, because it is checked before mldsa_verify.
  const std::string cases[][2] = {
      {R"({"public_key":"9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7Sc="})", ""},
      {R"({"public_key":")" + key31 + R"("})", kUnusable},
      {R"({"public_key":")" + key33 + R"("})", kUnusable},
      {R"({"public_key":"9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7ScA"})", kUnusable},
      {R"({"public_key":"9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7ScAB"})", kUnusable},
      {R"({"public_key":"9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7Sc=="})", kUnusable},
      {R"({"public_key":"9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7S+"})", kBadBase64},
      {R"({"public_key":"9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7S/"})", kBadBase64},
      {R"({"public_key":"9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7Sc==="})", kBadBase64},
      {R"({"public_key":"="})", kBadBase64},
      {R"({"public_key":"9VScNe2op9Xc249RXIpxG8Hb6X hmVDnPZOzgqaSd7S"})", kBadBase64},
      {R"({"public_key":"+/"})", kBadBase64},
      {R"({"mldsa_verify":")" + mldsa1951 + R"("})", kUnusable},
      {R"({"mldsa_verify":")" + mldsa1953 + R"("})", kUnusable},
      {R"({"mldsa_verify":")" + mldsaPlus + R"("})", kBadBase64},
      {R"({"mldsa_verify":")" + mldsaPlus + R"(","short_id":"abc"})", kUnusable},
  };
  for (const auto& [patch, message] : cases) {
    SCOPED_TRACE(patch.substr(0, 80));
    EXPECT_EQ(errorOf(patched(grantPayload(), patch)), message);
  }
}

TEST(ProxyProfile, KeepsRevisionInTextForm) {
  // Any JSON integer, even one beyond int64, and any non-empty string is kept as written. Empty
  // text, booleans, fractions, exponent form, null, arrays and a missing key are all unusable.
  const std::pair<const char*, const char*> accepted[] = {
      {"0", "0"},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {R"("r-12")", "r-12"},
      {R"(" ")", " "},
  };
  for (const auto& [value, text] : accepted) {
    json::object payload = grantPayload();
    payload["revision"] = json::parse(value);
    EXPECT_EQ(read(payload).revision, text) << value;
  }
  for (const char* value : {R"("")", "true", "1.5", "1e3", "null", "[1]"}) {
    json::object payload = grantPayload();
    payload["revision"] = json::parse(value);
    EXPECT_EQ(errorOf(payload), kUnusable) << value;
  }
  EXPECT_EQ(errorOf(patched(grantPayload(), "{}", "revision")), kUnusable);
}

TEST(ProxyProfile, ChecksExpectedExit) {
  // expected_egress_ip must be a bare IPv4 or IPv6 address, including the IPv4-mapped form. Short,
  // out-of-range, padded, zone-indexed, NUL-bearing or name values fail. expected_country_code
  // must be exactly two upper-case letters.
  const ValueCase cases[] = {
      {R"({"expected_egress_ip":"2001:db8::4"})", nullptr},
      {R"({"expected_egress_ip":"::ffff:198.51.100.4"})", nullptr},
      {R"({"expected_egress_ip":"1.2.3"})", kUnusable},
      {R"({"expected_egress_ip":"198.51.100.256"})", kUnusable},
      {R"({"expected_egress_ip":"198.51.100.4 "})", kUnusable},
      {R"({"expected_egress_ip":"fe80::1%lo"})", kUnusable},
      {R"({"expected_egress_ip":"198.51.100.4\u0000x"})", kUnusable},
      {R"({"expected_egress_ip":"exit.example.com"})", kUnusable},
      {R"({"expected_country_code":"jp"})", kUnusable},
      {R"({"expected_country_code":"Jp"})", kUnusable},
      {R"({"expected_country_code":"JPN"})", kUnusable},
      {R"({"expected_country_code":"J"})", kUnusable},
  };
  expectCases(std::begin(cases), std::end(cases));
  // The accepted address is kept as written.
  EXPECT_EQ(read(patched(grantPayload(), R"({"expected_egress_ip":"2001:db8::4"})")).expectedEgressIp, "2001:db8::4");
}

TEST(ProxyProfile, RefusesAGrantThatIsNoLongerValid) {
  // Expiry must fall strictly after kNow after converting the offset: one second later passes and
  // the exact instant fails, even when written at +08:00. A lower-case z counts as no zone, and 30
  // February is an invalid time; both are read errors.
  const ValueCase cases[] = {
      {R"({"expires_at":"2030-01-01T00:00:01Z"})", nullptr},
      {R"({"expires_at":"2030-01-01T08:00:01+08:00"})", nullptr},
      {R"({"expires_at":"2030-01-01T00:00:00Z"})", kUnusable},
      {R"({"expires_at":"2029-12-31T23:59:59Z"})", kUnusable},
      {R"({"expires_at":"2030-01-01T08:00:00+08:00"})", kUnusable},
      {R"({"expires_at":"2030-01-01T00:10:00z"})", "时间缺少明确时区：expires_at"},
      {R"({"expires_at":"2030-02-30T00:10:00Z"})", "时间不合法：expires_at"},
  };
  expectCases(std::begin(cases), std::end(cases));
}

// Address literals or dotted names are accepted. Each label has letters, digits or inner hyphens
// and is at most 63 characters, and the whole name is at most 253. Empty labels, a trailing dot,
// brackets, a zone index, underscore, space or non-ASCII characters fail.
TEST(ValidHost, AcceptsAddressLiteralsAndWellFormedNames) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 3 × 63 + 61 characters plus three dots gives exactly 253.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::string name254 = name253 + "b";
  ASSERT_EQ(name253.size(), 253u);

  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},
      {"::1", true},
      {"2001:db8::7", true},
      {"1.2.3", true},  // not an address, but a well-formed name
      {"example.com", true},
      {"a", true},
      {"xn--fiqs8s.example", true},
      {"a-b.c-d", true},
      {label63 + ".com", true},
      {name253, true},
      {label64 + ".com", false},
      {name254, false},
      {"ab-.com", false},
      {"a.-b.com", false},
      {"-a.com", false},
      {"a..com", false},
      {".a.com", false},
      {"a.com.", false},
      {"a_b.com", false},
      {"a b.com", false},
      {"[::1]", false},
      {"fe80::1%lo", false},
      {"例子.com", false},
      {"", false},
  };
  for (const auto& [host, valid] : cases) {
    EXPECT_EQ(validHost(host), valid) << host;
  }
}

}  // namespace
}  // namespace velt
