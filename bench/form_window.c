// A reference point beside the floor: the empty window holding a login
// form of plain GTK 3 widgets (two headings, two fields, a button, a note)
// with the theme's own style and the desktop's fonts. What any window that
// shows a form of text costs before it maps.

#include <gtk/gtk.h>

static void add_label(GtkWidget* box, const char* text) { gtk_container_add(GTK_CONTAINER(box), gtk_label_new(text)); }

static GtkWidget* new_field(const char* placeholder, gboolean visible) {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), placeholder);
  gtk_entry_set_visibility(GTK_ENTRY(entry), visible);
  return entry;
}

static void activate(GtkApplication* application, gpointer user_data) {
  (void)user_data;
  GtkWidget* window = gtk_application_window_new(application);
  gtk_window_set_title(GTK_WINDOW(window), "form");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  add_label(box, "登录你的账户");
  add_label(box, "使用管理端发放的账户登录");
  gtk_container_add(GTK_CONTAINER(box), new_field("用户名", TRUE));
  gtk_container_add(GTK_CONTAINER(box), new_field("密码", FALSE));
  gtk_container_add(GTK_CONTAINER(box), gtk_button_new_with_label("登录"));
  add_label(box, "忘记密码请联系管理员");
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
}

int main(int argc, char** argv) {
  GtkApplication* application = gtk_application_new("net.qinghevpn.form", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(application, "activate", G_CALLBACK(activate), NULL);
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  return status;
}
