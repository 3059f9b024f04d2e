/*
 * Wraps one OpenSSL Ed25519 key in a shared handle and produces the forms the controller needs: a
 * PEM to store, the raw or base64url public half, and signatures. New keys come only from generate
 * or fromPem, and both throw through fail on any OpenSSL error, so every SigningKey holds an
 * Ed25519 key.
 */
#include "tools/controller/signing_key.h"

#include <cstdint>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace velt::tools {

namespace {

// Clears OpenSSL's error queue before throwing, so a later call does not find errors left over
// from this failure.
[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(std::string("signing key: ") + what);
}

struct FreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FreeKeyContext {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

}  // namespace

SigningKey::SigningKey(evp_pkey_st* key) : _key(key, EVP_PKEY_free) {}

SigningKey SigningKey::generate() {
  std::unique_ptr<EVP_PKEY_CTX, FreeKeyContext> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1) {
    fail("cannot generate an Ed25519 key");
  }
  return SigningKey(key);
}

SigningKey SigningKey::fromPem(std::string_view pem) {
  std::unique_ptr<BIO, FreeBio> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fail("out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) fail("not a PEM private key");
  // No SigningKey owns the key yet, so it has to be freed by hand before throwing.
  if (EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    fail("not an Ed25519 key");
  }
  return SigningKey(key);
}

std::string SigningKey::privatePem() const {
  std::unique_ptr<BIO, FreeBio> bio(BIO_new(BIO_s_mem()));
  // The null cipher arguments write the key unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), _key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("cannot write the key");
  }
  char* data = nullptr;
  // The pointer aims into the BIO's own memory, so the bytes are copied into the string before the
  // BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string SigningKey::publicKey() const {
  std::string raw(32, '\0');
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(_key.get(), reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 ||
      size != raw.size()) {
    fail("cannot read the public key");
  }
  return raw;
}

std::string SigningKey::publicKeyText() const { return encodeUrlBase64(publicKey()); }

std::string SigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  // Ed25519 takes no separate digest, hence the null digest type and the one-shot EVP_DigestSign
  // over the whole message.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, _key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != signature.size()) {
    fail("cannot sign");
  }
  return signature;
}

std::string encodeUrlBase64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  // Four characters for every three bytes, rounded up: 32 bytes give (128 + 2) / 3 = 43.
  text.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    // Between bytes fewer than 6 bits are pending, so at most 13 live bits sit in the word, and
    // higher bits shifted out never reach the mask.
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      text += alphabet[(bits >> count) & 0x3F];
    }
  }
  // Leftover bits are padded with zeros to a full sextet and no '=' follows: 32 bytes leave 256 -
  // 42 * 6 = 4 bits, which become the 43rd character.
  if (count > 0) text += alphabet[(bits << (6 - count)) & 0x3F];
  return text;
}

}  // namespace velt::tools
