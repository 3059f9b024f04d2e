/*
 * Saves, switches and restores the desktop's proxy settings key by key, with a GNOME adapter that
 * reads and writes them by running gsettings. enable reads the mode and every value key, hands the
 * record to the journal, remembers it in _switched and writes the values before the mode, reading
 * each back through _write. restoreSwitch compares the current settings with that record and
 * writes back only what still carries the switched values. Subclasses supply _get, _set, _isOff
 * and _valuesFor, and every tool run goes through _run's time limit. The free functions pick the
 * adapter from XDG_CURRENT_DESKTOP.
 */
#include "app/core/system_proxy.h"

#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

#include "app/core/child_process.h"
#include "app/core/core_failure.h"
#include "app/core/kde_proxy.h"
#include "app/loop/async.h"
#include "app/model/ascii_text.h"

namespace velt {

namespace {

constexpr const char* kGnomeModeKey = "mode";
constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kLoopbackHost = "'127.0.0.1'";

constexpr DesktopProxy::Texts kGnomeTexts{
    .alreadyConfigured = "GNOME 已配置代理或 PAC，请使用仅本机代理模式",
    .unreadable = "当前 GNOME 代理设置不可读取",
    .notUpdated = "GNOME 代理设置未能更新",
};

// "http.port" is the key "port" of "org.gnome.system.proxy.http"; "mode"
// is the key of the top schema.
std::pair<std::string, std::string> gnomeSchemaAndKey(const std::string& name) {
  // Only the first dot splits, so "https.port" gives the schema "org.gnome.system.proxy.https" and
  // the key "port".
  const auto dot = name.find('.');
  if (dot == std::string::npos) return {kProxySchema, name};
  return {std::string(kProxySchema) + "." + name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

std::string gsettingsValue(std::string_view output) {
  // Drops the line break gsettings ends its output with, so a read compares equal to the text that
  // was set.
  return std::string(trimAsciiSpace(output));
}

DesktopProxy::DesktopProxy(std::string desktop, std::string modeKey, std::vector<std::string> valueKeys, Texts texts,
                           Clock& clock, Duration runLimit)
    : _desktop(std::move(desktop)),
      _modeKey(std::move(modeKey)),
      _valueKeys(std::move(valueKeys)),
      _texts(texts),
      _clock(&clock),
      _runLimit(runLimit) {}

asio::awaitable<std::optional<CommandResult>> DesktopProxy::_run(std::string program,
                                                                 std::vector<std::string> arguments) {
  try {
    // Cancelled by the limit, the run kills its child.
    co_return co_await withTimeout(*_clock, _runLimit, runCommand(std::move(program), std::move(arguments)));
  } catch (const TimeoutError&) {
  }
  co_return std::nullopt;
}

// The base announces nothing; desktops that need running programs told override it.
asio::awaitable<void> DesktopProxy::_announce() { co_return; }

bool DesktopProxy::adopt(const ProxySwitch& record) {
  if (record.desktop != _desktop) return false;
  auto complete = [&](const std::map<std::string, std::string>& values) {
    // The record must hold exactly the mode key and each value key: for GNOME's four value keys,
    // five entries, no more and no fewer, in both maps.
    if (values.size() != _valueKeys.size() + 1 || !values.contains(_modeKey)) return false;
    for (const auto& key : _valueKeys) {
      if (!values.contains(key)) return false;
    }
    return true;
  };
  if (!complete(record.saved) || !complete(record.applied)) return false;
  _switched = record;
  return true;
}

asio::awaitable<void> DesktopProxy::enable(std::uint16_t port, SwitchJournal journal) {
  // A mode that is not off fails at once, before any value is read or the journal is called.
  const std::string mode = co_await _get(_modeKey);
  if (!_isOff(mode)) throw CoreFailure(_texts.alreadyConfigured);

  ProxySwitch record{.desktop = _desktop, .saved = {}, .applied = _valuesFor(port)};
  record.saved[_modeKey] = mode;
  for (const auto& key : _valueKeys) {
    std::string value = co_await _get(key);
    record.saved[key] = std::move(value);
  }

  // Recorded before the first write, so that a program killed from here on
  // leaves enough behind to put the desktop back.
  if (journal) {
    bool recorded = false;
    try {
      co_await journal(record);
      recorded = true;
    } catch (const std::exception&) {
    }
    if (!recorded) throw CoreFailure(_texts.notUpdated);
  }
  // Set before the first write so that the restore on failure below has the record to undo.
  _switched = record;

  std::exception_ptr failure;
  try {
    // _valuesFor must yield the mode key and every value key, or at() throws here.
    for (const auto& key : _valueKeys) co_await _write(key, record.applied.at(key));
    // Last, so the desktop only switches over once host and port are in place.
    co_await _write(_modeKey, record.applied.at(_modeKey));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A failing restore replaces the write's failure.
    co_await restore();
    std::rethrow_exception(failure);
  }
  co_await _announce();
}

// The outcome is dropped; callers that need it use restoreSwitch.
asio::awaitable<void> DesktopProxy::restore() { co_await restoreSwitch(); }

asio::awaitable<RestoreOutcome> DesktopProxy::restoreSwitch() {
  if (!_switched) co_return RestoreOutcome::nothingSwitched;
  const ProxySwitch& record = *_switched;
  const std::string mode = co_await _get(_modeKey);

  // Stops reading at the first value that is no longer the one we wrote.
  bool ours = true;
  for (const auto& key : _valueKeys) {
    const std::string value = co_await _get(key);
    if (value != record.applied.at(key)) {
      ours = false;
      break;
    }
  }
  // Example: the user turned the mode to 'none' but left host and port, so ours is true and whole
  // false; the mode is left as it is and the values below go back, giving partlyRestored.
  const bool whole = ours && mode == record.applied.at(_modeKey);

  RestoreOutcome outcome = RestoreOutcome::leftAlone;
  if (whole) {
    co_await _write(_modeKey, record.saved.at(_modeKey));
    outcome = RestoreOutcome::restored;
  }
  // With the proxy off (switched off by hand, or never switched on by a
  // switch cut short before its last write), whatever still carries our
  // values is ours to put back; with somebody else's proxy in place,
  // nothing is.
  if (ours || _isOff(mode)) {
    // Each key is read again here because the first loop may have stopped early, leaving later
    // keys unread.
    for (const auto& key : _valueKeys) {
      const std::string value = co_await _get(key);
      if (value == record.applied.at(key)) {
        co_await _write(key, record.saved.at(key));
        if (!whole) outcome = RestoreOutcome::partlyRestored;
      }
    }
  }
  if (outcome != RestoreOutcome::leftAlone) co_await _announce();
  // Reached only when no read or write threw, so a failed restore keeps the record for the next
  // call.
  _switched.reset();
  co_return outcome;
}

asio::awaitable<void> DesktopProxy::_write(const std::string& key, const std::string& value) {
  co_await _set(key, value);
  std::optional<std::string> written;
  try {
    written = co_await _get(key);
  } catch (const CoreFailure&) {
  }
  // A read-back failure leaves written empty, which never equals the value, so it is reported as
  // notUpdated rather than unreadable.
  if (written != value) throw CoreFailure(_texts.notUpdated);
}

GnomeProxy::GnomeProxy(std::string gsettingsProgram, Clock& clock, Duration runLimit)
    : DesktopProxy(desktopName, kGnomeModeKey, {"http.host", "http.port", "https.host", "https.port"}, kGnomeTexts,
                   clock, runLimit),
      _program(std::move(gsettingsProgram)) {}

asio::awaitable<std::string> GnomeProxy::_get(std::string key) {
  auto [schema, name] = gnomeSchemaAndKey(key);
  // Named, not a braced temporary of the co_await: GCC 12 miscompiles those.
  std::vector<std::string> arguments{"get", std::move(schema), std::move(name)};
  auto result = co_await _run(_program, std::move(arguments));
  if (!result || !result->exit.success()) throw CoreFailure(texts().unreadable);
  co_return gsettingsValue(result->output);
}

asio::awaitable<void> GnomeProxy::_set(std::string key, std::string value) {
  auto [schema, name] = gnomeSchemaAndKey(key);
  std::vector<std::string> arguments{"set", std::move(schema), std::move(name), std::move(value)};
  auto result = co_await _run(_program, std::move(arguments));
  if (!result || !result->exit.success()) throw CoreFailure(texts().notUpdated);
}

// gsettings prints strings quoted, so the off mode is the quoted text.
bool GnomeProxy::_isOff(const std::string& mode) const { return mode == "'none'"; }

std::map<std::string, std::string> GnomeProxy::_valuesFor(std::uint16_t port) const {
  const std::string portText = std::to_string(port);
  // Values are in gsettings' text form: quoted strings, and the port as a bare number, e.g. port
  // 8080 puts "8080" in both port keys.
  return {{kGnomeModeKey, "'manual'"},      {"http.host", kLoopbackHost}, {"http.port", portText},
          {"https.host", kLoopbackHost}, {"https.port", portText}};
}

std::string proxyDesktopFromEnvironment() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string upper = asciiUpper(desktop ? desktop : "");
  // GNOME is checked first, so a list naming both desktops gives "gnome"; an unset variable
  // matches neither and gives empty.
  if (upper.find("GNOME") != std::string::npos) return GnomeProxy::desktopName;
  if (upper.find("KDE") != std::string::npos) return KdeProxy::desktopName;
  return {};
}

std::unique_ptr<DesktopProxy> proxyForDesktop(const std::string& desktop) {
  // Adapters made here use their default tool, the system clock and the default run limit.
  if (desktop == GnomeProxy::desktopName) return std::make_unique<GnomeProxy>();
  if (desktop == KdeProxy::desktopName) return std::make_unique<KdeProxy>();
  return nullptr;
}

std::unique_ptr<SystemProxy> createSystemProxy() { return proxyForDesktop(proxyDesktopFromEnvironment()); }

}  // namespace velt
