// The connection card in a real window: its title and controls per phase,
// the details of a verified connection with the copy button, the quota and
// no-core situations, and the disconnect button.

#include <atk/atk.h>
#include <gtest/gtest.h>
#include <gtkmm/expander.h>

#include "app/ui/clipboard.h"
#include "tests/ui/state_peer.h"
#include "tests/ui/ui_fixture.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;
using Peer = VpnStateTestPeer;

// Fixture helpers that read the card's labels, buttons and icon. Tests change `state()` fields
// directly and then call `notify()` before reading any widget.
class ConnectionCardTest : public UiTest {
 protected:
  // Every test signs in first, so the card and its named widgets exist before `find` looks them
  // up.
  void open() {
    start();
    signIn();
  }
  // Assigning state fields does not update the card by itself. `Peer::notify` announces the
  // change, and `settle` lets GTK process the resulting sync so the widgets reflect it.
  void notify() {
    Peer::notify(state());
    settle();
  }
  std::string text(const std::string& name) { return find<Gtk::Label>(name).get_text(); }
  std::string title() { return text("compact-connection-title"); }
  // Hidden, or the label and whether it is enabled.
  std::string button(const std::string& name) {
    // Returns "hidden", or the label with " disabled" appended when the button is insensitive,
    // e.g. "取消 disabled".
    if (!shown(name)) return "hidden";
    auto& widget = find<Gtk::Button>(name);
    std::string label = widget.get_label();
    if (label.empty()) label = visibleTexts(widget).back();
    return label + (widget.is_sensitive() ? "" : " disabled");
  }
  // The file of the card's status icon.
  std::string icon() {
    // Walks the card's widget tree depth-first and keeps the last image with the "connection-icon"
    // style class. It returns "none" when there is no such image or its icon is not a file icon.
    GtkWidget* image = nullptr;
    std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
      if (GTK_IS_IMAGE(widget) && gtk_style_context_has_class(gtk_widget_get_style_context(widget), "connection-icon")) {
        image = widget;
      } else if (GTK_IS_CONTAINER(widget)) {
        g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child; child = child->next) visit(GTK_WIDGET(child->data));
      }
    };
    visit(find("compact-connection-card").gobj());
    GIcon* gicon = nullptr;
    if (image) gtk_image_get_gicon(GTK_IMAGE(image), &gicon, nullptr);
    if (!G_IS_FILE_ICON(gicon)) return "none";
    // The basename is copied into the returned std::string before `g_autofree` releases it.
    g_autofree gchar* name = g_file_get_basename(g_file_icon_get_file(G_FILE_ICON(gicon)));
    return name;
  }
  // Back to the state's own idea of an idle connection.
  void reset() {
    state().phase = ConnectionPhase::disconnected;
    state().activeNode.reset();
    state().evidence.reset();
    state().connectedAt.reset();
    state().reconnectAttempt.reset();
    // Passing nullopt ends any wait for a network route that an earlier case started.
    VpnStateTestPeer::awaitRoute(state(), std::nullopt);
    state().automaticAttempt.reset();
    state().automaticConnecting = false;
    state().automaticTotal = state().automaticDone = 0;
    state().measuring = false;
  }
};

