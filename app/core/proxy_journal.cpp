/*
 * Turns a desktop proxy switch, and the journal that records it with its owner, into one line of
 * JSON and back. Decoding takes only what passes every check: the exact format tag, a pid from 1
 * to 0x3fffffff, a start time of decimal digits, a non-empty boot id, and a switch whose desktop
 * proxyForDesktop knows and whose adapter adopts it. Each rejection is an empty optional.
 * statStartTime reads a process's start time out of a /proc stat line, for comparing with the
 * journalled owner.
 */
#include "app/core/proxy_journal.h"

#include <boost/json.hpp>

namespace velt {

namespace json = boost::json;

namespace {

// decodeJournal compares this tag exactly; any other text, a later number included, rejects the
// journal.
constexpr const char* kFormat = "velt-system-proxy-journal/1";

json::object valuesObject(const std::map<std::string, std::string>& values) {
  json::object object;
  for (const auto& [key, value] : values) object[key] = value;
  return object;
}

// A missing, non-object or empty object gives none, as does any non-string value, so a switch with
// nothing saved or nothing applied is never decoded.
std::optional<std::map<std::string, std::string>> valuesOf(const json::value* value) {
  if (!value || !value->is_object() || value->as_object().empty()) return std::nullopt;
  std::map<std::string, std::string> values;
  for (const auto& [key, item] : value->as_object()) {
    if (!item.is_string()) return std::nullopt;
    values.emplace(std::string(key), std::string(item.as_string()));
  }
  return values;
}

json::object switchObject(const ProxySwitch& change) {
  return {{"desktop", change.desktop}, {"saved", valuesObject(change.saved)}, {"applied", valuesObject(change.applied)}};
}

std::optional<ProxySwitch> switchOf(const json::value* value) {
  if (!value || !value->is_object()) return std::nullopt;
  const auto& object = value->as_object();
  const auto* desktop = object.if_contains("desktop");
  if (!desktop || !desktop->is_string()) return std::nullopt;
  // Saved and applied start empty and are filled only after the adapter lookup has succeeded.
  ProxySwitch change{.desktop = std::string(desktop->as_string()), .saved = {}, .applied = {}};
  // Only a switch one of our adapters could have made.
  auto adapter = proxyForDesktop(change.desktop);
  if (!adapter) return std::nullopt;
  auto saved = valuesOf(object.if_contains("saved"));
  auto applied = valuesOf(object.if_contains("applied"));
  if (!saved || !applied) return std::nullopt;
  change.saved = std::move(*saved);
  change.applied = std::move(*applied);
  // Even a well-formed switch is refused when its desktop's adapter does not adopt it.
  if (!adapter->adopt(change)) return std::nullopt;
  return change;
}

std::optional<json::value> parse(std::string_view text) {
  json::error_code error;
  // The error-code overload reports malformed text through `error` instead of throwing.
  json::value value = json::parse(text, error);
  if (error) return std::nullopt;
  return value;
}

bool digits(std::string_view text) {
  // Empty text is not a number, so an empty start time is refused.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string encodeSwitch(const ProxySwitch& change) { return json::serialize(switchObject(change)); }

std::optional<ProxySwitch> decodeSwitch(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::nullopt;
  return switchOf(&*value);
}

std::string encodeJournal(const ProxyJournal& journal) {
  json::object owner{{"pid", journal.owner.pid},
                     {"start_time", journal.owner.startTime},
                     {"boot_id", journal.owner.bootId}};
  json::object object{{"format", kFormat}, {"owner", std::move(owner)}, {"switch", switchObject(journal.change)}};
  // The journal ends in a newline; encodeSwitch gives none, and its caller appends one.
  return json::serialize(object) + "\n";
}

std::optional<ProxyJournal> decodeJournal(std::string_view text) {
  auto value = parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& object = value->as_object();
  const auto* format = object.if_contains("format");
  if (!format || !format->is_string() || format->as_string() != kFormat) return std::nullopt;
  const auto* owner = object.if_contains("owner");
  if (!owner || !owner->is_object()) return std::nullopt;
  const auto* pid = owner->as_object().if_contains("pid");
  const auto* startTime = owner->as_object().if_contains("start_time");
  const auto* bootId = owner->as_object().if_contains("boot_id");
  // Only an integer JSON value passes is_int64, so a pid written as 12.0 or as a string is
  // refused.
  if (!pid || !pid->is_int64() || pid->as_int64() <= 0 || pid->as_int64() > 0x3fffffff) return std::nullopt;
  if (!startTime || !startTime->is_string() || !digits(startTime->as_string())) return std::nullopt;
  if (!bootId || !bootId->is_string() || bootId->as_string().empty()) return std::nullopt;
  auto change = switchOf(object.if_contains("switch"));
  if (!change) return std::nullopt;
  return ProxyJournal{.owner = {.pid = static_cast<int>(pid->as_int64()),
                                .startTime = std::string(startTime->as_string()),
                                .bootId = std::string(bootId->as_string())},
                      .change = std::move(*change)};
}

std::optional<std::string> statStartTime(std::string_view stat) {
  // The command name (field 2) is in parentheses and may hold anything,
  // spaces and parentheses included: count from the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // For "42 (a) b) S 1 …" the last ')' is the one after "b", so rest starts at " S 1 …" and field
  // 3 is "S".
  std::string_view rest = stat.substr(close + 1);
  // Field 3 is the first after it; the start time is field 22.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) return std::nullopt;
    if (field == 22) {
      if (!digits(value)) return std::nullopt;
      return std::string(value);
    }
    // A field before the 22nd with no space after it means the line ends too soon.
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace velt
