#include "app/start/widget_text.h"

#include <cstring>

namespace velt::ui {

void setLabelText(GtkLabel* label, const std::string& text) {
  // Bytes, not a collating comparison: that one costs more than the whole
  // rest of a sync pass over a large catalog.
  const char* current = gtk_label_get_text(label);
  if (!current || text != current) gtk_label_set_text(label, text.c_str());
}

void setSensitive(GtkWidget* widget, bool sensitive) {
  if (static_cast<bool>(gtk_widget_get_sensitive(widget)) != sensitive) gtk_widget_set_sensitive(widget, sensitive);
}

void setVisible(GtkWidget* widget, bool visible) {
  if (static_cast<bool>(gtk_widget_get_visible(widget)) != visible) gtk_widget_set_visible(widget, visible);
}

void setClass(GtkWidget* widget, const char* name, bool on) {
  GtkStyleContext* context = gtk_widget_get_style_context(widget);
  if (static_cast<bool>(gtk_style_context_has_class(context, name)) == on) return;
  if (on) {
    gtk_style_context_add_class(context, name);
  } else {
    gtk_style_context_remove_class(context, name);
  }
}

void setAccessibleId(GtkWidget* widget, const char* id) {
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  const char* current = atk_object_get_accessible_id(accessible);
  if (!current || std::strcmp(current, id) != 0) atk_object_set_accessible_id(accessible, id);
}

void setAccessibleName(GtkWidget* widget, const std::string& accessibleName) {
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  const char* current = atk_object_get_name(accessible);
  if (!current || accessibleName != current) atk_object_set_name(accessible, accessibleName.c_str());
}

namespace {

// Runs for every widget that enters or leaves a window.
gboolean exposeNameOnEntry(GSignalInvocationHint*, guint, const GValue* parameters, gpointer) {
  auto* widget = GTK_WIDGET(g_value_get_object(&parameters[0]));
  // A widget without a name answers with its type's name.
  const char* name = gtk_widget_get_name(widget);
  if (!name || std::strcmp(name, G_OBJECT_TYPE_NAME(widget)) == 0) return TRUE;
  // Leaving a window (being destroyed, mostly) needs no accessible.
  if (!gtk_widget_is_toplevel(gtk_widget_get_toplevel(widget))) return TRUE;
  setAccessibleId(widget, name);
  return TRUE;
}

}  // namespace

void exposeWidgetNamesAsAccessibleIds() {
  // Entering a window is when a widget becomes reachable by assistive
  // tools, and it happens once per widget: cheaper than walking the tree
  // on every sync, and it covers widgets made later (cards, rows, items).
  static const bool installed = [] {
    g_signal_add_emission_hook(g_signal_lookup("hierarchy-changed", GTK_TYPE_WIDGET), 0, exposeNameOnEntry, nullptr,
                               nullptr);
    return true;
  }();
  (void)installed;
}

}  // namespace velt::ui
