#pragma once
// The pinned core executable, opened once: its owner, its permissions and
// its digest are checked through the same descriptor the core is then
// started from, so the file whose digest matched is the file that runs,
// however the path changes in between.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/loop/clock.h"

namespace velt {

// What tells one version of a file from another without reading it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class CoreExecutable {
 public:
  CoreExecutable(std::string path, int descriptor, FileIdentity identity);
  ~CoreExecutable();
  CoreExecutable(const CoreExecutable&) = delete;
  CoreExecutable& operator=(const CoreExecutable&) = delete;

  // The absolute path it was opened at (the core's argv[0]; its folder is
  // the core's asset directory).
  const std::string& path() const { return _path; }
  // Close-on-exec; valid while this object lives.
  int descriptor() const { return _descriptor; }
  const FileIdentity& identity() const { return _identity; }

  // Whether the path still names this very file and the file is unchanged
  // since it was checked, so its check still holds.
  bool unchanged() const;

 private:
  std::string _path;
  int _descriptor;
  FileIdentity _identity;
};

// Opens `directory`/xray and checks it: a regular file owned by root or by
// this user, neither it nor `directory` writable by anybody else, and its
// SHA-256 equal to `pinnedSha256` (hexadecimal digits, either case).
// Throws CoreFailure "未安装固定版本的 Xray 核心，请查看安装说明" when there is
// no such file and "Xray 核心校验失败，拒绝运行" when a check fails;
// StorageError when it cannot be read. Cancellation aborts the read.
asio::awaitable<std::shared_ptr<const CoreExecutable>> openPinnedCore(std::filesystem::path directory,
                                                                     std::string pinnedSha256);

}  // namespace velt
