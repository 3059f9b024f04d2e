#include "app/ui/wrap_box.h"

#include <algorithm>

namespace velt::ui {

WrapBox::WrapBox(int spacing) : _spacing(spacing) {
  set_has_window(false);
  set_redraw_on_allocate(false);
}

Gtk::SizeRequestMode WrapBox::get_request_mode_vfunc() const { return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void WrapBox::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = 0;
  natural = 0;
  int count = 0;
  for (auto* child : _children) {
    if (!child->get_visible()) continue;
    int childMinimum = 0;
    int childNatural = 0;
    child->get_preferred_width(childMinimum, childNatural);
    minimum = std::max(minimum, childMinimum);
    natural += childNatural + (count++ > 0 ? _spacing : 0);
  }
}

void WrapBox::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  minimum = natural = layout(width, nullptr);
}

void WrapBox::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int width = 0;
  int unused = 0;
  get_preferred_width_vfunc(unused, width);
  get_preferred_height_for_width_vfunc(width, minimum, natural);
}

void WrapBox::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

int WrapBox::layout(int width, const Gtk::Allocation* allocate) const {
  int x = 0;
  int y = 0;
  int rowHeight = 0;
  bool any = false;
  for (auto* child : _children) {
    if (!child->get_visible()) continue;
    int minimumWidth = 0;
    int childWidth = 0;
    child->get_preferred_width(minimumWidth, childWidth);
    childWidth = std::min(childWidth, std::max(width, minimumWidth));
    if (x > 0 && x + childWidth > width) {
      x = 0;
      y += rowHeight + _spacing;
      rowHeight = 0;
    }
    int minimumHeight = 0;
    int childHeight = 0;
    child->get_preferred_height_for_width(childWidth, minimumHeight, childHeight);
    if (allocate) {
      Gtk::Allocation place(allocate->get_x() + x, allocate->get_y() + y, childWidth, childHeight);
      child->size_allocate(place);
    }
    rowHeight = std::max(rowHeight, childHeight);
    x += childWidth + _spacing;
    any = true;
  }
  return any ? y + rowHeight : 0;
}

void WrapBox::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  layout(allocation.get_width(), &allocation);
}

void WrapBox::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  for (auto* child : std::vector(_children)) callback(child->gobj(), data);
}

void WrapBox::on_add(Gtk::Widget* child) {
  _children.push_back(child);
  child->set_parent(*this);
  if (get_visible()) queue_resize();
}

void WrapBox::on_remove(Gtk::Widget* child) {
  auto it = std::find(_children.begin(), _children.end(), child);
  if (it == _children.end()) return;
  child->unparent();
  _children.erase(it);
  if (get_visible()) queue_resize();
}

GType WrapBox::child_type_vfunc() const { return Gtk::Widget::get_type(); }

}  // namespace velt::ui
