#pragma once
// Points the desktop's proxy settings at the local HTTP inbound and puts
// them back afterwards without overwriting what the user changed meanwhile.
// Only the core supervisor calls it, one operation at a time, and never
// restores while an enable is still running.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/core/child_process.h"
#include "app/loop/clock.h"

namespace velt {

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;

  // Switches the desktop to the HTTP proxy 127.0.0.1:`port`. Throws
  // CoreFailure when the settings cannot be switched; anything it wrote is
  // undone first.
  virtual asio::awaitable<void> enable(std::uint16_t port) = 0;

  // Puts back what `enable` replaced where the settings are still its own.
  // Completes at once when nothing was switched. Throws CoreFailure and
  // keeps what it remembered when a step fails, so a later call tries again.
  virtual asio::awaitable<void> restore() = 0;
};

// The GNOME proxy settings, switched through `gsettings` (run directly with
// the program's environment). A `gsettings` that cannot be started at all
// is passed on as the platform's error.
class GnomeProxy final : public SystemProxy {
 public:
  // Each run of `gsettings` is bounded: one that has not ended after
  // `runLimit` on `clock` is killed and counts as a failed read or write,
  // so a hung settings service cannot hold up a disconnect.
  static constexpr Duration defaultRunLimit = std::chrono::seconds(5);

  explicit GnomeProxy(std::string gsettingsProgram = "gsettings", Clock& clock = systemClock(),
                      Duration runLimit = defaultRunLimit);

  asio::awaitable<void> enable(std::uint16_t port) override;
  asio::awaitable<void> restore() override;

 private:
  // The value of `key` as gsettings prints it ("'text'", bare numbers),
  // without surrounding white space.
  asio::awaitable<std::string> _get(std::string schema, std::string key);
  asio::awaitable<void> _set(std::string schema, std::string key, std::string value);
  // One bounded run of `gsettings`; none when it did not end in time.
  asio::awaitable<std::optional<CommandResult>> _run(std::vector<std::string> arguments);

  std::string _program;
  Clock* _clock;
  Duration _runLimit;
  // Both set while the settings are switched: the port text enable wrote,
  // and the four values it replaced, keyed "http.host", "https.port", ...
  std::optional<std::string> _ownedPort;
  std::optional<std::map<std::string, std::string>> _saved;
};

// A value as `gsettings get` prints it ("'text'", bare numbers), without
// the surrounding white space.
std::string gsettingsValue(std::string_view output);

// A GnomeProxy when XDG_CURRENT_DESKTOP names GNOME (in any case, anywhere
// in its list); null otherwise, and then system-proxy mode is not offered.
std::unique_ptr<SystemProxy> createSystemProxy();

}  // namespace velt
