// The catalog page in a real window: search, chips and counts, the grid's
// columns, the cards' words kept in place, the details sheet and the
// confirmation before a system-proxy connection.

#include <algorithm>

#include <atk/atk.h>
#include <gtest/gtest.h>
#include <gtkmm/dialog.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/togglebutton.h>

#include "app/ui/catalog_page.h"
#include "app/ui/connection_confirmation.h"
#include "app/ui/node_card.h"
#include "app/ui/node_details.h"
#include "app/ui/node_grid.h"
#include "tests/ui/state_peer.h"
#include "tests/ui/ui_fixture.h"

namespace velt::test {
namespace {

using Peer = VpnStateTestPeer;

// Reads the widget's ATK name, turning null into an empty string.
std::string accessibleName(Gtk::Widget& widget) {
  const char* name = atk_object_get_name(gtk_widget_get_accessible(widget.gobj()));
  return name ? name : "";
}

// Same as accessibleName, for the accessible id.
std::string accessibleId(Gtk::Widget& widget) {
  const char* id = atk_object_get_accessible_id(gtk_widget_get_accessible(widget.gobj()));
  return id ? id : "";
}

class CatalogPageTest : public UiTest {
 protected:
  // Defaults to a 1280×720 window and signs in, so every test starts on the catalog.
  void open(int width = 1280) {
    start(width, 720);
    signIn();
  }
  // Gets the grid object behind the widget named `compact-node-grid`.
  ui::NodeGrid& grid() { return *ui::NodeGrid::of(find("compact-node-grid").gobj()); }
  Gtk::Widget& gridWidget() { return find("compact-node-grid"); }
  // Dereferences cardFor without a check. It is only valid for nodes whose rows currently have
  // cards, since cardFor returns null for the others.
  Gtk::Widget& cardWidget(const std::string& id) { return *Glib::wrap(grid().cardFor(id)->widget()); }
  // The ids of the cards on show, in grid order.
  std::vector<std::string> shownIds() {
    std::vector<std::string> ids;
    // When nothing matches, the grid is hidden, and the result is empty even if the grid still
    // holds items.
    if (!shown("compact-node-grid")) return ids;
    for (const auto& item : grid().items()) ids.push_back(item.id);
    return ids;
  }
  // Collects only chips that are shown. The set changes with the mode: four status chips with
  // measurement, three without, as the quota test shows.
  std::vector<std::string> chipLabels() {
    std::vector<std::string> labels;
    for (const char* name : {"catalog-filter-all", "catalog-filter-available", "catalog-filter-unavailable",
                             "catalog-filter-untested"}) {
      if (shown(name)) labels.push_back(find<Gtk::ToggleButton>(name).get_label());
    }
    return labels;
  }
  std::vector<std::string> activeChips() {
    std::vector<std::string> names;
    for (const char* name : {"catalog-filter-all", "catalog-filter-available", "catalog-filter-unavailable",
                             "catalog-filter-untested", "catalog-favorites-only", "catalog-recent-only"}) {
      if (shown(name) && find<Gtk::ToggleButton>(name).get_active()) names.emplace_back(name);
    }
    return names;
  }
  // Status word and measurement line of a card.
  std::vector<std::string> cardTexts(const std::string& id) {
    auto texts = visibleTexts(find("node-" + id));
    return {texts.end() - 2, texts.end()};
  }
  void search(const std::string& text) {
    // Sets the entry's text and lets the page react before anything is read.
    find<Gtk::Entry>("node-search").set_text(text);
    settle();
  }
  void notify() {
    Peer::notify(state());
    settle();
  }
  // Null when no dialog is open or the open one is not a details sheet.
  ui::NodeDetailsSheet* sheet() { return dynamic_cast<ui::NodeDetailsSheet*>(app->openDialog()); }
  Gtk::Dialog& sheetDialog() { return *Glib::wrap(sheet()->dialog()); }
  ui::NodeDetailsSheet& openSheet(const std::string& id) {
    press("node-" + id);
    settle();
    auto* open = sheet();
    // Throws so that a test fails at the press when the sheet did not appear.
    if (!open) throw std::runtime_error("no details sheet");
    return *open;
  }
  std::string sheetLine(const std::string& name) {
    auto* label = dynamic_cast<Gtk::Label*>(findWidget(sheetDialog(), name));
    // Returns an empty string both for a missing label and for a hidden one. Tests use "" to mean
    // "not shown".
    return label && label->get_visible() ? std::string(label->get_text()) : std::string();
  }
  Gtk::Button& sheetButton() { return *dynamic_cast<Gtk::Button*>(findWidget(sheetDialog(), "compact-node-connect")); }
  // Resizes the window until the page gives the grid exactly `width`.
  void setGridWidth(int width) {
    // Each round widens or narrows the window by the grid's shortfall. For example, a 1280 window
    // with a 1200 grid and a wanted 740 targets 820. There are up to four rounds because the page
    // may not hand all of the change to the grid.
    for (int round = 0; round < 4 && gridWidget().get_allocated_width() != width; ++round) {
      int windowWidth = 0;
      int windowHeight = 0;
      window->get_size(windowWidth, windowHeight);
      const int target = windowWidth + width - gridWidget().get_allocated_width();
      window->resize(target, 720);
      waitFor([&] {
        int w = 0;
        int h = 0;
        window->get_size(w, h);
        // The size must be the target and no sync may be pending before the grid's width is read
        // again.
        return w == target && !app->syncPending();
      });
      settle();
    }
    ASSERT_EQ(gridWidget().get_allocated_width(), width);
  }
};

TEST_F(CatalogPageTest, SearchFindsShownCountryRawCodeAndKeepsTypedText) {
  open();
  // The unfiltered grid follows catalog order.
  EXPECT_EQ(shownIds(),
            (std::vector<std::string>{"jp-tokyo-01", "sg-01", "us-west-01", "de-fra-01", "jp-osaka-cold", "us-east-01"}))
      << "catalog order";

  search("日本");
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"jp-tokyo-01", "jp-osaka-cold"}));
  // Surrounding spaces are ignored, and the raw code matches the same nodes as the country name.
  search("  jp ");
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"jp-tokyo-01", "jp-osaka-cold"}));
  search("GERMANY");
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"de-fra-01"}));
  search("弗吉尼亚");
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"us-east-01"}));

  // A search with no match hides the grid and shows the filter-empty text, not the text for an
  // empty catalog.
  search("火星");
  EXPECT_TRUE(shownIds().empty());
  EXPECT_FALSE(shown("compact-node-grid"));
  EXPECT_EQ(find<Gtk::Label>("catalog-empty").get_text(), "没有符合筛选条件的节点。");

  // A notification while typing keeps the text, the focus and every card.
  auto& field = find<Gtk::Entry>("node-search");
  field.grab_focus();
  field.set_text("东京");
  field.set_position(-1);
  settle();
  // The widget's address is kept to check that the card is updated in place, not rebuilt.
  auto* tokyo = &find("node-jp-tokyo-01");
  // A favourite change triggers a sync while the field has focus and holds typed text.
  state().toggleFavorite("sg-01");
  settle();
  EXPECT_EQ(field.get_text(), "东京");
  // The field stays its window's focus widget (whether the window holds the
  // X focus depends on other tests sharing the display).
  EXPECT_TRUE(field.is_focus());
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"jp-tokyo-01"}));
  EXPECT_EQ(&find("node-jp-tokyo-01"), tokyo) << "the card is updated in place";
}

