#include "app/ui/node_grid.h"

#include <algorithm>
#include <ranges>
#include <unordered_set>

#include "app/ui/catalog_rules.h"
#include "app/ui/node_card.h"

namespace velt::ui {

namespace {

constexpr const char* gridKey = "velt-node-grid";

void realizeAll(GtkWidget* widget) {
  gtk_widget_realize(widget);
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* child, gpointer) { realizeAll(child); }, nullptr);
  }
}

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

// How long one idle step of the background measurement may take.
constexpr gint64 measureSliceMicroseconds = 4000;

// A card takes about a millisecond to make and place the first time, and a
// fraction of that to take another node: the rows in view get theirs at
// once, the rows around them while an allocation has taken less than this,
// and the rest in the allocations that follow while the loop is idle.
constexpr gint64 allocateBudgetMicroseconds = 4000;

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
  _measuredUpTo = 0;
  gtk_widget_queue_resize(widget());
}

NodeCard& NodeGrid::makeCard() {
  auto& card = _made.emplace_back(std::make_unique<NodeCard>(_onOpen, _onFavorite));
  gtk_widget_set_parent(card->widget(), widget());
  return *card;
}

void NodeGrid::prepareCards(std::size_t count) {
  _prepareTarget = count;
  if (_made.size() < count && !_prepare.pending()) _prepare.whenIdle([this] { prepareCard(); });
}

void NodeGrid::prepareCard() {
  if (_made.size() >= _prepareTarget) return;
  NodeCard& card = makeCard();
  GtkWidget* cardWidget = card.widget();
  gtk_widget_hide(cardWidget);
  _cards.push_back(&card);
  // Realized now, every part of it, where the window already is: realizing
  // is most of what making a card costs.
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget());
  if (gtk_widget_is_toplevel(toplevel) && gtk_widget_get_realized(toplevel)) realizeAll(cardWidget);
  if (_made.size() < _prepareTarget) _prepare.whenIdle([this] { prepareCard(); });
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

std::unordered_map<std::string, int>& NodeGrid::heightsAt(int cardWidth) const {
  if (!_heights.contains(cardWidth) && _heights.size() >= keptWidths) _heights.clear();
  return _heights[cardWidth];
}

