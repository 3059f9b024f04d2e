// Every screen a signed-in user can reach draws its icons from our own PNGs:
// one theme SVG icon, ours or one GTK's widgets ask for, would map librsvg
// and the SVG pixbuf loader (about 6.5 MiB) into the process for good.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/ui/screen_tour.h"

namespace velt::test {
namespace {

// The SVG renderer or its pixbuf loader, if either is mapped.
std::string svgLibraryMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    for (const char* library : {"librsvg", "libpixbufloader-svg", "libpixbufloader_svg"}) {
      if (line.find(library) != std::string::npos) return line.substr(line.find('/'));
    }
  }
  return {};
}

using IconLoadingTest = ScreenTourTest;

TEST_F(IconLoadingTest, SignedInScreensAndDialogsLoadNoSvgRenderer) {
  start();
  // On the catalog page, an SVG may also come from an earlier test in this
  // process.
  tour([](const std::string& screen) { ASSERT_EQ(svgLibraryMapped(), "") << "on the " << screen; });
}

}  // namespace
}  // namespace velt::test
