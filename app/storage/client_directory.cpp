/*
 * Resolves the storage directory from XDG_DATA_HOME, then HOME, each only when absolute; the
 * coroutine form turns a missing result into a StorageError for code running on the loop.
 */
#include "app/storage/client_directory.h"

#include <cstdlib>
#include <string_view>

namespace velt {

namespace {

// The variable's value when it is set and absolute.
const char* absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  // Empty or relative values give null, so the caller moves on to the next variable.
  return value != nullptr && std::string_view(value).starts_with('/') ? value : nullptr;
}

}  // namespace

std::optional<std::filesystem::path> storageDirectoryFromEnvironment() {
  if (const char* dataHome = absoluteVariable("XDG_DATA_HOME")) return std::string(dataHome) + "/velt-client";
  if (const char* home = absoluteVariable("HOME")) return std::string(home) + "/.local/share/velt-client";
  return std::nullopt;
}

asio::awaitable<std::filesystem::path> clientStorageDirectory() {
  if (auto directory = storageDirectoryFromEnvironment()) co_return *directory;
  throw StorageError("本机应用存储目录不可用", {}, std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace velt
