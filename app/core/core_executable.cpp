/*
 * Opens the core file, keeps a close-on-exec duplicate of its descriptor, records its identity
 * from fstat, checks its type, owner and permissions (and those of its directory), then hashes its
 * content and compares the result with the pinned digest. The returned CoreExecutable owns that
 * descriptor and closes it when destroyed. unchanged() later compares both the path and the
 * descriptor against the recorded identity.
 */
#include "app/core/core_executable.h"

#include <array>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "app/core/core_failure.h"
#include "app/model/ascii_text.h"
#include "app/storage/client_directory.h"
#include "app/storage/gio_file.h"

namespace velt {

namespace {

constexpr const char* kNotInstalled = "未安装固定版本的 Xray 核心，请查看安装说明";
constexpr const char* kRefused = "Xray 核心校验失败，拒绝运行";

FileIdentity identityOf(const struct stat& status) {
  // Device and inode tell a different file at the path; size and nanosecond modification time tell
  // the same file rewritten in place.
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                      static_cast<std::int64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
                      static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

// Root's or this user's, and nobody else may change it.
bool ownedSafely(const struct stat& status) {
  const bool owner = status.st_uid == 0 || status.st_uid == ::geteuid();
  // Any group or other write bit refuses: mode 0755 passes, 0775 fails.
  return owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The SHA-256 of what `reader` delivers, as 64 lower-case hexadecimal
// digits. Fed piece by piece as the file is read: the core is tens of
// megabytes, too much to hold or to hash in one step of the loop.
asio::awaitable<std::string> sha256Of(storage::FileReader& reader) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  for (;;) {
    const auto piece = co_await reader.read();
    if (piece.empty()) break;
    if (EVP_DigestUpdate(context.get(), piece.data(), piece.size()) != 1) throw std::runtime_error("SHA-256 failed");
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) throw std::runtime_error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Each digest byte gives two digits, high nibble first (0xa7 gives "a7"), so a 32-byte SHA-256
  // gives 64 characters.
  for (unsigned int i = 0; i < size; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0f]);
  }
  co_return text;
}

}  // namespace

CoreExecutable::CoreExecutable(std::string path, int descriptor, FileIdentity identity)
    : _path(std::move(path)), _descriptor(descriptor), _identity(identity) {}

CoreExecutable::~CoreExecutable() { ::close(_descriptor); }

bool CoreExecutable::unchanged() const {
  struct stat named {};
  struct stat opened {};
  // A stat failure on either side, such as a removed path, counts as changed.
  if (::stat(_path.c_str(), &named) != 0 || ::fstat(_descriptor, &opened) != 0) return false;
  return identityOf(named) == _identity && identityOf(opened) == _identity;
}

asio::awaitable<std::shared_ptr<const CoreExecutable>> openPinnedCore(std::filesystem::path directory,
                                                                     std::string pinnedSha256) {
  directory = std::filesystem::absolute(directory);
  const auto path = directory / "xray";
  auto reader = co_await storage::FileReader::open(path);
  if (!reader) throw CoreFailure(kNotInstalled);

  // Kept beyond the reader: the descriptor the core will be started from.
  const int descriptor = reader->descriptor() < 0 ? -1 : ::fcntl(reader->descriptor(), F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) {
    // fcntl is skipped when the reader has no descriptor, so errno would be stale there; EBADF
    // stands in.
    const int error = reader->descriptor() < 0 ? EBADF : errno;
    throw StorageError("cannot keep the core open", path, std::error_code(error, std::generic_category()));
  }
  struct stat file {};
  struct stat folder {};
  if (::fstat(descriptor, &file) != 0 || ::stat(directory.c_str(), &folder) != 0) {
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(descriptor);
    throw StorageError("cannot inspect the core", path, std::error_code(error, std::generic_category()));
  }
  // Built before the checks so that every later throw closes the descriptor through the
  // destructor.
  auto executable = std::make_shared<const CoreExecutable>(path.string(), descriptor, identityOf(file));
  if (!S_ISREG(file.st_mode) || !ownedSafely(file) || !ownedSafely(folder)) throw CoreFailure(kRefused);

  // The identity was taken before this read, so unchanged() detects a rewrite during or after
  // hashing.
  const std::string digest = co_await sha256Of(*reader);
  // The pinned digest may be given in either case; the computed one is always lower case.
  if (digest != asciiLower(pinnedSha256)) throw CoreFailure(kRefused);
  co_return executable;
}

}  // namespace velt
