// Files through GIO on the loop: the piece-by-piece reader, and whole files
// replaced without ever leaving half of one.

#include "app/storage/gio_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/storage/client_directory.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"

namespace velt {
namespace {

using storage::FileReader;

class FileReaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<FileReader> open(const std::filesystem::path& path) { return loop.run(FileReader::open(path)); }

  test::TestLoop loop;
  test::TemporaryDirectory dir;
};

TEST_F(FileReaderTest, ReadsAFileInPiecesToItsEnd) {
  std::string content(3 * FileReader::chunkBytes + 7, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  std::ofstream(dir.path() / "big", std::ios::binary) << content;

  auto reader = open(dir.path() / "big");
  ASSERT_TRUE(reader);
  std::string read;
  int pieces = 0;
  for (;;) {
    const auto piece = loop.run(reader->read());
    if (piece.empty()) break;
    EXPECT_LE(piece.size(), FileReader::chunkBytes);
    read += piece;
    ++pieces;
  }
  EXPECT_EQ(read, content);
  EXPECT_GE(pieces, 4);
  EXPECT_EQ(loop.run(reader->read()), "") << "the end stays the end";
}

// A pipe shows what a whole-file read would hide: each piece is handed over
// as it arrives, before the rest of the file exists.
TEST_F(FileReaderTest, HandsOverEachPieceAsItArrives) {
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Read-write, so opening never waits for the other end.
  const int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  auto reader = open(fifo);
  ASSERT_TRUE(reader);

  ASSERT_EQ(::write(writer, "first", 5), 5);
  EXPECT_EQ(loop.run(reader->read()), "first");
  ASSERT_EQ(::write(writer, "second", 6), 6);
  ::close(writer);
  EXPECT_EQ(loop.run(reader->read()), "second");
  EXPECT_EQ(loop.run(reader->read()), "");
}

TEST_F(FileReaderTest, AMissingFileIsNoneAndADirectoryAFailure) {
  EXPECT_EQ(open(dir.path() / "missing"), nullptr);
  try {
    open(dir.path());
    ADD_FAILURE() << "a directory opened";
  } catch (const StorageError& error) {
    EXPECT_EQ(error.path1(), dir.path());
  }
}

// While it lives, no file of this process can grow: every write fails as on
// a full disk (EFBIG rather than ENOSPC, through the same paths).
class NoRoomToWrite {
 public:
  NoRoomToWrite() {
    ::getrlimit(RLIMIT_FSIZE, &_old);
    _oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit none = _old;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoRoomToWrite() {
    ::setrlimit(RLIMIT_FSIZE, &_old);
    std::signal(SIGXFSZ, _oldHandler);
  }
  NoRoomToWrite(const NoRoomToWrite&) = delete;
  NoRoomToWrite& operator=(const NoRoomToWrite&) = delete;

 private:
  rlimit _old{};
  void (*_oldHandler)(int) = nullptr;
};

TEST_F(FileReaderTest, AFailedReplaceKeepsWhatTheFileHadAndLeavesNothingElse) {
  // GIO writes a new file in place and renames even a failed temporary file
  // over an old one: both used to leave an empty file behind.
  const std::optional<std::string> cases[] = {std::nullopt, std::string("old contents")};
  for (const auto& before : cases) {
    SCOPED_TRACE(before.value_or("(no file)"));
    const auto file = dir.path() / "identity";
    std::filesystem::remove(file);
    if (before) std::ofstream(file, std::ios::binary) << *before;
    {
      NoRoomToWrite full;
      EXPECT_THROW(loop.run(storage::replaceWholeFile(file, "new contents")), StorageError);
    }
    EXPECT_EQ(loop.run(storage::readWholeFile(file)), before);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, before ? std::vector<std::string>{"identity"} : std::vector<std::string>{});

    loop.run(storage::replaceWholeFile(file, "new contents"));
    EXPECT_EQ(loop.run(storage::readWholeFile(file)), "new contents");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

}  // namespace
}  // namespace velt
