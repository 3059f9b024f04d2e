/*
 * Wraps GIO's asynchronous file calls as asio awaitables. Each initiation allocates a Pending
 * holding the completion handler, the file's path and a GCancellable, and passes it to GIO as user
 * data. The matching finish callback takes it back into a unique_ptr, turns any GError into an
 * exception_ptr and hands the result to Pending::complete, which posts the handler to the loop
 * executor. replaceWholeFile chains writeContents and moveOver through a hidden temporary file,
 * and FileReader reads an opened stream chunk by chunk.
 */
#include "app/storage/gio_file.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#include <gio/gfiledescriptorbased.h>
#include <gio/gio.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/loop/async.h"
#include "app/storage/client_directory.h"

namespace velt::storage {

namespace {

// One GIO call in flight that completes with a `T`: the waiting handler and
// the GCancellable that the handler's cancellation slot fires.
template <typename T>
struct Pending {
  using Signature = void(std::exception_ptr, T);
  using Completion = asio::any_completion_handler<Signature>;

  Completion handler;
  // Made with each Pending and unreferenced in its destructor, so it lives exactly as long as the
  // call it cancels.
  GCancellable* cancellable = g_cancellable_new();
  std::filesystem::path path;

  Pending(Completion h, std::filesystem::path p) : handler(std::move(h)), path(std::move(p)) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // The slot function captures only the pointer; this holds because complete clears the slot
      // before the Pending and its reference are released.
      slot.assign([cancellable = cancellable](asio::cancellation_type) { g_cancellable_cancel(cancellable); });
    }
  }
  ~Pending() { g_object_unref(cancellable); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // Hands the outcome to the waiting coroutine as a step of the loop rather
  // than inside GIO's callback, so no exception can unwind through GLib.
  static void complete(std::unique_ptr<Pending> pending, std::exception_ptr error, T value) {
    auto slot = asio::get_associated_cancellation_slot(pending->handler);
    // Cleared while the handler still sits in the Pending; once it is moved into the posted lambda
    // below, this slot could no longer be reached.
    if (slot.is_connected()) slot.clear();
    asio::post(loopExecutor(), [handler = std::move(pending->handler), error, value = std::move(value)]() mutable {
      std::move(handler)(error, std::move(value));
    });
  }
};

using ContentsCall = Pending<std::optional<std::string>>;
using OpenCall = Pending<GFileInputStream*>;
using ReadCall = Pending<std::string>;

std::error_code codeOf(const GError* error) {
  // Errors from other domains, and GIO codes without a listed match, all become io_error.
  if (error->domain != G_IO_ERROR) return std::make_error_code(std::errc::io_error);
  switch (error->code) {
    case G_IO_ERROR_NOT_FOUND:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case G_IO_ERROR_PERMISSION_DENIED:
      return std::make_error_code(std::errc::permission_denied);
    case G_IO_ERROR_IS_DIRECTORY:
      return std::make_error_code(std::errc::is_a_directory);
    case G_IO_ERROR_NO_SPACE:
      return std::make_error_code(std::errc::no_space_on_device);
    case G_IO_ERROR_READ_ONLY:
      return std::make_error_code(std::errc::read_only_file_system);
    case G_IO_ERROR_TOO_MANY_OPEN_FILES:
      return std::make_error_code(std::errc::too_many_files_open);
    default:
      return std::make_error_code(std::errc::io_error);
  }
}

// Takes `error` over.
std::exception_ptr failureOf(GError* error, const std::filesystem::path& path) {
  std::exception_ptr failure;
  // Cancellation becomes asio's operation_aborted, the way a cancelled asio wait ends, rather than
  // a StorageError.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    failure = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  } else {
    failure = std::make_exception_ptr(StorageError(error->message, path, codeOf(error)));
  }
  g_error_free(error);
  return failure;
}

