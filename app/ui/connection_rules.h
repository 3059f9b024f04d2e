#pragma once
// The connection card's rules as plain functions: its title and which of
// its controls are shown and enabled, from a small set of facts about the
// state. No GTK, so the table over phases is tested directly.

#include <optional>
#include <string>

#include "app/app_state/enums.h"

namespace velt {
class VpnState;
}

namespace velt::ui {

struct ConnectionFacts {
  ConnectionPhase phase = ConnectionPhase::disconnected;
  bool connecting = false;
  bool reconnecting = false;
  bool waitingForNetwork = false;
  bool automaticActive = false;
  bool automaticConnecting = false;
  int automaticTotal = 0;
  int automaticDone = 0;
  std::optional<std::string> activeNodeName;
  bool canMeasure = false;
  bool measuring = false;
  bool catalogEmpty = true;
  bool quotaExhausted = false;
  bool canStartAutomatic = false;
  bool modeOffered = false;
  bool noModes = false;  // the build offers no core mode at all
};

ConnectionFacts connectionFacts(const VpnState& state);

// "未连接" … "连接未通过" by phase.
std::string phaseTitle(ConnectionPhase phase);

// The automatic connection's progress: "正在获取候选节点", "正在检测 2/5",
// or "正在连接 · " with the node's name (or "自动选择").
std::string automaticStatus(const ConnectionFacts& facts);

// "正在等待网络恢复" while a reconnect waits for the network, otherwise
// "正在自动重连", the automatic status, or the phase's title.
std::string connectionTitle(const ConnectionFacts& facts);

struct ControlState {
  bool visible = false;
  bool enabled = false;
  friend bool operator==(const ControlState&, const ControlState&) = default;
};

struct ConnectionControls {
  ControlState disconnect;  // "断开" / "取消"
  std::string disconnectLabel;
  ControlState measure;  // "批量检测" / "停止检测"
  std::string measureLabel;
  ControlState automatic;  // "自动选择"
  bool quotaBanner = false;
  bool noCoreLine = false;
};

ConnectionControls connectionControls(const ConnectionFacts& facts);

}  // namespace velt::ui
