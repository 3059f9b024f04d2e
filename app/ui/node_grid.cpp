#include "app/ui/node_grid.h"

#include <algorithm>
#include <unordered_set>

#include "app/ui/catalog_rules.h"

namespace velt::ui {

namespace {

// The left edge and width of column `column` out of `columns` in `width`:
// equal widths with the gaps between, rounding spread over the columns.
std::pair<int, int> columnSpan(int width, int columns, int column) {
  const int content = std::max(0, width - (columns - 1) * gridGap);
  const int left = content * column / columns;
  const int right = content * (column + 1) / columns;
  return {left + column * gridGap, right - left};
}

}  // namespace

NodeGrid::NodeGrid() {
  set_has_window(false);
  set_redraw_on_allocate(false);
}

void NodeGrid::setOrder(const std::vector<Gtk::Widget*>& order) {
  if (order == _children) return;
  std::unordered_set<Gtk::Widget*> placed(order.begin(), order.end());
  std::vector<Gtk::Widget*> next = order;
  for (auto* child : _children) {
    if (!placed.contains(child)) next.push_back(child);
  }
  _children = std::move(next);
  queue_resize();
}

Gtk::SizeRequestMode NodeGrid::get_request_mode_vfunc() const { return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void NodeGrid::get_preferred_width_vfunc(int& minimum, int& natural) const {
  // One column is the least; the grid takes whatever width it is given.
  minimum = 0;
  for (auto* child : _children) {
    if (!child->get_visible()) continue;
    int childMinimum = 0;
    int childNatural = 0;
    child->get_preferred_width(childMinimum, childNatural);
    minimum = std::max(minimum, childMinimum);
  }
  natural = minimum;
}

void NodeGrid::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  minimum = natural = measure(width, nullptr);
}

void NodeGrid::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int width = 0;
  int unused = 0;
  get_preferred_width_vfunc(width, unused);
  get_preferred_height_for_width_vfunc(width, minimum, natural);
}

void NodeGrid::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

int NodeGrid::measure(int width, std::vector<int>* rowHeights) const {
  const int columns = gridColumns(width);
  int total = 0;
  int rowHeight = 0;
  int column = 0;
  int rows = 0;
  for (auto* child : _children) {
    if (!child->get_visible()) continue;
    const int childWidth = columnSpan(width, columns, column).second;
    int childMinimum = 0;
    int childNatural = 0;
    child->get_preferred_height_for_width(childWidth, childMinimum, childNatural);
    rowHeight = std::max(rowHeight, childNatural);
    if (++column == columns) {
      if (rowHeights) rowHeights->push_back(rowHeight);
      total += rowHeight;
      ++rows;
      rowHeight = 0;
      column = 0;
    }
  }
  if (column > 0) {
    if (rowHeights) rowHeights->push_back(rowHeight);
    total += rowHeight;
    ++rows;
  }
  return total + std::max(0, rows - 1) * gridGap;
}

void NodeGrid::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  const int width = allocation.get_width();
  _columns = gridColumns(width);
  std::vector<int> rowHeights;
  measure(width, &rowHeights);
  int column = 0;
  std::size_t row = 0;
  int y = allocation.get_y();
  for (auto* child : _children) {
    if (!child->get_visible()) continue;
    const auto [x, childWidth] = columnSpan(width, _columns, column);
    // A child's minimum width may exceed its column on very narrow windows;
    // asking for the minimum keeps GTK from warning.
    int childMinimum = 0;
    int childNatural = 0;
    child->get_preferred_width(childMinimum, childNatural);
    Gtk::Allocation place(allocation.get_x() + x, y, std::max(childWidth, childMinimum), rowHeights[row]);
    child->size_allocate(place);
    if (++column == _columns) {
      y += rowHeights[row] + gridGap;
      ++row;
      column = 0;
    }
  }
}

void NodeGrid::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  // The callback may remove children.
  for (auto* child : std::vector(_children)) callback(child->gobj(), data);
}

void NodeGrid::on_add(Gtk::Widget* child) {
  _children.push_back(child);
  child->set_parent(*this);
  if (get_visible()) queue_resize();
}

void NodeGrid::on_remove(Gtk::Widget* child) {
  auto it = std::find(_children.begin(), _children.end(), child);
  if (it == _children.end()) return;
  const bool wasVisible = child->get_visible();
  child->unparent();
  _children.erase(it);
  if (wasVisible && get_visible()) queue_resize();
}

GType NodeGrid::child_type_vfunc() const { return Gtk::Widget::get_type(); }

}  // namespace velt::ui
