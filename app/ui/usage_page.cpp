/*
 * Formats the usage figures and keeps the usage page in step with the state. serverTrafficTexts
 * and accountUsageText build the texts, UsageBar shows a clamped fraction, and UsagePage::sync
 * shows either the account card or its placeholder, then reconciles one row per distinct node id.
 * Rows are created when an id first appears, updated in place on later passes, moved only when the
 * id order changes, and destroyed once their id leaves the catalog.
 */
#include "app/ui/usage_page.h"

#include <algorithm>
#include <set>

#include "app/ui/dashboard.h"
#include "app/ui/texts.h"
#include "app/ui/velt_app.h"
#include "app/ui/widgets.h"

namespace velt::ui {

ServerTrafficTexts serverTrafficTexts(const std::optional<ServerTraffic>& traffic) {
  // An absent block counts as decimal units.
  const bool binary = traffic && traffic->binaryUnits;
  // Without a block both figures are empty, which reads "未知 / 额度未知" with no bar.
  const auto used = traffic ? traffic->usedBytes : std::nullopt;
  const auto quota = traffic ? traffic->quotaBytes : std::nullopt;
  ServerTrafficTexts texts;
  // Only the quota is compacted: 1.5e12 used of 2e12 in decimal units reads "1.50 TB / 2 TB".
  texts.amounts = (used ? nodeTrafficText(*used, binary) : std::string("未知")) + " / " +
                  (quota ? nodeTrafficText(*quota, binary, Compact::yes) : std::string("额度未知"));
  if (traffic && traffic->status == ServerTrafficStatus::stale) texts.amounts += " · 旧样本";
  // A zero or negative quota fills the bar; 3 used of 4 gives 0.75, and use above the quota stays
  // at 1.
  if (used && quota) texts.barFraction = *quota > 0 ? std::clamp(double(*used) / double(*quota), 0.0, 1.0) : 1.0;
  return texts;
}

std::string accountUsageText(const Usage& usage) {
  // For the account a zero quota means unlimited, unlike a node row, where it fills the bar.
  std::string quota = !usage.quotaBytes       ? "额度未知"
                      : *usage.quotaBytes == 0 ? "不限额"
                                               : byteText(*usage.quotaBytes);
  return "已用 " + byteText(usage.usedBytes) + " / " + quota;
}

UsageBar::UsageBar() : OwnedWidget(gtk_progress_bar_new()) { addClasses(widget(), {"usage-bar"}); }

void UsageBar::set(std::int64_t used, std::int64_t quota, const std::string& label) {
  GtkProgressBar* bar = GTK_PROGRESS_BAR(widget());
  const double fraction = quota > 0 ? std::clamp(double(used) / double(quota), 0.0, 1.0) : 1.0;
  // Skipping an unchanged fraction leaves the bar untouched on repeated ticks.
  if (gtk_progress_bar_get_fraction(bar) != fraction) gtk_progress_bar_set_fraction(bar, fraction);
  // Setting even the same name makes assistive tools announce it again, on
  // every pass of the one-second tick.
  setAccessibleName(widget(), label);
}

UsagePage::UsagePage(Dashboard& dashboard)
    : OwnedWidget(gtk_scrolled_window_new(nullptr, nullptr)), _dashboard(dashboard) {
  GtkWidget* page = widget();
  gtk_widget_set_name(page, "usage-page");
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(page), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(column), 16);

  pack(column, newLabel("个人用量", {"title-medium"}));

  _noUsage = newLabel("尚未取得账号用量");
  gtk_widget_set_name(_noUsage, "usage-account-missing");
  pack(column, _noUsage);

  _accountCard = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_widget_set_name(_accountCard, "usage-account");
  addClasses(_accountCard, {"card"});
  GtkWidget* accountLine = newLabel("");
  gtk_widget_set_name(accountLine, "usage-account-line");
  _accountLine = GTK_LABEL(accountLine);
  gtk_widget_set_name(_accountBar.widget(), "usage-account-bar");
  pack(_accountCard, accountLine);
  pack(_accountCard, _accountBar.widget());
  pack(column, _accountCard);

  GtkWidget* nodesHeading = newLabel("节点用量", {"title-medium"});
  gtk_widget_set_margin_top(nodesHeading, 16);
  pack(column, nodesHeading);
  pack(column, newLabel("网卡累计流量 / 套餐额度", {"body-small", "dim"}));
  _noNodes = newLabel("尚未取得节点目录");
  gtk_widget_set_name(_noNodes, "usage-nodes-missing");
  pack(column, _noNodes);
  _rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  pack(column, _rows);

