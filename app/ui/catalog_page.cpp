/*
 * Builds the scrolling node catalog page and keeps it in step with the app state. The constructor
 * assembles the connection card, sync line, search field, filter chips, empty-state label and
 * NodeGrid; the control callbacks write the query and flags into the Dashboard and schedule a
 * sync. sync filters state.nodes into the indices to show, rebuilds the grid items only when those
 * change, relabels the chips under _syncingControls so their own signals are ignored, and
 * refreshes an open details sheet. showNodeDetails opens that sheet and launches runDetails to
 * await its answer.
 */
#include "app/ui/catalog_page.h"

#include <algorithm>
#include <string_view>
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

// sync places each chip label at the index equal to its CatalogFilter value, and syncChips reads
// it at the chip's position here, so the two match only while this order follows the enum's
// values.
constexpr std::array<std::pair<CatalogFilter, const char*>, 4> filterNames{{
    {CatalogFilter::all, "catalog-filter-all"},
    {CatalogFilter::available, "catalog-filter-available"},
    {CatalogFilter::unavailable, "catalog-filter-unavailable"},
    {CatalogFilter::untested, "catalog-filter-untested"},
}};

// Waits for the sheet's answer; "连接" then runs the confirmation and the
// connection, unless the dashboard went away meanwhile.
asio::awaitable<void> runDetails(VeltApp& app, std::weak_ptr<void> dashboardAlive, NodeDetailsSheet* sheet) {
  // Taken before the await: the answer may come after the app is gone, and the token tells.
  const auto appAlive = app.aliveToken();
  const auto answer = co_await dialogResponse(sheet->dialog());
  // No answer, or an app already gone, ends here without touching the app or the sheet.
  if (!answer || appAlive.expired()) co_return;
  // Copied out before the sheet is released, since the sheet is not used afterwards.
  NodeEntry node = sheet->node();
  app.releaseDialog(sheet);
  // Only an accept goes on; the sheet has been released for every answer first.
  if (*answer != GTK_RESPONSE_ACCEPT || dashboardAlive.expired()) co_return;
  co_await connectNode(app, std::move(dashboardAlive), std::move(node));
}

constexpr const char* chipIndexKey = "velt-chip-index";

// The cards a first view of the catalog shows: three rows of four in a
// window of 1280 × 720, a row more in a taller one.
constexpr std::size_t cardsOfAFirstView = 16;

}  // namespace

CatalogPage::CatalogPage(Dashboard& dashboard)
    : OwnedWidget(gtk_scrolled_window_new(nullptr, nullptr)), _dashboard(dashboard), _app(dashboard.app()),
      _appAlive(_app.aliveToken()) {
  GtkWidget* page = widget();
  identify(page, "compact-catalog", "节点目录");
  // Vertical scrolling only; the column takes the window's width.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(page), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(column), 16);

  _card = std::make_unique<ConnectionCard>(dashboard);
  pack(column, _card->widget());

  GtkWidget* headingBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_margin_top(headingBox, 8);
  GtkWidget* syncLine = newLabel("", {"body-small", "dim"});
  _syncLine = GTK_LABEL(syncLine);
  identify(syncLine, "catalog-sync-line");
  pack(headingBox, newLabel("自建节点", {"title-medium"}));
  pack(headingBox, syncLine);
  pack(column, headingBox);

  GtkWidget* search = newEntry();
  _search = GTK_ENTRY(search);
  gtk_entry_set_placeholder_text(_search, "按名称或国家搜索");
  gtk_entry_set_icon_from_icon_name(_search, GTK_ENTRY_ICON_PRIMARY, "velt-system-search-symbolic");
  gtk_entry_set_input_hints(_search, GTK_INPUT_HINT_NO_SPELLCHECK);
  addClasses(search, {"search-field"});
  identify(search, "node-search", "按名称或国家搜索节点");
  g_signal_connect(search, "changed", G_CALLBACK(onSearchChanged), this);
  pack(column, search);

  identify(_chips.widget(), "catalog-chips");
  for (std::size_t i = 0; i < filterNames.size(); ++i) {
    auto& chip = _filters[i];
    chip.filter = filterNames[i].first;
    chip.button = makeChip(filterNames[i].second);
    // The chip's position rides on the button so one shared toggled handler can find its filter.
    g_object_set_data(G_OBJECT(chip.button), chipIndexKey, GSIZE_TO_POINTER(i));
    g_signal_connect(chip.button, "toggled", G_CALLBACK(onFilterToggled), this);
  }
  _favoritesOnly = makeChip("catalog-favorites-only");
  gtk_button_set_label(GTK_BUTTON(_favoritesOnly), "收藏");
  setAccessibleName(GTK_WIDGET(_favoritesOnly), "只显示收藏的节点");
  g_signal_connect(_favoritesOnly, "toggled", G_CALLBACK(onFavoritesOnlyToggled), this);
  _recentOnly = makeChip("catalog-recent-only");
  gtk_button_set_label(GTK_BUTTON(_recentOnly), "最近使用");
  setAccessibleName(GTK_WIDGET(_recentOnly), "只显示最近使用的节点");
  g_signal_connect(_recentOnly, "toggled", G_CALLBACK(onRecentOnlyToggled), this);
  pack(column, _chips.widget());

  GtkWidget* empty = newLabel("", {"dim"});
  _empty = GTK_LABEL(empty);
  gtk_label_set_line_wrap(_empty, TRUE);
  gtk_widget_set_margin_top(empty, 8);
  identify(empty, "catalog-empty");
  pack(column, empty);

  _grid = std::make_unique<NodeGrid>([this](const std::string& id) { showNodeDetails(id); },
                                     [this](const std::string& id) { _dashboard.app().state().toggleFavorite(id); },
                                     [this](NodeCard& card) { fillCard(card); });
  identify(_grid->widget(), "compact-node-grid", "节点列表");
  pack(column, _grid->widget());

  gtk_container_add(GTK_CONTAINER(page), column);
  // Shows everything once, then marks the empty label, grid and status chips no-show-all so a
  // later show_all leaves their visibility to sync.
  gtk_container_foreach(GTK_CONTAINER(page), [](GtkWidget* child, gpointer) { gtk_widget_show_all(child); }, nullptr);
  gtk_widget_set_no_show_all(empty, TRUE);
  gtk_widget_hide(empty);
  gtk_widget_set_no_show_all(_grid->widget(), TRUE);
  for (auto& chip : _filters) gtk_widget_set_no_show_all(GTK_WIDGET(chip.button), TRUE);
}

