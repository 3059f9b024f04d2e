/*
 * Lays children out in rows for the layout container: preferredWidth gives the width,
 * heightForWidth and allocate both go through `layout`, which measures only or also places.
 * Children are kept in `_children` in the order they were added, and that order is the order of
 * placement.
 */
#include "app/ui/wrap_box.h"

#include <algorithm>

namespace velt::ui {

WrapBox::WrapBox(int spacing) : OwnedWidget(newLayoutContainer(*this)), _spacing(spacing) {}

WrapBox::~WrapBox() {
  // Iterates a copy, since destroying a child may take it out of `_children`.
  for (GtkWidget* child : std::vector(_children)) gtk_widget_destroy(child);
  detachLayout(widget());
}

void WrapBox::preferredWidth(int& minimum, int& natural) const {
  minimum = 0;
  natural = 0;
  int count = 0;
  for (GtkWidget* child : _children) {
    if (!gtk_widget_get_visible(child)) continue;
    int childMinimum = 0;
    int childNatural = 0;
    gtk_widget_get_preferred_width(child, &childMinimum, &childNatural);
    minimum = std::max(minimum, childMinimum);
    // Natural width is one row of everything; children of 40 and 60 with spacing 8 give 108.
    // Minimum width is the widest child's minimum.
    natural += childNatural + (count++ > 0 ? _spacing : 0);
  }
}

int WrapBox::layout(int width, const GtkAllocation* allocate) const {
  int x = 0;
  int y = 0;
  int rowHeight = 0;
  bool any = false;
  for (GtkWidget* child : _children) {
    if (!gtk_widget_get_visible(child)) continue;
    int minimumWidth = 0;
    int childWidth = 0;
    gtk_widget_get_preferred_width(child, &minimumWidth, &childWidth);
    // Capped at the box width but never below the child's minimum: width 100, natural 150 and
    // minimum 80 give 100.
    childWidth = std::min(childWidth, std::max(width, minimumWidth));
    // Only a child that is not first in its row wraps, so an over-wide child sits alone. Width
    // 100, spacing 8: two 50-wide children wrap, because 58 + 50 > 100.
    if (x > 0 && x + childWidth > width) {
      x = 0;
      y += rowHeight + _spacing;
      rowHeight = 0;
    }
    int minimumHeight = 0;
    int childHeight = 0;
    gtk_widget_get_preferred_height_for_width(child, childWidth, &minimumHeight, &childHeight);
    if (allocate) {
      GtkAllocation place{allocate->x + x, allocate->y + y, childWidth, childHeight};
      gtk_widget_size_allocate(child, &place);
    }
    rowHeight = std::max(rowHeight, childHeight);
    x += childWidth + _spacing;
    any = true;
  }
  // Adds no trailing spacing; no visible child means height 0.
  return any ? y + rowHeight : 0;
}

void WrapBox::forEach(GtkCallback callback, gpointer data) const {
  // The callback may remove children.
  for (GtkWidget* child : std::vector(_children)) callback(child, data);
}

void WrapBox::add(GtkWidget* child) {
  _children.push_back(child);
  gtk_widget_set_parent(child, widget());
  if (gtk_widget_get_visible(widget())) gtk_widget_queue_resize(widget());
}

void WrapBox::remove(GtkWidget* child) {
  auto it = std::find(_children.begin(), _children.end(), child);
  if (it == _children.end()) return;
  gtk_widget_unparent(child);
  _children.erase(it);
  if (gtk_widget_get_visible(widget())) gtk_widget_queue_resize(widget());
}

}  // namespace velt::ui
