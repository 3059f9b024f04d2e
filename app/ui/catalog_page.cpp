#include "app/ui/catalog_page.h"

#include <unordered_set>
#include <vector>

#include "app/app_state/vpn_state.h"
#include "app/ui/catalog_rules.h"
#include "app/ui/connection_card.h"
#include "app/ui/connection_confirmation.h"
#include "app/ui/dashboard.h"
#include "app/ui/dialog_response.h"
#include "app/ui/node_card.h"
#include "app/ui/node_details.h"
#include "app/ui/node_grid.h"
#include "app/ui/texts.h"
#include "app/ui/velt_app.h"
#include "app/ui/widgets.h"

namespace velt::ui {

namespace {

constexpr std::array<std::pair<CatalogFilter, const char*>, 4> filterNames{{
    {CatalogFilter::all, "catalog-filter-all"},
    {CatalogFilter::available, "catalog-filter-available"},
    {CatalogFilter::unavailable, "catalog-filter-unavailable"},
    {CatalogFilter::untested, "catalog-filter-untested"},
}};

const NodeEntry* findNode(const VpnState& state, const std::string& id) {
  for (const auto& node : state.nodes) {
    if (node.id == id) return &node;
  }
  return nullptr;
}

// Waits for the sheet's answer; "连接" then runs the confirmation and the
// connection, unless the dashboard went away meanwhile.
asio::awaitable<void> runDetails(VeltApp& app, std::weak_ptr<void> dashboardAlive, NodeDetailsSheet* sheet) {
  const auto appAlive = app.aliveToken();
  const auto answer = co_await dialogResponse(*sheet);
  if (!answer || appAlive.expired()) co_return;
  NodeEntry node = sheet->node();
  app.releaseDialog(sheet);
  if (*answer != Gtk::RESPONSE_ACCEPT || dashboardAlive.expired()) co_return;
  co_await connectNode(app, std::move(dashboardAlive), std::move(node));
}

}  // namespace

CatalogPage::CatalogPage(Dashboard& dashboard)
    : _dashboard(dashboard), _app(dashboard.app()), _appAlive(_app.aliveToken()),
      _column(Gtk::ORIENTATION_VERTICAL, 12) {
  identify(*this, "compact-catalog", "节点目录");
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _column.set_border_width(16);

  _card = std::make_unique<ConnectionCard>(dashboard);
  _column.pack_start(placed(*_card), Gtk::PACK_SHRINK);

  auto* headingBox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  headingBox->set_margin_top(8);
  _heading.set_text("自建节点");
  _heading.set_xalign(0);
  _heading.get_style_context()->add_class("title-medium");
  _syncLine.set_xalign(0);
  _syncLine.get_style_context()->add_class("body-small");
  _syncLine.get_style_context()->add_class("dim");
  identify(_syncLine, "catalog-sync-line");
  headingBox->pack_start(_heading, Gtk::PACK_SHRINK);
  headingBox->pack_start(_syncLine, Gtk::PACK_SHRINK);
  _column.pack_start(*headingBox, Gtk::PACK_SHRINK);

  _search.set_placeholder_text("按名称或国家搜索");
  _search.set_icon_from_icon_name("velt-system-search-symbolic", Gtk::ENTRY_ICON_PRIMARY);
  _search.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK);
  _search.get_style_context()->add_class("search-field");
  identify(_search, "node-search", "按名称或国家搜索节点");
  _search.signal_changed().connect([this] {
    if (_syncingControls) return;
    _dashboard.query = _search.get_text();
    _dashboard.app().scheduleSync();
  });
  _column.pack_start(_search, Gtk::PACK_SHRINK);

