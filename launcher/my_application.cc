#include "my_application.h"

#include <gdk/gdkx.h>
#include <velt_embedding/dark_preference.h>
#include <velt_embedding/velt_embedding.h>

#include "generated_plugin_registrant.h"

struct _MyApplication {
  GtkApplication parent_instance;
  // Command-line arguments without the program name, for the application's
  // entry point.
  gchar** entrypoint_arguments;
  // Where the program's libraries and assets are, found before anything
  // starts.
  VeltEmbedProject* project;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

// Loads the logo drawn at 256 pixels and makes it the window's icon.
// Without the executable's path or the image the window keeps no icon.
static gboolean set_window_icon(gpointer data) {
  GtkWindow* window = GTK_WINDOW(data);
  g_autofree gchar* executable = g_file_read_link("/proc/self/exe", nullptr);
  if (executable) {
    g_autofree gchar* directory = g_path_get_dirname(executable);
    g_autofree gchar* icon_path = g_build_filename(directory, "data", VELT_EMBED_ASSET_BUNDLE_DIR, "assets",
                                                   "branding", "kobi-256.png", nullptr);
    // Drawn at this size at build time: nothing to scale at start.
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(icon_path, nullptr);
    if (icon) {
      gtk_window_set_icon(window, icon);
      g_object_unref(icon);
    }
  }
  return G_SOURCE_REMOVE;
}

static void first_frame_cb(MyApplication* /*self*/, VeltEmbedView* view) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  gtk_widget_show(window);
  // The icon only serves the desktop's window lists, and handing a 256-pixel
  // icon to X takes about as long as the first frame's layout: it follows
  // the first frame instead of delaying it.
  g_idle_add_full(G_PRIORITY_LOW, set_window_icon, g_object_ref(window), g_object_unref);
}

// Under X11 only GNOME Shell draws client-side title bars well; any other
// window manager keeps its own decorations. Wayland always gets the header
// bar.
static gboolean use_header_bar(GtkWindow* window) {
  GdkScreen* screen = gtk_window_get_screen(window);
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_SCREEN(screen)) {
    const gchar* wm_name = gdk_x11_screen_get_window_manager_name(screen);
    if (g_strcmp0(wm_name, "GNOME Shell") != 0) return FALSE;
  }
#endif
  return TRUE;
}

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
  gtk_window_set_title(window, VELT_APPLICATION_TITLE);

  if (use_header_bar(window)) {
    GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_widget_show(GTK_WIDGET(header_bar));
    gtk_header_bar_set_title(header_bar, VELT_APPLICATION_TITLE);
    gtk_header_bar_set_show_close_button(header_bar, TRUE);
    gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
  }

  gtk_window_set_default_size(window, 1280, 720);

  // Found by the command line, which every start of this program goes
  // through.
  g_return_if_fail(self->project != nullptr);
  velt_embed_project_set_entrypoint_arguments(self->project, self->entrypoint_arguments);
  VeltEmbedView* view = velt_embed_view_new(self->project);

  // Read as the application reads it, so the first frame already matches
  // the theme the application then shows.
  VeltDarkPreference* dark_preference =
      velt_dark_preference_new(gtk_widget_get_settings(GTK_WIDGET(window)), nullptr, nullptr);
  const gboolean prefer_dark = velt_dark_preference_get(dark_preference);
  velt_dark_preference_free(dark_preference);
  GdkRGBA background;
  gdk_rgba_parse(&background, prefer_dark ? "#21191D" : "#FBF3F0");
  velt_embed_view_set_background_color(view, &background);

  gtk_widget_show(GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // The window stays hidden until the application has a frame to show.
  g_signal_connect_swapped(view, "first-frame", G_CALLBACK(first_frame_cb), self);
  gtk_widget_realize(GTK_WIDGET(view));

  velt_register_plugins(velt_embed_view_get_plugin_registry(view));

  gtk_widget_grab_focus(GTK_WIDGET(view));
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                   int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  // The program name is not an argument of the application. A program
  // started with an empty argument list has no name to skip either.
  gchar** after_name = **arguments != nullptr ? *arguments + 1 : *arguments;
  g_strfreev(self->entrypoint_arguments);
  self->entrypoint_arguments = g_strdupv(after_name);

  g_autoptr(GError) error = nullptr;
  // The program's own files are found from its executable's path or not at
  // all, before any window or library.
  g_clear_object(&self->project);
  self->project = velt_embed_project_new(&error);
  if (!self->project) {
    g_warning("Failed to locate the program's files: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }
  g_application_activate(application);
  *exit_status = 0;
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  g_clear_pointer(&self->entrypoint_arguments, g_strfreev);
  g_clear_object(&self->project);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication* /*self*/) {}

MyApplication* my_application_new() {
  g_set_prgname(VELT_APPLICATION_ID);
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", VELT_APPLICATION_ID, "flags",
                                     G_APPLICATION_NON_UNIQUE, nullptr));
}
