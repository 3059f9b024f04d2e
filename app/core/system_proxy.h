#pragma once
// Points the desktop's proxy settings at the local HTTP inbound and puts
// them back afterwards without overwriting what the user changed meanwhile.
// Only the core supervisor calls it, one operation at a time, and never
// restores while an enable is still running. The same restore runs in the
// guard process and in the recovery at the next start, from the journal
// the switch left (app/core/proxy_journal.h).

#include <chrono>
#include <cstdint>
#include <functional>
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

// One switch of the desktop's proxy: the desktop ("gnome" or "kde"), the
// values it replaced and the values it put in place, each keyed by the
// setting's name ("mode", "http.host", "ProxyType", ...) in the text form
// the desktop's own tool prints and accepts.
struct ProxySwitch {
  std::string desktop;
  std::map<std::string, std::string> saved;
  std::map<std::string, std::string> applied;
  friend bool operator==(const ProxySwitch&, const ProxySwitch&) = default;
};

// Called by `enable` with the switch it is about to make, after reading and
// before its first write; a throw fails the switch with nothing written.
using SwitchJournal = std::function<asio::awaitable<void>(ProxySwitch)>;

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;

  // Switches the desktop to the HTTP proxy 127.0.0.1:`port`, handing the
  // switch to `journal` (when given) before anything is written. Throws
  // CoreFailure when the settings cannot be switched or the journal fails;
  // anything it wrote is undone first.
  virtual asio::awaitable<void> enable(std::uint16_t port, SwitchJournal journal) = 0;

  // Puts back what `enable` replaced where the settings are still its own.
  // Completes at once when nothing was switched. Throws CoreFailure and
  // keeps what it remembered when a step fails, so a later call tries again.
  virtual asio::awaitable<void> restore() = 0;
};

// What a restore found and did.
enum class RestoreOutcome {
  // Nothing was switched.
  nothingSwitched,
  // The settings were still exactly the switch: all of it was put back.
  restored,
  // Part of the switch was not in place (changed by the user, or never
  // written by a switch cut short): what still carried our values was put
  // back, nothing else.
  partlyRestored,
  // Nothing carried our values any more, or somebody else's proxy is in
  // place: nothing was written.
  leftAlone,
};

// The save, compare and restore every desktop shares, over one mode key and
// the value keys in the order they are read and written. Every write is
// read back: the desktops' tools report success even when nothing was
// written (kwriteconfig on a file it cannot write, gsettings on dconf with
// no session bus to reach the settings service). Each run of the desktop's
// tool is bounded: one that has not ended after `runLimit` on the clock is
// killed and counts as a failed read or write, so a hung settings service
// cannot hold up a disconnect. A tool that cannot be started at all is
// passed on as the platform's error.
class DesktopProxy : public SystemProxy {
 public:
  static constexpr Duration defaultRunLimit = std::chrono::seconds(5);

  // The failure texts of one desktop.
  struct Texts {
    const char* alreadyConfigured;
    const char* unreadable;
    const char* notUpdated;
  };

  asio::awaitable<void> enable(std::uint16_t port, SwitchJournal journal = {}) override;
  asio::awaitable<void> restore() override;

  // Restores and tells what it found: key by key, every value still the
  // one the switch wrote goes back to the saved one, unless somebody
  // else's proxy is in place. Completes only once every value it wrote has
  // been read back as written. Throws as `restore`.
  asio::awaitable<RestoreOutcome> restoreSwitch();

  // Takes over a switch another process made (read from its journal), so
  // that `restoreSwitch` puts it back. Gives false, and takes nothing,
  // when the record is not one of this desktop's switches.
  bool adopt(const ProxySwitch& record);

  // The switch made and not yet restored.
  const std::optional<ProxySwitch>& switched() const noexcept { return _switched; }

  const std::string& desktop() const noexcept { return _desktop; }
  const Texts& texts() const noexcept { return _texts; }

 protected:
  DesktopProxy(std::string desktop, std::string modeKey, std::vector<std::string> valueKeys, Texts texts,
               Clock& clock, Duration runLimit);

  // The current value of `key`. Throws CoreFailure(unreadable).
  virtual asio::awaitable<std::string> _get(std::string key) = 0;
  // Runs the desktop's tool to write `value`; what it wrote is checked by
  // the caller. Throws CoreFailure(notUpdated) when the tool fails.
  virtual asio::awaitable<void> _set(std::string key, std::string value) = 0;
  // Whether a mode value means no proxy at all.
  virtual bool _isOff(const std::string& mode) const = 0;
  // Every value `enable(port)` writes, the mode's included.
  virtual std::map<std::string, std::string> _valuesFor(std::uint16_t port) const = 0;
  // Tells running programs that the settings changed, after each switch
  // and restore that wrote something.
  virtual asio::awaitable<void> _announce();

  // One bounded run of `program`; none when it did not end in time.
  asio::awaitable<std::optional<CommandResult>> _run(std::string program, std::vector<std::string> arguments);

 private:
  // `_set`, then `_get` to see it took. Throws CoreFailure(notUpdated)
  // when it did not, or cannot be read back.
  asio::awaitable<void> _write(const std::string& key, const std::string& value);

  std::string _desktop;
  std::string _modeKey;
  std::vector<std::string> _valueKeys;
  Texts _texts;
  Clock* _clock;
  Duration _runLimit;
  // Set while the settings are switched.
  std::optional<ProxySwitch> _switched;
};

// The GNOME proxy settings, switched through `gsettings` (run directly with
// the program's environment): the mode of "org.gnome.system.proxy" and
// host and port of its "http" and "https" schemas.
class GnomeProxy final : public DesktopProxy {
 public:
  static constexpr const char* desktopName = "gnome";

  explicit GnomeProxy(std::string gsettingsProgram = "gsettings", Clock& clock = systemClock(),
                      Duration runLimit = defaultRunLimit);

 private:
  asio::awaitable<std::string> _get(std::string key) override;
  asio::awaitable<void> _set(std::string key, std::string value) override;
  bool _isOff(const std::string& mode) const override;
  std::map<std::string, std::string> _valuesFor(std::uint16_t port) const override;

  std::string _program;
};

// A value as `gsettings get` prints it ("'text'", bare numbers), without
// the surrounding white space.
std::string gsettingsValue(std::string_view output);

// Which desktop XDG_CURRENT_DESKTOP names (in any case, anywhere in its
// list): "gnome", "kde", or empty for one whose proxy is not switched.
std::string proxyDesktopFromEnvironment();

// The adapter of that desktop (GnomeProxy, KdeProxy), or null for an empty
// or unknown name.
std::unique_ptr<DesktopProxy> proxyForDesktop(const std::string& desktop);

// The adapter of the running desktop; null when it has none, and then
// system-proxy mode is not offered.
std::unique_ptr<SystemProxy> createSystemProxy();

}  // namespace velt
