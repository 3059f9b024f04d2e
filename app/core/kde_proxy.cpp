#include "app/core/kde_proxy.h"

#include <boost/system/system_error.hpp>

#include "app/core/core_failure.h"

namespace velt {

namespace {

constexpr const char* kFile = "kioslaverc";
constexpr const char* kGroup = "Proxy Settings";
constexpr const char* kModeKey = "ProxyType";

// Worded for any desktop, where GNOME's texts name GNOME.
constexpr DesktopProxy::Texts kKdeTexts{
    .alreadyConfigured = "系统已配置代理或 PAC，请使用仅本机代理模式",
    .unreadable = "当前系统代理设置不可读取",
    .notUpdated = "系统代理设置未能更新",
};

std::vector<std::string> keyArguments(const std::string& key) {
  return {"--file", kFile, "--group", kGroup, "--key", key};
}

}  // namespace

KdeProxy::KdeProxy(KdeTools tools, Clock& clock, Duration runLimit)
    : DesktopProxy(desktopName, kModeKey, {"httpProxy", "httpsProxy"}, kKdeTexts, clock, runLimit),
      _tools(std::move(tools)) {}

asio::awaitable<std::optional<CommandResult>> KdeProxy::_tool(bool write, std::vector<std::string> arguments) {
  std::string& program = write ? _tools.write : _tools.read;
  if (program.empty()) {
    // Plasma 6 sessions have the 6 tools; a Plasma 5 one may have only the
    // 5 ones. Both read and write the same file in the same form.
    try {
      auto result = co_await _run(write ? "kwriteconfig6" : "kreadconfig6", arguments);
      program = write ? "kwriteconfig6" : "kreadconfig6";
      co_return result;
    } catch (const boost::system::system_error&) {
    }
    program = write ? "kwriteconfig5" : "kreadconfig5";
  }
  co_return co_await _run(program, std::move(arguments));
}

asio::awaitable<std::string> KdeProxy::_get(std::string key) {
  auto result = co_await _tool(false, keyArguments(key));
  if (!result || !result->exit.success()) throw CoreFailure(texts().unreadable);
  co_return gsettingsValue(result->output);
}

asio::awaitable<void> KdeProxy::_set(std::string key, std::string value) {
  std::vector<std::string> arguments = keyArguments(key);
  // An empty value was a key not set at all: it goes again. The value is
  // never taken for an option, whatever it starts with.
  if (value.empty()) {
    arguments.push_back("--delete");
  } else {
    arguments.push_back("--");
    arguments.push_back(value);
  }
  auto result = co_await _tool(true, std::move(arguments));
  if (!result || !result->exit.success()) throw CoreFailure(texts().notUpdated);
}

bool KdeProxy::_isOff(const std::string& mode) const { return mode.empty() || mode == "0"; }

std::map<std::string, std::string> KdeProxy::_valuesFor(std::uint16_t port) const {
  const std::string address = "http://127.0.0.1 " + std::to_string(port);
  return {{kModeKey, "1"}, {"httpProxy", address}, {"httpsProxy", address}};
}

asio::awaitable<void> KdeProxy::_announce() {
  // The settings are in place either way: programs that miss the signal
  // read them when they start next.
  std::vector<std::string> arguments{"emit",     "--session", "--object-path", "/KIO/Scheduler",
                                     "--signal", "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "''"};
  try {
    co_await _run(_tools.gdbus, std::move(arguments));
  } catch (const boost::system::system_error&) {
  }
}

}  // namespace velt
