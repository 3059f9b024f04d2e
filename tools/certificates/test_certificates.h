#pragma once
// A throw-away certificate authority and server certificates, made in
// memory for tests and the demo so that TLS runs for real on loopback. Keys
// are never written anywhere but where a caller asks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velt::tools {

struct Certificates {
  std::string caPem;     // the CA certificate, the anchor clients trust
  std::string caKeyPem;  // for issuing more certificates from the same CA
  std::string certPem;   // the server certificate
  std::string keyPem;    // its private key
};

// A fresh CA and a server certificate from it for `names` (host names or IP
// addresses, each a subjectAltName entry). EC P-256, valid from one day ago.
// Throws std::runtime_error when OpenSSL fails.
Certificates makeCertificates(const std::vector<std::string>& names);

// When a server certificate is valid, in whole days from now: the default
// runs from a day back for two years; a window wholly in the past gives an
// expired certificate, one wholly ahead a certificate not yet valid.
struct Validity {
  long fromDays = -1;
  long untilDays = 2 * 365;
};

// Another server certificate for `names` from the CA in `ca`.
Certificates issueCertificate(const Certificates& ca, const std::vector<std::string>& names,
                              Validity validity = {});

// Writes `pem` to `file`, readable by the owner only when it is `secret`.
// Throws std::runtime_error.
enum class Secret { no, yes };
void writePemFile(const std::filesystem::path& file, std::string_view pem, Secret secret);

// The contents of a PEM file written by an earlier run; nothing when it
// cannot be read.
std::optional<std::string> readPemFile(const std::filesystem::path& file);

}  // namespace velt::tools
