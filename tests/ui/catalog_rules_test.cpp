// The catalog page's and the connection card's rules, without a window.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/catalog_rules.h"
#include "app/ui/connection_rules.h"
#include "app/ui/texts.h"
#include "tests/support/locale_scope.h"

namespace velt::ui {
namespace {

using namespace std::chrono_literals;

// Each case starts from a connectable node and changes only the listed facts, so the table fixes
// the priority order: connected, then queued and measuring with a live speed, then queued and
// measuring, then merely queued (a live speed without measuring does not count), then denial, then
// the direct test result, then untested. In these rows highlighting follows connectable alone, and
// a node that is not connectable still reports denial ahead of its unavailable word.
TEST(StatusWord, FirstRuleThatApplies) {
  // The helper keeps each row down to its differences from the connectable baseline; the comma
  // operator inside the change lambdas lets several assignments share one statement.
  const auto facts = [](auto change) {
    NodeFacts f;
    f.connectable = true;
    change(f);
    return f;
  };
  const struct {
    NodeFacts facts;
    const char* word;
    bool highlighted;
  } cases[] = {
      // Connected wins over a running measurement and a denial.
      {facts([](NodeFacts& f) { f.connected = f.queued = f.measuring = f.denied = true; }), "已连接", true},
      {facts([](NodeFacts& f) { f.queued = f.measuring = true, f.liveSpeed = 3.0, f.denied = true; }), "测速中", true},
      {facts([](NodeFacts& f) { f.queued = f.measuring = true; }), "检测中", true},
      {facts([](NodeFacts& f) { f.queued = true, f.liveSpeed = 3.0; }), "等待检测", true},
      {facts([](NodeFacts& f) { f.denied = true, f.status = DirectTestStatus::passed; }), "未授权", true},
      {facts([](NodeFacts& f) { f.status = DirectTestStatus::failed; }), "检测失败", true},
      {facts([](NodeFacts& f) { f.status = DirectTestStatus::passed; }), "检测通过", true},
      {facts([](NodeFacts&) {}), "尚未检测", true},
      {facts([](NodeFacts& f) { f.connectable = false, f.status = DirectTestStatus::passed; }), "暂不可用", false},
      {facts([](NodeFacts& f) { f.connectable = false, f.denied = true; }), "未授权", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusWord(c.facts), c.word);
    // The word is streamed on failure so that a wrong highlight names its row.
    EXPECT_EQ(statusHighlighted(c.facts), c.highlighted) << c.word;
  }
}

// The live speed is printed with one decimal (12.345 gives "12.3 Mbps") only while the node is
// queued and not connected. A connected node falls back to the latency placeholder even while
// still queued. A finished node keeps a stale liveSpeed but shows its latency instead, and empty
// facts show the placeholder.
TEST(MeasurementLine, LiveSpeedOnlyWhileQueuedAndNotConnected) {
  NodeFacts measuring;
  measuring.queued = true;
  measuring.liveSpeed = 12.345;
  EXPECT_EQ(measurementLine(measuring), "12.3 Mbps");
  measuring.connected = true;
  EXPECT_EQ(measurementLine(measuring), "本机延迟 —");
  NodeFacts finished;
  finished.liveSpeed = 12.3;  // not queued any more
  finished.latency = 38;
  EXPECT_EQ(measurementLine(finished), "本机 HTTPS 38 ms");
  EXPECT_EQ(measurementLine(NodeFacts{}), "本机延迟 —");
}

// With measurement on, the untested chip counts all minus passed minus failed (6 - 2 - 1 = 3).
// With it off, the unavailable chip counts all minus connectable (6 - 4 = 2). Zero counts still
// produce chips, with the all chip first.
TEST(FilterChips, CountsWithAndWithoutMeasurement) {
  const CatalogCounts counts{.all = 6, .passed = 2, .failed = 1, .connectable = 4};
  std::vector<std::string> labels;
  for (const auto& chip : filterChips(counts, true)) labels.push_back(chip.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"全部 6", "检测通过 2", "检测失败 1", "待检测 3"}));
  labels.clear();
  for (const auto& chip : filterChips(counts, false)) labels.push_back(chip.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"全部 6", "可申请 4", "暂不可用 2"}));
  EXPECT_EQ(filterChips(CatalogCounts{}, true).front().label, "全部 0");
}

