// The launcher's application object in this process, with the embedding
// tests' probe application beside the test program in lib/ (a label naming
// the arguments it was given): for what a started program cannot show from
// outside, the colour its first frame is built on and the arguments the
// application receives, including from an empty argument list (the kernel
// gives every started program at least an empty name). Each case runs in a
// fresh process, since GTK and GSettings read the desktop's settings once
// per process.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "launcher/my_application.h"
#include "tests/support/desktop_settings.h"

namespace velt::test {
namespace {

namespace fs = std::filesystem;

// What the window showed on its first frame.
struct FirstFrame {
  bool shown = false;
  std::string colour;  // top left of the window's content, "#RRGGBB"
  std::string text;    // the probe application's label
  GtkWindow* window = nullptr;
};
FirstFrame firstFrame;

void recordFirstFrame(GtkWindow* window) {
  gtk_container_check_resize(GTK_CONTAINER(window));  // drawing needs a finished layout
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 4, 4);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(view, cr);
  cairo_surface_flush(surface);
  const unsigned char* pixel = cairo_image_surface_get_data(surface);
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%02X%02X%02X", pixel[2], pixel[1], pixel[0]);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  firstFrame.colour = colour;
  GtkWidget* root = gtk_bin_get_child(GTK_BIN(view));
  if (root && GTK_IS_LABEL(root)) firstFrame.text = gtk_label_get_text(GTK_LABEL(root));
  firstFrame.window = window;
  firstFrame.shown = true;
}

// Ends the process at once, with status 0 for success: GTK's caches would
// otherwise fail the sanitizer build's leak check at exit, and only the
// status matters here.
[[noreturn]] void endProcess(bool success) { std::_Exit(success ? 0 : 1); }

// A new application whose run ends once its window shows the first frame
// (the launcher shows the window then).
MyApplication* applicationUntilTheFirstFrame() {
  // No session bus: a non-unique application runs without one.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  MyApplication* application = my_application_new();
  g_signal_connect(application, "window-added", G_CALLBACK(+[](GApplication* app, GtkWindow* window) {
                     g_signal_connect_swapped(window, "show", G_CALLBACK(+[](GApplication* app, GtkWindow* shown) {
                                                recordFirstFrame(shown);
                                                g_application_quit(app);
                                              }),
                                              app);
                   }),
                   nullptr);
  return application;
}

// Hands the command line to the application as GApplication does, runs
// until the first frame and ends the process: status 0 when the
// application received exactly `expected` (each argument followed by "|").
[[noreturn]] void startWithCommandLine(gchar** arguments, const std::string& expected) {
  MyApplication* application = applicationUntilTheFirstFrame();
  int status = -1;
  G_APPLICATION_GET_CLASS(application)->local_command_line(G_APPLICATION(application), &arguments, &status);
  while (!firstFrame.shown) g_main_context_iteration(nullptr, TRUE);
  // The probe names its arguments, then its asset directory.
  const auto received = firstFrame.text.substr(0, firstFrame.text.rfind('|') + 1);
  if (received != expected) std::fprintf(stderr, "received \"%s\"\n", received.c_str());
  endProcess(status == 0 && received == expected);
}

[[noreturn]] void startWithArguments() {
  gchar* list[] = {g_strdup("velt"), g_strdup("--flag"), g_strdup("two words"), nullptr};
  startWithCommandLine(list, "--flag|two words|");
}

[[noreturn]] void startWithAnEmptyList() {
  // Nothing, not even the program's name; something else right after the
  // list's end.
  gchar* list[] = {nullptr, g_strdup("past-the-end"), nullptr};
  startWithCommandLine(list, "");
}

TEST(MyApplication, TheApplicationGetsTheArgumentsAfterTheProgramName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startWithArguments(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(startWithAnEmptyList(), ::testing::ExitedWithCode(0), "");
}

// This test program has no logo beside it. The icon is looked for after
// the first frame; once that has run too, the window still has none.
[[noreturn]] void startWithoutLogo() {
  MyApplication* application = applicationUntilTheFirstFrame();
  gchar* list[] = {g_strdup("velt"), nullptr};
  gchar** arguments = list;
  int status = -1;
  G_APPLICATION_GET_CLASS(application)->local_command_line(G_APPLICATION(application), &arguments, &status);
  while (!firstFrame.shown) g_main_context_iteration(nullptr, TRUE);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  endProcess(status == 0 && gtk_window_get_icon(firstFrame.window) == nullptr);
}

TEST(MyApplication, WithoutTheLogoTheWindowKeepsNoIcon) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startWithoutLogo(), ::testing::ExitedWithCode(0), "");
}

// A fresh directory for one process's settings.
fs::path makeScratch() {
  std::string pattern = (fs::temp_directory_path() / "velt-launcher-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Sets up a desktop in a fresh directory, starts as `main` does and ends
// the process: status 0 when the first frame sat on `background`.
[[noreturn]] void startOnDesktop(const std::function<void(const fs::path&)>& desktop, const std::string& background) {
  const auto dir = makeScratch();
  desktop(dir);
  MyApplication* application = applicationUntilTheFirstFrame();
  char name[] = "velt";
  char* argv[] = {name, nullptr};
  const int status = g_application_run(G_APPLICATION(application), 1, argv);
  g_object_unref(application);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (firstFrame.colour != background) {
    std::fprintf(stderr, "first frame on %s, not %s\n", firstFrame.colour.c_str(), background.c_str());
  }
  endProcess(status == 0 && firstFrame.colour == background);
}

TEST(MyApplication, TheFirstFrameFollowsTheDesktopsDarkPreference) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> desktop;
    const char* background;
  };
  const Case cases[] = {
      {"light desktop", [](const fs::path& dir) { isolateDesktopSettings(dir); }, "#FBF3F0"},
      {"GNOME in dark style",
       [](const fs::path& dir) {
         isolateDesktopSettings(dir);
         setColorScheme("prefer-dark");
       },
       "#21191D"},
      {"GTK's dark preference",
       [](const fs::path& dir) {
         isolateDesktopSettings(dir);
         fs::create_directories(dir / "gtk-3.0");
         std::ofstream(dir / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
       },
       "#21191D"},
      {"no GNOME schemas installed",
       [](const fs::path& dir) {
         fs::create_directories(dir / "empty");
         ::setenv("XDG_DATA_DIRS", (dir / "empty").c_str(), 1);
         ::setenv("XDG_DATA_HOME", (dir / "empty").c_str(), 1);
         ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
         ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
         ::unsetenv("GSETTINGS_SCHEMA_DIR");
       },
       "#FBF3F0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(startOnDesktop(c.desktop, c.background), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace velt::test
