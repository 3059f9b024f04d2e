#include "app/core/system_proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

#include "app/core/child_process.h"
#include "app/core/core_failure.h"
#include "app/loop/async.h"

namespace velt {

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kLoopbackHost = "'127.0.0.1'";
constexpr std::string_view kSchemes[] = {"http", "https"};
constexpr std::string_view kSchemeKeys[] = {"host", "port"};

constexpr const char* kAlreadyConfigured = "GNOME 已配置代理或 PAC，请使用仅本机代理模式";
constexpr const char* kUnreadable = "当前 GNOME 代理设置不可读取";
constexpr const char* kNotUpdated = "GNOME 代理设置未能更新";

std::string schemeSchema(std::string_view scheme) { return std::string(kProxySchema) + "." + std::string(scheme); }

std::string savedKey(std::string_view scheme, std::string_view key) {
  return std::string(scheme) + "." + std::string(key);
}

}  // namespace

std::string gsettingsValue(std::string_view output) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!output.empty() && space(output.front())) output.remove_prefix(1);
  while (!output.empty() && space(output.back())) output.remove_suffix(1);
  return std::string(output);
}

GnomeProxy::GnomeProxy(std::string gsettingsProgram, Clock& clock, Duration runLimit)
    : _program(std::move(gsettingsProgram)), _clock(&clock), _runLimit(runLimit) {}

asio::awaitable<std::optional<CommandResult>> GnomeProxy::_run(std::vector<std::string> arguments) {
  try {
    // Cancelled by the limit, the run kills its child.
    co_return co_await withTimeout(*_clock, _runLimit, runCommand(_program, std::move(arguments)));
  } catch (const TimeoutError&) {
  }
  co_return std::nullopt;
}

asio::awaitable<std::string> GnomeProxy::_get(std::string schema, std::string key) {
  // Named, not a braced temporary of the co_await: GCC 12 miscompiles those.
  std::vector<std::string> arguments{"get", std::move(schema), std::move(key)};
  auto result = co_await _run(std::move(arguments));
  if (!result || !result->exit.success()) throw CoreFailure(kUnreadable);
  co_return gsettingsValue(result->output);
}

asio::awaitable<void> GnomeProxy::_set(std::string schema, std::string key, std::string value) {
  std::vector<std::string> arguments{"set", std::move(schema), std::move(key), std::move(value)};
  auto result = co_await _run(std::move(arguments));
  if (!result || !result->exit.success()) throw CoreFailure(kNotUpdated);
}

asio::awaitable<void> GnomeProxy::enable(std::uint16_t port) {
  const std::string mode = co_await _get(kProxySchema, "mode");
  if (mode != "'none'") throw CoreFailure(kAlreadyConfigured);

  std::map<std::string, std::string> saved;
  for (auto scheme : kSchemes) {
    for (auto key : kSchemeKeys) {
      std::string value = co_await _get(schemeSchema(scheme), std::string(key));
      saved[savedKey(scheme, key)] = std::move(value);
    }
  }
  const std::string portText = std::to_string(port);
  _saved = std::move(saved);
  _ownedPort = portText;

  std::exception_ptr failure;
  try {
    for (auto scheme : kSchemes) {
      co_await _set(schemeSchema(scheme), "host", kLoopbackHost);
      co_await _set(schemeSchema(scheme), "port", portText);
    }
    // Last, so the desktop only switches over once host and port are in place.
    co_await _set(kProxySchema, "mode", "'manual'");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A failing restore replaces the write's failure.
    co_await restore();
    std::rethrow_exception(failure);
  }
}

asio::awaitable<void> GnomeProxy::restore() {
  if (!_saved || !_ownedPort) co_return;
  const std::string mode = co_await _get(kProxySchema, "mode");

  // Stops reading at the first value that is no longer the one we wrote.
  bool ours = true;
  for (auto scheme : kSchemes) {
    const std::string host = co_await _get(schemeSchema(scheme), "host");
    if (host != kLoopbackHost) {
      ours = false;
      break;
    }
    const std::string port = co_await _get(schemeSchema(scheme), "port");
    if (port != *_ownedPort) {
      ours = false;
      break;
    }
  }

  if (ours && mode == "'manual'") co_await _set(kProxySchema, "mode", "'none'");
  // With the proxy switched off by hand, whatever still carries our values is
  // ours to put back; with somebody else's proxy in place, nothing is.
  if (ours || mode == "'none'") {
    for (auto scheme : kSchemes) {
      const std::string host = co_await _get(schemeSchema(scheme), "host");
      if (host == kLoopbackHost) co_await _set(schemeSchema(scheme), "host", _saved->at(savedKey(scheme, "host")));
      const std::string port = co_await _get(schemeSchema(scheme), "port");
      if (port == *_ownedPort) co_await _set(schemeSchema(scheme), "port", _saved->at(savedKey(scheme, "port")));
    }
  }
  _saved.reset();
  _ownedPort.reset();
}

std::unique_ptr<SystemProxy> createSystemProxy() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  std::string upper = desktop ? desktop : "";
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper.find("GNOME") == std::string::npos) return nullptr;
  return std::make_unique<GnomeProxy>();
}

}  // namespace velt
