// The launcher's application object in this process, with the embedding
// tests' probe application beside the test program in lib/ (a label naming
// the arguments it was given): for what a started program cannot show from
// outside, the arguments the application receives, including from an empty
// argument list (the kernel gives every started program at least an empty
// name). Each case runs in a fresh process.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher/my_application.h"

namespace velt::test {
namespace {

// What the window showed on its first frame.
struct FirstFrame {
  bool shown = false;
  std::string colour;  // top left of the window's content, "#RRGGBB"
  std::string text;    // the probe application's label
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
  firstFrame.shown = true;
}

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
  std::exit(status == 0 && received == expected ? 0 : 1);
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

}  // namespace
}  // namespace velt::test