TEST_F(CatalogPageTest, ARefreshedCatalogKeepsCardsByIdInTheNewOrder) {
  open();
  auto* tokyo = &find("node-jp-tokyo-01");
  auto* frankfurt = &find("node-de-fra-01");
  // Edits the server's fixture, so the next refresh fetches the new list.
  auto& nodes = server.controller().fixture().nodes;
  // Frankfurt moves first and is renamed, Singapore goes, a new node comes.
  json::array next{nodes[3], nodes[0], nodes[2], nodes[4], nodes[5],
                   json::object{{"id", "nl-01"}, {"name", "阿姆斯特丹 01"}, {"country", "NL"}, {"can_connect", true}}};
  next[0].as_object()["name"] = "法兰克福 02";
  // sg-01, the second entry, is left out of the new list.
  nodes = next;
  // Runs the refresh to completion before settling the UI.
  loop.run(state().refresh());
  settle();
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"de-fra-01", "jp-tokyo-01", "us-west-01", "jp-osaka-cold",
                                                  "us-east-01", "nl-01"}));
  EXPECT_FALSE(has("node-sg-01"));
  // The same widget addresses after the refresh: cards are matched by id, not by position.
  EXPECT_EQ(&find("node-jp-tokyo-01"), tokyo);
  EXPECT_EQ(&find("node-de-fra-01"), frankfurt);
  EXPECT_EQ(visibleTexts(find("node-de-fra-01"))[0], "法兰克福 02");
  // The new node's flag takes its accessible name from its country code.
  EXPECT_EQ(find("node-nl-01-flag").get_accessible()->get_name(), "荷兰");
  EXPECT_EQ(chipLabels().front(), "全部 6");
}

