#include "app/api/ed25519.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace velt {

namespace {

const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != ed25519PublicKeyBytes || signature.size() != ed25519SignatureBytes) return false;
  std::unique_ptr<EVP_PKEY, FreeKey> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), publicKey.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
  if (!context) return false;
  // Ed25519 hashes internally: no digest is named, and the message goes in
  // whole (one-shot), exactly as signed.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), bytesOf(signature), signature.size(), bytesOf(message), message.size()) == 1;
}

}  // namespace

bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) noexcept {
  const bool valid = verify(publicKey, message, signature);
  // A refused signature leaves entries in this thread's OpenSSL error queue;
  // the TLS code on the same thread must not find them later.
  if (!valid) ERR_clear_error();
  return valid;
}

}  // namespace velt
