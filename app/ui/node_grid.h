#pragma once
// The catalog's grid of node cards: 1 to 4 columns by the width it is given,
// equal card widths, 10 pixels between cards both ways, rows filled from
// the left.
//
// A catalog may hold thousands of nodes, and a card costs tens of kilobytes
// of widgets. The grid therefore lays out every shown node but keeps cards
// only for the rows in and next to the scrolled view: a row that scrolls
// far out gives its cards back, and rows that scroll in take them (or new
// ones). The rows in view get their cards at once, the rows next to them
// as the time of a frame allows and otherwise in the idle steps after it.
// The card holding the focus stays with its node wherever it is, so the
// focus survives scrolling.
//
// A row is as tall as its tallest card; a card's height depends only on
// its node's name (one or two lines), measured once per name and card
// width on a card kept for measuring. Measuring thousands of names takes
// far longer than a frame, so a layout takes the height of a name not
// measured yet to be the first item's, measures the names of the rows in
// view before it places their cards, and measures the rest a few
// milliseconds at a time while the loop is idle, laying out again when a
// height differs.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/start/shared_widgets.h"
#include "app/ui/layout_container.h"
#include "app/ui/widgets.h"

namespace velt::ui {

class NodeCard;

class NodeGrid : public ContainerLayout, public OwnedWidget {
 public:
  struct Item {
    std::string id;
    std::string name;
    friend bool operator==(const Item&, const Item&) = default;
  };
  using CardCallback = std::function<void(const std::string& id)>;
  // Shows the node of the card's id on the card.
  using Fill = std::function<void(NodeCard& card)>;

  // The card callbacks receive the node id of the card pressed.
  NodeGrid(CardCallback onOpen, CardCallback onFavorite, Fill fill);
  ~NodeGrid() override;

  // The grid a widget of the window stands for (tests, automation).
  static NodeGrid* of(GtkWidget* widget);

  // The shown nodes, in order; ids are unique.
  void setItems(std::vector<Item> items);
  const std::vector<Item>& items() const noexcept { return _items; }
  // Fills every card on show again (after the nodes' facts changed).
  void refresh();
  // Makes spare cards while the loop is idle, one a step, until `count`
  // exist: a page waiting for its catalog readies the cards of its first
  // view, so that the frame that shows the catalog only gives them nodes.
  void prepareCards(std::size_t count);

  // The card showing `id`, when its row is in or near the view.
  NodeCard* cardFor(const std::string& id) const;
  // Cards made so far, showing a node or kept for reuse.
  std::size_t cardCount() const noexcept { return _cards.size(); }

  // The columns of the last layout.
  int columns() const noexcept { return _columns; }
  // Whether every shown name has been measured for the last layout's width.
  bool measured() const { return _layout.width >= 0 && layout(_layout.width).estimated == 0; }

  // The container's layout: one column's width is the least.
  void preferredWidth(int& minimum, int& natural) const override;
  int heightForWidth(int width) const override { return layout(width).height; }
  int preferredHeight() const override;
  void allocate(const GtkAllocation& allocation) override;
  void forEach(GtkCallback callback, gpointer data) const override;
  // Spare cards, hidden and without a node.
  void forEachInternal(GtkCallback callback, gpointer data) const override;
  void remove(GtkWidget* child) override;

 private:
  struct Layout {
    int width = -1;
    int columns = 1;
    // Every card's height is measured at the narrowest column's width: a
    // name never takes more lines in a wider column.
    int cardWidth = 0;
    std::vector<int> rowTops;     // y of each row
    std::vector<int> rowHeights;  // height of each row
    int height = 0;
    // Items whose name is not measured at cardWidth, and the height taken
    // for them meanwhile.
    std::size_t estimated = 0;
    int estimate = 0;
  };

  // Lays all items out for `width`, reusing the last layout when nothing
  // changed.
  const Layout& layout(int width) const;
  // Card heights by name at a card width.
  std::unordered_map<std::string, int>& heightsAt(int cardWidth) const;
  // Measures the names of items [first, last) not measured at the current
  // layout's card width; whether any differs from the estimate it used.
  bool measureItems(std::size_t first, std::size_t last) const;
  // Measures names the current layout estimated while the loop is idle,
  // a slice at a time, and lays out again when that changes a row.
  void measureInBackground();
  void measureSlice();
  // The rows to keep cards for, from the scrolled view (all without one),
  // and the rows in the view itself.
  struct WantedRows {
    std::pair<std::size_t, std::size_t> kept;
    std::pair<std::size_t, std::size_t> shown;
  };
  WantedRows wantedRows(const Layout& layout, int gridTop) const;
  // The cards with a node, or the spare ones.
  void forEachCard(bool spare, GtkCallback callback, gpointer data) const;
  void watchScrolling();
  static void onScrolled(GtkAdjustment* adjustment, gpointer self);
  // The item whose card holds the window's focus, when it lies outside
  // [first, last).
  std::optional<std::size_t> focusedItemOutside(std::size_t first, std::size_t last) const;
  // A new card in the grid, shown.
  NodeCard& makeCard();
  void prepareCard();
  // Gives back the cards of items outside [first, last) but `kept`, and
  // gives cards to the items inside: to those in `shown` always, to the
  // others (`place`d at once) until `budgetEnd` (monotonic time). Whether
  // every item inside has one.
  bool bindItems(std::size_t first, std::size_t last, std::pair<std::size_t, std::size_t> shown,
                 std::optional<std::size_t> kept, gint64 budgetEnd, const std::function<void(std::size_t)>& place);

  CardCallback _onOpen;
  CardCallback _onFavorite;
  Fill _fill;
  std::vector<Item> _items;
  // Every card made; a card the toolkit took out of the grid (as the grid
  // is destroyed) stays here until the grid goes.
  std::vector<std::unique_ptr<NodeCard>> _made;
  // Every card in the grid, those on show first in item order, then the
  // spare ones.
  std::vector<NodeCard*> _cards;
  std::unordered_map<std::string, NodeCard*> _bound;
  std::pair<std::size_t, std::size_t> _boundRows{0, 0};
  std::pair<std::size_t, std::size_t> _shownRows{0, 0};
  // Measures heights; outside the widget tree (its rules style it the same
  // there), never shown.
  std::unique_ptr<NodeCard> _measure;
  mutable Layout _layout;
  mutable bool _layoutCurrent = false;
  // Card heights by card width and name, for a few widths.
  mutable std::unordered_map<int, std::unordered_map<std::string, int>> _heights;
  // The items before this one have been looked at by the background
  // measurement, at the card width of `_layout`.
  std::size_t _measuredUpTo = 0;
  int _measuredWidth = -1;
  ScheduledCall _backgroundMeasure;
  // A resize asked for from an allocation, where GTK takes none.
  ScheduledCall _resize;
  // Another allocation, for the cards the last one had no time for.
  ScheduledCall _bindMore;
  ScheduledCall _prepare;
  std::size_t _prepareTarget = 0;
  int _columns = 1;
  // Referenced while watched.
  GtkAdjustment* _vadjustment = nullptr;
};

}  // namespace velt::ui