// The page keeps what it made of each entry between syncs; a node renamed
// in place (same id, same position) is searched and shown by its new name.
TEST_F(CatalogPageTest, ANodeRenamedInPlaceIsSearchedAndShownByItsNewName) {
  open();
  search("东京");
  ASSERT_EQ(shownIds(), std::vector<std::string>{"jp-tokyo-01"});
  // Same id and same first position, only the name changes on the server.
  server.controller().fixture().nodes[0].as_object()["name"] = "横滨 01";
  loop.run(state().refresh());
  settle();
  // The search for the old name must no longer match.
  EXPECT_TRUE(shownIds().empty());
  search("横滨");
  EXPECT_EQ(shownIds(), std::vector<std::string>{"jp-tokyo-01"});
  EXPECT_EQ(visibleTexts(find("node-jp-tokyo-01"))[0], "横滨 01");
  search("");
  // With the search cleared, the grid's items carry the new name.
  EXPECT_EQ(grid().items()[0].name, "横滨 01");
}

TEST_F(CatalogPageTest, ChipsCountFilterAndToggles) {
  open();
  // Before any measurement, all six nodes count as untested.
  EXPECT_EQ(chipLabels(), (std::vector<std::string>{"全部 6", "检测通过 0", "检测失败 0", "待检测 6"}));
  EXPECT_EQ(activeChips(), (std::vector<std::string>{"catalog-filter-all"}));

  // One pass and one failure move the counts to 1, 1 and 4.
  Peer::measured(state(), "jp-tokyo-01", 42);
  Peer::failed(state(), "sg-01");
  notify();
  EXPECT_EQ(chipLabels(), (std::vector<std::string>{"全部 6", "检测通过 1", "检测失败 1", "待检测 4"}));
  find<Gtk::ToggleButton>("catalog-filter-available").clicked();
  settle();
  EXPECT_EQ(state().filter, CatalogFilter::available);
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"jp-tokyo-01"}));
  find<Gtk::ToggleButton>("catalog-filter-unavailable").clicked();
  settle();
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"sg-01"}));
  find<Gtk::ToggleButton>("catalog-filter-untested").clicked();
  settle();
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"us-west-01", "de-fra-01", "jp-osaka-cold", "us-east-01"}));
  // Pressing the chosen chip again keeps it.
  find<Gtk::ToggleButton>("catalog-filter-untested").clicked();
  settle();
  EXPECT_EQ(activeChips(), (std::vector<std::string>{"catalog-filter-untested"}));

  // Without measurement (the quota is used up) the chips count the
  // controller's flag, and the untested filter stays in force unchosen.
  state().usage = Usage{.quotaBytes = 100, .usedBytes = 100};
  notify();
  // The chips switch to the controller's connect flag: 4 and 2. No status chip is active, yet the
  // untested filter still decides what is shown.
  EXPECT_EQ(chipLabels(), (std::vector<std::string>{"全部 6", "可申请 4", "暂不可用 2"}));
  EXPECT_TRUE(activeChips().empty());
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"us-west-01", "de-fra-01", "jp-osaka-cold", "us-east-01"}));
  // Under the flag, the unavailable chip shows the two nodes the controller refuses.
  find<Gtk::ToggleButton>("catalog-filter-unavailable").clicked();
  settle();
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"jp-osaka-cold", "us-east-01"}));

  find<Gtk::ToggleButton>("catalog-filter-all").clicked();
  settle();
  // Stars one node, so favourites-only narrows the list to it.
  press("node-de-fra-01-favorite");
  find<Gtk::ToggleButton>("catalog-favorites-only").clicked();
  settle();
  EXPECT_TRUE(app->dashboard()->favoritesOnly);
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"de-fra-01"}));
  // Recent-only on top of favourites-only leaves nothing, and the page shows the filter-empty
  // text.
  find<Gtk::ToggleButton>("catalog-recent-only").clicked();
  settle();
  EXPECT_TRUE(shownIds().empty()) << "nothing was connected in this run";
  EXPECT_EQ(find<Gtk::Label>("catalog-empty").get_text(), "没有符合筛选条件的节点。");
  EXPECT_EQ(activeChips(), (std::vector<std::string>{"catalog-filter-all", "catalog-favorites-only", "catalog-recent-only"}));
}

