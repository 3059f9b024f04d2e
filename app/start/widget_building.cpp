#include "app/start/widget_building.h"

#include "app/start/widget_text.h"

namespace velt::ui {

GtkWidget* newLabel(const std::string& text, std::initializer_list<const char*> classes, bool wrap) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  addClasses(label, classes);
  if (wrap) {
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  }
  return label;
}

GtkWidget* newEntry() {
  GtkWidget* entry = gtk_entry_new();
  // The character GTK would choose itself; choosing it, GTK would lay out
  // every candidate in every entry at its first style, through the
  // fallback fonts our font does not need anywhere else before the first
  // frame (several milliseconds at start).
  gtk_entry_set_invisible_char(GTK_ENTRY(entry), 0x25CF);
  return entry;
}

void addClasses(GtkWidget* widget, std::initializer_list<const char*> classes) {
  GtkStyleContext* context = gtk_widget_get_style_context(widget);
  for (const char* name : classes) gtk_style_context_add_class(context, name);
}

void pack(GtkWidget* box, GtkWidget* child, bool expand) {
  gtk_box_pack_start(GTK_BOX(box), child, expand, expand, 0);
}

void packEnd(GtkWidget* box, GtkWidget* child) { gtk_box_pack_end(GTK_BOX(box), child, FALSE, FALSE, 0); }

void identify(GtkWidget* widget, const std::string& name, const std::string& accessibleName) {
  gtk_widget_set_name(widget, name.c_str());
  setAccessibleId(widget, name.c_str());
  if (!accessibleName.empty()) setAccessibleName(widget, accessibleName);
}

}  // namespace velt::ui