TEST_F(ConnectionCardTest, TitleAndControlsFollowThePhase) {
  open();
  struct Case {
    const char* what;
    std::function<void(VpnState&)> set;
    const char* title;
    const char* disconnect;
    const char* automatic;
  };
  // Each case gives the expected title, disconnect button and automatic-choice button. The "idle"
  // case changes nothing, so it checks the defaults.
  const Case cases[] = {
      {"idle", [](VpnState&) {}, "未连接", "hidden", "自动选择"},
      {"authorizing", [](VpnState& s) { s.phase = ConnectionPhase::authorizing; }, "正在请求连接授权", "取消", "hidden"},
      {"connected",
       [](VpnState& s) {
         s.phase = ConnectionPhase::connected;
         s.activeNode = s.nodes.front();
       },
       "已连接", "断开", "hidden"},
      {"stopping", [](VpnState& s) { s.phase = ConnectionPhase::stopping; }, "正在断开", "取消 disabled", "hidden"},
      {"failed", [](VpnState& s) { s.phase = ConnectionPhase::failed; }, "连接未通过", "断开", "自动选择"},
      {"reconnecting",
       [](VpnState& s) {
         s.phase = ConnectionPhase::authorizing;
         // Setting `reconnectAttempt` to the current attempt turns the authorizing title into the
         // reconnect title.
         s.reconnectAttempt = s.attempt;
       },
       "正在自动重连", "取消", "hidden"},
      {"reconnect waiting", [](VpnState& s) { s.reconnectAttempt = s.attempt; }, "正在自动重连", "取消", "hidden"},
      {"reconnect waiting for the network",
       [](VpnState& s) {
         s.reconnectAttempt = s.attempt;
         // The same reconnect state with a route awaited reports waiting for the network instead.
         VpnStateTestPeer::awaitRoute(s, "203.0.113.7");
       },
       "正在等待网络恢复", "取消", "hidden"},
      {"automatic fetching", [](VpnState& s) { s.automaticAttempt = s.attempt; }, "正在获取候选节点", "取消",
       "hidden"},
      {"automatic testing",
       [](VpnState& s) {
         s.automaticAttempt = s.attempt;
         // With 2 of 5 candidates done, the title reads "正在检测 2/5".
         s.automaticTotal = 5;
         s.automaticDone = 2;
       },
       "正在检测 2/5", "取消", "hidden"},
      {"automatic connecting",
       [](VpnState& s) {
         s.automaticAttempt = s.attempt;
         s.automaticConnecting = true;
         // While automatic connecting is under way, the title names the active node, here
         // `nodes[1]`.
         s.phase = ConnectionPhase::verifying;
         s.activeNode = s.nodes[1];
       },
       "正在连接 · 新加坡 01", "取消", "hidden"},
  };
  // Each case starts from a reset state, applies its setter, syncs, and then checks all four
  // outputs against the table.
  for (const auto& c : cases) {
    reset();
    c.set(state());
    notify();
    EXPECT_EQ(title(), c.title) << c.what;
    // A shield with a tick once connected, an outlined padlock and globe before.
    EXPECT_EQ(icon(), state().phase == ConnectionPhase::connected ? "velt-shield-safe-symbolic.symbolic.png"
                                                                  : "velt-vpn-lock-symbolic.symbolic.png")
        << c.what;
    EXPECT_EQ(button("compact-disconnect"), c.disconnect) << c.what;
    EXPECT_EQ(button("compact-auto-connect"), c.automatic) << c.what;
  }
  // The last case leaves the card connecting, so the state is returned to idle afterwards.
  reset();
  notify();
}

TEST_F(ConnectionCardTest, ModeLineNodeLineAndBatchButton) {
  open();
  EXPECT_EQ(text("compact-connection-mode"), "网络模式：仅本机代理");
  // The node line is hidden while there is no active node.
  EXPECT_FALSE(shown("compact-connection-node"));
  EXPECT_EQ(button("compact-batch-measure"), "批量检测");
  state().setMode(ConnectionMode::systemProxy);
  // A connecting phase keeps batch measuring disabled.
  state().phase = ConnectionPhase::connecting;
  state().activeNode = state().nodes[3];
  notify();
  EXPECT_EQ(text("compact-connection-mode"), "网络模式：系统代理");
  EXPECT_EQ(text("compact-connection-node"), "法兰克福 01 · 德国");
  EXPECT_EQ(button("compact-batch-measure"), "批量检测 disabled");
  // A running pass turns the batch button into an enabled stop button, even while connecting.
  state().measuring = true;
  notify();
  EXPECT_EQ(button("compact-batch-measure"), "停止检测");
  reset();
  notify();
}

// Controls that cannot act: the automatic choice during a manual pass (in
// system-proxy mode it would even ask first), and a pass whose quota ran
// out meanwhile keeps its stop button.
TEST_F(ConnectionCardTest, DuringAPassTheAutomaticChoiceWaitsAndStopStays) {
  open();
  state().setMode(ConnectionMode::systemProxy);
  state().measuring = true;
  notify();
  EXPECT_EQ(button("compact-auto-connect"), "自动选择 disabled");
  // `gtk_button_clicked` emits the signal even on an insensitive button. This checks that the
  // click handler itself refuses to open a confirmation.
  gtk_button_clicked(GTK_BUTTON(find("compact-auto-connect").gobj()));
  settle();
  EXPECT_EQ(app->openDialog(), nullptr) << "no confirmation for a run that cannot start";

  // Used bytes equal to the quota means the quota has run out. The banner appears, and the running
  // pass keeps its stop button.
  state().usage = Usage{.quotaBytes = 1000, .usedBytes = 1000};
  notify();
  EXPECT_TRUE(shown("compact-quota-banner"));
  EXPECT_EQ(button("compact-batch-measure"), "停止检测");

  // Once the pass ends with the quota exhausted, the batch button disappears entirely.
  state().measuring = false;
  notify();
  EXPECT_EQ(button("compact-batch-measure"), "hidden");
  // Clearing usage brings the automatic choice back, enabled.
  state().usage.reset();
  notify();
  EXPECT_EQ(button("compact-auto-connect"), "自动选择");
}

