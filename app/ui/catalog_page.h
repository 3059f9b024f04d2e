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
#include <vector>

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
  // Shows the card's node with its facts now, its direct-test answer for
  // the last sync's instant.
  void fillCard(NodeCard& card);
  // Brings `_entries` up to the state's catalog, keeping what still holds;
  // whether any entry changed.
  bool followCatalog(const std::vector<NodeEntry>& nodes);
  // The state's catalog entry of `id` (its first one), if any.
  const NodeEntry* findNode(const std::string& id) const;

  // What the page keeps of each catalog entry, in the catalog's order: what
  // it was made from, so a sync notices a changed entry, and the
  // lower-cased text a search looks in, made when a search first asks.
  struct Entry {
    std::string id;
    std::string name;
    std::string country;
    // A repeated id: its first entry owns the card.
    bool first = true;
    std::string searchText;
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
  // A sync pass over thousands of entries must cost little: it compares
  // each entry with what it kept, asks its direct-test answer and its
  // filters, and gives the grid new items only when the shown set changed.
  // The cards on show work out their facts themselves.
  std::vector<Entry> _entries;
  std::unordered_map<std::string, std::size_t> _firstEntry;
  std::vector<std::size_t> _shown;
  std::vector<std::size_t> _shownBefore;
  Instant _syncedAt;
  NodeDetailsSheet* _sheet = nullptr;
};

}  // namespace velt::ui
