#pragma once
// The first destination: the connection card, the catalog heading and sync
// line, the search field, the filter chips and the two toggles, and the
// grid of node cards. Cards are updated in place on every sync; the page
// never rebuilds them, so focus, scrolling and typed text survive every
// notification.

#include <array>
#include <memory>
#include <string>
#include <unordered_map>

#include "app/app_state/enums.h"
#include "app/model/models.h"
#include "app/start/shared_widgets.h"
#include "app/ui/catalog_rules.h"
#include "app/ui/wrap_box.h"

namespace velt::ui {

class Dashboard;
class VeltApp;
class ConnectionCard;
class NodeCard;
class NodeDetailsSheet;
class NodeGrid;

class CatalogPage : public OwnedWidget {
 public:
  explicit CatalogPage(Dashboard& dashboard);
  // Closes the page's details sheet: it has nothing to act on any more.
  ~CatalogPage();
  void sync();

  // Opens the details sheet of the catalog node `id`.
  void showNodeDetails(const std::string& id);

  NodeGrid& grid() { return *_grid; }
  NodeDetailsSheet* openSheet() const noexcept { return _sheet; }

 private:
  struct Chip {
    CatalogFilter filter;
    GtkToggleButton* button = nullptr;
  };

  static void onSearchChanged(GtkEditable* field, gpointer self);
  static void onFilterToggled(GtkToggleButton* button, gpointer self);
  static void onFavoritesOnlyToggled(GtkToggleButton* button, gpointer self);
  static void onRecentOnlyToggled(GtkToggleButton* button, gpointer self);
  GtkToggleButton* makeChip(const std::string& name);
  void syncChips(const std::array<std::string, 4>& labels);
  void syncSheet();
  // Shows the card's node as the last sync saw it.
  void fillCard(NodeCard& card);
  const std::string& searchTextOf(const NodeEntry& node);

  // A catalog node of the last sync: its place in the state's list and
  // what its card shows.
  struct Row {
    std::size_t index = 0;
    NodeFacts facts;
  };
  struct Searchable {
    std::string name;
    std::string country;
    std::string text;
  };

  Dashboard& _dashboard;
  VeltApp& _app;
  std::weak_ptr<void> _appAlive;
  bool _syncingControls = false;

  std::unique_ptr<ConnectionCard> _card;
  GtkLabel* _syncLine;
  GtkEntry* _search;
  WrapBox _chips{8};
  std::array<Chip, 4> _filters;
  GtkToggleButton* _favoritesOnly = nullptr;
  GtkToggleButton* _recentOnly = nullptr;
  GtkLabel* _empty;
  std::unique_ptr<NodeGrid> _grid;
  std::unordered_map<std::string, Row> _rows;
  // The lower-cased text a search looks in, by node id; made only when a
  // search asks for it.
  std::unordered_map<std::string, Searchable> _searchTexts;
  NodeDetailsSheet* _sheet = nullptr;
};

}  // namespace velt::ui
