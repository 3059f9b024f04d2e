#pragma once
// Whole-file reads and writes through GIO's asynchronous file API, so the
// one loop never blocks on the disk. GIO completes them on the default main
// context, which is the loop's; the waiting coroutine resumes as a step of
// the loop.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace velt::storage {

namespace asio = boost::asio;

// The file's bytes, or none when it does not exist. Other failures throw
// StorageError naming the file. Cancellation aborts the read and ends the
// wait with asio::error::operation_aborted.
asio::awaitable<std::optional<std::string>> readWholeFile(std::filesystem::path path);

// Replaces the file's contents with `contents`: written to a temporary file,
// closed and renamed over the old one, so a crash never leaves half an
// identity. New files are readable by the owner only. Throws StorageError;
// cancellation as for readWholeFile.
asio::awaitable<void> replaceWholeFile(std::filesystem::path path, std::string contents);

}  // namespace velt::storage
