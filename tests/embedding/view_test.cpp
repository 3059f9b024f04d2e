// The embedding layer with a stand-in application library: where the
// project looks, what the library receives, when the first frame comes and
// what the view paints.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <velt_embedding/velt_embedding.h>

#include "tests/support/temp_environment.h"

// GTK, fontconfig and Pango keep process-wide caches they never free; the
// sanitizer build's leak check reports our own leaks only.
extern "C" const char* __lsan_default_suppressions() {
  // Each newline-separated leak: entry suppresses leak reports whose stack matches that library
  // name.
  return "leak:libfontconfig\nleak:libpango\nleak:libgtk-3\nleak:libgdk-3\nleak:libgtkmm\nleak:libgdkmm\n"
         "leak:libglibmm\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libcairo\n"
         "leak:libharfbuzz\nleak:libX11\nleak:libatk\nleak:libgdk_pixbuf\n";
}

namespace {

using Clock = std::chrono::steady_clock;

void initGtk() {
  // A function-local static, so gtk_init_check runs once per process; a failure is remembered, and
  // every later call fails the assertion.
  static const bool ready = gtk_init_check(nullptr, nullptr);
  ASSERT_TRUE(ready) << "run under xvfb-run";
}

// Iterates GLib until `done` holds; fails after a few seconds instead of
// hanging.
template <typename F>
void iterateUntil(F done) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The 50 ms timeout keeps the blocking iteration waking, so done and the deadline are rechecked
  // even when no other source fires.
  const guint wake = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  // After the 10-second deadline, this reports a failure instead of hanging.
  ASSERT_TRUE(done());
}

// Destroying the toplevel also destroys any view added to it.
struct Window {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  ~Window() { gtk_widget_destroy(window); }
};

TEST(EmbeddingProject, FindsTheLibraryAndAssetsInTheBundle) {
  // A bundle maps to lib/libvelt-app.so and data/velt_assets beneath it. With no arguments set,
  // the argument list is an empty, null-terminated array.
  VeltEmbedProject* project = velt_embed_project_new_for_bundle("/opt/bundle");
  EXPECT_STREQ(velt_embed_project_get_app_library_path(project), "/opt/bundle/lib/libvelt-app.so");
  EXPECT_STREQ(velt_embed_project_get_assets_path(project), "/opt/bundle/data/velt_assets");
  ASSERT_NE(velt_embed_project_get_entrypoint_arguments(project), nullptr);
  EXPECT_EQ(velt_embed_project_get_entrypoint_arguments(project)[0], nullptr);
  g_object_unref(project);
}

// The bundle is where the executable is, read from the link the kernel
// keeps, or nowhere: never relative to the working directory.
TEST(EmbeddingProject, FindsTheBundleFromTheExecutablesLinkOrNotAtAll) {
  velt::test::TemporaryDirectory dir;
  std::filesystem::create_symlink("/opt/bundle/velt", dir.path() / "absolute");
  std::filesystem::create_symlink("velt", dir.path() / "relative");
  dir.write("plain", "not a link");
  struct Case {
    const char* what;
    std::string link;
    const char* library;  // null: no project
  };
  // The expected path is built from this test binary's own /proc/self/exe target.
  const std::string own = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lib/libvelt-app.so";
  // Only a link whose target is absolute yields a project, rooted at the target's directory. A
  // relative target, a missing path or a plain file each yields null with an error.
  const std::vector<Case> cases{
      {"the running program", "/proc/self/exe", own.c_str()},
      {"a link to an absolute path", (dir.path() / "absolute").string(), "/opt/bundle/lib/libvelt-app.so"},
      {"a link to a relative path", (dir.path() / "relative").string(), nullptr},
      {"no link at all", (dir.path() / "missing").string(), nullptr},
      {"a plain file", (dir.path() / "plain").string(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GError* error = nullptr;
    VeltEmbedProject* project = velt_embed_project_new_for_executable_link(c.link.c_str(), &error);
    if (c.library) {
      ASSERT_NE(project, nullptr) << error->message;
      EXPECT_STREQ(velt_embed_project_get_app_library_path(project), c.library);
      g_object_unref(project);
    } else {
      EXPECT_EQ(project, nullptr);
      ASSERT_NE(error, nullptr);
      // The error must name the link it was given.
      EXPECT_NE(std::string(error->message).find(c.link), std::string::npos) << error->message;
      g_error_free(error);
    }
  }
}

TEST(EmbeddingView, RunsTheLibraryWithTheArgumentsThenSignalsTheFirstFrame) {
  initGtk();
  VeltEmbedProject* project = velt_embed_project_new_for_bundle(VELT_PROBE_BUNDLE_DIR);
  // The array must be null-terminated; the probe stops at the first null.
  gchar* arguments[] = {const_cast<gchar*>("--flag"), const_cast<gchar*>("two words"), nullptr};
  velt_embed_project_set_entrypoint_arguments(project, arguments);
  arguments[0] = const_cast<gchar*>("changed");  // the project keeps its own copy
  VeltEmbedView* view = velt_embed_view_new(project);
  g_object_unref(project);

  Window window;
  gtk_window_set_default_size(GTK_WINDOW(window.window), 320, 200);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(view));
  int frames = 0;
  g_signal_connect_swapped(view, "first-frame", G_CALLBACK(+[](int* count) { ++*count; }), &frames);

  // The library is loaded at realize and not before.
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(view)), nullptr) << "nothing is loaded before realize";
  gtk_widget_realize(GTK_WIDGET(view));
  GtkWidget* root = gtk_bin_get_child(GTK_BIN(view));
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(gtk_widget_get_name(root), "probe-root");
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(root))),
            std::string("--flag|two words|") + VELT_PROBE_BUNDLE_DIR + "/data/velt_assets");
  // Realizing alone does not signal the frame, and the window is still hidden: the first frame
  // comes without the window being shown.
  EXPECT_EQ(frames, 0) << "the first frame follows the root's layout";
  EXPECT_FALSE(gtk_widget_get_visible(window.window));

  iterateUntil([&] { return frames == 1; });
  EXPECT_TRUE(velt_embed_view_has_first_frame(view));
  // Showing the window neither reloads the library nor signals again.
  gtk_widget_show(window.window);
  iterateUntil([&] { return gtk_widget_get_mapped(window.window); });
  // Drains pending events without blocking, so a late second signal would still be counted.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(view)), root);
}

