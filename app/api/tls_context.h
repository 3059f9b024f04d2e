#pragma once
// The TLS client contexts of the process's HTTPS clients. Reading the
// system trust store costs tens of milliseconds on the loop, and the
// program makes a client for every sign-in, every grant and every probe, so
// the store is read once, when the first client is made, and every context
// shares what was read.

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace velt {

namespace asio = boost::asio;

// A client context (TLS 1.2 or later, peers verified) that trusts the
// system's anchors plus `extraTrustPem` (PEM, one or more certificates; empty
// for none). Clients with the same extra anchors share one context while any
// of them lives; the one without extra anchors lives as long as the process.
// Throws boost::system::system_error when `extraTrustPem` holds no usable
// certificate.
std::shared_ptr<asio::ssl::context> sharedTlsContext(const std::string& extraTrustPem);

}  // namespace velt
