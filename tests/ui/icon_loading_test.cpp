// Every screen a signed-in user can reach draws its icons from our own PNGs:
// one theme SVG icon, ours or one GTK's widgets ask for, would map librsvg
// and the SVG pixbuf loader (about 6.5 MiB) into the process for good.

#include <dlfcn.h>

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "app/start/login_page.h"
#include "tests/ui/screen_tour.h"

namespace {

// Every decode of a resource image in this program, by path: GTK decodes
// our icons through this call, which the test program stands in for.
std::map<std::string, int> resourceDecodes;

}  // namespace

extern "C" GdkPixbuf* gdk_pixbuf_new_from_resource(const char* path, GError** error) {
  using Decode = GdkPixbuf* (*)(const char*, GError**);
  static const auto decode = reinterpret_cast<Decode>(dlsym(RTLD_NEXT, "gdk_pixbuf_new_from_resource"));
  ++resourceDecodes[path];
  return decode(path, error);
}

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

// As the program starts: the login page is measured in the hidden window
// (the first frame), then the window appears and paints. Each icon is
// decoded once for that, not once to be measured and again to be painted.
TEST(IconDecoding, TheLoginPageDecodesEachIconOnceForItsFirstPaint) {
  initGtkOnce();
  resourceDecodes.clear();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  ui::LoginPage page(nullptr);
  page.sync(ui::LoginView{.initialized = true});
  gtk_container_add(GTK_CONTAINER(window), page.widget());
  GtkRequisition minimum;
  gtk_widget_get_preferred_size(window, &minimum, nullptr);
  gtk_widget_show(window);
  while (!gtk_widget_get_mapped(window) || gtk_events_pending()) gtk_main_iteration_do(FALSE);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1280, 720);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(window, cr);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  EXPECT_EQ(resourceDecodes["/net/qinghevpn/velt/icons/16x16/actions/velt-go-next-symbolic.symbolic.png"], 1);
  for (const auto& [path, count] : resourceDecodes) EXPECT_EQ(count, 1) << path;
  gtk_container_remove(GTK_CONTAINER(window), page.widget());
  gtk_widget_destroy(window);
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
