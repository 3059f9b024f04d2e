#pragma once
// The first destination: the connection card, the catalog heading and sync
// line, the search field, the filter chips and the two toggles, and the
// grid of node cards. Cards are kept by node id and updated in place on
// every sync; the page never rebuilds them, so focus, scrolling and typed
// text survive every notification.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/togglebutton.h>

#include "app/app_state/enums.h"
#include "app/ui/wrap_box.h"

namespace velt::ui {

class Dashboard;
class VeltApp;
class ConnectionCard;
class NodeCard;
class NodeDetailsSheet;
class NodeGrid;

class CatalogPage : public Gtk::ScrolledWindow {
 public:
  explicit CatalogPage(Dashboard& dashboard);
  // Closes the page's details sheet: it has nothing to act on any more.
  ~CatalogPage() override;
  void sync();

  // Opens the details sheet of the catalog node `id`.
  void showNodeDetails(const std::string& id);

  NodeGrid& grid() { return *_grid; }
  NodeDetailsSheet* openSheet() const noexcept { return _sheet; }

 private:
  struct Chip {
    CatalogFilter filter;
    Gtk::ToggleButton* button = nullptr;
  };

  Gtk::ToggleButton* makeChip(const std::string& name);
  void syncChips(const std::array<std::string, 4>& labels);
  void syncSheet();

  Dashboard& _dashboard;
  VeltApp& _app;
  std::weak_ptr<void> _appAlive;
  std::uint64_t _serial = 0;
  bool _syncingControls = false;

  Gtk::Box _column;
  ConnectionCard* _card = nullptr;
  Gtk::Label _heading;
  Gtk::Label _syncLine;
  Gtk::Entry _search;
  WrapBox _chips{8};
  std::array<Chip, 4> _filters;
  Gtk::ToggleButton* _favoritesOnly = nullptr;
  Gtk::ToggleButton* _recentOnly = nullptr;
  Gtk::Label _empty;
  NodeGrid* _grid = nullptr;
  std::unordered_map<std::string, NodeCard*> _cards;
  NodeDetailsSheet* _sheet = nullptr;
};

}  // namespace velt::ui