// The field and the chips go with the page's tree and say nothing while
// it is destroyed; the root may have destroyed them already.
CatalogPage::~CatalogPage() {
  // While the root goes away it frees its dialogs itself.
  if (_sheet && !_appAlive.expired() && _app.openDialog() == _sheet) _app.releaseDialog(_sheet);
}

void CatalogPage::onSearchChanged(GtkEditable*, gpointer data) {
  auto* self = static_cast<CatalogPage*>(data);
  // Changes made by sync itself are ignored, so setting the field's text does not schedule another
  // sync.
  if (self->_syncingControls) return;
  self->_dashboard.query = gtk_entry_get_text(self->_search);
  self->_dashboard.app().scheduleSync();
}

void CatalogPage::onFilterToggled(GtkToggleButton* button, gpointer data) {
  auto* self = static_cast<CatalogPage*>(data);
  if (self->_syncingControls) return;
  // Recovers the position stored on the button in the constructor.
  const auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(button), chipIndexKey));
  auto& state = self->_dashboard.app().state();
  state.setFilter(self->_filters[index].filter);
  // Pressing the chosen chip again keeps it chosen.
  self->_syncingControls = true;
  // Every chip is reset from the state, hidden ones off; _syncingControls stops these changes from
  // re-entering this handler.
  for (auto& each : self->_filters) {
    gtk_toggle_button_set_active(each.button,
                                 gtk_widget_get_visible(GTK_WIDGET(each.button)) && each.filter == state.filter);
  }
  self->_syncingControls = false;
}

void CatalogPage::onFavoritesOnlyToggled(GtkToggleButton* button, gpointer data) {
  auto* self = static_cast<CatalogPage*>(data);
  if (self->_syncingControls) return;
  self->_dashboard.favoritesOnly = gtk_toggle_button_get_active(button);
  self->_dashboard.app().scheduleSync();
}

void CatalogPage::onRecentOnlyToggled(GtkToggleButton* button, gpointer data) {
  auto* self = static_cast<CatalogPage*>(data);
  if (self->_syncingControls) return;
  self->_dashboard.recentOnly = gtk_toggle_button_get_active(button);
  self->_dashboard.app().scheduleSync();
}

GtkToggleButton* CatalogPage::makeChip(const std::string& name) {
  GtkWidget* button = gtk_toggle_button_new();
  addClasses(button, {"chip"});
  gtk_widget_set_focus_on_click(button, FALSE);
  identify(button, name);
  gtk_container_add(GTK_CONTAINER(_chips.widget()), button);
  return GTK_TOGGLE_BUTTON(button);
}

