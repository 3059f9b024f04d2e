/*
 * Hands out the TLS client contexts, each built by newClientContext with the same protocol floor
 * and peer verification. The context without extra anchors is built once and kept for the process.
 * Contexts with extra PEM anchors are cached by PEM text as weak references, so each lives only
 * while some client holds it. Each one starts from the certificates already in the system
 * context's store, so that store is read first.
 */
#include "app/api/tls_context.h"

#include <map>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/system/system_error.hpp>

namespace velt {

namespace ssl = asio::ssl;

namespace {

std::shared_ptr<ssl::context> newClientContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

// The platform's ordinary verification: the system store, read on first use.
const std::shared_ptr<ssl::context>& systemContext() {
  static const std::shared_ptr<ssl::context> context = [] {
    auto made = newClientContext();
    made->set_default_verify_paths();
    return made;
  }();
  return context;
}

// The system's anchors as already read, the system's certificate directory
// (looked up lazily, as for the system context) and `pem` on top.
std::shared_ptr<ssl::context> contextWithAnchors(const std::string& pem) {
  auto context = newClientContext();
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  STACK_OF(X509)* system = X509_STORE_get1_all_certs(SSL_CTX_get_cert_store(systemContext()->native_handle()));
  for (int i = 0; i < sk_X509_num(system); ++i) X509_STORE_add_cert(store, sk_X509_value(system, i));
  // get1 raises each certificate's reference count. This drops those counts, because
  // X509_STORE_add_cert took the store's own references.
  sk_X509_pop_free(system, X509_free);
  if (X509_LOOKUP* directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT);
  }
  context->add_certificate_authority(asio::buffer(pem));
  return context;
}

}  // namespace

std::shared_ptr<ssl::context> sharedTlsContext(const std::string& extraTrustPem) {
  if (extraTrustPem.empty()) return systemContext();
  static std::map<std::string, std::weak_ptr<ssl::context>> withAnchors;
  // operator[] inserts an empty weak entry for a new PEM. Locking it yields null, and the sweep
  // below removes it again.
  if (auto shared = withAnchors[extraTrustPem].lock()) return shared;
  auto context = contextWithAnchors(extraTrustPem);
  // Dropping expired entries before storing keeps the map from growing with each PEM whose clients
  // have all gone.
  std::erase_if(withAnchors, [](const auto& entry) { return entry.second.expired(); });
  withAnchors[extraTrustPem] = context;
  return context;
}

}  // namespace velt
