#pragma once
// What the targets assert about a reader. A broken promise prints what was
// expected and aborts, so libFuzzer keeps the input as a crash.

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velt::fuzz {

[[noreturn]] inline void broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "\ncontract broken: %.*s\n  %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void expect(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) broken(what, detail);
}

inline void expectEqual(std::string_view actual, std::string_view expected, std::string_view what) {
  if (actual != expected) broken(what, "got \"" + std::string(actual) + "\", expected \"" + std::string(expected) + "\"");
}

// Whether `message` is exactly one of `allowed`.
inline bool oneOf(std::string_view message, std::initializer_list<std::string_view> allowed) {
  for (auto candidate : allowed) {
    if (message == candidate) return true;
  }
  return false;
}

// Unpadded base64url, written independently of the reader under test.
inline std::string encodeUrlBase64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = (unsigned(static_cast<unsigned char>(bytes[i])) << 16) |
                       (unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       unsigned(static_cast<unsigned char>(bytes[i + 2]));
    text += alphabet[(n >> 18) & 63];
    text += alphabet[(n >> 12) & 63];
    text += alphabet[(n >> 6) & 63];
    text += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned n = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
    text += alphabet[(n >> 18) & 63];
    text += alphabet[(n >> 12) & 63];
    if (rest == 2) text += alphabet[(n >> 6) & 63];
  }
  return text;
}

}  // namespace velt::fuzz