void loaded(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back ownership of the Pending allocated with new at initiation; each return path moves
  // it into complete, which frees it.
  std::unique_ptr<ContentsCall> pending(static_cast<ContentsCall*>(data));
  char* bytes = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_load_contents_finish(G_FILE(source), result, &bytes, &length, nullptr, &error)) {
    // A missing file is not a failure here: it completes with no error and nullopt, which callers
    // of readWholeFile read as no file.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) {
      g_error_free(error);
      ContentsCall::complete(std::move(pending), nullptr, std::nullopt);
      return;
    }
    auto failure = failureOf(error, pending->path);
    ContentsCall::complete(std::move(pending), failure, std::nullopt);
    return;
  }
  // Copied with its length, so contents holding zero bytes come through whole; GIO's buffer is
  // then freed.
  std::string contents(bytes, length);
  g_free(bytes);
  ContentsCall::complete(std::move(pending), nullptr, std::move(contents));
}

void replaced(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ContentsCall> pending(static_cast<ContentsCall*>(data));
  GError* error = nullptr;
  // Success and failure both complete with nullopt; only the exception tells them apart, and the
  // awaiting writeContents discards the value.
  if (!g_file_replace_contents_finish(G_FILE(source), result, nullptr, &error)) {
    auto failure = failureOf(error, pending->path);
    ContentsCall::complete(std::move(pending), failure, std::nullopt);
    return;
  }
  ContentsCall::complete(std::move(pending), nullptr, std::nullopt);
}

void opened(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<OpenCall> pending(static_cast<OpenCall*>(data));
  GError* error = nullptr;
  // On success the stream reference passes to the awaiting open, which hands it to a FileReader.
  GFileInputStream* stream = g_file_read_finish(G_FILE(source), result, &error);
  if (!stream) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) {
      g_error_free(error);
      // A missing file completes with a null stream, which open turns into a null reader.
      OpenCall::complete(std::move(pending), nullptr, nullptr);
      return;
    }
    auto failure = failureOf(error, pending->path);
    OpenCall::complete(std::move(pending), failure, nullptr);
    return;
  }
  OpenCall::complete(std::move(pending), nullptr, stream);
}

void readSome(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReadCall> pending(static_cast<ReadCall*>(data));
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (!bytes) {
    auto failure = failureOf(error, pending->path);
    ReadCall::complete(std::move(pending), failure, {});
    return;
  }
  gsize size = 0;
  const auto* start = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // A zero-length GBytes may give no data pointer; the empty literal keeps the construction
  // defined. An empty piece is how the end of the file shows.
  std::string piece(start ? start : "", size);
  g_bytes_unref(bytes);
  ReadCall::complete(std::move(pending), nullptr, std::move(piece));
}

}  // namespace

asio::awaitable<std::optional<std::string>> readWholeFile(std::filesystem::path path) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), ContentsCall::Signature>(
      [](ContentsCall::Completion handler, std::filesystem::path path) {
        auto* pending = new ContentsCall(std::move(handler), std::move(path));
        GFile* file = g_file_new_for_path(pending->path.c_str());
        // The file object is released right after starting; GIO keeps its own reference to the
        // source while the call runs.
        g_file_load_contents_async(file, pending->cancellable, loaded, pending);
        g_object_unref(file);
      },
      asio::use_awaitable, std::move(path));
}

namespace {

// Writes `contents` as the whole of the file at `path`. GIO writes a file
// that does not exist yet in place, and renames even a temporary file whose
// write failed over the old one on close: a failed write leaves an empty
// file either way.
asio::awaitable<void> writeContents(std::filesystem::path path, std::string contents) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), ContentsCall::Signature>(
      [](ContentsCall::Completion handler, std::filesystem::path path, std::string contents) {
        // The Pending carries the temporary file's path, so a write failure names that file.
        auto* pending = new ContentsCall(std::move(handler), std::move(path));
        GFile* file = g_file_new_for_path(pending->path.c_str());
        // GBytes owns its copy, so the text outlives this frame for GIO.
        GBytes* bytes = g_bytes_new(contents.data(), contents.size());
        // No etag and no backup; G_FILE_CREATE_PRIVATE makes a new file readable by its owner
        // only.
        g_file_replace_contents_bytes_async(file, bytes, nullptr, FALSE, G_FILE_CREATE_PRIVATE, pending->cancellable,
                                            replaced, pending);
        g_bytes_unref(bytes);
        g_object_unref(file);
      },
      asio::use_awaitable, std::move(path), std::move(contents));
}

void moved(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ContentsCall> pending(static_cast<ContentsCall*>(data));
  GError* error = nullptr;
  if (!g_file_move_finish(G_FILE(source), result, &error)) {
    auto failure = failureOf(error, pending->path);
    ContentsCall::complete(std::move(pending), failure, std::nullopt);
    return;
  }
  ContentsCall::complete(std::move(pending), nullptr, std::nullopt);
}

