// The bundle a build leaves in <build>/bundle: which core the screens
// library trusts and whether a core comes with it. A build with tests is
// one a user could ship: only the demo build, which has no tests, pins and
// bundles the stand-in core.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/standin_core.h"
#include "velt/build_settings.h"

namespace velt::test {
namespace {

namespace fs = std::filesystem;

TEST(Bundle, TrustsOnlyTheConfiguredCoreAndCarriesNoStandIn) {
  const fs::path bundle(VELT_BUNDLE_DIR);
  const auto libraryPath = bundle / "lib" / "libvelt-screens.so";
  std::string library(fs::file_size(libraryPath), '\0');
  std::ifstream(libraryPath, std::ios::binary).read(library.data(), static_cast<std::streamsize>(library.size()));
  const auto holds = [&](std::string_view digest) {
    return std::search(library.begin(), library.end(),
                       std::boyer_moore_horspool_searcher(digest.begin(), digest.end())) != library.end();
  };
  EXPECT_FALSE(holds(standinXraySha256)) << "the screens library trusts the test stand-in core";
  EXPECT_TRUE(holds(build::xraySha256));
#if VELT_TEST_BUNDLED_CORE
  // Pinned to the bundled core's own digest when none was configured.
  EXPECT_TRUE(fs::exists(bundle / "xray"));
#else
  std::string configured = VELT_TEST_CONFIGURED_PIN;
  std::transform(configured.begin(), configured.end(), configured.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_EQ(build::xraySha256, configured);
  EXPECT_FALSE(fs::exists(bundle / "xray")) << "the bundle carries a core nobody configured";
#endif
}

}  // namespace
}  // namespace velt::test
