#include "app/ui/node_grid.h"

#include <gtkmm/scrolledwindow.h>

#include <algorithm>
#include <ranges>
#include <unordered_set>

#include "app/ui/catalog_rules.h"
#include "app/ui/node_card.h"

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

// Heights are kept for a few column widths (a resize asks for several).
constexpr std::size_t keptWidths = 8;

}  // namespace

NodeGrid::NodeGrid(CardCallback onOpen, CardCallback onFavorite, Fill fill)
    : _onOpen(std::move(onOpen)), _onFavorite(std::move(onFavorite)), _fill(std::move(fill)),
      _measure(std::make_unique<NodeCard>(CardCallback{}, CardCallback{})) {
  set_has_window(false);
  set_redraw_on_allocate(false);
}

NodeGrid::~NodeGrid() { _scrolled.disconnect(); }

void NodeGrid::setItems(std::vector<Item> items) {
  if (items == _items) return;
  _items = std::move(items);
  _layoutCurrent = false;
  queue_resize();
}

void NodeGrid::refresh() {
  for (auto* card : _cards) {
    if (!card->id().empty()) _fill(*card);
  }
}

NodeCard* NodeGrid::cardFor(const std::string& id) const {
  const auto it = _bound.find(id);
  return it == _bound.end() ? nullptr : it->second;
}

int NodeGrid::cardHeight(const std::string& name, int cardWidth) const {
  auto& byName = _heights[cardWidth];
  const auto [slot, added] = byName.try_emplace(name, 0);
  if (added) slot->second = _measure->heightFor(name, cardWidth);
  return slot->second;
}

const NodeGrid::Layout& NodeGrid::layout(int width) const {
  if (_layoutCurrent && _layout.width == width) return _layout;
  if (_heights.size() > keptWidths) _heights.clear();
  Layout next;
  next.width = width;
  next.columns = gridColumns(width);
  int y = 0;
  for (std::size_t start = 0; start < _items.size(); start += next.columns) {
    int rowHeight = 0;
    for (int column = 0; column < next.columns && start + column < _items.size(); ++column) {
      const int cardWidth = columnSpan(width, next.columns, column).second;
      rowHeight = std::max(rowHeight, cardHeight(_items[start + column].name, cardWidth));
    }
    if (start > 0) y += gridGap;
    next.rowTops.push_back(y);
    next.rowHeights.push_back(rowHeight);
    y += rowHeight;
  }
  next.height = y;
  _layout = std::move(next);
  _layoutCurrent = true;
  return _layout;
}

Gtk::SizeRequestMode NodeGrid::get_request_mode_vfunc() const { return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void NodeGrid::get_preferred_width_vfunc(int& minimum, int& natural) const {
  // One column is the least; the grid takes whatever width it is given.
  // Every card needs the same least width, whatever its node.
  int unused = 0;
  minimum = 0;
  if (!_items.empty()) _measure->get_preferred_width(minimum, unused);
  natural = minimum;
}

void NodeGrid::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  minimum = natural = layout(width).height;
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

std::pair<std::size_t, std::size_t> NodeGrid::wantedRows(const Layout& layout, int gridTop) const {
  const std::size_t rows = layout.rowTops.size();
  if (!_vadjustment) return {0, rows};
  // The view, and one more of its height above and below, so a short
  // scroll or a tab to the next card finds the card made already.
  double page = _vadjustment->get_page_size();
  if (page <= 0) page = 1000;
  const double viewTop = _vadjustment->get_value() - gridTop;
  const double top = viewTop - page;
  const double bottom = viewTop + 2 * page;
  // Rows are in order, so both ends are found by halving (this runs on
  // every scroll step): the first row ending below `top`, the first
  // starting at `bottom` or lower.
  const auto indices = std::views::iota(std::size_t{0}, rows);
  const auto first = std::ranges::partition_point(
      indices, [&](std::size_t row) { return layout.rowTops[row] + layout.rowHeights[row] <= top; });
  const auto last = std::ranges::partition_point(
      std::ranges::subrange(first, indices.end()), [&](std::size_t row) { return layout.rowTops[row] < bottom; });
  return {static_cast<std::size_t>(first - indices.begin()), static_cast<std::size_t>(last - indices.begin())};
}

void NodeGrid::watchScrolling() {
  auto* scrolled = gtk_widget_get_ancestor(GTK_WIDGET(gobj()), GTK_TYPE_SCROLLED_WINDOW);
  GtkAdjustment* adjustment = scrolled ? gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled)) : nullptr;
  if ((_vadjustment ? _vadjustment->gobj() : nullptr) == adjustment) return;
  _scrolled.disconnect();
  _vadjustment = adjustment ? Glib::wrap(adjustment, true) : Glib::RefPtr<Gtk::Adjustment>();
  if (_vadjustment) _scrolled = _vadjustment->signal_value_changed().connect([this] { onScrolled(); });
}

