/*
 * Defines a windowless GTK container type that forwards its size requests, allocation, child
 * iteration and add and remove to a ContainerLayout attached by pointer. The container does not
 * own the layout: newLayoutContainer stores its address and detachLayout clears it. Once it is
 * cleared, every hook falls back to zero sizes and no children. Calling add on the container
 * reaches ContainerLayout::add, whose base version only logs a critical.
 */
#include "app/ui/layout_container.h"

namespace {

using velt::ui::ContainerLayout;

// The instance record puts GTK's container first, as GObject requires, then the borrowed layout
// pointer, which is null once detached.
struct VeltLayoutContainer {
  GtkContainer parent;
  ContainerLayout* layout;
};

struct VeltLayoutContainerClass {
  GtkContainerClass parent;
};

G_DEFINE_TYPE(VeltLayoutContainer, velt_layout_container, GTK_TYPE_CONTAINER)

ContainerLayout* layoutOf(gpointer widget) { return reinterpret_cast<VeltLayoutContainer*>(widget)->layout; }

// Height-for-width: GTK first asks the layout for a width, then for the height that width needs.
GtkSizeRequestMode requestMode(GtkWidget*) { return GTK_SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void preferredWidth(GtkWidget* widget, int* minimum, int* natural) {
  *minimum = *natural = 0;
  if (auto* layout = layoutOf(widget)) layout->preferredWidth(*minimum, *natural);
}

// Minimum and natural are the same, because the layout reports one height for each width.
void preferredHeightForWidth(GtkWidget* widget, int width, int* minimum, int* natural) {
  auto* layout = layoutOf(widget);
  *minimum = *natural = layout ? layout->heightForWidth(width) : 0;
}

void preferredHeight(GtkWidget* widget, int* minimum, int* natural) {
  auto* layout = layoutOf(widget);
  *minimum = *natural = layout ? layout->preferredHeight() : 0;
}

// Width does not depend on height here, so the given height is ignored.
void preferredWidthForHeight(GtkWidget* widget, int, int* minimum, int* natural) {
  preferredWidth(widget, minimum, natural);
}

void sizeAllocate(GtkWidget* widget, GtkAllocation* allocation) {
  // Stores the allocation on the widget before the layout places its children in it.
  gtk_widget_set_allocation(widget, allocation);
  if (auto* layout = layoutOf(widget)) layout->allocate(*allocation);
}

void forall(GtkContainer* container, gboolean includeInternals, GtkCallback callback, gpointer data) {
  if (auto* layout = layoutOf(container)) layout->forEach(callback, data);
  // Looked up again: the callback may have detached the layout.
  if (auto* layout = layoutOf(container); layout && includeInternals) layout->forEachInternal(callback, data);
}

void add(GtkContainer* container, GtkWidget* child) {
  if (auto* layout = layoutOf(container)) layout->add(child);
}

void remove(GtkContainer* container, GtkWidget* child) {
  if (auto* layout = layoutOf(container)) layout->remove(child);
}

GType childType(GtkContainer*) { return GTK_TYPE_WIDGET; }

void velt_layout_container_class_init(VeltLayoutContainerClass* klass) {
  auto* widgetClass = GTK_WIDGET_CLASS(klass);
  widgetClass->get_request_mode = requestMode;
  widgetClass->get_preferred_width = preferredWidth;
  widgetClass->get_preferred_height_for_width = preferredHeightForWidth;
  widgetClass->get_preferred_height = preferredHeight;
  widgetClass->get_preferred_width_for_height = preferredWidthForHeight;
  widgetClass->size_allocate = sizeAllocate;
  auto* containerClass = GTK_CONTAINER_CLASS(klass);
  containerClass->forall = forall;
  containerClass->add = add;
  containerClass->remove = remove;
  containerClass->child_type = childType;
}

void velt_layout_container_init(VeltLayoutContainer* self) {
  // No GdkWindow of its own, so children draw into the parent's. Redraw on allocate is off because
  // the container paints nothing itself.
  gtk_widget_set_has_window(GTK_WIDGET(self), FALSE);
  gtk_widget_set_redraw_on_allocate(GTK_WIDGET(self), FALSE);
}

}  // namespace

namespace velt::ui {

// gtk_container_add on the container ends up here unless a layout overrides add.
void ContainerLayout::add(GtkWidget*) { g_critical("this container makes its own children"); }

// Without a given width, the height is taken at the natural width.
int ContainerLayout::preferredHeight() const {
  int minimum = 0;
  int natural = 0;
  preferredWidth(minimum, natural);
  return heightForWidth(natural);
}

GtkWidget* newLayoutContainer(ContainerLayout& layout) {
  auto* container = static_cast<VeltLayoutContainer*>(g_object_new(velt_layout_container_get_type(), nullptr));
  // The layout is borrowed and must stay alive until detachLayout or the widget's end, since every
  // hook dereferences it.
  container->layout = &layout;
  return GTK_WIDGET(container);
}

// After this, every hook sees null and reports zero sizes and no children.
void detachLayout(GtkWidget* container) { reinterpret_cast<VeltLayoutContainer*>(container)->layout = nullptr; }

}  // namespace velt::ui
