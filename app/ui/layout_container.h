#pragma once
// A GTK container without a window of its own whose size requests, layout
// and children are a C++ object's: the catalog's grid and the chips'
// wrapping row implement `ContainerLayout`, and `newLayoutContainer` makes
// the widget that asks them.

#include <gtk/gtk.h>

namespace velt::ui {

class ContainerLayout {
 public:
  virtual ~ContainerLayout() = default;

  // Height for width: the width first, then the height a width needs.
  virtual void preferredWidth(int& minimum, int& natural) const = 0;
  virtual int heightForWidth(int width) const = 0;
  // The height asked for without a width: by default, the height for the
  // natural width.
  virtual int preferredHeight() const;
  virtual void allocate(const GtkAllocation& allocation) = 0;
  virtual void forEach(GtkCallback callback, gpointer data) const = 0;
  // Children only the toolkit walks (to realize, style or destroy them),
  // left out of the container's children and so of the accessible tree: a
  // layout's spare widgets that stand for nothing. None by default.
  virtual void forEachInternal(GtkCallback, gpointer) const {}
  // From gtk_container_add; a layout that makes its own children refuses.
  virtual void add(GtkWidget* child);
  virtual void remove(GtkWidget* child) = 0;
};

// A new (floating) container that asks `layout` until `detachLayout`.
GtkWidget* newLayoutContainer(ContainerLayout& layout);
// After this the container asks nothing: call it as the layout goes.
void detachLayout(GtkWidget* container);

}  // namespace velt::ui
