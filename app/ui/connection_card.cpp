/*
 * Builds the compact connection card and keeps it in step with the VPN state. The constructor
 * creates the widgets once, wires each button to a static trampoline that forwards to a member,
 * and hides every row whose visibility sync decides. sync then derives connectionFacts and
 * connectionControls from the state and only changes texts, visibility and sensitivity, with
 * syncDetails handling the expander's lines. Button actions go back to the state: disconnect
 * spawns a coroutine on the shared state, measuring and automatic connection launch through the
 * state, and copying spawns a clipboard write.
 */
#include "app/ui/connection_card.h"

#include "app/app_state/vpn_state.h"
#include "app/start/icon_image.h"
#include "app/start/widget_text.h"
#include "app/ui/clipboard.h"
#include "app/ui/connection_confirmation.h"
#include "app/ui/dashboard.h"
#include "app/ui/mode_selector.h"
#include "app/ui/texts.h"
#include "app/ui/velt_app.h"
#include "app/ui/widgets.h"

namespace velt::ui {

namespace {

// An icon and a label centred in `button`; returns the label.
GtkLabel* buttonContent(GtkWidget* button, const char* iconName, const char* text) {
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  pack(content, newIconImage(iconName, GTK_ICON_SIZE_BUTTON));
  GtkWidget* label = gtk_label_new(text);
  pack(content, label);
  gtk_widget_set_halign(content, GTK_ALIGN_CENTER);
  gtk_container_add(GTK_CONTAINER(button), content);
  return GTK_LABEL(label);
}

}  // namespace

ConnectionCard::ConnectionCard(Dashboard& dashboard)
    : OwnedWidget(gtk_box_new(GTK_ORIENTATION_VERTICAL, 8)), _dashboard(dashboard) {
  GtkWidget* card = widget();
  addClasses(card, {"card"});
  identify(card, "compact-connection-card", "连接状态");

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* icon = gtk_image_new();
  addClasses(icon, {"connection-icon"});
  gtk_image_set_pixel_size(GTK_IMAGE(icon), 28);
  gtk_widget_set_valign(icon, GTK_ALIGN_CENTER);
  pack(row, icon);
  _icon = GTK_IMAGE(icon);
  GtkWidget* title = newLabel("", {"title-large", "title-bold"}, true);
  identify(title, "compact-connection-title");
  pack(row, title, true);
  _title = GTK_LABEL(title);
  _disconnect = gtk_button_new_with_label("断开");
  addClasses(_disconnect, {"outlined"});
  gtk_widget_set_valign(_disconnect, GTK_ALIGN_CENTER);
  identify(_disconnect, "compact-disconnect", "断开连接");
  g_signal_connect(_disconnect, "clicked", G_CALLBACK(onDisconnectClicked), this);
  packEnd(row, _disconnect);
  pack(card, row);

  GtkWidget* node = newLabel("");
  gtk_label_set_ellipsize(GTK_LABEL(node), PANGO_ELLIPSIZE_END);
  identify(node, "compact-connection-node");
  pack(card, node);
  _node = GTK_LABEL(node);
  GtkWidget* mode = newLabel("", {"body-small"});
  identify(mode, "compact-connection-mode");
  pack(card, mode);
  _mode = GTK_LABEL(mode);

  _measure = gtk_button_new();
  addClasses(_measure, {"outlined"});
  gtk_widget_set_halign(_measure, GTK_ALIGN_START);
  _measureLabel = buttonContent(_measure, "velt-power-profile-balanced-symbolic", "批量检测");
  identify(_measure, "compact-batch-measure", "批量检测全部节点");
  g_signal_connect(_measure, "clicked", G_CALLBACK(onMeasureClicked), this);
  pack(card, _measure);

  GtkWidget* details = gtk_expander_new("连接详情");
  gtk_expander_set_expanded(GTK_EXPANDER(details), FALSE);
  identify(details, "compact-connection-details", "连接详情");
  _details = GTK_EXPANDER(details);
  GtkWidget* duration = newLabel("");
  identify(duration, "compact-connection-duration");
  _duration = GTK_LABEL(duration);
  GtkWidget* exit = newLabel("");
  gtk_label_set_selectable(GTK_LABEL(exit), TRUE);
  identify(exit, "compact-connection-exit");
  _exit = GTK_LABEL(exit);
  _copy = gtk_button_new();
  gtk_button_set_relief(GTK_BUTTON(_copy), GTK_RELIEF_NONE);
  addClasses(_copy, {"text-button-flat"});
  gtk_widget_set_halign(_copy, GTK_ALIGN_START);
  _copyLabel = buttonContent(_copy, "velt-edit-copy-symbolic", "");
  identify(_copy, "compact-copy-proxy", "复制本机代理地址");
  g_signal_connect(_copy, "clicked", G_CALLBACK(onCopyClicked), this);
  // With no_show_all set, a show_all that reaches the detail lines leaves the duration and the
  // copy button to syncDetails. Because show_all does not descend into the copy button either, its
  // icon and label are shown directly.
  gtk_widget_set_no_show_all(duration, TRUE);
  gtk_widget_set_no_show_all(_copy, TRUE);
  gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(_copy)));
  GtkWidget* detailLines = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_widget_set_margin_top(detailLines, 6);
  pack(detailLines, duration);
  pack(detailLines, exit);
  pack(detailLines, _copy);
  gtk_container_add(GTK_CONTAINER(details), detailLines);
  pack(card, details);

  _noCore = newLabel("此构建没有已启用的原生 VPN 核心，仍可查看节点和用量。", {"dim"});
  gtk_label_set_line_wrap(GTK_LABEL(_noCore), TRUE);
  identify(_noCore, "compact-no-core");
  pack(card, _noCore);

  _quota.setMessage("本月账号额度已用完，连接与订阅暂不可用。");
  identify(_quota.widget(), "compact-quota-banner", "本月账号额度已用完，连接与订阅暂不可用。");
  pack(card, _quota.widget());

  _automatic = gtk_button_new();
  addClasses(_automatic, {"filled"});
  buttonContent(_automatic, "velt-thunderbolt-symbolic", "自动选择");
  identify(_automatic, "compact-auto-connect", "自动选择最佳节点并连接");
  g_signal_connect(_automatic, "clicked", G_CALLBACK(onAutomaticClicked), this);
  gtk_widget_set_margin_top(_automatic, 4);
  pack(card, _automatic);

  // Everything but the card itself, which its page shows.
  gtk_container_foreach(GTK_CONTAINER(card), [](GtkWidget* child, gpointer) { gtk_widget_show_all(child); }, nullptr);
  // The foreach above shows every child tree. These rows are then hidden and marked so that a
  // later show_all of the card or page cannot reveal them before sync decides.
  for (GtkWidget* hidden : {_disconnect, node, _measure, details, _noCore, _quota.widget(), _automatic}) {
    gtk_widget_set_no_show_all(hidden, TRUE);
    gtk_widget_hide(hidden);
  }
}

