/*
 * Tests the device identity: a 32-digit lower-case hex id in a device-id file under the client
 * storage directory, and a sanitised host name for the device. The fixture points XDG_DATA_HOME at
 * a nested path inside a temporary directory, so the storage directory starts out absent and
 * loading must create it with its parents. A valid file, even with white space around the id, is
 * read back trimmed and left untouched. Missing or malformed content is replaced by a new id
 * written without a line end. Read, write and directory failures surface as StorageError, and the
 * host name falls back to "linux" only on HostNameError.
 */
#include "app/storage/device_identity.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/storage/client_directory.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"

namespace velt {
namespace {

// Exactly 32 characters from a-f and 0-9, the form wellFormedId accepts.
constexpr const char* kStoredId = "0123456789abcdef0123456789abcdef";

class DeviceIdentityTest : public ::testing::Test {
 protected:
  // The storage directory does not exist yet: loading creates it with its
  // parents.
  std::filesystem::path directory() const { return _root.path() / "nested" / "data" / "velt-client"; }
  // The file name the loader must use inside the storage directory.
  std::filesystem::path idFile() const { return directory() / "device-id"; }

  void store(const std::string& text) {
    // The directory is created first, because the fixture starts without it.
    std::filesystem::create_directories(directory());
    // Binary mode writes the text byte for byte, so line ends and white space reach the file
    // unchanged.
    std::ofstream(idFile(), std::ios::binary) << text;
  }
  // Gives the file's bytes exactly as stored, so comparisons also catch an added line end.
  std::string stored() const {
    std::ifstream in(idFile(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::TestLoop _loop;
  test::TemporaryDirectory _root;
  // Members are initialised in declaration order, so _root must come before _dataHome, which reads
  // its path.
  test::EnvironmentVariable _dataHome{"XDG_DATA_HOME", (_root.path() / "nested" / "data").string()};
};

// Anchored full match: 32 characters, each from a-f or 0-9, with nothing before or after.
bool wellFormedId(const std::string& text) { return std::regex_match(text, std::regex("^[a-f0-9]{32}$")); }

TEST_F(DeviceIdentityTest, KeepsAValidIdentityTrimmed) {
  // The same id bare, with surrounding spaces and a newline, and with a leading tab.
  for (const std::string& text : {std::string(kStoredId), "  " + std::string(kStoredId) + "\n", std::string("\t") + kStoredId}) {
    SCOPED_TRACE(text);
    store(text);
    EXPECT_EQ(_loop.run(loadDeviceIdentity()), kStoredId);
    EXPECT_EQ(stored(), text) << "a valid file is left as it is";
  }
}

TEST_F(DeviceIdentityTest, ReplacesMissingOrUnusableFiles) {
  const std::optional<std::string> contents[] = {
      std::nullopt,                        // missing, and so is the directory
      "",                                  // empty
      "0123456789ABCDEF0123456789ABCDEF",  // uppercase does not match
      "0123456789abcdef0123456789abcde",   // 31 digits
      "0123456789abcdef0123456789abcdef0", // 33 digits
      "0123456789abcdeg0123456789abcdef",  // not hex
      "0123456789abcdef 0123456789abcdef", // inner space
  };
  for (const auto& text : contents) {
    SCOPED_TRACE(text.value_or("<missing>"));
    // Removing the whole nested tree makes every case start without the directory, so each one
    // also checks that the parents get created.
    std::filesystem::remove_all(_root.path() / "nested");
    if (text) store(*text);
    const auto identity = _loop.run(loadDeviceIdentity());
    EXPECT_TRUE(wellFormedId(identity)) << identity;
    EXPECT_EQ(stored(), identity) << "written without a line end";
    EXPECT_EQ(_loop.run(loadDeviceIdentity()), identity) << "kept from then on";
  }
}

// Removing only the file forces a second id to be generated while the directory already exists.
TEST_F(DeviceIdentityTest, NewIdentitiesDiffer) {
  const auto first = _loop.run(loadDeviceIdentity());
  std::filesystem::remove(idFile());
  EXPECT_NE(_loop.run(loadDeviceIdentity()), first);
}

TEST_F(DeviceIdentityTest, ReadAndWriteFailuresReachTheCaller) {
  // A directory where the file should be cannot be read.
  std::filesystem::create_directories(idFile());
  EXPECT_THROW(_loop.run(loadDeviceIdentity()), StorageError);
  std::filesystem::remove(idFile());

  // A storage directory that is a file cannot be created.
  std::filesystem::remove_all(directory());
  // An ordinary file takes the storage directory's place, so creating the directory must fail.
  std::ofstream(directory()) << "not a directory";
  EXPECT_THROW(_loop.run(loadDeviceIdentity()), StorageError);
}

TEST_F(DeviceIdentityTest, UnresolvableDirectoryFails) {
  // These override the fixture's data home for this test: with no data home and a relative HOME,
  // no absolute path remains.
  test::EnvironmentVariable dataHome("XDG_DATA_HOME", std::nullopt);
  test::EnvironmentVariable home("HOME", "relative");
  try {
    _loop.run(loadDeviceIdentity());
    FAIL() << "expected StorageError";
  } catch (const StorageError& error) {
    EXPECT_STREQ(error.what(), "本机应用存储目录不可用");
  }
}

struct NameCase {
  const char* label;
  std::string hostName;
  std::string expected;
};

TEST(LocalDeviceName, SanitisesTheHostName) {
  const std::string sixty(60, 'h');
  std::string cjk;
  // Each 青 is 3 bytes, so 45 of them are 135 bytes but 45 code points; the cut must keep 40 code
  // points, not 40 bytes.
  for (int i = 0; i < 45; ++i) cjk += "青";
  std::string cjk40;
  for (int i = 0; i < 40; ++i) cjk40 += "青";
  // In the split case, 39 'a', then é (2 bytes), then '!' make 41 code points. Cutting to 40 keeps
  // é whole, where a 40-byte cut would halve it. The only-controls case sets its length to 5
  // explicitly so the NUL byte is included.
  const NameCase cases[] = {
      {"plain", "ann-laptop", "ann-laptop"},
      {"controls become spaces", "ann\tthe\nlaptop", "ann the laptop"},
      {"DEL becomes a space", "a\x7f" "b", "a b"},
      {"trimmed after replacing", "\x01 ann \x1f", "ann"},
      {"only controls", std::string("\x01\x02\x1f\x7f\0", 5), "linux"},
      {"empty", "", "linux"},
      {"Unicode spaces trimmed", "\u3000ann\u00a0", "ann"},
      {"60 characters cut to 40", sixty, sixty.substr(0, 40)},
      {"40 code points, not bytes", cjk, cjk40},
      {"no code point is split", std::string(39, 'a') + "é!", std::string(39, 'a') + "é"},
      {"malformed bytes replaced", "ann\xff", "ann\uFFFD"},
  };
  test::TestLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // localDeviceName takes the host-name source as a callable, so each case supplies its own
    // name.
    EXPECT_EQ(loop.run(localDeviceName([&] { return c.hostName; })), c.expected);
  }
}

TEST(LocalDeviceName, FallsBackOnlyForHostNameErrors) {
  test::TestLoop loop;
  // Only HostNameError falls back to "linux"; any other exception propagates to the caller.
  EXPECT_EQ(loop.run(localDeviceName([]() -> std::string {
              throw HostNameError(std::make_error_code(std::errc::filename_too_long), "gethostname");
            })),
            "linux");
  EXPECT_THROW(loop.run(localDeviceName([]() -> std::string { throw std::runtime_error("other"); })),
               std::runtime_error);
  // Without a callable, the machine's real host name is used and must not come out empty.
  EXPECT_FALSE(loop.run(localDeviceName()).empty()) << "the machine's own host name";
}

}  // namespace
}  // namespace velt