TEST(EmbeddingView, PaintsItsBackgroundUnderTheApplication) {
  initGtk();
  VeltEmbedProject* project = velt_embed_project_new_for_bundle(VELT_PROBE_BUNDLE_DIR);
  VeltEmbedView* view = velt_embed_view_new(project);
  g_object_unref(project);
  Window window;
  gtk_window_set_default_size(GTK_WINDOW(window.window), 200, 120);
  gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(view));
  GdkRGBA colour;
  ASSERT_TRUE(gdk_rgba_parse(&colour, "#21191D"));
  velt_embed_view_set_background_color(view, &colour);
  gtk_widget_show_all(window.window);
  iterateUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)) && velt_embed_view_has_first_frame(view); });

  gtk_container_check_resize(GTK_CONTAINER(window.window));  // drawing needs a finished layout
  // The surface matches the window's default size of 200 by 120.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 200, 120);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(GTK_WIDGET(view), cr);
  cairo_surface_flush(surface);
  const unsigned char* pixel = cairo_image_surface_get_data(surface);  // top-left corner, outside the label text
  // CAIRO_FORMAT_RGB24 stores each pixel as a native-endian 32-bit word, so on a little-endian
  // host byte 2 is red, byte 1 green and byte 0 blue.
  EXPECT_EQ(pixel[2], 0x21);
  EXPECT_EQ(pixel[1], 0x19);
  EXPECT_EQ(pixel[0], 0x1D);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

TEST(EmbeddingView, WithoutTheLibraryTheWindowStillGetsItsFrame) {
  initGtk();
  // No library can be loaded from this path, yet the view must still signal its first frame, with
  // no child.
  VeltEmbedProject* project = velt_embed_project_new_for_bundle("/nonexistent/bundle");
  VeltEmbedView* view = velt_embed_view_new(project);
  g_object_unref(project);
  Window window;
  gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(view));
  gtk_widget_realize(GTK_WIDGET(view));
  iterateUntil([&] { return velt_embed_view_has_first_frame(view); });
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(view)), nullptr);
}

TEST(EmbeddingPluginRegistry, RunsEachPluginOnceWithTheView) {
  initGtk();
  VeltEmbedProject* project = velt_embed_project_new_for_bundle("/nonexistent/bundle");
  VeltEmbedView* view = velt_embed_view_new(project);
  g_object_unref(project);
  // Sinks the floating reference, so the view lives without a container until the unref that
  // follows the destroy.
  g_object_ref_sink(view);
  VeltEmbedPluginRegistry* registry = velt_embed_view_get_plugin_registry(view);
  struct Seen {
    VeltEmbedView* view = nullptr;
    int calls = 0;
  } seen;
  auto init = +[](VeltEmbedView* v, gpointer data) {
    auto* s = static_cast<Seen*>(data);
    s->view = v;
    ++s->calls;
  };
  EXPECT_FALSE(velt_embed_plugin_registry_has(registry, "clipboard"));
  velt_embed_plugin_registry_register(registry, "clipboard", init, &seen);
  // The second registration under the same name is ignored. The plugin runs at registration,
  // without a realize, so calls is already 1 and the callback received this view.
  velt_embed_plugin_registry_register(registry, "clipboard", init, &seen);
  EXPECT_TRUE(velt_embed_plugin_registry_has(registry, "clipboard"));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.view, view);
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
}

}  // namespace