void ConnectionCard::onDisconnectClicked(GtkButton*, gpointer self) {
  static_cast<ConnectionCard*>(self)->disconnect();
}

void ConnectionCard::onMeasureClicked(GtkButton*, gpointer self) {
  static_cast<ConnectionCard*>(self)->toggleMeasurement();
}

void ConnectionCard::onCopyClicked(GtkButton*, gpointer self) {
  static_cast<ConnectionCard*>(self)->copyProxyAddress();
}

void ConnectionCard::onAutomaticClicked(GtkButton*, gpointer self) {
  static_cast<ConnectionCard*>(self)->connectAutomatically();
}

void ConnectionCard::sync() {
  auto& state = _dashboard.app().state();
  const auto facts = connectionFacts(state);
  const auto controls = connectionControls(facts);

  const bool connected = state.phase == ConnectionPhase::connected;
  // The icon is reloaded only when the connected state flips, not on every sync.
  if (_iconConnected != static_cast<int>(connected)) {
    _iconConnected = connected;
    // A shield with a tick once verified, else an outlined padlock and globe.
    setIconImage(_icon, connected ? "velt-shield-safe-symbolic" : "velt-vpn-lock-symbolic", GTK_ICON_SIZE_DND);
  }
  const std::string title = connectionTitle(facts);
  setLabelText(_title, title);
  setAccessibleName(widget(), "连接状态：" + title);

  setVisible(_disconnect, controls.disconnect.visible);
  setSensitive(_disconnect, controls.disconnect.enabled);
  const char* disconnectLabel = gtk_button_get_label(GTK_BUTTON(_disconnect));
  // The current label is compared first, so gtk_button_set_label runs only on a change; a button
  // without a label is always set.
  if (!disconnectLabel || disconnectLabel != controls.disconnectLabel) {
    gtk_button_set_label(GTK_BUTTON(_disconnect), controls.disconnectLabel.c_str());
  }
  setAccessibleName(_disconnect, controls.disconnectLabel == "取消" ? "取消连接" : "断开连接");

  // Without an active node the label keeps its previous text but is hidden on the next line.
  if (state.activeNode) setLabelText(_node, state.activeNode->name + " · " + countryName(state.activeNode->country));
  setVisible(GTK_WIDGET(_node), state.activeNode.has_value());
  setLabelText(_mode, "网络模式：" + modeText(state.mode));

  setVisible(_measure, controls.measure.visible);
  setSensitive(_measure, controls.measure.enabled);
  setLabelText(_measureLabel, controls.measureLabel);
  setAccessibleName(_measure, state.measuring ? "停止批量检测" : "批量检测全部节点");

  syncDetails();

  setVisible(_noCore, controls.noCoreLine);
  setVisible(_quota.widget(), controls.quotaBanner);
  setVisible(_automatic, controls.automatic.visible);
  setSensitive(_automatic, controls.automatic.enabled);
}

