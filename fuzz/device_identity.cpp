// The stored device identity: the "device-id" file is written with the
// input, then loaded through the real GIO path on the loop. A file whose
// trimmed text is an identity is kept as it is; anything else is replaced
// by a fresh identity, which then loads back unchanged.

#include <glib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/storage/device_identity.h"
#include "fuzz/support/contract.h"
#include "fuzz/support/fuzz_loop.h"

namespace velt::fuzz {
namespace {

// A storage directory of this process's own under XDG_DATA_HOME, removed
// when the process ends.
struct Storage {
  Storage() {
    std::filesystem::create_directories(root / "velt-client");
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  }
  ~Storage() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("velt-fuzz-identity-" + std::to_string(::getpid()));
  const std::filesystem::path file = root / "velt-client" / "device-id";
};

const std::filesystem::path& identityFile() {
  static const Storage storage;
  return storage.file;
}

std::string contentsOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// White space as the identity file is trimmed of, matched as UTF-8 byte
// sequences from both ends.
std::string_view trimmed(std::string_view text) {
  static constexpr std::string_view spaces[] = {
      " ",            "\t",           "\n",           "\v",           "\f",           "\r",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80", "\xEF\xBB\xBF"};
  for (bool more = true; more;) {
    more = false;
    for (auto space : spaces) {
      if (text.starts_with(space)) text.remove_prefix(space.size()), more = true;
      if (text.ends_with(space)) text.remove_suffix(space.size()), more = true;
    }
  }
  return text;
}

bool isIdentity(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace
}  // namespace velt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt;
  using namespace velt::fuzz;
  const std::string_view contents(reinterpret_cast<const char*>(data), size);
  const auto& file = identityFile();
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(contents.data(), static_cast<std::streamsize>(size));

  const auto core = std::string(trimmed(contents));
  const auto stored = storedDeviceIdentity(contents);
  expect(stored == (isIdentity(core) ? std::optional(core) : std::nullopt), "the trimmed text, when an identity",
         stored.value_or("(none)"));

  const auto loaded = runOnLoop(loadDeviceIdentity());
  expect(isIdentity(loaded), "an identity is 32 lowercase hex digits", loaded);
  if (stored) {
    expectEqual(loaded, *stored, "a stored identity is kept");
    expect(contentsOf(file) == contents, "a valid file is left as it is");
  } else {
    expectEqual(contentsOf(file), loaded, "a replaced identity is written without a line end");
    expectEqual(runOnLoop(loadDeviceIdentity()), loaded, "the new identity loads back");
  }
  return 0;
}
