#pragma once
// The small steps every screen repeats while it builds its widgets, on the
// GTK C API: new labels, style classes, packing into boxes and naming.

#include <gtk/gtk.h>

#include <initializer_list>
#include <string>

namespace velt::ui {

// A new label with style classes, aligned to the start; wraps when asked.
GtkWidget* newLabel(const std::string& text, std::initializer_list<const char*> classes = {}, bool wrap = false);

// A new text entry that hides its text, when asked to, with "●".
GtkWidget* newEntry();

void addClasses(GtkWidget* widget, std::initializer_list<const char*> classes);

// Packs `child` after the children packed so far (`pack`) or at the end of
// the box (`packEnd`), taking the spare room when `expand`.
void pack(GtkWidget* box, GtkWidget* child, bool expand = false);
void packEnd(GtkWidget* box, GtkWidget* child);

// Gives `widget` its stable name, also as its accessible id, and its
// accessible name (Chinese, saying what it is for).
void identify(GtkWidget* widget, const std::string& name, const std::string& accessibleName = {});

}  // namespace velt::ui
