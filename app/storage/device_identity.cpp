/*
 * Loads or creates the installation's device identity and derives a display name from the host
 * name. loadDeviceIdentity resolves and creates the storage directory, reads "device-id", and
 * keeps its trimmed text only when storedDeviceIdentity accepts it; otherwise newDeviceIdentity
 * draws 16 random bytes and replaceWholeFile stores their hex form. localDeviceName cleans
 * whatever hostName returns and falls back to a fixed name.
 */
#include "app/storage/device_identity.h"

#include <array>
#include <cerrno>
#include <regex>

#include <glib.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "app/model/unicode_text.h"
#include "app/storage/client_directory.h"
#include "app/storage/gio_file.h"

namespace velt {

namespace {

constexpr std::size_t kDeviceNameLength = 40;

bool isDeviceIdentity(const std::string& text) {
  static const std::regex pattern("^[a-f0-9]{32}$");
  return std::regex_match(text, pattern);
}

std::string newDeviceIdentity() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes reports success with 1 only; any other result throws, so no identity is made from
  // unfilled bytes.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("secure random generator failed");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string identity;
  for (unsigned char byte : bytes) {
    // High nibble first: the byte 0xA7 gives 'a' then '7', so 16 bytes give the 32 digits that
    // isDeviceIdentity accepts.
    identity += kDigits[byte >> 4];
    identity += kDigits[byte & 0x0F];
  }
  return identity;
}

}  // namespace

std::optional<std::string> storedDeviceIdentity(std::string_view contents) {
  auto identity = trimWhitespace(contents);
  if (!isDeviceIdentity(identity)) return std::nullopt;
  return identity;
}

asio::awaitable<std::string> loadDeviceIdentity() {
  const auto directory = co_await clientStorageDirectory();
  // A tiny local mkdir; GIO has no asynchronous form of it.
  if (g_mkdir_with_parents(directory.c_str(), 0700) != 0) {
    const int error = errno;
    throw StorageError(g_strerror(error), directory, std::error_code(error, std::generic_category()));
  }
  const auto file = directory / "device-id";
  if (auto stored = co_await storage::readWholeFile(file)) {
    if (auto identity = storedDeviceIdentity(*stored)) co_return *identity;
  }
  auto identity = newDeviceIdentity();
  co_await storage::replaceWholeFile(file, identity);
  co_return identity;
}

std::string systemHostName() {
  std::array<char, 256> name{};
  // One byte less than the buffer is passed, so the zero-initialised last byte still ends the
  // string if gethostname truncates without a terminator.
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    throw HostNameError(errno, std::generic_category(), "host name lookup failed");
  }
  return std::string(name.data());
}

asio::awaitable<std::string> localDeviceName(std::function<std::string()> hostName) {
  std::string name;
  try {
    name = hostName();
  } catch (const HostNameError&) {
    co_return "linux";
  }
  name = wellFormedUtf8(name);
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Works byte by byte after wellFormedUtf8, so multi-byte characters, whose bytes are all at
    // least 0x80, are never touched.
    if (byte <= 0x1F || byte == 0x7F) c = ' ';
  }
  name = firstCodePoints(trimWhitespace(name), kDeviceNameLength);
  co_return name.empty() ? "linux" : name;
}

}  // namespace velt