// The rows show that the available and unavailable filters read the measured status while
// canMeasure is true and the controller's canConnect flag otherwise. For example, available with a
// pending status and canConnect true passes only when canMeasure is false. The all filter passes a
// failed node, and untested passes a pending status whatever canMeasure is.
TEST(PassesFilter, MeasuredStatusOrControllerFlag) {
  using enum DirectTestStatus;
  const struct {
    CatalogFilter filter;
    DirectTestStatus status;
    bool canConnect;
    bool canMeasure;
    bool passes;
  } cases[] = {
      {CatalogFilter::all, failed, false, true, true},
      {CatalogFilter::available, passed, false, true, true},
      {CatalogFilter::available, pending, true, true, false},
      {CatalogFilter::available, pending, true, false, true},
      {CatalogFilter::available, passed, false, false, false},
      {CatalogFilter::unavailable, failed, true, true, true},
      {CatalogFilter::unavailable, pending, false, true, false},
      {CatalogFilter::unavailable, passed, false, false, true},
      {CatalogFilter::untested, pending, true, true, true},
      {CatalogFilter::untested, pending, true, false, true},
      {CatalogFilter::untested, passed, true, false, false},
  };
  for (const auto& c : cases) {
    // The enums are cast to int so gtest can print them next to the two flags.
    EXPECT_EQ(passesFilter(c.filter, c.status, c.canConnect, c.canMeasure), c.passes)
        << static_cast<int>(c.filter) << " " << static_cast<int>(c.status) << " " << c.canConnect << c.canMeasure;
  }
}

// The haystack covers the id, the name, the raw country code and the shown country name, so a
// Chinese country name matches a node whose country field is "JP". Queries ignore case and
// surrounding whitespace, including tabs and ideographic spaces (U+3000). An empty query matches
// everything, while "tokyo-02" fails because it is not a substring of the id.
TEST(Search, ShownCountryRawCodeNameAndIdIgnoringCaseAndSpaces) {
  NodeEntry tokyo;
  tokyo.id = "jp-tokyo-01";
  tokyo.name = "Tokyo 东京";
  tokyo.country = "JP";
  const std::string haystack = searchText(tokyo);
  for (const char* query : {"日本", "jp", "  JP\t", "tokyo 东京", "TOKYO-01", "\u3000东京\u3000", ""}) {
    EXPECT_TRUE(matchesSearch(haystack, normalizedQuery(query))) << query;
  }
  for (const char* query : {"德国", "de", "tokyo-02"}) {
    EXPECT_FALSE(matchesSearch(haystack, normalizedQuery(query))) << query;
  }
}

// Every locale in kUserLocales must give the same results, so the speed's decimal separator and
// the case folding in search cannot follow the process locale. A full English country name must
// also still match its shown Chinese name.
TEST(Search, LiveSpeedAndSearchReadTheSameInTheUsersLocale) {
  NodeEntry singapore;
  singapore.id = "sg-01";
  singapore.name = "Singapore 01";
  singapore.country = "Singapore";
  NodeFacts measuring;
  measuring.queued = true;
  measuring.liveSpeed = 12.5;
  for (const char* name : test::kUserLocales) {
    test::ScopedLocale locale(name);
    EXPECT_EQ(measurementLine(measuring), "12.5 Mbps") << name;
    const std::string haystack = searchText(singapore);
    for (const char* query : {"SINGAPORE", "singapore 01", "新加坡", "SG-01"}) {
      EXPECT_TRUE(matchesSearch(haystack, normalizedQuery(query))) << name << " " << query;
    }
  }
}

// The thresholds are 740 and up for four columns, 540 to 739 for three, 296 to 539 for two, and
// below that one. Each threshold is tested on both sides, and a zero width still yields one
// column.
TEST(GridColumns, ByTheWidthGiven) {
  const std::pair<int, int> cases[] = {{1200, 4}, {740, 4}, {739, 3}, {540, 3}, {539, 2}, {296, 2}, {295, 1}, {0, 1}};
  for (const auto& [width, columns] : cases) EXPECT_EQ(gridColumns(width), columns) << width;
}

