#pragma once
// The catalog's grid of node cards: 1 to 4 columns by the width it is given,
// equal card widths, 10 pixels between cards both ways, rows filled from
// the left.
//
// A catalog may hold thousands of nodes, and a card costs tens of kilobytes
// of widgets. The grid therefore lays out every shown node but keeps cards
// only for the rows in and next to the scrolled view: a row that scrolls
// far out gives its cards back, and rows that scroll in take them (or new
// ones). A row is as tall as its tallest card; a card's height depends only
// on its node's name (one or two lines), measured once per name and column
// width on a card kept for measuring.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/start/shared_widgets.h"
#include "app/ui/layout_container.h"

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

  // The card showing `id`, when its row is in or near the view.
  NodeCard* cardFor(const std::string& id) const;
  // Cards made so far, showing a node or kept for reuse.
  std::size_t cardCount() const noexcept { return _cards.size(); }

  // The columns of the last layout.
  int columns() const noexcept { return _columns; }

  // The container's layout: one column's width is the least.
  void preferredWidth(int& minimum, int& natural) const override;
  int heightForWidth(int width) const override { return layout(width).height; }
  void allocate(const GtkAllocation& allocation) override;
  void forEach(GtkCallback callback, gpointer data) const override;
  void remove(GtkWidget* child) override;

 private:
  struct Layout {
    int width = -1;
    int columns = 1;
    std::vector<int> rowTops;     // y of each row
    std::vector<int> rowHeights;  // height of each row
    int height = 0;
  };

  // Lays all items out for `width`, reusing the last layout when nothing
  // changed.
  const Layout& layout(int width) const;
  int cardHeight(const std::string& name, int cardWidth) const;
  // The rows to keep cards for, from the scrolled view (all without one).
  std::pair<std::size_t, std::size_t> wantedRows(const Layout& layout, int gridTop) const;
  void watchScrolling();
  static void onScrolled(GtkAdjustment* adjustment, gpointer self);
  // Gives back the cards of items outside [first, last) and makes cards
  // for the items inside.
  void bindItems(std::size_t first, std::size_t last);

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
  // Measures heights; outside the widget tree (its rules style it the same
  // there), never shown.
  std::unique_ptr<NodeCard> _measure;
  mutable Layout _layout;
  mutable bool _layoutCurrent = false;
  // Card heights by column width and name, for the grid width of _layout.
  mutable std::unordered_map<int, std::unordered_map<std::string, int>> _heights;
  int _columns = 1;
  // Referenced while watched.
  GtkAdjustment* _vadjustment = nullptr;
};

}  // namespace velt::ui
