/*
 * Turns the state into a flat record of facts and derives from that record the card's title and
 * the visibility, enablement and labels of its controls. connectionFacts is the only function that
 * reads VpnState; the title and control functions take only the record, so any combination of
 * facts can be evaluated. The title takes the first case that matches in a fixed order: waiting
 * for the network during a reconnect, then a reconnect, then an automatic run, then the phase.
 */
#include "app/ui/connection_rules.h"

#include "app/app_state/vpn_state.h"

namespace velt::ui {

ConnectionFacts connectionFacts(const VpnState& state) {
  ConnectionFacts facts;
  facts.phase = state.phase;
  facts.connecting = state.connecting();
  facts.reconnecting = state.reconnecting();
  facts.waitingForNetwork = state.waitingForNetwork();
  facts.automaticActive = state.automaticActive();
  facts.automaticConnecting = state.automaticConnecting;
  facts.automaticTotal = state.automaticTotal;
  facts.automaticDone = state.automaticDone;
  if (state.activeNode) facts.activeNodeName = state.activeNode->name;
  facts.canMeasure = state.canMeasure();
  facts.measuring = state.measuring;
  facts.catalogEmpty = state.nodes.empty();
  facts.quotaExhausted = state.quotaExhausted();
  facts.canStartAutomatic = state.canStartAutomaticTesting();
  // Read once, so the offered check and the empty check see the same set.
  const auto modes = state.modes();
  facts.modeOffered = modes.contains(state.mode);
  facts.noModes = modes.empty();
  return facts;
}

std::string phaseTitle(ConnectionPhase phase) {
  switch (phase) {
    case ConnectionPhase::disconnected:
      return "未连接";
    case ConnectionPhase::authorizing:
      return "正在请求连接授权";
    case ConnectionPhase::preparing:
      return "正在准备本机核心";
    case ConnectionPhase::connecting:
      return "正在建立连接";
    case ConnectionPhase::verifying:
      return "正在验证实际 HTTPS 出口";
    case ConnectionPhase::connected:
      return "已连接";
    case ConnectionPhase::stopping:
      return "正在断开";
    case ConnectionPhase::failed:
      return "连接未通过";
  }
  // Reached only for a value outside the listed enumerators; the title is then empty.
  return {};
}

std::string automaticStatus(const ConnectionFacts& facts) {
  // While candidates are tested, the counter is shown; once the run connects to its pick, the
  // node's name replaces it. Example: total 5 and done 2 give "正在检测 2/5"; a total of 0 means the
  // candidate list has not arrived yet.
  if (facts.automaticActive && !facts.automaticConnecting) {
    if (facts.automaticTotal == 0) return "正在获取候选节点";
    return "正在检测 " + std::to_string(facts.automaticDone) + "/" + std::to_string(facts.automaticTotal);
  }
  return "正在连接 · " + facts.activeNodeName.value_or("自动选择");
}

std::string connectionTitle(const ConnectionFacts& facts) {
  if (facts.reconnecting && facts.waitingForNetwork) return "正在等待网络恢复";
  if (facts.reconnecting) return "正在自动重连";
  if (facts.automaticActive) return automaticStatus(facts);
  return phaseTitle(facts.phase);
}

ConnectionControls connectionControls(const ConnectionFacts& facts) {
  ConnectionControls controls;
  controls.disconnect.visible =
      facts.reconnecting || facts.automaticActive || facts.phase != ConnectionPhase::disconnected;
  // Greyed while stopping, so a second stop cannot be requested.
  controls.disconnect.enabled = facts.phase != ConnectionPhase::stopping;
  controls.disconnectLabel = facts.connecting ? "取消" : "断开";

  // A pass keeps its stop button even when the quota runs out meanwhile.
  controls.measure.visible = facts.canMeasure || facts.measuring;
  // Starting a pass needs an idle connection and a non-empty catalog; a pass that is already
  // running can always be stopped.
  controls.measure.enabled = facts.measuring || (!facts.connecting && !facts.catalogEmpty);
  controls.measureLabel = facts.measuring ? "停止检测" : "批量检测";

  controls.quotaBanner = facts.quotaExhausted;
  // Offered only when the connection is idle or has failed, and never while connecting; hidden
  // when the quota is out, the case in which the quota banner shows instead.
  controls.automatic.visible = !facts.quotaExhausted &&
                               (facts.phase == ConnectionPhase::disconnected || facts.phase == ConnectionPhase::failed) &&
                               !facts.connecting;
  // The state starts no automatic run while a manual pass runs.
  controls.automatic.enabled = facts.canStartAutomatic && facts.modeOffered && !facts.measuring;
  controls.noCoreLine = facts.noModes;
  return controls;
}

}  // namespace velt::ui
