#pragma once
// File reads and writes through GIO's asynchronous file API, so the one
// loop never blocks on the disk. GIO completes them on the default main
// context, which is the loop's; the waiting coroutine resumes as a step of
// the loop.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

typedef struct _GFileInputStream GFileInputStream;

namespace velt::storage {

namespace asio = boost::asio;

// The file's bytes, or none when it does not exist. Other failures throw
// StorageError naming the file. Cancellation aborts the read and ends the
// wait with asio::error::operation_aborted.
asio::awaitable<std::optional<std::string>> readWholeFile(std::filesystem::path path);

// Replaces the file's contents with `contents`: written whole to a file of
// its own in the same directory, closed and renamed over the old one, so a
// crash or a failed write (a full disk) never leaves half an identity, nor
// an empty one: the file keeps what it had, or stays missing, and the
// temporary file goes. New files are readable by the owner only. Throws
// StorageError; cancellation as for readWholeFile.
asio::awaitable<void> replaceWholeFile(std::filesystem::path path, std::string contents);

// A file read piece by piece as the disk delivers it, for files too large
// to hold or to process in one step of the loop. One read at a time.
class FileReader {
 public:
  // The size of the pieces `read` asks for.
  static constexpr std::size_t chunkBytes = 64 * 1024;

  // Opens `path`, or gives null when it does not exist. Other failures
  // (a directory, no permission) throw StorageError naming the file;
  // cancellation as for readWholeFile.
  static asio::awaitable<std::unique_ptr<FileReader>> open(std::filesystem::path path);

  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The open file's descriptor, owned by the reader: valid while it lives.
  int descriptor() const;

  // The next piece: at most chunkBytes, as many as are ready; empty at the
  // end of the file. Throws StorageError; cancellation as for readWholeFile
  // (the reader is unusable afterwards).
  asio::awaitable<std::string> read();

 private:
  FileReader(GFileInputStream* stream, std::filesystem::path path);
  GFileInputStream* _stream;
  std::filesystem::path _path;
};

}  // namespace velt::storage
