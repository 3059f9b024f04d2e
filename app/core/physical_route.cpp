#include "app/core/physical_route.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>

#include "app/core/child_process.h"
#include "app/core/core_failure.h"
#include "app/loop/async.h"

namespace velt {

namespace {

namespace json = boost::json;

constexpr auto kRouteQueryLimit = std::chrono::seconds(6);
constexpr const char* kNotNumeric = "桌面直连当前仅支持已签名的数值 IP 端点";
constexpr const char* kNotPhysical = "无法确认节点走本机物理网络，未借用其他 VPN 或代理连接";
// What `ip` prints, in the C locale, when the kernel finds no route to the
// address (ENETUNREACH), for IPv4 and IPv6 alike. An "unreachable" or
// "prohibit" route someone set up answers otherwise, and is no lost network.
constexpr std::string_view kNetworkUnreachable = "Network is unreachable";

// The program's environment with the messages in the C locale, so that the
// answer reads the same under every user's language.
Environment routeQueryEnvironment() {
  Environment environment = currentEnvironment();
  std::erase_if(environment, [](const EnvironmentVariable& variable) { return variable.name == "LC_ALL"; });
  environment.push_back({"LC_ALL", "C"});
  return environment;
}

std::optional<asio::ip::address> parseLiteral(const std::string& host) {
  // A zone ("fe80::1%eth0") would pick the interface itself; a signed
  // endpoint is a plain address.
  if (host.find('%') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

// The "dev" text of the first route, when the answer has that shape.
std::optional<std::string> firstRouteDevice(const json::value& document) {
  const auto* routes = document.if_array();
  if (!routes || routes->empty()) return std::nullopt;
  const auto* route = routes->front().if_object();
  if (!route) return std::nullopt;
  const auto* dev = route->if_contains("dev");
  if (!dev || !dev->is_string()) return std::nullopt;
  return std::string(dev->get_string());
}

// ^[A-Za-z0-9_.:-]{1,32}$ -- also keeps the name a single path component.
bool plainInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '.' || c == ':' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// Only interfaces backed by a hardware device have a "device" entry;
// tunnels, bridges and other virtual interfaces do not.
bool hardwareBacked(const std::string& sysClassNet, const std::string& name) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(sysClassNet) / name / "device", ec);
}

bool safeForConfiguration(const std::string& name) {
  return !name.empty() && name.size() <= 128 && name.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

NoRouteFailure::NoRouteFailure(std::string host) : CoreFailure(kNotPhysical), _host(std::move(host)) {}

std::optional<std::string> routeInterfaceName(std::string_view ipOutput) {
  auto name = firstRouteDevice(json::parse(ipOutput));
  if (!name || !plainInterfaceName(*name) || !safeForConfiguration(*name)) return std::nullopt;
  return name;
}

asio::awaitable<std::string> resolvePhysicalInterface(std::string host, PhysicalRouteSettings settings) {
  auto address = parseLiteral(host);
  if (!address) throw CoreFailure(kNotNumeric);

  std::vector<std::string> arguments;
  if (address->is_v6()) arguments.push_back("-6");
  arguments.insert(arguments.end(), {"-json", "route", "get", address->to_string()});
  CommandOptions options{routeQueryEnvironment(), ChildOutput::capture};
  auto result = co_await withTimeout(*settings.clock, kRouteQueryLimit,
                                     runCommand(settings.ipProgram, std::move(arguments), std::move(options)));
  if (!result.exit.success()) {
    if (result.errors.find(kNetworkUnreachable) != std::string::npos) throw NoRouteFailure(host);
    throw CoreFailure(kNotPhysical);
  }

  auto name = routeInterfaceName(result.output);
  if (!name || !hardwareBacked(settings.sysClassNet, *name)) throw CoreFailure(kNotPhysical);
  co_return *name;
}

}  // namespace velt