void NodeGrid::onScrolled() {
  const auto allocation = get_allocation();
  if (!get_visible() || allocation.get_width() <= 1) return;
  if (wantedRows(layout(allocation.get_width()), allocation.get_y()) != _boundRows) queue_allocate();
}

void NodeGrid::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  watchScrolling();
  const int width = allocation.get_width();
  const Layout& laid = layout(width);
  const int columns = laid.columns;
  _columns = columns;
  _boundRows = wantedRows(laid, allocation.get_y());
  const std::size_t first = _boundRows.first * columns;
  const std::size_t last = std::min(_items.size(), _boundRows.second * columns);
  bindItems(first, last);

  // A card's minimum width may exceed its column on very narrow windows;
  // asking for the minimum keeps GTK from warning.
  int unused = 0;
  for (std::size_t index = first; index < last; ++index) {
    const std::size_t row = index / columns;
    const auto [x, cardWidth] = columnSpan(width, columns, static_cast<int>(index % columns));
    NodeCard* card = _bound.at(_items[index].id);
    int cardMinimum = 0;
    card->get_preferred_width(cardMinimum, unused);
    Gtk::Allocation place(allocation.get_x() + x, allocation.get_y() + laid.rowTops[row],
                          std::max(cardWidth, cardMinimum), laid.rowHeights[row]);
    card->size_allocate(place);
  }
}

void NodeGrid::bindItems(std::size_t first, std::size_t last) {
  std::unordered_set<std::string_view> wanted;
  for (std::size_t index = first; index < last; ++index) wanted.insert(_items[index].id);
  std::vector<NodeCard*> spare;
  for (auto it = _bound.begin(); it != _bound.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    it->second->setId("");
    it->second->hide();
    it = _bound.erase(it);
  }
  for (auto* card : _cards) {
    if (card->id().empty()) spare.push_back(card);
  }

  std::vector<NodeCard*> cards;
  cards.reserve(std::max(_cards.size(), last - first));
  for (std::size_t index = first; index < last; ++index) {
    const std::string& id = _items[index].id;
    auto [slot, added] = _bound.try_emplace(id, nullptr);
    if (added) {
      if (spare.empty()) {
        auto* card = Gtk::make_managed<NodeCard>(_onOpen, _onFavorite);
        card->set_parent(*this);
        spare.push_back(card);
      }
      slot->second = spare.back();
      spare.pop_back();
      slot->second->setId(id);
      _fill(*slot->second);
      slot->second->show();
    }
    cards.push_back(slot->second);
  }
  cards.insert(cards.end(), spare.begin(), spare.end());
  _cards = std::move(cards);
}

void NodeGrid::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  // The callback may remove children.
  for (auto* card : std::vector(_cards)) callback(GTK_WIDGET(card->gobj()), data);
}

void NodeGrid::on_remove(Gtk::Widget* child) {
  const auto it = std::find(_cards.begin(), _cards.end(), child);
  if (it == _cards.end()) return;
  NodeCard* card = *it;
  _cards.erase(it);
  if (!card->id().empty()) _bound.erase(card->id());
  const bool wasVisible = card->get_visible();
  card->unparent();
  if (wasVisible && get_visible()) queue_resize();
}

GType NodeGrid::child_type_vfunc() const { return Gtk::Widget::get_type(); }

}  // namespace velt::ui
