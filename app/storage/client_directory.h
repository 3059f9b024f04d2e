#pragma once
// Where this installation keeps its files: the device identity, and the
// journal of a switched desktop proxy while it is switched.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

namespace velt {

namespace asio = boost::asio;

// A failure of the local storage: a std::filesystem::filesystem_error whose
// `what()` is the bare message (no library prefix), so callers that show it
// show exactly that text. `path1()` names the file concerned, empty when no
// file is (the storage directory could not be resolved at all).
class StorageError : public std::filesystem::filesystem_error {
 public:
  StorageError(std::string message, std::filesystem::path path, std::error_code code)
      : std::filesystem::filesystem_error(message, std::move(path), code), _message(std::move(message)) {}

  const char* what() const noexcept override { return _message.c_str(); }

 private:
  std::string _message;
};

// The storage directory: "$XDG_DATA_HOME/velt-client" when that variable is
// an absolute path, else "$HOME/.local/share/velt-client" when HOME is one.
// Relative values are ignored as the XDG rules demand. Throws StorageError
// "本机应用存储目录不可用" with an empty path when neither applies. Does not
// create the directory.
asio::awaitable<std::filesystem::path> clientStorageDirectory();

// The same directory by the same rules, or none when neither applies; for
// the guard process, which has no loop.
std::optional<std::filesystem::path> storageDirectoryFromEnvironment();

}  // namespace velt