TEST_F(CatalogPageTest, EmptyCatalogShowsZeroAndItsText) {
  // An empty node list on the server before signing in.
  server.controller().fixture().nodes = json::array{};
  open();
  EXPECT_EQ(chipLabels(), (std::vector<std::string>{"全部 0", "检测通过 0", "检测失败 0", "待检测 0"}));
  EXPECT_FALSE(shown("compact-node-grid"));
  // An empty catalog has its own text, distinct from the one for a filter that matches nothing.
  EXPECT_EQ(find<Gtk::Label>("catalog-empty").get_text(), "尚未取得目录。请刷新或检查管理端连接。");
}

TEST_F(CatalogPageTest, GridColumnsFollowTheWidthItIsGiven) {
  open();
  // Pairs of grid width and expected columns at each side of every step. For example, 740 gives 4
  // columns and 739 gives 3.
  const std::pair<int, int> cases[] = {{740, 4}, {739, 3}, {540, 3}, {539, 2}, {296, 2}, {295, 1}};
  for (const auto& [width, columns] : cases) {
    setGridWidth(width);
    EXPECT_EQ(grid().columns(), columns) << width;
    // Equal cards with 10 pixels between them, rows filled from the left.
    const auto& items = grid().items();
    // Integer width per card after the gaps. At 740 with 4 columns this is (740−30)/4 = 177, so
    // the check allows one pixel either way.
    const int cardWidth = (width - (columns - 1) * 10) / columns;
    EXPECT_NEAR(cardWidget(items[0].id).get_allocated_width(), cardWidth, 1) << width;
    Gtk::Allocation first = cardWidget(items[0].id).get_allocation();
    Gtk::Allocation next = cardWidget(items[1].id).get_allocation();
    // With more than one column the second card sits 10 pixels to the right on the same row. With
    // one column it sits exactly 10 pixels below.
    if (columns > 1) {
      EXPECT_NEAR(next.get_x() - (first.get_x() + first.get_width()), 10, 1) << width;
      EXPECT_EQ(next.get_y(), first.get_y());
    } else {
      EXPECT_EQ(next.get_y() - (first.get_y() + first.get_height()), 10);
    }
  }
}

TEST_F(CatalogPageTest, CardsShowStatusWordsAndMeasurementProgressInPlace) {
  open();
  // Each card's last two texts are its status word and measurement line. Unauthorised, refused and
  // untested nodes each show their own word.
  EXPECT_EQ(cardTexts("us-east-01"), (std::vector<std::string>{"未授权", "本机延迟 —"}));
  EXPECT_EQ(cardTexts("jp-osaka-cold"), (std::vector<std::string>{"暂不可用", "本机延迟 —"}));
  EXPECT_EQ(cardTexts("jp-tokyo-01"), (std::vector<std::string>{"尚未检测", "本机延迟 —"}));
  auto* card = &find("node-jp-tokyo-01");

  // Steps the node through queued, active, and active with a speed.
  Peer::queue(state(), "jp-tokyo-01");
  notify();
  EXPECT_EQ(cardTexts("jp-tokyo-01").front(), "等待检测");
  Peer::queue(state(), "jp-tokyo-01", true);
  notify();
  EXPECT_EQ(cardTexts("jp-tokyo-01").front(), "检测中");
  // A speed of 12.46 is shown with one decimal: "12.5 Mbps".
  Peer::queue(state(), "jp-tokyo-01", true, 12.46);
  notify();
  EXPECT_EQ(cardTexts("jp-tokyo-01"), (std::vector<std::string>{"测速中", "12.5 Mbps"}));
  // Progress is cleared before the result, so the card shows the measurement rather than a stage.
  Peer::clearProgress(state());
  Peer::measured(state(), "jp-tokyo-01", 42);
  notify();
  EXPECT_EQ(cardTexts("jp-tokyo-01"), (std::vector<std::string>{"检测通过", "本机 HTTPS 42 ms"}));

  // Connected to the first node: only its card gets the `connected` style class, and the card is
  // still the same widget.
  state().activeNode = state().nodes.front();
  state().phase = ConnectionPhase::connected;
  notify();
  EXPECT_EQ(cardTexts("jp-tokyo-01").front(), "已连接");
  EXPECT_TRUE(find("node-jp-tokyo-01").get_style_context()->has_class("connected"));
  EXPECT_FALSE(find("node-sg-01").get_style_context()->has_class("connected"));
  EXPECT_EQ(&find("node-jp-tokyo-01"), card);
  state().phase = ConnectionPhase::disconnected;
  state().activeNode.reset();
  notify();
  EXPECT_FALSE(find("node-jp-tokyo-01").get_style_context()->has_class("connected"));
}

