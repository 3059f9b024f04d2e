// A bin that centres its child and gives it at most `maximum` pixels of
// width (the login page's column).

#include <algorithm>

#include "app/start/shared_widgets.h"

namespace {

// GtkBin must be the first member so GTK can cast the instance; `maximum` is the width cap in
// pixels, set once by newClamp right after construction.
struct VeltClamp {
  GtkBin parent;
  int maximum;
};

struct VeltClampClass {
  GtkBinClass parent;
};

G_DEFINE_TYPE(VeltClamp, velt_clamp, GTK_TYPE_BIN)

GtkWidget* shownChild(GtkWidget* widget) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  return child && gtk_widget_get_visible(child) ? child : nullptr;
}

int maximumOf(GtkWidget* widget) { return reinterpret_cast<VeltClamp*>(widget)->maximum; }

// Reports the child's minimum unchanged but caps its natural width at the maximum, never below the
// minimum: a child with minimum 300 and natural 700 under a cap of 520 reports 300 and 520.
void preferredWidth(GtkWidget* widget, int* minimum, int* natural) {
  *minimum = *natural = 0;
  if (GtkWidget* child = shownChild(widget)) {
    gtk_widget_get_preferred_width(child, minimum, natural);
    *natural = std::max(*minimum, std::min(*natural, maximumOf(widget)));
  }
}

void preferredHeightForWidth(GtkWidget* widget, int width, int* minimum, int* natural) {
  *minimum = *natural = 0;
  if (GtkWidget* child = shownChild(widget)) {
    // Measures height at the capped width, the width sizeAllocate gives the child unless the
    // child's minimum is larger.
    gtk_widget_get_preferred_height_for_width(child, std::min(width, maximumOf(widget)), minimum, natural);
  }
}

void preferredHeight(GtkWidget* widget, int* minimum, int* natural) {
  *minimum = *natural = 0;
  if (GtkWidget* child = shownChild(widget)) gtk_widget_get_preferred_height(child, minimum, natural);
}

void sizeAllocate(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  GtkWidget* child = shownChild(widget);
  if (!child) return;
  int childMinimum = 0;
  int childNatural = 0;
  gtk_widget_get_preferred_width(child, &childMinimum, &childNatural);
  // With 800 pixels allocated and a cap of 520, the child gets 520 pixels starting 140 pixels in;
  // when the allocation is narrower than the child's minimum, the offset clamps to zero and the
  // child extends past the right edge.
  const int width = std::max(childMinimum, std::min(allocation->width, maximumOf(widget)));
  GtkAllocation inner{allocation->x + std::max(0, (allocation->width - width) / 2), allocation->y, width,
                      allocation->height};
  gtk_widget_size_allocate(child, &inner);
}

void velt_clamp_class_init(VeltClampClass* klass) {
  auto* widgetClass = GTK_WIDGET_CLASS(klass);
  widgetClass->get_preferred_width = preferredWidth;
  widgetClass->get_preferred_height_for_width = preferredHeightForWidth;
  widgetClass->get_preferred_height = preferredHeight;
  widgetClass->size_allocate = sizeAllocate;
}

// Without a GDK window of its own, size_allocate only records the allocation and positions the
// child inside it.
void velt_clamp_init(VeltClamp* self) { gtk_widget_set_has_window(GTK_WIDGET(self), FALSE); }

}  // namespace

namespace velt::ui {

GtkWidget* newClamp(int maximum) {
  auto* clamp = static_cast<VeltClamp*>(g_object_new(velt_clamp_get_type(), nullptr));
  clamp->maximum = maximum;
  return GTK_WIDGET(clamp);
}

}  // namespace velt::ui