TEST_F(ConnectionCardTest, ConnectedDetailsAndTheCopyButton) {
  open();
  EXPECT_FALSE(shown("compact-connection-details"));
  state().phase = ConnectionPhase::connected;
  state().activeNode = state().nodes.front();
  state().evidence = std::make_shared<ConnectionEvidence>(
      ConnectionEvidence{.exitIp = "203.0.113.7", .exitCountry = "JP", .verified = true, .localProxyPort = 18080});
  // Connected 95 min 7 s ago, which reads 01:35:07. Only "01:35:0" is checked, so a few seconds
  // may pass before the label is read.
  state().connectedAt = state().now() - 95min - 7s;
  notify();
  auto& details = find<Gtk::Expander>("compact-connection-details");
  EXPECT_TRUE(shown("compact-connection-details"));
  EXPECT_FALSE(details.get_expanded()) << "collapsed at first";
  details.set_expanded(true);
  settle();
  EXPECT_TRUE(text("compact-connection-duration").starts_with("连接时长：01:35:0"));
  EXPECT_EQ(text("compact-connection-exit"), "观测出口：203.0.113.7 / JP");
  EXPECT_EQ(button("compact-copy-proxy"), "127.0.0.1:18080");
  // The accessible name states both the action and the address, since the visible label shows only
  // the address.
  EXPECT_EQ(atk_object_get_name(gtk_widget_get_accessible(find("compact-copy-proxy").gobj())),
            std::string("复制本机代理地址 127.0.0.1:18080"));

  press("compact-copy-proxy");
  settle();
  // Reads the system clipboard through the event loop to confirm that the press copied exactly the
  // shown address.
  EXPECT_EQ(loop.run(ui::readClipboardText(ui::systemClipboard())), "127.0.0.1:18080");
  EXPECT_FALSE(app->toast().showing()) << "copied without any message";

  // Expanded details stay expanded across syncs; a new connection starts
  // collapsed again.
  notify();
  // A sync of the same connection keeps the user's expansion.
  EXPECT_TRUE(details.get_expanded());
  reset();
  notify();
  EXPECT_FALSE(shown("compact-connection-details"));
  // This evidence has no local proxy port and there is no `connectedAt`, so no duration is shown
  // and nothing can be copied.
  state().evidence = std::make_shared<ConnectionEvidence>(ConnectionEvidence{.exitIp = "203.0.113.8", .exitCountry = "SG"});
  state().phase = ConnectionPhase::connected;
  notify();
  EXPECT_FALSE(details.get_expanded());
  EXPECT_FALSE(shown("compact-connection-duration"));
  // `get_visible` is checked rather than `shown`, because the collapsed expander hides its
  // children either way.
  EXPECT_FALSE(find("compact-copy-proxy").get_visible()) << "no local port, nothing to copy";
  reset();
  notify();
}

TEST_F(ConnectionCardTest, QuotaBannerReplacesTheAutomaticChoice) {
  open();
  state().usage = Usage{.quotaBytes = 1000, .usedBytes = 1000};
  notify();
  EXPECT_TRUE(shown("compact-quota-banner"));
  // The banner's first label carries the exhausted-quota message, and both the automatic and batch
  // buttons are hidden.
  EXPECT_EQ(firstLabel(find("compact-quota-banner")), "本月账号额度已用完，连接与订阅暂不可用。");
  EXPECT_EQ(button("compact-auto-connect"), "hidden");
  EXPECT_EQ(button("compact-batch-measure"), "hidden");
}

TEST_F(ConnectionCardTest, WithoutCoreModes) {
  // The core offers nothing before the window starts, so the card is built in its no-core form.
  core->offered.clear();
  open();
  EXPECT_EQ(text("compact-no-core"), "此构建没有已启用的原生 VPN 核心，仍可查看节点和用量。");
  EXPECT_TRUE(shown("compact-no-core"));
  EXPECT_EQ(button("compact-auto-connect"), "自动选择 disabled");
  EXPECT_EQ(text("compact-connection-mode"), "网络模式：仅本机代理") << "the chosen mode is shown anyway";
}

TEST_F(ConnectionCardTest, DisconnectButtonRunsTheDisconnect) {
  open();
  state().phase = ConnectionPhase::failed;
  notify();
  press("compact-disconnect");
  // Stopping runs asynchronously, so the test waits for the phase to change before reading the
  // card.
  waitFor([&] { return state().phase == ConnectionPhase::disconnected; });
  settle();
  EXPECT_EQ(core->stops, 1);
  EXPECT_EQ(button("compact-disconnect"), "hidden");

  // A failing stop is the state's to report; the button drops the error.
  core->stopFailure = "无法停止本机核心";
  state().phase = ConnectionPhase::failed;
  notify();
  press("compact-disconnect");
  // Waits for the second stop and for the attempt to finish, so the phase and notice checked next
  // are final.
  waitFor([&] { return core->stops == 2 && !state().connecting(); });
  settle();
  EXPECT_EQ(state().phase, ConnectionPhase::failed);
  EXPECT_EQ(state().notice.value_or(""), "无法停止本机核心");
  EXPECT_EQ(title(), "连接未通过");
  core->stopFailure.reset();
}

}  // namespace
}  // namespace velt::test
