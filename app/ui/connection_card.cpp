#include "app/ui/connection_card.h"

#include "app/app_state/vpn_state.h"
#include "app/ui/clipboard.h"
#include "app/ui/connection_confirmation.h"
#include "app/ui/dashboard.h"
#include "app/ui/mode_selector.h"
#include "app/ui/texts.h"
#include "app/ui/velt_app.h"

namespace velt::ui {

namespace {

void buttonContent(Gtk::Button& button, Gtk::Box& content, Gtk::Image& icon, const char* iconName, Gtk::Label& label,
                   const char* text) {
  icon.set_from_icon_name(iconName, Gtk::ICON_SIZE_BUTTON);
  label.set_text(text);
  content.set_spacing(8);
  content.pack_start(icon, Gtk::PACK_SHRINK);
  content.pack_start(label, Gtk::PACK_SHRINK);
  content.set_halign(Gtk::ALIGN_CENTER);
  button.add(content);
}

}  // namespace

ConnectionCard::ConnectionCard(Dashboard& dashboard)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), _dashboard(dashboard), _row(Gtk::ORIENTATION_HORIZONTAL, 12),
      _detailLines(Gtk::ORIENTATION_VERTICAL, 6) {
  get_style_context()->add_class("card");
  identify(*this, "compact-connection-card", "连接状态");

  _icon.get_style_context()->add_class("connection-icon");
  _icon.set_pixel_size(28);
  _icon.set_valign(Gtk::ALIGN_CENTER);
  _row.pack_start(_icon, Gtk::PACK_SHRINK);
  _title.set_xalign(0);
  _title.set_line_wrap(true);
  _title.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _title.get_style_context()->add_class("title-large");
  _title.get_style_context()->add_class("title-bold");
  identify(_title, "compact-connection-title");
  _row.pack_start(_title, Gtk::PACK_EXPAND_WIDGET);
  _disconnect.get_style_context()->add_class("outlined");
  _disconnect.set_valign(Gtk::ALIGN_CENTER);
  _disconnect.set_label("断开");
  identify(_disconnect, "compact-disconnect", "断开连接");
  _disconnect.signal_clicked().connect([this] { disconnect(); });
  _row.pack_end(_disconnect, Gtk::PACK_SHRINK);
  pack_start(_row, Gtk::PACK_SHRINK);

  _node.set_xalign(0);
  _node.set_ellipsize(Pango::ELLIPSIZE_END);
  identify(_node, "compact-connection-node");
  pack_start(_node, Gtk::PACK_SHRINK);
  _mode.set_xalign(0);
  _mode.get_style_context()->add_class("body-small");
  identify(_mode, "compact-connection-mode");
  pack_start(_mode, Gtk::PACK_SHRINK);

  _measure.get_style_context()->add_class("outlined");
  _measure.set_halign(Gtk::ALIGN_START);
  buttonContent(_measure, _measureContent, _measureIcon, "velt-power-profile-balanced-symbolic", _measureLabel, "批量检测");
  identify(_measure, "compact-batch-measure", "批量检测全部节点");
  _measure.signal_clicked().connect([this] { toggleMeasurement(); });
  pack_start(_measure, Gtk::PACK_SHRINK);

  _details.set_label("连接详情");
  _details.set_expanded(false);
  identify(_details, "compact-connection-details", "连接详情");
  _duration.set_xalign(0);
  identify(_duration, "compact-connection-duration");
  _exit.set_xalign(0);
  _exit.set_selectable(true);
  identify(_exit, "compact-connection-exit");
  _copy.set_relief(Gtk::RELIEF_NONE);
  _copy.get_style_context()->add_class("text-button-flat");
  _copy.set_halign(Gtk::ALIGN_START);
  buttonContent(_copy, _copyContent, _copyIcon, "velt-edit-copy-symbolic", _copyLabel, "");
  identify(_copy, "compact-copy-proxy", "复制本机代理地址");
  _copy.signal_clicked().connect([this] { copyProxyAddress(); });
  _duration.set_no_show_all(true);
  _copy.set_no_show_all(true);
  _copyContent.show_all();
  _detailLines.set_margin_top(6);
  _detailLines.pack_start(_duration, Gtk::PACK_SHRINK);
  _detailLines.pack_start(_exit, Gtk::PACK_SHRINK);
  _detailLines.pack_start(_copy, Gtk::PACK_SHRINK);
  _details.add(_detailLines);
  pack_start(_details, Gtk::PACK_SHRINK);

  _noCore.set_text("此构建没有已启用的原生 VPN 核心，仍可查看节点和用量。");
  _noCore.set_xalign(0);
  _noCore.set_line_wrap(true);
  _noCore.get_style_context()->add_class("dim");
  identify(_noCore, "compact-no-core");
  pack_start(_noCore, Gtk::PACK_SHRINK);

  _quota.setMessage("本月账号额度已用完，连接与订阅暂不可用。");
  identify(placed(_quota), "compact-quota-banner", "本月账号额度已用完，连接与订阅暂不可用。");
  pack_start(placed(_quota), Gtk::PACK_SHRINK);

  _automatic.get_style_context()->add_class("filled");
  buttonContent(_automatic, _automaticContent, _automaticIcon, "velt-thunderbolt-symbolic", _automaticLabel, "自动选择");
  identify(_automatic, "compact-auto-connect", "自动选择最佳节点并连接");
  _automatic.signal_clicked().connect([this] { connectAutomatically(); });
  _automatic.set_margin_top(4);
  pack_start(_automatic, Gtk::PACK_SHRINK);

  show_all_children();
  for (Gtk::Widget* widget : std::initializer_list<Gtk::Widget*>{&_disconnect, &_node, &_measure, &_details, &_noCore,
                                                                  &placed(_quota), &_automatic}) {
    widget->set_no_show_all(true);
    widget->hide();
  }
}

