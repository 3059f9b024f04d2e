// Ed25519 verification against the test vectors of RFC 8032, section 7.1.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/api/ed25519.h"

namespace velt {
namespace {

// Turns hex text into raw bytes, two digits per byte. An odd trailing digit is dropped, and empty
// text gives an empty string, as for the first vector's message.
std::string bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

struct Vector {
  const char* name;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// Each entry is a 32-byte key, a message and a 64-byte signature, all in hex.
const Vector rfc8032[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, AcceptsTheRfc8032Vectors) {
  for (const auto& v : rfc8032) {
    SCOPED_TRACE(v.name);
    EXPECT_TRUE(verifyEd25519(bytes(v.publicKey), bytes(v.message), bytes(v.signature)));
  }
}

TEST(Ed25519, RefusesAnyChangedBitOrByte) {
  for (const auto& v : rfc8032) {
    SCOPED_TRACE(v.name);
    const auto key = bytes(v.publicKey);
    const auto message = bytes(v.message);
    const auto signature = bytes(v.signature);
    // Both halves of the signature (R and S), the key, and the message.
    for (const std::size_t at : {0u, 31u, 32u, 63u}) {
      auto changed = signature;
      changed[at] ^= 0x01;
      EXPECT_FALSE(verifyEd25519(key, message, changed)) << "signature byte " << at;
    }
    auto otherKey = key;
    // One bit flipped in byte 5 of the key.
    otherKey[5] ^= 0x20;
    EXPECT_FALSE(verifyEd25519(otherKey, message, signature));
    // Skipped for the empty message, which has no byte to change. Appending a byte below still
    // covers it.
    if (!message.empty()) {
      auto changed = message;
      changed.back() ^= 0x80;
      EXPECT_FALSE(verifyEd25519(key, changed, signature));
    }
    // A trailing zero byte gives a different, longer message, so the message length is also bound
    // by the signature.
    EXPECT_FALSE(verifyEd25519(key, message + '\0', signature));
  }
  // One vector's signature under another's key.
  EXPECT_FALSE(verifyEd25519(bytes(rfc8032[1].publicKey), bytes(rfc8032[2].message), bytes(rfc8032[2].signature)));
}

// Signatures of 63 and 65 bytes, keys of 31 and 33 bytes, and an empty key and signature must all
// return false. A throw would also fail the EXPECT.
TEST(Ed25519, RefusesWrongLengthsWithoutThrowing) {
  // The third vector has a two-byte message.
  const auto& v = rfc8032[2];
  const auto key = bytes(v.publicKey);
  const auto message = bytes(v.message);
  const auto signature = bytes(v.signature);
  EXPECT_FALSE(verifyEd25519(key, message, signature.substr(0, 63)));
  EXPECT_FALSE(verifyEd25519(key, message, signature + '\0'));
  EXPECT_FALSE(verifyEd25519(key.substr(0, 31), message, signature));
  EXPECT_FALSE(verifyEd25519(key + '\0', message, signature));
  EXPECT_FALSE(verifyEd25519("", message, ""));
}

}  // namespace
}  // namespace velt