  identify(_chips, "catalog-chips");
  for (std::size_t i = 0; i < filterNames.size(); ++i) {
    auto& chip = _filters[i];
    chip.filter = filterNames[i].first;
    chip.button = makeChip(filterNames[i].second);
    chip.button->signal_toggled().connect([this, filter = chip.filter] {
      if (_syncingControls) return;
      auto& state = _dashboard.app().state();
      state.setFilter(filter);
      // Pressing the chosen chip again keeps it chosen.
      _syncingControls = true;
      for (auto& each : _filters) each.button->set_active(each.button->get_visible() && each.filter == state.filter);
      _syncingControls = false;
    });
  }
  _favoritesOnly = makeChip("catalog-favorites-only");
  _favoritesOnly->set_label("收藏");
  setAccessibleName(*_favoritesOnly, "只显示收藏的节点");
  _favoritesOnly->signal_toggled().connect([this] {
    if (_syncingControls) return;
    _dashboard.favoritesOnly = _favoritesOnly->get_active();
    _dashboard.app().scheduleSync();
  });
  _recentOnly = makeChip("catalog-recent-only");
  _recentOnly->set_label("最近使用");
  setAccessibleName(*_recentOnly, "只显示最近使用的节点");
  _recentOnly->signal_toggled().connect([this] {
    if (_syncingControls) return;
    _dashboard.recentOnly = _recentOnly->get_active();
    _dashboard.app().scheduleSync();
  });
  _column.pack_start(_chips, Gtk::PACK_SHRINK);

  _empty.set_xalign(0);
  _empty.set_line_wrap(true);
  _empty.get_style_context()->add_class("dim");
  _empty.set_margin_top(8);
  identify(_empty, "catalog-empty");
  _column.pack_start(_empty, Gtk::PACK_SHRINK);

  _grid = Gtk::make_managed<NodeGrid>([this](const std::string& id) { showNodeDetails(id); },
                                      [this](const std::string& id) { _dashboard.app().state().toggleFavorite(id); },
                                      [this](NodeCard& card) { fillCard(card); });
  identify(*_grid, "compact-node-grid", "节点列表");
  _column.pack_start(*_grid, Gtk::PACK_SHRINK);

  add(_column);
  show_all_children();
  _empty.set_no_show_all(true);
  _empty.hide();
  _grid->set_no_show_all(true);
  for (auto& chip : _filters) chip.button->set_no_show_all(true);
}

CatalogPage::~CatalogPage() {
  // While the root goes away it frees its dialogs itself.
  if (_sheet && !_appAlive.expired() && _app.openDialog() == _sheet) _app.releaseDialog(_sheet);
}

Gtk::ToggleButton* CatalogPage::makeChip(const std::string& name) {
  auto* button = Gtk::make_managed<Gtk::ToggleButton>();
  button->get_style_context()->add_class("chip");
  button->set_focus_on_click(false);
  identify(*button, name);
  _chips.add(*button);
  return button;
}

void CatalogPage::syncChips(const std::array<std::string, 4>& labels) {
  auto& state = _dashboard.app().state();
  for (std::size_t i = 0; i < _filters.size(); ++i) {
    auto& chip = _filters[i];
    const bool shown = !labels[i].empty();
    setVisible(*chip.button, shown);
    if (shown && chip.button->get_label().raw() != labels[i]) {
      chip.button->set_label(labels[i]);
      setAccessibleName(*chip.button, "按状态筛选：" + labels[i]);
    }
    // A filter without its chip (untested once measurement is gone) stays
    // in force, with no chip selected.
    const bool active = shown && chip.filter == state.filter;
    if (chip.button->get_active() != active) chip.button->set_active(active);
  }
  if (_favoritesOnly->get_active() != _dashboard.favoritesOnly) _favoritesOnly->set_active(_dashboard.favoritesOnly);
  if (_recentOnly->get_active() != _dashboard.recentOnly) _recentOnly->set_active(_dashboard.recentOnly);
}

