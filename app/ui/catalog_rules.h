#pragma once
// The catalog page's rules as plain functions: which nodes pass the filters,
// the chip counts, a card's status word and measurement line, the details
// sheet's reason text and lines, and the grid's column count. No GTK, so
// they are tested directly; the widgets only show what these return.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state/enums.h"
#include "app/loop/clock.h"
#include "app/model/models.h"

namespace velt {
class VpnState;
}

namespace velt::ui {

// What a card shows about a node, worked out from the state once per sync.
struct NodeFacts {
  bool connected = false;    // the connected node
  bool queued = false;       // waiting in or being measured by the running pass
  bool measuring = false;    // its probe runs
  std::optional<double> liveSpeed;  // megabits per second
  DirectTestStatus status = DirectTestStatus::pending;
  std::optional<int> latency;  // milliseconds of a fresh passed measurement
  bool denied = false;         // the controller denies it to the account
  bool connectable = false;
  bool favorite = false;

  friend bool operator==(const NodeFacts&, const NodeFacts&) = default;
};

// `status` is the node's direct-test answer for this sync's instant.
NodeFacts nodeFacts(const VpnState& state, const NodeEntry& node, DirectTestStatus status);

// The card's status word, by the first rule that applies ("已连接" …
// "暂不可用").
std::string statusWord(const NodeFacts& facts);

// Whether the status word takes the primary colour.
bool statusHighlighted(const NodeFacts& facts);

// The live speed while measured ("12.3 Mbps"), else the latency
// ("本机 HTTPS 38 ms") or "本机延迟 —".
std::string measurementLine(const NodeFacts& facts);

// The counts of one sync: every entry, the direct-test answers, and the
// entries whose `canConnect` is set.
struct CatalogCounts {
  int all = 0;
  int passed = 0;
  int failed = 0;
  int connectable = 0;
};

struct FilterChip {
  CatalogFilter filter;
  std::string label;  // "全部 6"
};

// With measurement: all, passed, failed, untested. Without: all,
// connectable, unavailable (no untested chip).
std::vector<FilterChip> filterChips(const CatalogCounts& counts, bool canMeasure);

// Whether an entry passes the chosen filter. The untested filter keeps the
// pending ones even when measurement is not offered.
bool passesFilter(CatalogFilter filter, DirectTestStatus status, bool canConnect, bool canMeasure);

// The search text as compared: trimmed and lower-cased.
std::string normalizedQuery(std::string_view query);

// What a search looks in, lower-cased: name, shown country, raw country and
// id, separated by spaces.
std::string searchText(const NodeEntry& node);

// `query` normalised; an empty one matches every entry.
bool matchesSearch(const std::string& haystack, const std::string& normalized);

// The empty-list text: no entry passes the filters, or there is no catalog.
std::string emptyCatalogText(bool catalogHasEntries);

// Columns of the node grid for the width the page gives it.
int gridColumns(int width);
inline constexpr int gridGap = 10;

// The two-letter flag code of a country, through its shown name; none for
// countries without a flag.
std::optional<std::string> flagCode(std::string_view country);

// The details sheet's texts for one node at one instant.
struct NodeDetails {
  std::string title;          // name
  std::string subtitle;       // "日本 · 主力"
  std::string reason;         // the controller's reason or ours
  std::string providerPlan;   // "供应商套餐：… · 剩余：…"
  std::optional<std::string> providerRecord;  // "供应商记录：… · 重置：…"
  std::optional<std::string> serverProbe;     // "服务端探测：…[ · 38 ms]"
  bool modeMissing = false;   // connectable but the mode is not offered
  bool connectable = false;   // labels the button "连接" or "不可连接"
  bool mayConnect = false;    // enables the button
};

// The facts of the state the sheet depends on besides the node.
struct SheetContext {
  bool connectable = false;  // canConnectNode
  bool modeOffered = false;
  bool connecting = false;
  bool connected = false;  // phase is connected
  Instant now;
};

NodeDetails nodeDetails(const NodeEntry& node, const SheetContext& context);

// The reason line: the controller's non-blank `reason`, else ours.
std::string reasonText(const NodeEntry& node, bool connectable);

}  // namespace velt::ui
