#pragma once
// Setters that change a widget only when the value differs, so a sync pass
// queues no needless relayout or accessibility event, and the emission hook
// that exposes widget names as accessible ids. On the GTK C API: the login
// page uses them before the later screens' toolkit is loaded.

#include <gtk/gtk.h>

#include <string>

namespace velt::ui {

void setLabelText(GtkLabel* label, const std::string& text);
void setSensitive(GtkWidget* widget, bool sensitive);
void setVisible(GtkWidget* widget, bool visible);
// Adds or removes one style class.
void setClass(GtkWidget* widget, const char* name, bool on);

void setAccessibleId(GtkWidget* widget, const char* id);
void setAccessibleName(GtkWidget* widget, const std::string& accessibleName);

// From now on every named widget that enters a window exposes its name as
// its accessible id, so automation finds it through the accessibility bus.
// Call once before the screens are built; idempotent. A widget renamed
// after it is in a window, or a window itself, still needs its id set.
void exposeWidgetNamesAsAccessibleIds();

}  // namespace velt::ui
