// The floor the start-up benchmark compares the program with: the emptiest
// GTK 3 application window of the program's size, non-unique like it.

#include <gtk/gtk.h>

static void activate(GtkApplication* application, gpointer user_data) {
  (void)user_data;
  GtkWidget* window = gtk_application_window_new(application);
  gtk_window_set_title(GTK_WINDOW(window), "empty");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  gtk_widget_show(window);
}

int main(int argc, char** argv) {
  GtkApplication* application = gtk_application_new("net.qinghevpn.empty", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(application, "activate", G_CALLBACK(activate), NULL);
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  return status;
}
