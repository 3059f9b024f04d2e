// Files through GIO on the loop: the piece-by-piece reader.

#include "app/storage/gio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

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

}  // namespace
}  // namespace velt
