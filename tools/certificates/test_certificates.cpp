/*
 * Makes a short-lived P-256 certificate authority and server certificates signed by it, all
 * returned as PEM text, and reads and writes PEM files. makeCertificates builds a self-signed CA
 * and one leaf certificate. issueCertificate parses a saved CA's PEM to sign more leaves. Each
 * OpenSSL call goes through check, which turns a null or non-positive result into a runtime_error
 * naming the step, and unique_ptr wrappers free every OpenSSL object on each path, including when
 * an exception is thrown.
 */
#include "tools/certificates/test_certificates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace velt::tools {

namespace {

// Takes the OpenSSL free function as a template argument, so each unique_ptr alias below stores no
// function pointer.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Big = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

constexpr long secondsPerDay = 24 * 60 * 60;

// The message gets the earliest queued OpenSSL error, cut to fit the 256-byte buffer.
[[noreturn]] void fail(const char* step) {
  char detail[256] = "";
  ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
  throw std::runtime_error(std::string("test certificate: ") + step + ": " + detail);
}

template <typename T>
T* check(T* value, const char* step) {
  if (value == nullptr) fail(step);
  return value;
}

// These OpenSSL calls return 1 on success and 0 or a negative value on failure; a bool passed here
// converts to 1 or 0.
void check(int result, const char* step) {
  if (result <= 0) fail(step);
}

Key newKey() { return Key(check(EVP_EC_gen("P-256"), "key generation")); }

// Writes into a memory BIO and copies the data out; the pointer from BIO_get_mem_data belongs to
// the BIO, so the copy has to be made before bio is freed.
std::string pemOf(const Cert& cert) {
  Bio bio(check(BIO_new(BIO_s_mem()), "BIO"));
  check(PEM_write_bio_X509(bio.get(), cert.get()), "writing certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pemOf(const Key& key) {
  Bio bio(check(BIO_new(BIO_s_mem()), "BIO"));
  check(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), "writing key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Cert readCert(const std::string& pem) {
  // A read-only BIO over pem's own bytes, used while pem is still in scope.
  Bio bio(check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "BIO"));
  return Cert(check(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), "reading CA certificate"));
}

Key readKey(const std::string& pem) {
  Bio bio(check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "BIO"));
  return Key(check(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), "reading CA key"));
}

// Giving the context both issuer and subject lets values such as "hash" and "keyid:always" be
// computed from the keys. The extension is freed after adding because X509_add_ext stores a copy
// of it.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = check(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()), "extension");
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  check(added, "adding extension");
}

// A certificate for `subject` and `key`, valid in `validity`, without
// extensions; signed by the caller.
Cert newCertificate(const std::string& subject, const Key& key, Validity validity) {
  Cert cert(check(X509_new(), "certificate"));
  check(X509_set_version(cert.get(), X509_VERSION_3), "version");
  Big serial(check(BN_new(), "serial"));
  // Up to 63 random bits, so the serial is never negative and fits in eight bytes.
  check(BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "serial");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");
  // Offsets count from now; for example, fromDays -1 gives now minus 86,400 s, and untilDays 3650
  // gives now plus 315,360,000 s.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.fromDays * secondsPerDay) != nullptr, "validity");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.untilDays * secondsPerDay) != nullptr, "validity");
  X509_NAME* name = X509_get_subject_name(cert.get());
  // A length of -1 makes OpenSSL measure the string itself; loc -1 appends the entry at the end.
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(subject.c_str()),
                                   -1, -1, 0),
        "subject");
  check(X509_set_pubkey(cert.get(), key.get()), "public key");
  return cert;
}

std::string subjectAltNames(const std::vector<std::string>& names) {
  std::string entries;
  for (const auto& name : names) {
    boost::system::error_code notAnAddress;
    boost::asio::ip::make_address(name, notAnAddress);
    if (!entries.empty()) entries += ",";
    entries += (notAnAddress ? "DNS:" : "IP:") + name;
  }
  return entries;
}

// The first name becomes the leaf's CN and every name goes into subjectAltName. All extensions are
// added before signing, because the signature covers them. keyid:always copies the CA's subject
// key identifier, so the CA needs one.
Certificates issue(const Cert& caCert, const Key& caKey, const std::vector<std::string>& names, Validity validity) {
  if (names.empty()) throw std::invalid_argument("test certificate: no names");
  Key key = newKey();
  Cert cert = newCertificate(names.front(), key, validity);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())), "issuer");
  addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), caCert.get(), NID_subject_key_identifier, "hash");
  addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
  addExtension(cert.get(), caCert.get(), NID_subject_alt_name, subjectAltNames(names));
  check(X509_sign(cert.get(), caKey.get(), EVP_sha256()), "signing");
  // The CA's key is returned with it, so the result can later be passed to issueCertificate.
  return Certificates{pemOf(caCert), pemOf(caKey), pemOf(cert), pemOf(key)};
}

}  // namespace

Certificates makeCertificates(const std::vector<std::string>& names) {
  Key caKey = newKey();
  // From one day back, so a clock a little behind still accepts it.
  Cert ca = newCertificate("velt test CA", caKey, Validity{-1, 10 * 365});
  // Self-signed: the issuer is the CA's own subject, and the CA is signed with its own key below.
  check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())), "issuer");
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), caKey.get(), EVP_sha256()), "signing CA");
  return issue(ca, caKey, names, Validity{});
}

Certificates issueCertificate(const Certificates& ca, const std::vector<std::string>& names, Validity validity) {
  return issue(readCert(ca.caPem), readKey(ca.caKeyPem), names, validity);
}

// Returns no value only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> readPemFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writePemFile(const std::filesystem::path& file, std::string_view pem, Secret secret) {
  // When open creates the file, the process umask also applies to this mode.
  const mode_t mode = secret == Secret::yes ? 0600 : 0644;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
  // An existing file keeps its mode on O_CREAT; a key must not stay readable.
  if (secret == Secret::yes) ::fchmod(fd, mode);
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at the offset; calls interrupted by
  // a signal are retried.
  while (done < pem.size()) {
    const ssize_t written = ::write(fd, pem.data() + done, pem.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      // errno is saved first, since close may change it.
      const int error = errno;
      ::close(fd);
      throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(error));
    }
    done += static_cast<std::size_t>(written);
  }
  ::close(fd);
}

}  // namespace velt::tools