void CatalogPage::syncChips(const std::array<std::string, 4>& labels) {
  auto& state = _dashboard.app().state();
  for (std::size_t i = 0; i < _filters.size(); ++i) {
    auto& chip = _filters[i];
    const bool shown = !labels[i].empty();
    GtkWidget* button = GTK_WIDGET(chip.button);
    setVisible(button, shown);
    const char* shownLabel = gtk_button_get_label(GTK_BUTTON(button));
    // The label and accessible name are set only when the text differs, so a sync that changes
    // nothing leaves the button alone.
    if (shown && (!shownLabel || labels[i] != shownLabel)) {
      gtk_button_set_label(GTK_BUTTON(button), labels[i].c_str());
      setAccessibleName(button, "按状态筛选：" + labels[i]);
    }
    // A filter without its chip (untested once measurement is gone) stays
    // in force, with no chip selected.
    const bool active = shown && chip.filter == state.filter;
    // Set only on a difference, so a sync does not emit toggled for every chip.
    if (static_cast<bool>(gtk_toggle_button_get_active(chip.button)) != active) {
      gtk_toggle_button_set_active(chip.button, active);
    }
  }
  if (static_cast<bool>(gtk_toggle_button_get_active(_favoritesOnly)) != _dashboard.favoritesOnly) {
    gtk_toggle_button_set_active(_favoritesOnly, _dashboard.favoritesOnly);
  }
  if (static_cast<bool>(gtk_toggle_button_get_active(_recentOnly)) != _dashboard.recentOnly) {
    gtk_toggle_button_set_active(_recentOnly, _dashboard.recentOnly);
  }
}

bool CatalogPage::followCatalog(const std::vector<NodeEntry>& nodes) {
  // A size change alone already counts as a change of ids.
  bool changed = _entries.size() != nodes.size();
  bool idsChanged = changed;
  _entries.resize(nodes.size());
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    const auto& node = nodes[index];
    auto& entry = _entries[index];
    // Unchanged entries keep their cached searchText; a changed one clears it so sync rebuilds it
    // when next needed.
    if (entry.id == node.id && entry.name == node.name && entry.country == node.country) continue;
    changed = true;
    idsChanged = idsChanged || entry.id != node.id;
    entry.id = node.id;
    entry.name = node.name;
    entry.country = node.country;
    entry.searchText.clear();
  }
  // Changes of name or country alone keep the id index as it is.
  if (!idsChanged) return changed;
  _firstEntry.clear();
  _firstEntry.reserve(_entries.size());
  for (std::size_t index = 0; index < _entries.size(); ++index) {
    // Only the first entry with each id is marked first, and sync skips the rest: ids a, b, a give
    // first = true, true, false, so a repeated id shows once.
    _entries[index].first = _firstEntry.try_emplace(_entries[index].id, index).second;
  }
  return true;
}

const NodeEntry* CatalogPage::findNode(const std::string& id) const {
  const auto& nodes = _dashboard.app().state().nodes;
  // The entries follow the catalog as of the last sync; a newer catalog is
  // searched through.
  if (const auto found = _firstEntry.find(id);
      found != _firstEntry.end() && found->second < nodes.size() && nodes[found->second].id == id) {
    // Used only when the cached index is in range and still holds this id.
    return &nodes[found->second];
  }
  // Fallback linear search by id; null when no node has it.
  const auto node = std::ranges::find(nodes, id, &NodeEntry::id);
  return node == nodes.end() ? nullptr : &*node;
}