// Renames `from` over `path` (the same directory, so never a copy).
asio::awaitable<void> moveOver(std::filesystem::path from, std::filesystem::path path) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), ContentsCall::Signature>(
      [](ContentsCall::Completion handler, std::filesystem::path from, std::filesystem::path path) {
        // The Pending carries the destination path, so a failed move names the file being
        // replaced.
        auto* pending = new ContentsCall(std::move(handler), std::move(path));
        GFile* source = g_file_new_for_path(from.c_str());
        GFile* destination = g_file_new_for_path(pending->path.c_str());
        // NO_FALLBACK_FOR_MOVE makes GIO fail rather than copy and delete when a plain rename is
        // impossible; OVERWRITE replaces an existing target. No progress callback is passed.
        g_file_move_async(source, destination,
                          static_cast<GFileCopyFlags>(G_FILE_COPY_OVERWRITE | G_FILE_COPY_NO_FALLBACK_FOR_MOVE),
                          G_PRIORITY_DEFAULT, pending->cancellable, nullptr, nullptr, moved, pending);
        g_object_unref(source);
        g_object_unref(destination);
      },
      asio::use_awaitable, std::move(from), std::move(path));
}

}  // namespace

asio::awaitable<void> replaceWholeFile(std::filesystem::path path, std::string contents) {
  // Written whole under a name of its own first: the file keeps what it
  // had, or nothing, until the new contents are complete.
  auto temporary = path;
  // For a path ending in device-id the temporary is .device-id.new beside it, so the final step is
  // a rename within one directory.
  temporary.replace_filename("." + path.filename().string() + ".new");
  // The exception is kept and rethrown after the try block, so the cleanup runs for a failure of
  // either step, cancellation included.
  std::exception_ptr failure;
  try {
    co_await writeContents(temporary, std::move(contents));
    co_await moveOver(temporary, path);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A tiny local unlink, as the storage directory's mkdir: what a failed
    // write left goes, also when the wait for it was cancelled.
    ::unlink(temporary.c_str());
    std::rethrow_exception(failure);
  }
}

// Takes over the stream reference that opened delivered.
FileReader::FileReader(GFileInputStream* stream, std::filesystem::path path)
    : _stream(stream), _path(std::move(path)) {}

// Dropping the last reference closes the file; GIO keeps its own while a
// read is still in flight.
FileReader::~FileReader() { g_object_unref(_stream); }

asio::awaitable<std::unique_ptr<FileReader>> FileReader::open(std::filesystem::path path) {
  GFileInputStream* stream = co_await asio::async_initiate<decltype(asio::use_awaitable), OpenCall::Signature>(
      [](OpenCall::Completion handler, std::filesystem::path path) {
        auto* pending = new OpenCall(std::move(handler), std::move(path));
        GFile* file = g_file_new_for_path(pending->path.c_str());
        g_file_read_async(file, G_PRIORITY_DEFAULT, pending->cancellable, opened, pending);
        g_object_unref(file);
      },
      asio::use_awaitable, path);
  // A missing file gives null rather than an exception; callers must check.
  if (!stream) co_return nullptr;
  co_return std::unique_ptr<FileReader>(new FileReader(stream, std::move(path)));
}

int FileReader::descriptor() const {
  // Local files are read through a descriptor-based stream.
  if (!G_IS_FILE_DESCRIPTOR_BASED(_stream)) return -1;
  // The descriptor stays owned by the stream and closes with its last reference.
  return g_file_descriptor_based_get_fd(G_FILE_DESCRIPTOR_BASED(_stream));
}

asio::awaitable<std::string> FileReader::read() {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), ReadCall::Signature>(
      [](ReadCall::Completion handler, GFileInputStream* stream, std::filesystem::path path) {
        auto* pending = new ReadCall(std::move(handler), std::move(path));
        g_input_stream_read_bytes_async(G_INPUT_STREAM(stream), chunkBytes, G_PRIORITY_DEFAULT, pending->cancellable,
                                        readSome, pending);
      },
      asio::use_awaitable, _stream, _path);
}

}  // namespace velt::storage
