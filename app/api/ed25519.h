#pragma once
// Ed25519 signature verification (RFC 8032, pure Ed25519 without context or
// pre-hashing), as the grant check needs it.

#include <cstddef>
#include <string_view>

namespace velt {

inline constexpr std::size_t ed25519PublicKeyBytes = 32;
inline constexpr std::size_t ed25519SignatureBytes = 64;

// Whether `signature` is a valid signature of exactly the bytes of
// `message` under the raw 32-byte `publicKey`. A key or signature of any
// other length, or a key that is not a point of the curve, gives false;
// never throws.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) noexcept;

}  // namespace velt