TEST_F(CatalogPageTest, FavouriteStarsAndNamesForAssistiveTools) {
  open();
  auto& star = find<Gtk::Button>("node-jp-tokyo-01-favorite");
  // The tooltip holds only the action, while the accessible name adds the node's name.
  EXPECT_EQ(star.get_tooltip_text(), "收藏");
  EXPECT_EQ(accessibleName(star), "收藏 东京 01");
  EXPECT_EQ(accessibleId(star), "node-jp-tokyo-01-favorite");
  press("node-jp-tokyo-01-favorite");
  settle();
  EXPECT_TRUE(state().favorites.contains("jp-tokyo-01"));
  EXPECT_EQ(star.get_tooltip_text(), "取消收藏");
  EXPECT_EQ(accessibleName(star), "取消收藏 东京 01");

  EXPECT_EQ(accessibleName(find("node-jp-tokyo-01-flag")), "日本");
  EXPECT_EQ(accessibleName(find("node-de-fra-01-flag")), "德国");
  EXPECT_EQ(accessibleId(find("node-jp-tokyo-01")), "node-jp-tokyo-01");
  // The card's accessible name joins the fixed prefix, the node name, the status word and the
  // measurement line with commas.
  EXPECT_EQ(accessibleName(find("node-jp-tokyo-01")), "查看节点详情：东京 01，尚未检测，本机延迟 —");
  EXPECT_EQ(accessibleName(find("node-search")), "按名称或国家搜索节点");
  EXPECT_EQ(accessibleName(find("catalog-filter-untested")), "按状态筛选：待检测 6");
}

TEST_F(CatalogPageTest, DetailsSheetLines) {
  auto& nodes = server.controller().fixture().nodes;
  // A node with a country the page has no name for, denied authorisation, and neither connect nor
  // direct test allowed.
  nodes.push_back(json::object{{"id", "mars-01"}, {"name", "火星 01"}, {"country", "Mars"}, {"authorization", "denied"},
                               {"can_connect", false}, {"can_test_direct", false}});
  open();
  EXPECT_EQ(cardTexts("mars-01").front(), "未授权");

  openSheet("jp-tokyo-01");
  EXPECT_EQ(sheetLine("node-details-title"), "东京 01");
  EXPECT_EQ(sheetLine("node-details-country"), "日本 · 主力");
  EXPECT_EQ(sheetLine("node-details-reason"), "可申请连接");
  EXPECT_EQ(sheetLine("node-details-plan"), "供应商套餐：2.00 TiB · 剩余：1.50 TiB");
  EXPECT_TRUE(sheetLine("node-details-provider-record").starts_with("供应商记录："));
  EXPECT_TRUE(sheetLine("node-details-server-probe").ends_with(" · 38 ms"));
  // An empty line means the mode-missing line is hidden, because the current mode is available.
  EXPECT_EQ(sheetLine("node-details-mode-missing"), "");
  EXPECT_EQ(sheetButton().get_label(), "连接");
  EXPECT_TRUE(sheetButton().is_sensitive());
  EXPECT_TRUE(sheetDialog().get_modal());
  // Along the bottom edge of the window.
  int windowX = 0, windowY = 0, sheetX = 0, sheetY = 0;
  // Both origins are in root coordinates, so the sheet's bottom edge must equal the window's
  // bottom edge.
  window->get_window()->get_origin(windowX, windowY);
  sheetDialog().get_window()->get_origin(sheetX, sheetY);
  EXPECT_EQ(sheetY + sheetDialog().get_allocated_height(), windowY + window->get_allocated_height());
  // The sheet's close button must leave no dialog open.
  dynamic_cast<Gtk::Button*>(findWidget(sheetDialog(), "node-details-close"))->clicked();
  settle();
  EXPECT_EQ(sheet(), nullptr);

  openSheet("us-east-01");
  EXPECT_EQ(sheetLine("node-details-reason"), "当前套餐不含该节点") << "the controller's own reason";
  // A delete-event response closes the sheet like the close button does.
  sheetDialog().response(Gtk::RESPONSE_DELETE_EVENT);
  settle();

  openSheet("mars-01");
  // An unknown country is shown as given, with an unknown level.
  EXPECT_EQ(sheetLine("node-details-country"), "Mars · 等级未知");
  EXPECT_EQ(sheetLine("node-details-reason"), "当前账号无此节点权限");
  EXPECT_EQ(sheetLine("node-details-plan"), "供应商套餐：未知 · 剩余：未知");
  // Lines with no data are hidden.
  EXPECT_EQ(sheetLine("node-details-provider-record"), "");
  EXPECT_EQ(sheetLine("node-details-server-probe"), "");
  EXPECT_EQ(sheetButton().get_label(), "不可连接");
  EXPECT_FALSE(sheetButton().is_sensitive());
}

