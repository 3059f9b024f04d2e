/*
 * Checks how the client storage directory is chosen from XDG_DATA_HOME and HOME, running the
 * lookup on a test loop with both variables set or unset for each case. An absolute data home
 * wins. An unset, empty or relative one falls back to HOME's .local/share. When neither gives an
 * absolute path, the lookup fails with a fixed message.
 */
#include "app/storage/client_directory.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"

namespace velt {
namespace {

struct DirectoryCase {
  std::optional<std::string> dataHome;
  std::optional<std::string> home;
  std::optional<std::string> expected;  // none: the directory is unavailable
};

TEST(ClientStorageDirectory, FollowsAbsoluteDataHomeThenHome) {
  // The name is joined as text: a data home of "/data/" keeps its trailing slash and gives
  // "/data//velt-client".
  const DirectoryCase cases[] = {
      {"/data", "/home/ann", "/data/velt-client"},
      {"/data/", "/home/ann", "/data//velt-client"},
      {std::nullopt, "/home/ann", "/home/ann/.local/share/velt-client"},
      {"", "/home/ann", "/home/ann/.local/share/velt-client"},
      {"relative/data", "/home/ann", "/home/ann/.local/share/velt-client"},
      {"/data", std::nullopt, "/data/velt-client"},
      {"relative/data", "relative/home", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  test::TestLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataHome.value_or("<unset>") + " | " + c.home.value_or("<unset>"));
    // Declared inside the loop, so every case sets or unsets both variables afresh.
    test::EnvironmentVariable dataHome("XDG_DATA_HOME", c.dataHome);
    test::EnvironmentVariable home("HOME", c.home);
    if (c.expected) {
      EXPECT_EQ(loop.run(clientStorageDirectory()), *c.expected);
      continue;
    }
    try {
      loop.run(clientStorageDirectory());
      ADD_FAILURE() << "expected StorageError";
    } catch (const std::filesystem::filesystem_error& error) {
      // Shown as is, so no library prefix may creep into the text.
      EXPECT_STREQ(error.what(), "本机应用存储目录不可用");
      // The unavailable directory carries no path, only its message.
      EXPECT_TRUE(error.path1().empty());
    }
  }
}

}  // namespace
}  // namespace velt
