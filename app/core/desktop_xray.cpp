#include "app/core/desktop_xray.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace velt {

bool gnomeDesktop(const char* currentDesktop) {
  std::string name = currentDesktop == nullptr ? "" : currentDesktop;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  return name.find("GNOME") != std::string::npos;
}

DesktopXray::DesktopXray() : _gnomeDesktop(gnomeDesktop(std::getenv("XDG_CURRENT_DESKTOP"))) {}

std::set<ConnectionMode> DesktopXray::modes() const {
  std::set<ConnectionMode> modes{ConnectionMode::localProxy};
  if (_gnomeDesktop) modes.insert(ConnectionMode::systemProxy);
  return modes;
}

asio::awaitable<void> DesktopXray::stop() { co_return; }

asio::awaitable<void> DesktopXray::cancelMeasurements() { co_return; }

}  // namespace velt