void CatalogPage::sync() {
  auto& app = _dashboard.app();
  auto& state = app.state();
  _card->sync();
  setLabelText(_syncLine, state.catalogUpdatedAt ? "最近同步：" + timeText(state.catalogUpdatedAt) : "等待目录同步");

  // Every direct-test answer of one pass is asked for the same instant.
  _syncedAt = state.now();
  const bool canMeasure = state.canMeasure();
  const std::string query = normalizedQuery(_dashboard.query);
  std::unordered_set<std::string_view> recent;
  // Views into state.recentNodeIds, valid for this pass only.
  if (_dashboard.recentOnly) recent.insert(state.recentNodeIds.begin(), state.recentNodeIds.end());

  // Must run before the loop, which indexes _entries by node position.
  const bool catalogChanged = followCatalog(state.nodes);
  CatalogCounts counts;
  counts.all = static_cast<int>(state.nodes.size());
  _shown.clear();
  for (std::size_t index = 0; index < state.nodes.size(); ++index) {
    const auto& node = state.nodes[index];
    // Counts take every node before any filter, so the chip labels show totals for the whole
    // catalog.
    const auto status = state.directTestStatus(node.id, _syncedAt);
    if (status == DirectTestStatus::passed) ++counts.passed;
    if (status == DirectTestStatus::failed) ++counts.failed;
    if (node.canConnect) ++counts.connectable;

    auto& entry = _entries[index];
    // A repeated id is skipped here, though it was already counted above.
    if (!entry.first || !passesFilter(state.filter, status, node.canConnect, canMeasure)) continue;
    if (_dashboard.favoritesOnly && !state.favorites.contains(node.id)) continue;
    if (_dashboard.recentOnly && !recent.contains(node.id)) continue;
    if (!query.empty()) {
      // Search text is built only for nodes reached with a non-empty query, and kept until the
      // entry's id, name or country changes.
      if (entry.searchText.empty()) entry.searchText = searchText(node);
      if (!matchesSearch(entry.searchText, query)) continue;
    }
    _shown.push_back(index);
  }
  // Items are made only when the shown entries changed: a sync after a
  // measurement or a tick leaves the grid as it is.
  if (catalogChanged || _shown != _shownBefore) {
    std::vector<NodeGrid::Item> items;
    items.reserve(_shown.size());
    for (const auto index : _shown) items.push_back({state.nodes[index].id, state.nodes[index].name});
    _grid->setItems(std::move(items));
    std::swap(_shown, _shownBefore);
  }
  _grid->refresh();
  // With no nodes yet and a refresh running, the grid is asked to prepare cardsOfAFirstView cards.
  if (state.nodes.empty() && state.refreshing) _grid->prepareCards(cardsOfAFirstView);
  const bool anyShown = !_grid->items().empty();
  setVisible(_grid->widget(), anyShown);
  // Passes whether any nodes exist at all, not whether any matched.
  if (!anyShown) setLabelText(_empty, emptyCatalogText(!state.nodes.empty()));
  setVisible(GTK_WIDGET(_empty), !anyShown);

  std::array<std::string, 4> labels;
  // A filter with no chip keeps an empty label, which syncChips hides.
  for (const auto& chip : filterChips(counts, canMeasure)) labels[static_cast<std::size_t>(chip.filter)] = chip.label;
  _syncingControls = true;
  // Rewritten only when it differs, so the cursor stays put while typing; the guard keeps the
  // changed signal from writing back.
  if (gtk_entry_get_text(_search) != _dashboard.query) gtk_entry_set_text(_search, _dashboard.query.c_str());
  syncChips(labels);
  _syncingControls = false;

  syncSheet();
}

void CatalogPage::fillCard(NodeCard& card) {
  const NodeEntry* node = findNode(card.id());
  if (!node) return;
  const auto& state = _dashboard.app().state();
  // Uses the _syncedAt of the last sync, so a card's test status agrees with the chip counts of
  // that pass.
  card.update(*node, nodeFacts(state, *node, state.directTestStatus(node->id, _syncedAt)));
}

void CatalogPage::syncSheet() {
  if (!_sheet) return;
  auto& app = _dashboard.app();
  // Closed and released, or replaced by another dialog.
  if (app.openDialog() != _sheet) {
    // Forgotten rather than freed: the app owns the sheet.
    _sheet = nullptr;
    return;
  }
  const auto& state = app.state();
  const NodeEntry* latest = findNode(_sheet->node().id);
  // A node gone from the catalog keeps showing the sheet's last copy.
  NodeEntry node = latest ? *latest : _sheet->node();
  const auto details = nodeDetails(node, sheetContext(state, node, state.now()));
  _sheet->update(std::move(node), details);
}

void CatalogPage::showNodeDetails(const std::string& id) {
  auto& app = _dashboard.app();
  auto& state = app.state();
  const NodeEntry* node = findNode(id);
  if (!node) return;
  // The app owns the sheet; only a raw pointer is kept here, checked against openDialog before
  // each use.
  auto sheet = std::make_unique<NodeDetailsSheet>(app.window(), *node);
  auto* raw = sheet.get();
  app.keepDialog(std::move(sheet));
  _sheet = raw;
  syncSheet();
  raw->show();
  state.launch(runDetails(app, _dashboard.aliveToken(), raw));
}

}  // namespace velt::ui