// The table covers an uppercase code, a Chinese country name, and English names including a US
// state, each giving the lowercase two-letter code. An unknown or empty name gives nullopt.
TEST(FlagCode, ThroughTheShownName) {
  EXPECT_EQ(flagCode("JP"), "jp");
  EXPECT_EQ(flagCode("日本"), "jp");
  EXPECT_EQ(flagCode("德国"), "de");
  EXPECT_EQ(flagCode("texas"), "us");
  EXPECT_EQ(flagCode("united kingdom"), "gb");
  EXPECT_EQ(flagCode("Mars"), std::nullopt);
  EXPECT_EQ(flagCode(""), std::nullopt);
}

// The id and name are fixed so that the reason and the authorization are the only inputs that
// vary.
NodeEntry node(std::string reason, std::string authorization) {
  NodeEntry entry;
  entry.id = "n";
  entry.name = "节点";
  entry.reason = std::move(reason);
  entry.authorization = std::move(authorization);
  return entry;
}

// A nonblank controller reason is shown as given, and a reason of only whitespace counts as blank.
// A blank reason falls back first on connectability, which outranks a denied authorization, and
// then on whether authorization is "denied" or anything else.
TEST(ReasonText, ControllerReasonUnlessBlankThenOurs) {
  EXPECT_EQ(reasonText(node("节点维护中", "denied"), false), "节点维护中");
  EXPECT_EQ(reasonText(node(" \n", ""), true), "可申请连接");
  EXPECT_EQ(reasonText(node("", "denied"), true), "可申请连接");
  EXPECT_EQ(reasonText(node("", "denied"), false), "当前账号无此节点权限");
  EXPECT_EQ(reasonText(node("", "allowed"), false), "暂不可连接");
}

TEST(NodeDetails, ProviderLinesFreshnessAndObservedLatency) {
  const Instant now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  NodeEntry entry = node("", "");
  entry.country = "Mars";
  entry.tier = "cold";
  entry.providerCapacityBytes = 1536;
  entry.providerRemainingBytes = 512;
  SheetContext context{.connectable = true, .modeOffered = true, .now = now};

  // An unknown country is shown raw, and the tier becomes its shown word. A capacity of 1536 bytes
  // prints as 1.50 KiB (1536 / 1024).
  auto details = nodeDetails(entry, context);
  EXPECT_EQ(details.subtitle, "Mars · 冷门");
  // Without an observation the remaining balance is not trusted.
  EXPECT_EQ(details.providerPlan, "供应商套餐：1.50 KiB · 剩余：未知");
  // With neither an observation nor a reset time there is no provider record line, and without
  // lastChecked there is no server probe line.
  EXPECT_FALSE(details.providerRecord);
  EXPECT_FALSE(details.serverProbe);

  // Once the balance was observed an hour ago, the remaining 512 bytes prints as "512 B". The
  // record line carries the observation time and an unknown reset.
  entry.providerObservedAt = now - 1h;
  details = nodeDetails(entry, context);
  EXPECT_EQ(details.providerPlan, "供应商套餐：1.50 KiB · 剩余：512 B");
  EXPECT_EQ(details.providerRecord, "供应商记录：" + timeText(now - 1h) + " · 重置：未知");

  // The latency of 37.5 ms rounds to 38. At an age of 10 minutes the latency is appended, and at
  // 46 minutes only the time remains, so the freshness limit lies between those two ages.
  entry.lastChecked = now - 10min;
  entry.latencyMs = 37.5;
  EXPECT_EQ(nodeDetails(entry, context).serverProbe, "服务端探测：" + timeText(now - 10min) + " · 38 ms");
  entry.lastChecked = now - 46min;  // the catalog latency is stale
  EXPECT_EQ(nodeDetails(entry, context).serverProbe, "服务端探测：" + timeText(now - 46min));

  // A reset time alone produces the record line, with the observation shown as unknown. Without a
  // capacity the plan reads unknown as well.
  entry.providerCapacityBytes.reset();
  entry.providerObservedAt.reset();
  entry.providerResetAt = now + 24h;
  details = nodeDetails(entry, context);
  EXPECT_EQ(details.providerPlan, "供应商套餐：未知 · 剩余：未知");
  EXPECT_EQ(details.providerRecord, "供应商记录：未知 · 重置：" + timeText(now + 24h));
}

