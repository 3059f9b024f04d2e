// The catalog page signed in with the largest catalog the client takes
// (thousands of nodes in a 2 MiB answer): the first cards shown, a search
// that narrows, a chip that filters, each in catalog order, and the last
// node at the end of the scroll.

#include <gtest/gtest.h>
#include <gtkmm/scrolledwindow.h>

#include "app/api/controller_api.h"
#include "app/ui/catalog_rules.h"
#include "app/ui/node_card.h"
#include "app/ui/node_grid.h"
#include "tests/ui/state_peer.h"
#include "tests/ui/ui_fixture.h"
#include "tools/controller/large_catalog.h"

namespace velt::test {
namespace {

using Peer = VpnStateTestPeer;

class LargeCatalog : public UiTest {
 protected:
  LargeCatalog() {
    auto& nodes = server.controller().fixture().nodes;
    nodes = tools::largestCatalog(nodes, ControllerApi::maxAnswerBytes);
  }

  ui::NodeGrid& grid() { return *ui::NodeGrid::of(find("compact-node-grid").gobj()); }
  std::vector<std::string> shownIds() {
    std::vector<std::string> ids;
    for (const auto& item : grid().items()) ids.push_back(item.id);
    return ids;
  }
  // The ids of the catalog's nodes that pass `passes`, in catalog order.
  std::vector<std::string> idsWhere(const std::function<bool(const NodeEntry&)>& passes) {
    std::vector<std::string> ids;
    for (const auto& node : state().nodes) {
      if (passes(node)) ids.push_back(node.id);
    }
    return ids;
  }
  void search(const std::string& text) {
    find<Gtk::Entry>("node-search").set_text(text);
    settle();
  }
  // The visible name on the card of `id`.
  std::string cardName(const std::string& id) { return visibleTexts(find("node-" + id))[0]; }
};

TEST_F(LargeCatalog, SignsInToAPageThatSearchesFiltersAndScrollsToTheEnd) {
  start();
  signIn();
  const std::size_t count = server.controller().fixture().nodes.size();
  ASSERT_GT(count, 3000u);
  ASSERT_EQ(state().nodes.size(), count);
  EXPECT_EQ(state().notice, std::nullopt);
  EXPECT_EQ(shownIds(), idsWhere([](const NodeEntry&) { return true; }));
  EXPECT_TRUE(shown("node-" + state().nodes[0].id));
  EXPECT_EQ(cardName(state().nodes[0].id), state().nodes[0].name);
  EXPECT_LT(grid().cardCount(), 100u) << "cards only near the view";
  EXPECT_EQ(find<Gtk::ToggleButton>("catalog-filter-all").get_label(), "全部 " + std::to_string(count));

  // Narrowing a keystroke at a time, by id and then by a shown name.
  for (const std::string query : {"t", "to", "tok", "tokyo", "tokyo-01-99", "tokyo-01-996"}) {
    search(query);
    const auto expected = idsWhere([&](const NodeEntry& node) {
      return ui::matchesSearch(ui::searchText(node), ui::normalizedQuery(query));
    });
    ASSERT_FALSE(expected.empty()) << query;
    EXPECT_EQ(shownIds(), expected) << query;
  }
  EXPECT_EQ(shownIds(), std::vector<std::string>{"jp-tokyo-01-996"});
  search("");
  search(" 东京 01 996 ");
  EXPECT_EQ(shownIds(), std::vector<std::string>{"jp-tokyo-01-996"});
  EXPECT_EQ(cardName("jp-tokyo-01-996"), "东京 01 996");
  search("");
  EXPECT_EQ(shownIds().size(), count);

  // Every fifth node measured, every seventh failed: a chip shows its
  // part of the catalog in order, and the search narrows within it.
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 7 == 0) {
      Peer::failed(state(), state().nodes[i].id);
    } else if (i % 5 == 0) {
      Peer::measured(state(), state().nodes[i].id, 40);
    }
  }
  Peer::notify(state());
  settle();
  const auto passed = idsWhere([&](const NodeEntry& node) {
    return state().directTestStatus(node.id) == DirectTestStatus::passed;
  });
  press("catalog-filter-available");
  settle();
  EXPECT_EQ(shownIds(), passed);
  EXPECT_EQ(find<Gtk::ToggleButton>("catalog-filter-available").get_label(),
            "检测通过 " + std::to_string(passed.size()));
  EXPECT_EQ(visibleTexts(find("node-" + passed[0]))[2], "本机 HTTPS 40 ms");
  search("新加坡");
  EXPECT_EQ(shownIds(), idsWhere([&](const NodeEntry& node) {
              return node.country == "SG" && state().directTestStatus(node.id) == DirectTestStatus::passed;
            }));
  search("");
  press("catalog-filter-all");
  settle();

  // To the end: the last node's card is made and shown at the bottom.
  auto adjustment = find<Gtk::ScrolledWindow>("compact-catalog").get_vadjustment();
  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  settle();
  const auto& last = state().nodes.back();
  ASSERT_NE(grid().cardFor(last.id), nullptr);
  EXPECT_TRUE(shown("node-" + last.id));
  EXPECT_EQ(cardName(last.id), last.name);
  EXPECT_EQ(grid().cardFor(state().nodes[0].id), nullptr);
  EXPECT_LT(grid().cardCount(), 100u);
  auto& card = find("node-" + last.id);
  EXPECT_LE(card.get_allocation().get_y() - adjustment->get_value(), adjustment->get_page_size());
}

}  // namespace
}  // namespace velt::test
