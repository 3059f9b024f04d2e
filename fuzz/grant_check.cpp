// Grant checking: the signature over the payload, the unsigned copy, the
// profile and the answer's expiry, and the revision read from the profile.
// The first input byte holds switches, the rest is a grant answer. With
// "sign" on, the answer's `signed_payload` holds the payload as plain text
// and the target signs it with a fixed test key, so inputs reach past the
// signature; the other switches copy the payload into the manifest and the
// expiry, or break the signature after signing.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/api/controller_api.h"
#include "app/api/json_text.h"
#include "fuzz/support/contract.h"
#include "fuzz/support/profile_rules.h"
#include "tools/controller/signing_key.h"

namespace velt::fuzz {
namespace {

enum Switch : std::uint8_t { sign = 1, copyManifest = 2, breakSignature = 4, copyExpiry = 8 };

// A key of the fuzzer's own; its public half is what the checks trust.
constexpr std::string_view testKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIHO+s7h1+sRcUDQ+xCHcm7lE4tQBb76XcnyCzC+X4Mkv\n"
    "-----END PRIVATE KEY-----\n";

const tools::SigningKey& testKey() {
  static const auto key = tools::SigningKey::fromPem(testKeyPem);
  return key;
}

bool verifies(std::string_view payload, std::string_view signature) {
  const auto publicKey = testKey().publicKey();
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(publicKey.data()), 32);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool valid = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                     EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                                      signature.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                                      payload.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return valid;
}

// Structural equality, numbers by exact value: an 80-bit long double holds
// every 64-bit integer and every double exactly.
bool sameJson(const json::value& a, const json::value& b) {
  if (a.is_number() && b.is_number()) return a.to_number<long double>() == b.to_number<long double>();
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) {
    const auto& left = a.get_object();
    const auto& right = b.get_object();
    if (left.size() != right.size()) return false;
    for (const auto& item : left) {
      const auto* other = member(right, item.key());
      if (!other || !sameJson(item.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    const auto& left = a.get_array();
    const auto& right = b.get_array();
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (!sameJson(left[i], right[i])) return false;
    }
    return true;
  }
  return a == b;
}

std::optional<std::string> decodedKey(std::string_view text) {
  const auto key = keyText(text);
  if (key.malformed || !key.bytes) return std::nullopt;
  return decodeUrlBase64(text);
}

// Applies the switches; gives whether the signature must verify (true),
// must not (false) or is unknown.
std::optional<bool> prepare(json::object& answer, std::uint8_t switches) {
  const auto* plain = member(answer, "signed_payload");
  if (!(switches & sign) || !plain || !plain->is_string()) return std::nullopt;
  const std::string payload(plain->get_string());
  std::string signature = testKey().sign(payload);
  if (switches & breakSignature) signature[(switches >> 4) % signature.size()] ^= 0x01;
  answer["signed_payload"] = encodeUrlBase64(payload);
  answer["signature"] = encodeUrlBase64(signature);
  if (const auto parsed = parseLeniently(payload)) {
    if (switches & copyManifest) answer["manifest"] = *parsed;
    const auto* expiry = parsed->is_object() ? member(parsed->get_object(), "expires_at") : nullptr;
    if ((switches & copyExpiry) && expiry) answer["expires_at"] = *expiry;
  }
  return !(switches & breakSignature);
}

void check(const json::object& answer, std::optional<bool> mustVerify) {
  const auto now = profileNow();
  std::optional<ProxyProfile> profile;
  std::string message;
  try {
    profile = ControllerApi::_verifiedProfile(answer, profileNodeId, profileDeviceId, testKey().publicKey(), now);
  } catch (const ApiFailure& failure) {
    message = failure.what();
  } catch (const FormatError& error) {
    message = error.what();
  }
  auto outcome = [&](std::string_view expected, std::string_view what) {
    expect(!profile, "a grant the checks refuse was accepted", expected);
    expectEqual(message, expected, what);
  };

  for (const char* key : {"signed_payload", "signature"}) {
    if (!requiredTextOk(member(answer, key))) return outcome("数据缺少有效字段：" + std::string(key), "texts first");
  }
  const auto payload = decodedKey(answer.at("signed_payload").get_string());
  const auto signature = decodedKey(answer.at("signature").get_string());
  if (!payload || !signature) return outcome("无效的 Base64URL 内容", "base64url before the signature");
  constexpr std::string_view signatureFailure = "连接授权签名验证失败";
  if (payload->size() > ControllerApi::maxPayloadBytes || signature->size() != 64) {
    return outcome(signatureFailure, "sizes before the signature");
  }
  const bool valid = verifies(*payload, *signature);
  if (mustVerify) expect(valid == *mustVerify, "the test key's signature decides");
  if (!valid) return outcome(signatureFailure, "a bad signature refuses the grant");

  const auto parsed = isStrictUtf8(*payload) ? parseLeniently(*payload) : std::nullopt;
  if (!parsed) {
    expect(!profile, "a payload that is no JSON text was accepted");
    expect(oneOf(message, {"数据不是有效的 UTF-8 文本", "数据不是有效的 JSON 文本"}), "a decoding message", message);
    return;
  }
  const auto* manifest = member(answer, "manifest");
  if (!parsed->is_object() || !manifest || !manifest->is_object()) {
    return outcome("数据不是 JSON 对象", "payload and copy are objects");
  }
  const auto& payloadObject = parsed->get_object();
  if (!sameJson(payloadObject, *manifest)) return outcome("连接授权副本与已签名内容不一致", "the copy must match");

  const auto expected = profileError(payloadObject, profileNodeId, profileDeviceId, now);
  if (expected || message == "连接授权参数不合法、已过期或不兼容") {
    std::optional<ProxyProfile> none;
    checkProfileOutcome(payloadObject, expected, none, message, now);
    return;
  }
  if (auto error = timestampPrecheck(answer, "expires_at")) return outcome(*error, "the answer's expiry is read");
  if (message == "时间不合法：expires_at") return;
  if (timestamp(answer, "expires_at") != timestamp(payloadObject, "expires_at")) {
    return outcome("连接授权有效期不一致", "both expiries must be one instant");
  }
  expect(profile.has_value(), "a grant that passes every check was refused", message);
  checkAcceptedProfile(payloadObject, *profile, now);

  // Only revisions written as integers are ordered, and they keep their
  // value through the profile's text form.
  const auto& revision = payloadObject.at("revision");
  const auto number = ControllerApi::_integerRevision(profile->revision);
  if (revision.is_int64()) {
    expect(number == revision.get_int64(), "an integer revision keeps its value", profile->revision);
  } else if (revision.is_uint64()) {
    expect(!number, "a revision beyond 64 bits is not ordered", profile->revision);
  }
}

}  // namespace
}  // namespace velt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt;
  using namespace velt::fuzz;
  if (size == 0) return 0;
  const auto parsed = parseLeniently(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!parsed || !parsed->is_object()) return 0;
  auto answer = parsed->get_object();
  const auto mustVerify = prepare(answer, data[0]);
  check(answer, mustVerify);
  return 0;
}
