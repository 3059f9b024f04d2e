/*
 * Maps connection modes to display texts and menu-item keys, and drives the mode drop-down from a
 * `VpnState`. `sync` rebuilds the entries from the modes the state offers, and a choice goes back
 * through `setMode` by its index into that same list.
 */
#include "app/ui/mode_selector.h"

#include <algorithm>

#include "app/app_state/vpn_state.h"

namespace velt::ui {

std::string modeText(ConnectionMode mode) {
  switch (mode) {
    case ConnectionMode::localProxy:
      return "仅本机代理";
    case ConnectionMode::systemProxy:
      return "系统代理";
    case ConnectionMode::pac:
      return "PAC 模式";
    case ConnectionMode::tunnel:
      return "系统 VPN";
  }
  // Reached only for a value outside the enumerators, which gets an empty text.
  return {};
}

namespace {

// The menu items' names end in these.
std::string modeKey(ConnectionMode mode) {
  switch (mode) {
    case ConnectionMode::localProxy:
      return "local-proxy";
    case ConnectionMode::systemProxy:
      return "system-proxy";
    case ConnectionMode::pac:
      return "pac";
    case ConnectionMode::tunnel:
      return "tunnel";
  }
  return {};
}

}  // namespace

ModeSelector::ModeSelector(VpnState& state) : DropDown("代理模式"), _state(state) {
  setTitle("网络模式");
  onChosen = [this](int index) {
    // Any index outside the list shown, such as -1 for no choice, is ignored.
    if (index >= 0 && index < static_cast<int>(_modes.size())) _state.setMode(_modes[index]);
  };
}

void ModeSelector::sync() {
  const auto offered = _state.modes();
  // The offered modes are copied, so the chosen index maps to exactly the list that was shown.
  _modes.assign(offered.begin(), offered.end());
  std::vector<std::string> texts;
  std::vector<std::string> keys;
  for (auto mode : _modes) {
    texts.push_back(modeText(mode));
    keys.push_back(modeKey(mode));
  }
  setEntries(texts, keys);
  const auto it = std::find(_modes.begin(), _modes.end(), _state.mode);
  // -1 when the state's mode is not offered, which leaves the drop-down's hint showing.
  setSelected(it == _modes.end() ? -1 : static_cast<int>(it - _modes.begin()));
  // Locked while connecting or connected.
  const bool enabled = !_state.connecting() && _state.phase != ConnectionPhase::connected;
  setSensitive(widget(), enabled);
}

}  // namespace velt::ui