void ConnectionCard::sync() {
  auto& state = _dashboard.app().state();
  const auto facts = connectionFacts(state);
  const auto controls = connectionControls(facts);

  const bool connected = state.phase == ConnectionPhase::connected;
  if (_iconConnected != static_cast<int>(connected)) {
    _iconConnected = connected;
    _icon.set_from_icon_name(connected ? "velt-security-high-symbolic" : "velt-network-vpn-symbolic", Gtk::ICON_SIZE_DND);
  }
  const std::string title = connectionTitle(facts);
  setText(_title, title);
  setAccessibleName(*this, "连接状态：" + title);

  setVisible(_disconnect, controls.disconnect.visible);
  setSensitive(_disconnect, controls.disconnect.enabled);
  if (_disconnect.get_label().raw() != controls.disconnectLabel) _disconnect.set_label(controls.disconnectLabel);
  setAccessibleName(_disconnect, controls.disconnectLabel == "取消" ? "取消连接" : "断开连接");

  if (state.activeNode) setText(_node, state.activeNode->name + " · " + countryName(state.activeNode->country));
  setVisible(_node, state.activeNode.has_value());
  setText(_mode, "网络模式：" + modeText(state.mode));

  setVisible(_measure, controls.measure.visible);
  setSensitive(_measure, controls.measure.enabled);
  setText(_measureLabel, controls.measureLabel);
  setAccessibleName(_measure, state.measuring ? "停止批量检测" : "批量检测全部节点");

  syncDetails();

  setVisible(_noCore, controls.noCoreLine);
  setVisible(placed(_quota), controls.quotaBanner);
  setVisible(_automatic, controls.automatic.visible);
  setSensitive(_automatic, controls.automatic.enabled);
}

void ConnectionCard::syncDetails() {
  const auto& state = _dashboard.app().state();
  const auto& evidence = state.evidence;
  // A new connection's details start collapsed.
  if (!evidence && _hadEvidence) _details.set_expanded(false);
  _hadEvidence = static_cast<bool>(evidence);
  setVisible(_details, _hadEvidence);
  if (!evidence) return;
  if (state.connectedAt) setText(_duration, "连接时长：" + durationText(state.now() - *state.connectedAt));
  setVisible(_duration, state.connectedAt.has_value());
  setText(_exit, "观测出口：" + evidence->exitIp + " / " + evidence->exitCountry);
  _proxyAddress = evidence->localProxyPort ? "127.0.0.1:" + std::to_string(*evidence->localProxyPort) : "";
  if (!_proxyAddress.empty()) {
    setText(_copyLabel, _proxyAddress);
    setAccessibleName(_copy, "复制本机代理地址 " + _proxyAddress);
  }
  setVisible(_copy, !_proxyAddress.empty());
}

void ConnectionCard::disconnect() {
  auto& state = _dashboard.app().state();
  if (state.phase == ConnectionPhase::stopping) return;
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
  if (state.measuring) {
    state.launch(state.stopMeasurements());
  } else if (!state.connecting() && !state.nodes.empty()) {
    state.launch(state.measureNodes(state.nodes));
  }
}

void ConnectionCard::copyProxyAddress() {
  if (_proxyAddress.empty()) return;
  spawn(writeClipboardText(systemClipboard(), _proxyAddress));
}

void ConnectionCard::connectAutomatically() {
  auto& app = _dashboard.app();
  app.state().launch(ui::connectAutomatically(app, _dashboard.aliveToken()));
}

}  // namespace velt::ui
