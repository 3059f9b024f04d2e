#pragma once
// KDE Plasma's proxy settings: group "Proxy Settings" of `kioslaverc`, the
// keys ProxyType, httpProxy and httpsProxy, in the form Plasma's own proxy
// settings module writes ("http://127.0.0.1 8080": address, a space, the
// port). Read with `kreadconfig6` or `kreadconfig5` and written with the
// matching `kwriteconfig`, whichever the session has (each write read
// back, as every desktop's). Running KDE programs are told to re-read the
// settings with the signal Plasma's module sends (`gdbus emit` on the
// session bus).

#include <map>
#include <optional>
#include <string>

#include "app/core/system_proxy.h"

namespace velt {

// The tools KdeProxy runs. Left empty, the session's are used: the KDE
// Frameworks 6 ones where they can be started, else the 5 ones.
struct KdeTools {
  std::string read;
  std::string write;
  std::string gdbus = "gdbus";
};

class KdeProxy final : public DesktopProxy {
 public:
  static constexpr const char* desktopName = "kde";

  explicit KdeProxy(KdeTools tools = {}, Clock& clock = systemClock(), Duration runLimit = defaultRunLimit);

 private:
  asio::awaitable<std::string> _get(std::string key) override;
  asio::awaitable<void> _set(std::string key, std::string value) override;
  bool _isOff(const std::string& mode) const override;
  std::map<std::string, std::string> _valuesFor(std::uint16_t port) const override;
  asio::awaitable<void> _announce() override;

  // Runs the read or write tool; picks the session's version at the first run.
  asio::awaitable<std::optional<CommandResult>> _tool(bool write, std::vector<std::string> arguments);

  KdeTools _tools;
};

}  // namespace velt