// mayConnect needs connectable and the mode offered, with neither connecting nor connected set.
// modeMissing flags only a connectable node whose mode is not offered, and connectable is passed
// through from the context unchanged.
TEST(NodeDetails, WhenTheUserMayConnect) {
  const struct {
    SheetContext context;
    bool mayConnect;
    bool modeMissing;
  } cases[] = {
      {{.connectable = true, .modeOffered = true}, true, false},
      {{.connectable = false, .modeOffered = true}, false, false},
      {{.connectable = true, .modeOffered = false}, false, true},
      {{.connectable = false, .modeOffered = false}, false, false},
      {{.connectable = true, .modeOffered = true, .connecting = true}, false, false},
      {{.connectable = true, .modeOffered = true, .connected = true}, false, false},
  };
  for (const auto& c : cases) {
    const auto details = nodeDetails(node("", ""), c.context);
    EXPECT_EQ(details.mayConnect, c.mayConnect);
    EXPECT_EQ(details.modeMissing, c.modeMissing);
    EXPECT_EQ(details.connectable, c.context.connectable);
  }
}

// Each plain phase maps to one title. Automatic mode then replaces the phase title: a fetching
// message until a total exists, then a done/total counter starting at 0/5, then a connecting title
// that names the active node or falls back to the automatic choice. Reconnecting outranks every
// automatic title, and waiting for the network outranks reconnecting.
TEST(ConnectionTitle, NetworkThenReconnectThenAutomaticThenPhase) {
  using enum ConnectionPhase;
  const struct {
    ConnectionPhase phase;
    const char* title;
  } phases[] = {
      {disconnected, "未连接"},         {authorizing, "正在请求连接授权"},        {preparing, "正在准备本机核心"},
      {connecting, "正在建立连接"},     {verifying, "正在验证实际 HTTPS 出口"}, {connected, "已连接"},
      {stopping, "正在断开"},           {failed, "连接未通过"},
  };
  for (const auto& p : phases) EXPECT_EQ(connectionTitle({.phase = p.phase}), p.title);

  ConnectionFacts automatic{.phase = authorizing, .automaticActive = true};
  EXPECT_EQ(connectionTitle(automatic), "正在获取候选节点");
  automatic.automaticTotal = 5;
  EXPECT_EQ(connectionTitle(automatic), "正在检测 0/5");
  automatic.automaticDone = 2;
  EXPECT_EQ(connectionTitle(automatic), "正在检测 2/5");
  automatic.automaticConnecting = true;
  EXPECT_EQ(connectionTitle(automatic), "正在连接 · 自动选择");
  automatic.activeNodeName = "东京 01";
  EXPECT_EQ(connectionTitle(automatic), "正在连接 · 东京 01");
  automatic.reconnecting = true;
  EXPECT_EQ(connectionTitle(automatic), "正在自动重连");
  automatic.waitingForNetwork = true;
  EXPECT_EQ(connectionTitle(automatic), "正在等待网络恢复");
}