  gtk_container_add(GTK_CONTAINER(page), column);
  gtk_widget_show_all(page);
  // The placeholders, the card and its bar opt out of later show_all calls, so only sync() decides
  // whether they appear.
  for (GtkWidget* hidden : {_noUsage, _accountCard, _accountBar.widget(), _noNodes}) {
    gtk_widget_set_no_show_all(hidden, TRUE);
  }
}

UsagePage::Row UsagePage::makeRow(const std::string& id) {
  Row row;
  row.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_widget_set_name(row.box, ("server-traffic-" + id).c_str());
  gtk_widget_set_margin_top(row.box, 8);
  gtk_widget_set_margin_bottom(row.box, 8);
  GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* name = newLabel("", {"title-small"});
  gtk_widget_set_hexpand(name, TRUE);
  gtk_label_set_ellipsize(GTK_LABEL(name), PANGO_ELLIPSIZE_END);
  row.name = GTK_LABEL(name);
  GtkWidget* amounts = newLabel("", {"body-small"});
  gtk_label_set_xalign(GTK_LABEL(amounts), 1);
  row.amounts = GTK_LABEL(amounts);
  pack(line, name, true);
  packEnd(line, amounts);
  row.bar = std::make_unique<UsageBar>();
  pack(row.box, line);
  pack(row.box, row.bar->widget());
  // The row is shown whole, then its bar is opted out of later show_all calls, so sync() alone
  // decides whether the bar appears.
  gtk_widget_show_all(row.box);
  gtk_widget_set_no_show_all(row.bar->widget(), TRUE);
  // New rows are appended at the end; sync() moves them into place when the order differs.
  pack(_rows, row.box);
  return row;
}

void UsagePage::sync() {
  const auto& state = _dashboard.app().state();

  setVisible(_noUsage, !state.usage);
  setVisible(_accountCard, state.usage.has_value());
  if (state.usage) {
    setLabelText(_accountLine, accountUsageText(*state.usage));
    // The bar is shown only for a positive quota: an empty quota is unknown and zero is unlimited.
    const bool limited = state.usage->quotaBytes && *state.usage->quotaBytes > 0;
    setVisible(_accountBar.widget(), limited);
    if (limited) _accountBar.set(state.usage->usedBytes, *state.usage->quotaBytes, "个人用量");
  }

  setVisible(_noNodes, state.nodes.empty());

  std::set<std::string> present;
  std::vector<std::string> order;
  order.reserve(state.nodes.size());
  for (const auto& node : state.nodes) {
    // Collects distinct ids in catalog order; a repeated id keeps only its first occurrence, here
    // and in the second pass.
    if (present.insert(node.id).second) order.push_back(node.id);
  }
  // With an unchanged order no row is moved. Otherwise every row is moved to its index, so [b, a,
  // c] after [a, b, c] places b at 0, a at 1 and c at 2.
  const bool reorder = order != _order;
  int position = 0;
  // Refilled by the second pass, so it ends holding exactly the current ids that the removal loop
  // keeps.
  present.clear();
  for (const auto& node : state.nodes) {
    if (!present.insert(node.id).second) continue;
    auto it = _rowsById.find(node.id);
    if (it == _rowsById.end()) it = _rowsById.emplace(node.id, makeRow(node.id)).first;
    Row& row = it->second;
    if (reorder) gtk_box_reorder_child(GTK_BOX(_rows), row.box, position);
    ++position;
    setLabelText(row.name, node.name);
    const auto texts = serverTrafficTexts(node.serverTraffic);
    setLabelText(row.amounts, texts.amounts);
    setVisible(row.bar->widget(), texts.barFraction.has_value());
    // barFraction has a value only when both figures exist, which is what lets both optionals be
    // read here; the bar recomputes the same clamped fraction from them.
    if (texts.barFraction) row.bar->set(*node.serverTraffic->usedBytes, *node.serverTraffic->quotaBytes, node.name + "用量");
  }
  // Rows whose id was not seen in this pass are destroyed and erased; erase returns the next
  // iterator, so the loop advances without ++it.
  for (auto it = _rowsById.begin(); it != _rowsById.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    gtk_widget_destroy(it->second.box);
    it = _rowsById.erase(it);
  }
  _order = std::move(order);
}

}  // namespace velt::ui
