// A stand-in application library for the embedding tests: its root is one
// label naming the arguments and the asset directory it was given.

#include <string>

#include <velt_embedding/app_entry.h>

extern "C" __attribute__((visibility("default"))) void velt_app_entry(GtkContainer* host, const gchar* assetsPath,
                                                                      gchar** arguments) {
  std::string text;
  for (gchar** argument = arguments; argument && *argument; ++argument) text += std::string(*argument) + "|";
  text += assetsPath ? assetsPath : "(none)";
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_widget_set_name(label, "probe-root");
  gtk_widget_show(label);
  gtk_container_add(host, label);
}