// The window manager's close (or Escape) answers the sheet once.
TEST_F(CatalogPageTest, ClosingTheSheetFromTheWindowManagerAnswersOnce) {
  open();
  auto& opened = openSheet("jp-tokyo-01");
  std::vector<int> answers;
  // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK. Each
  // response the dialog emits is recorded.
  g_signal_connect(opened.dialog(), "response", G_CALLBACK(+[](GtkDialog*, gint answer, gpointer data) {
                     static_cast<std::vector<int>*>(data)->push_back(answer);
                   }),
                   &answers);
  // A hand-made delete event on the sheet's GdkWindow, dispatched as the window manager's close
  // would arrive.
  GdkEventAny event{};
  event.type = GDK_DELETE;
  event.window = gtk_widget_get_window(opened.widget());
  gtk_main_do_event(reinterpret_cast<GdkEvent*>(&event));
  settle();
  // Exactly one response, the delete event. A second answer from the same close would show up
  // here.
  EXPECT_EQ(answers, std::vector<int>{GTK_RESPONSE_DELETE_EVENT});
  EXPECT_EQ(sheet(), nullptr);
}

TEST_F(CatalogPageTest, SheetClosesWhenTheSessionEnds) {
  open();
  openSheet("jp-tokyo-01");
  // Logging out returns the app to the login page, and the sheet must not outlive the session.
  loop.run(state().logout());
  waitFor([&] { return app->loginPage() != nullptr; });
  settle();
  EXPECT_EQ(app->openDialog(), nullptr);
}

TEST_F(CatalogPageTest, SheetButtonFollowsConnectionAndMode) {
  open();
  // nodes[1] is sg-01, so the sheet opened next is the connected node's own.
  state().activeNode = state().nodes[1];
  state().phase = ConnectionPhase::connected;
  notify();
  openSheet("sg-01");
  EXPECT_FALSE(sheetButton().is_sensitive()) << "not even the connected node's own";
  sheetDialog().response(Gtk::RESPONSE_CLOSE);
  settle();
  openSheet("jp-tokyo-01");
  EXPECT_EQ(sheetButton().get_label(), "连接");
  // While any node is connected, the connect button of another node is disabled too.
  EXPECT_FALSE(sheetButton().is_sensitive());

  // The open sheet follows the state.
  state().phase = ConnectionPhase::disconnected;
  state().activeNode.reset();
  notify();
  EXPECT_TRUE(sheetButton().is_sensitive());
  // Switching to a mode the build lacks shows the mode-missing line and disables the button.
  // Switching back re-enables it.
  state().mode = ConnectionMode::pac;  // a mode this build does not offer
  notify();
  EXPECT_EQ(sheetLine("node-details-mode-missing"), "当前安装包没有此连接模式。");
  EXPECT_FALSE(sheetButton().is_sensitive());
  state().mode = ConnectionMode::localProxy;
  notify();
  EXPECT_TRUE(sheetButton().is_sensitive());

  // Without a confirmation the sheet's answer goes straight to the state.
  sheetButton().clicked();
  settle();
  EXPECT_EQ(app->openDialog(), nullptr);
}