void CatalogPage::sync() {
  auto& app = _dashboard.app();
  auto& state = app.state();
  _card->sync();
  setText(_syncLine, state.catalogUpdatedAt ? "最近同步：" + timeText(state.catalogUpdatedAt) : "等待目录同步");

  // Every direct-test answer of one pass is asked for the same instant.
  const Instant now = state.now();
  const bool canMeasure = state.canMeasure();
  const std::string query = normalizedQuery(_dashboard.query);
  std::unordered_set<std::string> recent;
  if (_dashboard.recentOnly) recent.insert(state.recentNodeIds.begin(), state.recentNodeIds.end());

  CatalogCounts counts;
  counts.all = static_cast<int>(state.nodes.size());
  _rows.clear();
  _rows.reserve(state.nodes.size());
  std::vector<NodeGrid::Item> items;
  items.reserve(state.nodes.size());
  for (std::size_t index = 0; index < state.nodes.size(); ++index) {
    const auto& node = state.nodes[index];
    const auto status = state.directTestStatus(node.id, now);
    if (status == DirectTestStatus::passed) ++counts.passed;
    if (status == DirectTestStatus::failed) ++counts.failed;
    if (node.canConnect) ++counts.connectable;

    // A repeated id: its first entry owns the card.
    const auto [row, added] = _rows.try_emplace(node.id, Row{index, nodeFacts(state, node, status)});
    if (!added) continue;
    const bool shown = passesFilter(state.filter, status, node.canConnect, canMeasure) &&
                       (!_dashboard.favoritesOnly || state.favorites.contains(node.id)) &&
                       (!_dashboard.recentOnly || recent.contains(node.id)) &&
                       matchesSearch(query.empty() ? query : searchTextOf(node), query);
    if (shown) items.push_back({node.id, node.name});
  }
  if (_searchTexts.size() > 2 * _rows.size()) std::erase_if(_searchTexts, [&](const auto& entry) {
    return !_rows.contains(entry.first);
  });
  const bool anyShown = !items.empty();
  _grid->setItems(std::move(items));
  _grid->refresh();
  setVisible(*_grid, anyShown);
  if (!anyShown) setText(_empty, emptyCatalogText(!state.nodes.empty()));
  setVisible(_empty, !anyShown);

  std::array<std::string, 4> labels;
  for (const auto& chip : filterChips(counts, canMeasure)) labels[static_cast<std::size_t>(chip.filter)] = chip.label;
  _syncingControls = true;
  if (_search.get_text().raw() != _dashboard.query) _search.set_text(_dashboard.query);
  syncChips(labels);
  _syncingControls = false;

  syncSheet();
}

const std::string& CatalogPage::searchTextOf(const NodeEntry& node) {
  auto& entry = _searchTexts[node.id];
  if (entry.text.empty() || entry.name != node.name || entry.country != node.country) {
    entry.name = node.name;
    entry.country = node.country;
    entry.text = searchText(node);
  }
  return entry.text;
}

void CatalogPage::fillCard(NodeCard& card) {
  const auto row = _rows.find(card.id());
  if (row == _rows.end()) return;
  const auto& nodes = _dashboard.app().state().nodes;
  const auto& [index, facts] = row->second;
  if (index < nodes.size() && nodes[index].id == card.id()) {
    card.update(nodes[index], facts);
  } else if (const NodeEntry* node = findNode(_dashboard.app().state(), card.id())) {
    // The catalog changed since the last sync; the next one follows.
    card.update(*node, facts);
  }
}

void CatalogPage::syncSheet() {
  if (!_sheet) return;
  auto& app = _dashboard.app();
  // Closed and released, or replaced by another dialog.
  if (app.openDialog() != _sheet) {
    _sheet = nullptr;
    return;
  }
  const auto& state = app.state();
  const NodeEntry* latest = findNode(state, _sheet->node().id);
  NodeEntry node = latest ? *latest : _sheet->node();
  const auto details = nodeDetails(node, sheetContext(state, node, state.now()));
  _sheet->update(std::move(node), details);
}

void CatalogPage::showNodeDetails(const std::string& id) {
  auto& app = _dashboard.app();
  auto& state = app.state();
  const NodeEntry* node = findNode(state, id);
  if (!node) return;
  auto sheet = std::make_unique<NodeDetailsSheet>(Glib::wrap(app.window()), *node);
  auto* raw = sheet.get();
  app.keepDialog(std::move(sheet));
  _sheet = raw;
  syncSheet();
  raw->show();
  state.launch(runDetails(app, _dashboard.aliveToken(), raw));
}

}  // namespace velt::ui
