/*
 * Works out, from the VPN state and each catalog entry, what the catalog page shows: a card's
 * facts, status word and measurement line, the filter chips and which entries pass them, search
 * matching, the grid's column count, flag codes and the details sheet's lines. nodeFacts is
 * computed once per card and then feeds statusWord, statusHighlighted and measurementLine, so
 * those three read only the facts and never the state. Search lowers the query and each entry's
 * text through the same lowerUtf8, so a match is a plain substring find between two lower-cased
 * UTF-8 strings. nodeDetails builds its reason line through reasonText.
 */
#include "app/ui/catalog_rules.h"

#include <glib.h>

#include <cmath>

#include "app/app_state/vpn_state.h"
#include "app/core/node_recommendation.h"
#include "app/model/ascii_text.h"
#include "app/model/unicode_text.h"
#include "app/ui/texts.h"

namespace velt::ui {

namespace {

// Lower case by Unicode's simple mappings, one code point at a time.
// g_utf8_strdown follows the locale instead: under Turkish rules it lowers
// "I" to a dotless "ı", and "SINGAPORE" would no longer find "Singapore".
std::string lowerUtf8(std::string_view text) {
  // g_utf8_next_char and g_utf8_get_char expect valid UTF-8, so the walk below runs over the copy
  // wellFormedUtf8 returns rather than over `text` itself.
  const std::string valid = wellFormedUtf8(text);
  std::string out;
  out.reserve(valid.size());
  const char* const end = valid.data() + valid.size();
  for (const char* at = valid.data(); at < end; at = g_utf8_next_char(at)) {
    // Six bytes is the most g_unichar_to_utf8 writes. It adds no terminator, so only `length`
    // bytes are appended.
    char encoded[6];
    const gint length = g_unichar_to_utf8(g_unichar_tolower(g_utf8_get_char(at)), encoded);
    out.append(encoded, static_cast<std::size_t>(length));
  }
  return out;
}

}  // namespace

NodeFacts nodeFacts(const VpnState& state, const NodeEntry& node, DirectTestStatus status) {
  NodeFacts facts;
  // The active node alone is not enough: while the phase is still connecting, no card reads as
  // connected.
  facts.connected =
      state.phase == ConnectionPhase::connected && state.activeNode && state.activeNode->id == node.id;
  facts.queued = state.pendingMeasurements.contains(node.id);
  facts.measuring = state.isMeasuringNode(node.id);
  facts.liveSpeed = state.liveSpeedFor(node.id);
  facts.status = status;
  // A latency is kept only for a passed node that is not queued for a new measurement. A stored
  // measurement that is absent, empty or below 1 ms leaves `latency` empty, so measurementLine
  // falls back to its dash.
  if (!facts.queued && status == DirectTestStatus::passed) {
    if (const auto* measurement = state.measurements.find(node.id); measurement && *measurement) {
      if ((*measurement)->latencyMs >= 1) facts.latency = (*measurement)->latencyMs;
    }
  }
  facts.denied = node.authorization == "denied";
  facts.connectable = state.canConnectNode(node);
  facts.favorite = state.favorites.contains(node.id);
  return facts;
}

std::string statusWord(const NodeFacts& facts) {
  // The order of these rules decides ties. Connected beats queued, queued beats denied, and denied
  // beats connectable. An entry that is neither denied nor connectable, or whose status matches
  // none of the cases, ends on the last word.
  if (facts.connected) return "已连接";
  if (facts.queued && facts.measuring) return facts.liveSpeed ? "测速中" : "检测中";
  if (facts.queued) return "等待检测";
  if (facts.denied) return "未授权";
  if (facts.connectable) {
    switch (facts.status) {
      case DirectTestStatus::failed:
        return "检测失败";
      case DirectTestStatus::passed:
        return "检测通过";
      case DirectTestStatus::pending:
        return "尚未检测";
    }
  }
  return "暂不可用";
}

bool statusHighlighted(const NodeFacts& facts) { return facts.connectable || facts.connected; }

std::string measurementLine(const NodeFacts& facts) {
  // Live speed shows only while the node is queued and is not the connected node. For example, a
  // liveSpeed of 12.34 gives "12.3 Mbps".
  if (facts.liveSpeed && facts.queued && !facts.connected) {
    return fixedDecimal(*facts.liveSpeed, 1) + " Mbps";
  }
  if (facts.latency) return "本机 HTTPS " + std::to_string(*facts.latency) + " ms";
  return "本机延迟 —";
}

// The untested count is derived rather than counted: with all 10, passed 6 and failed 3, the chip
// reads 1. Without measurement, the unavailable chip counts all minus connectable.
std::vector<FilterChip> filterChips(const CatalogCounts& counts, bool canMeasure) {
  const auto label = [](const char* name, int count) { return std::string(name) + " " + std::to_string(count); };
  if (canMeasure) {
    return {
        {CatalogFilter::all, label("全部", counts.all)},
        {CatalogFilter::available, label("检测通过", counts.passed)},
        {CatalogFilter::unavailable, label("检测失败", counts.failed)},
        {CatalogFilter::untested, label("待检测", counts.all - counts.passed - counts.failed)},
    };
  }
  return {
      {CatalogFilter::all, label("全部", counts.all)},
      {CatalogFilter::available, label("可申请", counts.connectable)},
      {CatalogFilter::unavailable, label("暂不可用", counts.all - counts.connectable)},
  };
}

// `canMeasure` chooses what available and unavailable test: the direct-test status, or
// `canConnect`. Untested ignores it. The final return covers a filter value outside the four
// cases.
bool passesFilter(CatalogFilter filter, DirectTestStatus status, bool canConnect, bool canMeasure) {
  switch (filter) {
    case CatalogFilter::all:
      return true;
    case CatalogFilter::available:
      return canMeasure ? status == DirectTestStatus::passed : canConnect;
    case CatalogFilter::unavailable:
      return canMeasure ? status == DirectTestStatus::failed : !canConnect;
    case CatalogFilter::untested:
      return status == DirectTestStatus::pending;
  }
  return true;
}

// Query and haystack go through the same lowering, so case alone never decides a match.
std::string normalizedQuery(std::string_view query) { return lowerUtf8(trimWhitespace(query)); }

std::string searchText(const NodeEntry& node) {
  // The country appears twice, as its shown name and as its raw value, so a search for either one
  // finds the node.
  return lowerUtf8(node.name + " " + countryName(node.country) + " " + node.country + " " + node.id);
}

bool matchesSearch(const std::string& haystack, const std::string& normalized) {
  return normalized.empty() || haystack.find(normalized) != std::string::npos;
}

std::string emptyCatalogText(bool catalogHasEntries) {
  return catalogHasEntries ? "没有符合筛选条件的节点。" : "尚未取得目录。请刷新或检查管理端连接。";
}

// Worked case: a width of 600 is below 740 but at least 540, which gives 3 columns. Any width
// under 296, including zero or a negative width, gives 1.
int gridColumns(int width) {
  if (width >= 740) return 4;
  if (width >= 540) return 3;
  if (width >= 296) return 2;
  return 1;
}

std::optional<std::string> flagCode(std::string_view country) {
  const std::string shown = countryName(country);
  static constexpr std::pair<std::string_view, std::string_view> codes[] = {
      {"德国", "de"}, {"日本", "jp"}, {"美国", "us"},   {"美国 · Texas", "us"}, {"英国", "gb"},  {"荷兰", "nl"},
      {"南非", "za"}, {"瑞典", "se"}, {"土耳其", "tr"}, {"新加坡", "sg"},       {"香港", "hk"},
  };
  // Exact equality against the shown name. A shown name missing from the table gets no flag, and
  // two names map to the same code.
  for (const auto& [name, code] : codes) {
    if (name == shown) return std::string(code);
  }
  return std::nullopt;
}

std::string reasonText(const NodeEntry& node, bool connectable) {
  // A reason made only of whitespace counts as absent; a non-blank reason is returned untrimmed.
  if (!trimWhitespace(node.reason).empty()) return node.reason;
  if (connectable) return "可申请连接";
  if (node.authorization == "denied") return "当前账号无此节点权限";
  return "暂不可连接";
}

NodeDetails nodeDetails(const NodeEntry& node, const SheetContext& context) {
  NodeDetails details;
  details.title = node.name;
  details.subtitle = countryName(node.country) + " · " + tierName(node.tier);
  details.reason = reasonText(node, context.connectable);

  const std::string plan = node.providerCapacityBytes ? byteText(*node.providerCapacityBytes) : "未知";
  // Remaining reads as unknown when it is absent or when the provider figures are not fresh at
  // `context.now`, even if a byte count is stored.
  const std::string remaining = node.providerRemainingBytes && node.providerFreshAt(context.now)
                                    ? byteText(*node.providerRemainingBytes)
                                    : "未知";
  details.providerPlan = "供应商套餐：" + plan + " · 剩余：" + remaining;
  // The record line appears when either time is present; timeText gets the other time as it is.
  if (node.providerObservedAt || node.providerResetAt) {
    details.providerRecord =
        "供应商记录：" + timeText(node.providerObservedAt) + " · 重置：" + timeText(node.providerResetAt);
  }
  if (node.lastChecked) {
    std::string line = "服务端探测：" + timeText(node.lastChecked);
    if (const auto latency = observedLatency(node, context.now)) {
      // The observed latency is rounded to the nearest integer, so 37.6 shows as 38 ms.
      line += " · " + std::to_string(std::lround(*latency)) + " ms";
    }
    details.serverProbe = std::move(line);
  }
  details.connectable = context.connectable;
  details.modeMissing = context.connectable && !context.modeOffered;
  // Both flags require connectable. The button is also enabled only when the mode is offered and
  // no connection is being made or held.
  details.mayConnect = context.connectable && context.modeOffered && !context.connecting && !context.connected;
  return details;
}

}  // namespace velt::ui