// A long catalog: cards exist only for the rows in and next to the view,
// scrolling hands them to the rows that come in, and the layout still
// spans every node, each row as tall as its tallest card, also the rows
// far from the view whose names are measured after the first frame.
TEST_F(CatalogPageTest, ALongCatalogKeepsCardsOnlyNearTheView) {
  auto& nodes = server.controller().fixture().nodes;
  nodes.clear();
  // 400 nodes in 4 columns make 100 rows.
  constexpr int count = 400;
  for (int i = 0; i < count; ++i) {
    const std::string id = "n-" + std::to_string(i);
    // Nodes 5 (second row, four columns) and 390 (row 98) have names that
    // take two lines.
    const std::string name =
        i == 5 || i == 390 ? "一个名字很长很长需要折成两行的节点" : "节点 " + std::to_string(i);
    nodes.push_back(json::object{{"id", id}, {"name", name}, {"country", "JP"}, {"can_connect", true}});
  }
  open();
  ASSERT_EQ(grid().items().size(), std::size_t{count});
  ASSERT_EQ(grid().columns(), 4);
  // Only rows near the view get cards: more than two rows' worth, far fewer than all 400.
  const std::size_t made = grid().cardCount();
  EXPECT_GT(made, std::size_t{8});
  EXPECT_LT(made, std::size_t{100}) << "cards only near the view";

  // Rows: the second is as tall as its two-line card, the others as one
  // line; all 100 rows are laid out.
  auto height = [&](const std::string& id) { return cardWidget(id).get_allocated_height(); };
  auto natural = [&](const std::string& id) {
    int minimum = 0;
    int preferred = 0;
    auto* card = &cardWidget(id);
    card->get_preferred_height_for_width(card->get_allocated_width(), minimum, preferred);
    return preferred;
  };
  // The card's height must equal its preferred height at its allocated width.
  EXPECT_EQ(height("n-5"), natural("n-5"));
  EXPECT_EQ(height("n-4"), height("n-5")) << "a row is as tall as its tallest card";
  EXPECT_GT(height("n-5"), height("n-0"));
  EXPECT_EQ(height("n-0"), natural("n-0"));
  const int oneLine = height("n-0");
  const int twoLines = height("n-5");
  EXPECT_TRUE(grid().measured());
  // 98 one-line rows, the two-line rows of nodes 5 and 390, and 99 gaps of 10 pixels.
  EXPECT_EQ(gridWidget().get_allocated_height(), 98 * oneLine + 2 * twoLines + 99 * 10);

  // To the end: the last rows get cards, the first give theirs back, and
  // no more are made than the view needs.
  auto& page = find<Gtk::ScrolledWindow>("compact-catalog");
  auto adjustment = page.get_vadjustment();
  // Scrolls to the very bottom: the upper bound minus one page.
  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  settle();
  // The first row gave its card back, and the last row has one.
  EXPECT_EQ(grid().cardFor("n-0"), nullptr);
  ASSERT_NE(grid().cardFor("n-399"), nullptr);
  EXPECT_TRUE(shown("node-n-399"));
  EXPECT_FALSE(has("node-n-0"));
  EXPECT_LT(grid().cardCount(), std::size_t{100});
  EXPECT_EQ(visibleTexts(find("node-n-399"))[0], "节点 399");
  EXPECT_EQ(accessibleId(find("node-n-399")), "node-n-399");
  // The last card's bottom edge must meet the grid's bottom edge.
  EXPECT_EQ(cardWidget("n-399").get_allocation().get_y() + height("n-399"),
            gridWidget().get_allocation().get_y() + gridWidget().get_allocated_height());
  // n-391 shares row 98 with n-390's long name, so it has the two-line height.
  EXPECT_EQ(height("n-391"), twoLines) << "the far row with a long name";

  // The last card made below the view takes the focus: it scrolls into
  // view and the rows after it get cards. Cards beyond the view are made a
  // few at a time, frame by frame: wait until one lies below it.
  adjustment->set_value(0);
  settle();
  const auto& items = grid().items();
  std::size_t last = 0;
  // Each poll finds the last card in an unbroken run from the start. It stops once that card's
  // bottom reaches past the view's bottom edge.
  waitFor([&] {
    last = 0;
    while (grid().cardFor(items[last + 1].id)) ++last;
    const auto placed = cardWidget(items[last].id).get_allocation();
    return placed.get_y() + placed.get_height() > adjustment->get_value() + adjustment->get_page_size();
  });
  // Four items on is one row further down, which must not have a card yet.
  const std::string below = items[last + 4].id;
  ASSERT_EQ(grid().cardFor(below), nullptr);
  find("node-" + items[last].id).grab_focus();
  // Focusing the card must scroll the view and make cards for the rows after it.
  waitFor([&] { return grid().cardFor(below) != nullptr; });
  EXPECT_GT(adjustment->get_value(), 0);
  EXPECT_LT(grid().cardCount(), std::size_t{100});

  // A card handed over opens its new node.
  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  settle();
  press("node-n-399");
  settle();
  ASSERT_NE(sheet(), nullptr);
  EXPECT_EQ(sheet()->node().id, "n-399");
}

