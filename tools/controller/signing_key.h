#pragma once
// The Ed25519 key the reference controller signs grants with. Tests make a
// fresh one per controller; the demo keeps one in a file of its own and
// builds the program with its public half.

#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace velt::tools {

class SigningKey {
 public:
  // A fresh key from the system's secure random source. Throws
  // std::runtime_error when OpenSSL fails.
  static SigningKey generate();
  // A key read from PKCS #8 PEM; throws std::runtime_error for anything else.
  static SigningKey fromPem(std::string_view pem);

  // PKCS #8 PEM of the private key, for keeping it in a file.
  std::string privatePem() const;
  // The raw 32-byte public key, and the same as 43 characters of unpadded
  // base64url: the form the client is built with.
  std::string publicKey() const;
  std::string publicKeyText() const;

  // The 64-byte signature of exactly `message`.
  std::string sign(std::string_view message) const;

 private:
  explicit SigningKey(evp_pkey_st* key);
  std::shared_ptr<evp_pkey_st> _key;
};

// Unpadded base64url, the encoding of grant payloads, signatures and keys.
std::string encodeUrlBase64(std::string_view bytes);

}  // namespace velt::tools
