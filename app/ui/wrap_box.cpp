#include "app/ui/wrap_box.h"

#include <algorithm>

namespace {

using velt::ui::WrapBox;

// The toolkit's side: a container without a window of its own whose
// instance points at the C++ object holding the layout.
struct VeltWrapBox {
  GtkContainer parent;
  WrapBox* logic;
};

struct VeltWrapBoxClass {
  GtkContainerClass parent;
};

G_DEFINE_TYPE(VeltWrapBox, velt_wrap_box, GTK_TYPE_CONTAINER)

WrapBox* logicOf(gpointer widget) { return reinterpret_cast<VeltWrapBox*>(widget)->logic; }

GtkSizeRequestMode requestMode(GtkWidget*) { return GTK_SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void preferredWidth(GtkWidget* widget, int* minimum, int* natural) {
  *minimum = *natural = 0;
  if (auto* box = logicOf(widget)) box->preferredWidth(*minimum, *natural);
}

void preferredHeightForWidth(GtkWidget* widget, int width, int* minimum, int* natural) {
  auto* box = logicOf(widget);
  *minimum = *natural = box ? box->heightForWidth(width) : 0;
}

void preferredHeight(GtkWidget* widget, int* minimum, int* natural) {
  int width = 0;
  int unused = 0;
  preferredWidth(widget, &unused, &width);
  preferredHeightForWidth(widget, width, minimum, natural);
}

void preferredWidthForHeight(GtkWidget* widget, int, int* minimum, int* natural) {
  preferredWidth(widget, minimum, natural);
}

void sizeAllocate(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  if (auto* box = logicOf(widget)) box->allocate(*allocation);
}

void forall(GtkContainer* container, gboolean, GtkCallback callback, gpointer data) {
  if (auto* box = logicOf(container)) box->forEach(callback, data);
}

void add(GtkContainer* container, GtkWidget* child) {
  if (auto* box = logicOf(container)) box->add(child);
}

void remove(GtkContainer* container, GtkWidget* child) {
  if (auto* box = logicOf(container)) box->remove(child);
}

GType childType(GtkContainer*) { return GTK_TYPE_WIDGET; }

void velt_wrap_box_class_init(VeltWrapBoxClass* klass) {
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

void velt_wrap_box_init(VeltWrapBox* self) {
  gtk_widget_set_has_window(GTK_WIDGET(self), FALSE);
  gtk_widget_set_redraw_on_allocate(GTK_WIDGET(self), FALSE);
}

}  // namespace

namespace velt::ui {

WrapBox::WrapBox(int spacing) : OwnedWidget(GTK_WIDGET(g_object_new(velt_wrap_box_get_type(), nullptr))), _spacing(spacing) {
  reinterpret_cast<VeltWrapBox*>(widget())->logic = this;
}

WrapBox::~WrapBox() {
  for (GtkWidget* child : std::vector(_children)) gtk_widget_destroy(child);
  reinterpret_cast<VeltWrapBox*>(widget())->logic = nullptr;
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
    childWidth = std::min(childWidth, std::max(width, minimumWidth));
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
