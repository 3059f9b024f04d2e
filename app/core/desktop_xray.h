#pragma once
// The supervisor of the local core. This build has no core process yet: it
// offers its modes, and stopping or cancelling measurements has nothing to
// tear down, so both complete at once and no failure is ever reported.

#include "app/core/core_adapter.h"

namespace velt {

class DesktopXray final : public CoreAdapter {
 public:
  // Reads XDG_CURRENT_DESKTOP once: system-proxy mode is offered only on a
  // GNOME desktop.
  DesktopXray();

  std::set<ConnectionMode> modes() const override;
  Broadcast<std::string>& failures() override { return _failureEvents; }
  asio::awaitable<void> stop() override;
  asio::awaitable<void> cancelMeasurements() override;

 private:
  bool _gnomeDesktop;
  Broadcast<std::string> _failureEvents;
};

// Whether the desktop named by XDG_CURRENT_DESKTOP (a colon-separated list)
// is GNOME: its upper-cased text contains "GNOME" anywhere.
bool gnomeDesktop(const char* currentDesktop);

}  // namespace velt