const NodeGrid::Layout& NodeGrid::layout(int width) const {
  if (_layoutCurrent && _layout.width == width) return _layout;
  Layout next;
  next.width = width;
  next.columns = gridColumns(width);
  next.cardWidth = width;
  for (int column = 0; column < next.columns; ++column) {
    next.cardWidth = std::min(next.cardWidth, columnSpan(width, next.columns, column).second);
  }
  auto& heights = heightsAt(next.cardWidth);
  if (!_items.empty()) {
    const auto [first, added] = heights.try_emplace(_items.front().name, 0);
    if (added) first->second = _measure->heightFor(_items.front().name, next.cardWidth);
    next.estimate = first->second;
  }
  next.rowTops.reserve(_items.size() / next.columns + 1);
  next.rowHeights.reserve(_items.size() / next.columns + 1);
  int y = 0;
  for (std::size_t start = 0; start < _items.size(); start += next.columns) {
    int rowHeight = 0;
    for (std::size_t index = start; index < start + next.columns && index < _items.size(); ++index) {
      const auto found = heights.find(_items[index].name);
      if (found == heights.end()) ++next.estimated;
      rowHeight = std::max(rowHeight, found == heights.end() ? next.estimate : found->second);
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

bool NodeGrid::measureItems(std::size_t first, std::size_t last) const {
  auto& heights = heightsAt(_layout.cardWidth);
  bool changed = false;
  for (std::size_t index = first; index < last && index < _items.size(); ++index) {
    const auto [slot, added] = heights.try_emplace(_items[index].name, 0);
    if (!added) continue;
    slot->second = _measure->heightFor(_items[index].name, _layout.cardWidth);
    changed = changed || slot->second != _layout.estimate;
  }
  return changed;
}

void NodeGrid::measureInBackground() {
  if (_backgroundMeasure.pending() || _layout.width < 0 || _layout.estimated == 0) return;
  // Below the frames' priority: a frame due is drawn first.
  _backgroundMeasure.whenIdle([this] { measureSlice(); }, G_PRIORITY_DEFAULT_IDLE);
}

void NodeGrid::measureSlice() {
  if (_layout.width < 0) return;
  const Layout& laid = layout(_layout.width);
  if (laid.estimated == 0) return;
  if (_measuredWidth != laid.cardWidth) {
    _measuredWidth = laid.cardWidth;
    _measuredUpTo = 0;
  }
  auto& heights = heightsAt(laid.cardWidth);
  const gint64 end = g_get_monotonic_time() + measureSliceMicroseconds;
  bool changed = false;
  while (_measuredUpTo < _items.size() && g_get_monotonic_time() < end) {
    const auto& name = _items[_measuredUpTo++].name;
    const auto [slot, added] = heights.try_emplace(name, 0);
    if (!added) continue;
    slot->second = _measure->heightFor(name, laid.cardWidth);
    changed = changed || slot->second != laid.estimate;
  }
  if (changed) {
    _layoutCurrent = false;
    gtk_widget_queue_resize(widget());
  } else if (_measuredUpTo >= _items.size()) {
    // Every estimate was right: the same layout, with nothing estimated.
    _layoutCurrent = false;
    layout(_layout.width);
  }
  // Heights dropped for other widths meanwhile are measured again.
  if (_measuredUpTo >= _items.size() && _layout.estimated > 0 && !changed) _measuredUpTo = 0;
  if (_measuredUpTo < _items.size() || changed) measureInBackground();
}

// A scrolled page asks for the height without a width only for its own
// request, which its scrolling ignores: the height at the width laid out
// last answers without laying out a one-column grid of every node.
int NodeGrid::preferredHeight() const { return _layout.width < 0 ? 0 : layout(_layout.width).height; }

void NodeGrid::preferredWidth(int& minimum, int& natural) const {
  // One column is the least; the grid takes whatever width it is given.
  // Every card needs the same least width, whatever its node.
  int unused = 0;
  minimum = 0;
  if (!_items.empty()) gtk_widget_get_preferred_width(_measure->widget(), &minimum, &unused);
  natural = minimum;
}

NodeGrid::WantedRows NodeGrid::wantedRows(const Layout& layout, int gridTop) const {
  const std::size_t rows = layout.rowTops.size();
  if (!_vadjustment) return {{0, rows}, {0, rows}};
  // The view, and one more of its height above and below, so a short
  // scroll or a tab to the next card finds the card made already.
  double page = gtk_adjustment_get_page_size(_vadjustment);
  if (page <= 0) page = 1000;
  const double viewTop = gtk_adjustment_get_value(_vadjustment) - gridTop;
  // Rows are in order, so both ends of a span are found by halving (this
  // runs on every scroll step): the first row ending below `top`, the
  // first starting at `bottom` or lower.
  const auto span = [&](double top, double bottom) {
    const auto indices = std::views::iota(std::size_t{0}, rows);
    const auto first = std::ranges::partition_point(
        indices, [&](std::size_t row) { return layout.rowTops[row] + layout.rowHeights[row] <= top; });
    const auto last = std::ranges::partition_point(
        std::ranges::subrange(first, indices.end()), [&](std::size_t row) { return layout.rowTops[row] < bottom; });
    return std::pair{static_cast<std::size_t>(first - indices.begin()), static_cast<std::size_t>(last - indices.begin())};
  };
  return {span(viewTop - page, viewTop + 2 * page), span(viewTop, viewTop + page)};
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
  const Layout& laid = self->layout(allocation.width);
  const auto wanted = self->wantedRows(laid, allocation.y);
  // Rows coming into view with names not measured yet are measured too.
  if (wanted.kept != self->_boundRows || (laid.estimated > 0 && wanted.shown != self->_shownRows)) {
    gtk_widget_queue_allocate(grid);
  }
}

void NodeGrid::allocate(const GtkAllocation& allocation) {
  const gint64 budgetEnd = g_get_monotonic_time() + allocateBudgetMicroseconds;
  watchScrolling();
  const int width = allocation.width;
  const Layout* current = &layout(width);
  const int heightAsked = current->height;
  auto wanted = wantedRows(*current, allocation.y);
  // The names in view are measured before their cards are placed. A height
  // that differs moves the rows below it, so the rows in view are found
  // again (a few times at most; a row measured stays put).
  for (int round = 0; round < 3 && current->estimated > 0; ++round) {
    const auto columns = static_cast<std::size_t>(current->columns);
    if (!measureItems(wanted.shown.first * columns, wanted.shown.second * columns)) break;
    _layoutCurrent = false;
    current = &layout(width);
    wanted = wantedRows(*current, allocation.y);
  }
  // GTK takes no resize while it allocates.
  if (current->height != heightAsked) {
    _resize.whenIdle([this] { gtk_widget_queue_resize(widget()); }, G_PRIORITY_HIGH_IDLE);
  }
  measureInBackground();
  const Layout& laid = *current;
  const int columns = laid.columns;
  _columns = columns;
  _boundRows = wanted.kept;
  _shownRows = wanted.shown;
  const std::size_t first = _boundRows.first * columns;
  const std::size_t last = std::min(_items.size(), _boundRows.second * columns);
  const auto kept = focusedItemOutside(first, last);
  const std::pair<std::size_t, std::size_t> shown{std::min(last, _shownRows.first * columns),
                                                  std::min(last, _shownRows.second * columns)};
  // Every card needs the same least width, whatever its node; a card's
  // minimum may exceed its column on very narrow windows.
  int cardMinimum = 0;
  gtk_widget_get_preferred_width(_measure->widget(), &cardMinimum, nullptr);
  const auto place = [&](std::size_t index) {
    const auto bound = _bound.find(_items[index].id);
    if (bound == _bound.end()) return;
    GtkWidget* card = bound->second->widget();
    const std::size_t row = index / columns;
    const auto [x, columnWidth] = columnSpan(width, columns, static_cast<int>(index % columns));
    const int cardWidth = std::max(columnWidth, cardMinimum);
    // A card's request is settled before it is placed (GTK warns
    // otherwise); the height for its width is the query its placing asks
    // again, and costs less than its width, which wraps the name twice.
    int minimum = 0;
    int natural = 0;
    gtk_widget_get_preferred_height_for_width(card, cardWidth, &minimum, &natural);
    GtkAllocation placed{allocation.x + x, allocation.y + laid.rowTops[row], cardWidth, laid.rowHeights[row]};
    gtk_widget_size_allocate(card, &placed);
  };
  if (!bindItems(first, last, shown, kept, budgetEnd, place)) {
    // A resize, not a bare allocation: after an allocation that showed
    // cards GTK may drop a queued allocation on its way up (seen on a
    // loaded machine: the rest of the rows were never bound).
    _bindMore.whenIdle([this] { gtk_widget_queue_resize(widget()); }, G_PRIORITY_DEFAULT_IDLE);
  }
  for (std::size_t index = first; index < last; ++index) place(index);
  if (kept) place(*kept);
}

std::optional<std::size_t> NodeGrid::focusedItemOutside(std::size_t first, std::size_t last) const {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget());
  GtkWidget* focus = GTK_IS_WINDOW(toplevel) ? gtk_window_get_focus(GTK_WINDOW(toplevel)) : nullptr;
  if (!focus || !gtk_widget_is_ancestor(focus, widget())) return std::nullopt;
  for (const auto& [id, card] : _bound) {
    if (focus != card->widget() && !gtk_widget_is_ancestor(focus, card->widget())) continue;
    const auto item = std::ranges::find(_items, id, &Item::id);
    if (item == _items.end()) return std::nullopt;
    const auto index = static_cast<std::size_t>(item - _items.begin());
    if (index >= first && index < last) return std::nullopt;
    return index;
  }
  return std::nullopt;
}

bool NodeGrid::bindItems(std::size_t first, std::size_t last, std::pair<std::size_t, std::size_t> shown,
                         std::optional<std::size_t> kept, gint64 budgetEnd,
                         const std::function<void(std::size_t)>& place) {
  std::unordered_set<std::string_view> wanted;
  for (std::size_t index = first; index < last; ++index) wanted.insert(_items[index].id);
  if (kept) wanted.insert(_items[*kept].id);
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

  const auto bind = [&](std::size_t index) {
    const std::string& id = _items[index].id;
    if (_bound.contains(id)) return;
    if (spare.empty()) spare.push_back(&makeCard());
    NodeCard* card = spare.back();
    spare.pop_back();
    _bound.emplace(id, card);
    card->setId(id);
    _fill(*card);
    gtk_widget_show(card->widget());
  };
  for (std::size_t index = shown.first; index < shown.second; ++index) bind(index);
  // Outwards from the view, below it first, while the budget lasts; a
  // card is placed at once, which costs as much as giving it a node.
  bool complete = true;
  const auto bindWithin = [&](std::size_t index) {
    if (_bound.contains(_items[index].id)) return;
    if (g_get_monotonic_time() > budgetEnd) {
      complete = false;
      return;
    }
    bind(index);
    place(index);
  };
  for (std::size_t index = shown.second; index < last; ++index) bindWithin(index);
  for (std::size_t index = shown.first; index > first; --index) bindWithin(index - 1);

  // In item order with the others.
  std::vector<NodeCard*> cards;
  cards.reserve(_cards.size() + last - first);
  const auto keptCard = kept ? _bound.at(_items[*kept].id) : nullptr;
  if (kept && *kept < first) cards.push_back(keptCard);
  for (std::size_t index = first; index < last; ++index) {
    if (const auto bound = _bound.find(_items[index].id); bound != _bound.end()) cards.push_back(bound->second);
  }
  if (kept && *kept >= last) cards.push_back(keptCard);
  cards.insert(cards.end(), spare.begin(), spare.end());
  _cards = std::move(cards);
  return complete;
}

void NodeGrid::forEach(GtkCallback callback, gpointer data) const { forEachCard(false, callback, data); }

void NodeGrid::forEachInternal(GtkCallback callback, gpointer data) const { forEachCard(true, callback, data); }

void NodeGrid::forEachCard(bool spare, GtkCallback callback, gpointer data) const {
  // The callback may remove children.
  std::vector<GtkWidget*> children;
  children.reserve(_cards.size());
  for (auto* card : _cards) {
    if (card->id().empty() == spare) children.push_back(card->widget());
  }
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