// The card holding the focus is not handed to another node when it scrolls
// far out of view: it keeps its node and the focus, there and back.
TEST_F(CatalogPageTest, AFocusedCardKeepsItsNodeAndTheFocusWhileScrolledAway) {
  auto& nodes = server.controller().fixture().nodes;
  nodes.clear();
  for (int i = 0; i < 400; ++i) {
    nodes.push_back(json::object{{"id", "n-" + std::to_string(i)}, {"name", "节点 " + std::to_string(i)},
                                 {"country", "JP"}, {"can_connect", true}});
  }
  open();
  // Keeps both the grid's card widget for n-1 and its named widget, to compare after scrolling.
  GtkWidget* card = grid().cardFor("n-1")->widget();
  GtkWidget* focused = find("node-n-1").gobj();
  gtk_widget_grab_focus(focused);
  ASSERT_EQ(gtk_window_get_focus(window->gobj()), focused);

  auto adjustment = find<Gtk::ScrolledWindow>("compact-catalog").get_vadjustment();
  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  settle();
  EXPECT_EQ(grid().cardFor("n-0"), nullptr) << "its neighbours gave their cards back";
  ASSERT_NE(grid().cardFor("n-399"), nullptr);
  // After scrolling to the end, n-1 must still have the same card while n-0 has none.
  EXPECT_EQ(grid().cardFor("n-1") ? grid().cardFor("n-1")->widget() : nullptr, card);
  EXPECT_EQ(gtk_window_get_focus(window->gobj()), focused);
  EXPECT_LT(grid().cardCount(), std::size_t{100});

  adjustment->set_value(0);
  settle();
  // Back at the top, the focus has not moved and the card still shows n-1.
  EXPECT_EQ(gtk_window_get_focus(window->gobj()), focused);
  EXPECT_TRUE(shown("node-n-1"));
  EXPECT_EQ(visibleTexts(find("node-n-1"))[0], "节点 1");
}

TEST_F(CatalogPageTest, SystemProxyModeAsksFirstAndCancelStartsNothing) {
  open();
  // System-proxy mode makes the sheet's connect ask first.
  state().setMode(ConnectionMode::systemProxy);
  settle();
  openSheet("jp-tokyo-01");
  sheetButton().clicked();
  waitFor([&] { return dynamic_cast<ui::ConnectionModeDialog*>(app->openDialog()) != nullptr; });
  settle();
  auto* dialog = Glib::wrap(app->openDialog()->dialog());
  EXPECT_EQ(dialog->get_title(), "启用当前用户系统代理？");
  EXPECT_EQ(visibleTexts(*dialog),
            (std::vector<std::string>{"启用当前用户系统代理？",
                                      "通过验证后，将改变本机用户的系统代理设置。遵循该设置的应用可能受影响；断开时恢复本 App "
                                      "的更改。",
                                      "取消", "连接"}));
  dynamic_cast<Gtk::Button*>(findWidget(*dialog, "confirm-connection-mode-cancel"))->clicked();
  settle();
  EXPECT_EQ(app->openDialog(), nullptr);
  // Cancelling starts nothing: no grant request reaches the server and the phase stays
  // disconnected.
  EXPECT_EQ(requests("POST", "/v1/connect/grants"), 0);
  EXPECT_EQ(state().phase, ConnectionPhase::disconnected);

  // Dismissing it is a no as well; the automatic choice asks the same.
  press("compact-auto-connect");
  waitFor([&] { return dynamic_cast<ui::ConnectionModeDialog*>(app->openDialog()) != nullptr; });
  // A window-manager close of the question counts as a no. No grant is requested and automatic
  // connection stays off.
  GdkEventAny event{};
  event.type = GDK_DELETE;
  event.window = gtk_widget_get_window(app->openDialog()->widget());
  gtk_main_do_event(reinterpret_cast<GdkEvent*>(&event));
  settle();
  EXPECT_EQ(app->openDialog(), nullptr);
  EXPECT_EQ(requests("POST", "/v1/connect/grants"), 0);
  EXPECT_FALSE(state().automaticActive());
}

}  // namespace
}  // namespace velt::test
