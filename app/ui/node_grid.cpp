#include "app/ui/node_grid.h"

#include <algorithm>
#include <ranges>
#include <unordered_set>

#include "app/ui/catalog_rules.h"
#include "app/ui/node_card.h"

namespace velt::ui {

namespace {

constexpr const char* gridKey = "velt-node-grid";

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
    : OwnedWidget(newLayoutContainer(*this)), _onOpen(std::move(onOpen)),
      _onFavorite(std::move(onFavorite)), _fill(std::move(fill)),
      _measure(std::make_unique<NodeCard>(CardCallback{}, CardCallback{})) {
  g_object_set_data(G_OBJECT(widget()), gridKey, this);
}

NodeGrid::~NodeGrid() {
  if (_vadjustment) {
    g_signal_handlers_disconnect_by_data(_vadjustment, this);
    g_object_unref(_vadjustment);
  }
  g_object_set_data(G_OBJECT(widget()), gridKey, nullptr);
  detachLayout(widget());
  // The cards go with `_made`, out of the grid first.
  for (auto* card : _cards) gtk_widget_unparent(card->widget());
}

NodeGrid* NodeGrid::of(GtkWidget* widget) {
  return widget ? static_cast<NodeGrid*>(g_object_get_data(G_OBJECT(widget), gridKey)) : nullptr;
}

void NodeGrid::setItems(std::vector<Item> items) {
  if (items == _items) return;
  _items = std::move(items);
  _layoutCurrent = false;
  gtk_widget_queue_resize(widget());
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

void NodeGrid::preferredWidth(int& minimum, int& natural) const {
  // One column is the least; the grid takes whatever width it is given.
  // Every card needs the same least width, whatever its node.
  int unused = 0;
  minimum = 0;
  if (!_items.empty()) gtk_widget_get_preferred_width(_measure->widget(), &minimum, &unused);
  natural = minimum;
}

std::pair<std::size_t, std::size_t> NodeGrid::wantedRows(const Layout& layout, int gridTop) const {
  const std::size_t rows = layout.rowTops.size();
  if (!_vadjustment) return {0, rows};
  // The view, and one more of its height above and below, so a short
  // scroll or a tab to the next card finds the card made already.
  double page = gtk_adjustment_get_page_size(_vadjustment);
  if (page <= 0) page = 1000;
  const double viewTop = gtk_adjustment_get_value(_vadjustment) - gridTop;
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
  auto* scrolled = gtk_widget_get_ancestor(widget(), GTK_TYPE_SCROLLED_WINDOW);
  GtkAdjustment* adjustment = scrolled ? gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled)) : nullptr;
  if (_vadjustment == adjustment) return;
  if (_vadjustment) {
    g_signal_handlers_disconnect_by_data(_vadjustment, this);
    g_object_unref(_vadjustment);
  }
  _vadjustment = adjustment;
  if (_vadjustment) {
    g_object_ref(_vadjustment);
    g_signal_connect(_vadjustment, "value-changed", G_CALLBACK(onScrolled), this);
  }
}

void NodeGrid::onScrolled(GtkAdjustment*, gpointer data) {
  auto* self = static_cast<NodeGrid*>(data);
  GtkWidget* grid = self->widget();
  GtkAllocation allocation;
  gtk_widget_get_allocation(grid, &allocation);
  if (!gtk_widget_get_visible(grid) || allocation.width <= 1) return;
  if (self->wantedRows(self->layout(allocation.width), allocation.y) != self->_boundRows) {
    gtk_widget_queue_allocate(grid);
  }
}

void NodeGrid::allocate(const GtkAllocation& allocation) {
  watchScrolling();
  const int width = allocation.width;
  const Layout& laid = layout(width);
  const int columns = laid.columns;
  _columns = columns;
  _boundRows = wantedRows(laid, allocation.y);
  const std::size_t first = _boundRows.first * columns;
  const std::size_t last = std::min(_items.size(), _boundRows.second * columns);
  bindItems(first, last);

  // A card's minimum width may exceed its column on very narrow windows;
  // asking for the minimum keeps GTK from warning.
  int unused = 0;
  for (std::size_t index = first; index < last; ++index) {
    const std::size_t row = index / columns;
    const auto [x, cardWidth] = columnSpan(width, columns, static_cast<int>(index % columns));
    GtkWidget* card = _bound.at(_items[index].id)->widget();
    int cardMinimum = 0;
    gtk_widget_get_preferred_width(card, &cardMinimum, &unused);
    GtkAllocation place{allocation.x + x, allocation.y + laid.rowTops[row], std::max(cardWidth, cardMinimum),
                        laid.rowHeights[row]};
    gtk_widget_size_allocate(card, &place);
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
    gtk_widget_hide(it->second->widget());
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
        auto& card = _made.emplace_back(std::make_unique<NodeCard>(_onOpen, _onFavorite));
        gtk_widget_set_parent(card->widget(), widget());
        spare.push_back(card.get());
      }
      slot->second = spare.back();
      spare.pop_back();
      slot->second->setId(id);
      _fill(*slot->second);
      gtk_widget_show(slot->second->widget());
    }
    cards.push_back(slot->second);
  }
  cards.insert(cards.end(), spare.begin(), spare.end());
  _cards = std::move(cards);
}

void NodeGrid::forEach(GtkCallback callback, gpointer data) const {
  // The callback may remove children.
  std::vector<GtkWidget*> children;
  children.reserve(_cards.size());
  for (auto* card : _cards) children.push_back(card->widget());
  for (GtkWidget* child : children) callback(child, data);
}

void NodeGrid::remove(GtkWidget* child) {
  const auto it = std::ranges::find(_cards, child, &NodeCard::widget);
  if (it == _cards.end()) return;
  NodeCard* card = *it;
  _cards.erase(it);
  if (!card->id().empty()) _bound.erase(card->id());
  const bool wasVisible = gtk_widget_get_visible(child);
  gtk_widget_unparent(child);
  if (wasVisible && gtk_widget_get_visible(widget())) gtk_widget_queue_resize(widget());
}

}  // namespace velt::ui