TEST(ConnectionControls, ShownAndEnabledByPhase) {
  using enum ConnectionPhase;
  // Every case enables measuring, a non-empty catalog, automatic start and the mode, so only the
  // phase and the connecting, reconnecting and automatic flags vary.
  const auto base = [](ConnectionPhase phase, bool connecting) {
    return ConnectionFacts{.phase = phase, .connecting = connecting, .canMeasure = true, .catalogEmpty = false,
                           .canStartAutomatic = true, .modeOffered = true};
  };
  // Each ControlState pair reads as visible, then usable. The disconnect button is hidden only
  // when disconnected and not connecting, reads cancel whenever connecting is set, and is disabled
  // while stopping. Measure stays visible but is disabled while connecting. Automatic is shown
  // only in the disconnected or failed phase when not connecting.
  const struct {
    ConnectionFacts facts;
    ControlState disconnect;
    const char* disconnectLabel;
    ControlState measure;
    ControlState automatic;
  } cases[] = {
      {base(disconnected, false), {false, true}, "断开", {true, true}, {true, true}},
      {base(authorizing, true), {true, true}, "取消", {true, false}, {false, true}},
      {base(verifying, true), {true, true}, "取消", {true, false}, {false, true}},
      {base(connected, false), {true, true}, "断开", {true, true}, {false, true}},
      {base(stopping, true), {true, false}, "取消", {true, false}, {false, true}},
      {base(failed, false), {true, true}, "断开", {true, true}, {true, true}},
      // A reconnect waiting between attempts, or an automatic run, in a
      // phase that alone would hide the button.
      {[&] {
         auto f = base(disconnected, true);
         f.reconnecting = true;
         return f;
       }(),
       {true, true}, "取消", {true, false}, {false, true}},
      {[&] {
         auto f = base(failed, true);
         f.automaticActive = true;
         return f;
       }(),
       {true, true}, "取消", {true, false}, {false, true}},
  };
  for (const auto& c : cases) {
    const auto controls = connectionControls(c.facts);
    // The phase is cast to int for the failure message.
    const auto phase = static_cast<int>(c.facts.phase);
    EXPECT_EQ(controls.disconnect, c.disconnect) << phase;
    EXPECT_EQ(controls.disconnectLabel, c.disconnectLabel) << phase;
    EXPECT_EQ(controls.measure, c.measure) << phase;
    EXPECT_EQ(controls.automatic, c.automatic) << phase;
  }
}

// While a pass runs, the measure button becomes a stop that stays enabled even during connecting
// or after the quota runs out. A manual pass disables the automatic choice. An empty catalog
// disables measuring, and a mode that is not offered disables the automatic choice. An exhausted
// quota with no pass running and no automatic start hides both controls. noModes shows the
// missing-core line and disables the automatic choice.
TEST(ConnectionControls, MeasurementQuotaAndCore) {
  ConnectionFacts facts{.canMeasure = true, .measuring = true, .catalogEmpty = false, .canStartAutomatic = true,
                        .modeOffered = true};
  facts.connecting = true;
  auto controls = connectionControls(facts);
  EXPECT_EQ(controls.measureLabel, "停止检测");
  EXPECT_EQ(controls.measure, (ControlState{true, true})) << "stopping is never disabled";

  // A manual pass: the automatic choice cannot start until it ends.
  facts = ConnectionFacts{.canMeasure = true, .measuring = true, .catalogEmpty = false, .canStartAutomatic = true,
                          .modeOffered = true};
  EXPECT_EQ(connectionControls(facts).automatic, (ControlState{true, false}));

  // The quota ran out mid-pass: the pass can still be stopped.
  facts = ConnectionFacts{.canMeasure = false, .measuring = true, .catalogEmpty = false, .quotaExhausted = true};
  controls = connectionControls(facts);
  EXPECT_EQ(controls.measureLabel, "停止检测");
  EXPECT_EQ(controls.measure, (ControlState{true, true}));
  EXPECT_TRUE(controls.quotaBanner);

  facts = ConnectionFacts{.canMeasure = true, .catalogEmpty = true, .canStartAutomatic = true, .modeOffered = false};
  controls = connectionControls(facts);
  EXPECT_EQ(controls.measureLabel, "批量检测");
  EXPECT_EQ(controls.measure, (ControlState{true, false})) << "nothing to measure";
  EXPECT_EQ(controls.automatic, (ControlState{true, false})) << "the mode is not offered";

  facts = ConnectionFacts{.canMeasure = false, .quotaExhausted = true, .canStartAutomatic = false};
  controls = connectionControls(facts);
  EXPECT_TRUE(controls.quotaBanner);
  EXPECT_FALSE(controls.automatic.visible);
  EXPECT_FALSE(controls.measure.visible);

  facts = ConnectionFacts{.canMeasure = true, .noModes = true};
  controls = connectionControls(facts);
  EXPECT_TRUE(controls.noCoreLine);
  EXPECT_EQ(controls.automatic, (ControlState{true, false}));
}

}  // namespace
}  // namespace velt::ui
