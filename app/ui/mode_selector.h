#pragma once
// The network-mode drop-down and the mode texts.

#include <string>
#include <vector>

#include "app/app_state/enums.h"
#include "app/ui/widgets.h"

namespace velt {
class VpnState;
}

namespace velt::ui {

// "仅本机代理", "系统代理", "PAC 模式" or "系统 VPN".
std::string modeText(ConnectionMode mode);

// Lists the modes the core offers, shows the state's mode when it is among
// them (else the hint "代理模式"), and is disabled while a connection is
// being made or stands.
class ModeSelector : public DropDown {
 public:
  explicit ModeSelector(VpnState& state);
  void sync();

 private:
  VpnState& _state;
  std::vector<ConnectionMode> _modes;
};

}  // namespace velt::ui