void ConnectionCard::syncDetails() {
  const auto& state = _dashboard.app().state();
  const auto& evidence = state.evidence;
  // A new connection's details start collapsed.
  if (!evidence && _hadEvidence) gtk_expander_set_expanded(_details, FALSE);
  _hadEvidence = static_cast<bool>(evidence);
  setVisible(GTK_WIDGET(_details), _hadEvidence);
  if (!evidence) return;
  if (state.connectedAt) setLabelText(_duration, "连接时长：" + durationText(state.now() - *state.connectedAt));
  setVisible(GTK_WIDGET(_duration), state.connectedAt.has_value());
  setLabelText(_exit, "观测出口：" + evidence->exitIp + " / " + evidence->exitCountry);
  // No local port leaves the address empty. The copy button is then hidden, and copyProxyAddress
  // does nothing.
  _proxyAddress = evidence->localProxyPort ? "127.0.0.1:" + std::to_string(*evidence->localProxyPort) : "";
  if (!_proxyAddress.empty()) {
    setLabelText(_copyLabel, _proxyAddress);
    setAccessibleName(_copy, "复制本机代理地址 " + _proxyAddress);
  }
  setVisible(_copy, !_proxyAddress.empty());
}

void ConnectionCard::disconnect() {
  auto& state = _dashboard.app().state();
  // A press while stopping starts no second disconnect.
  if (state.phase == ConnectionPhase::stopping) return;
  // The shared state is a parameter of the coroutine, not a capture, so the coroutine frame holds
  // it across the await.
  spawn([](std::shared_ptr<VpnState> state) -> asio::awaitable<void> {
    try {
      co_await state->disconnect();
    } catch (...) {
      // The state reports a failed disconnect as its notice and the failed
      // phase.
    }
  }(_dashboard.app().sharedState()));
}

void ConnectionCard::toggleMeasurement() {
  auto& state = _dashboard.app().state();
  // A press while measuring stops the pass. Otherwise a pass over every node starts only when no
  // connection is being made and the catalog is not empty; in any other case the press does
  // nothing.
  if (state.measuring) {
    state.launch(state.stopMeasurements());
  } else if (!state.connecting() && !state.nodes.empty()) {
    state.launch(state.measureNodes(state.nodes));
  }
}

void ConnectionCard::copyProxyAddress() {
  if (_proxyAddress.empty()) return;
  // writeClipboardText takes the text by value, so a later syncDetails that changes
  // `_proxyAddress` does not alter a write already under way.
  spawn(writeClipboardText(systemClipboard(), _proxyAddress));
}

void ConnectionCard::connectAutomatically() {
  auto& app = _dashboard.app();
  // A press may arrive before the sync that disables the button.
  if (!connectionControls(connectionFacts(app.state())).automatic.enabled) return;
  app.state().launch(ui::connectAutomatically(app, _dashboard.aliveToken()));
}

}  // namespace velt::ui
