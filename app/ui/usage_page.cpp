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
  const auto used = traffic ? traffic->usedBytes : std::nullopt;
  const auto quota = traffic ? traffic->quotaBytes : std::nullopt;
  ServerTrafficTexts texts;
  texts.amounts = (used ? nodeTrafficText(*used, binary) : std::string("未知")) + " / " +
                  (quota ? nodeTrafficText(*quota, binary, Compact::yes) : std::string("额度未知"));
  if (traffic && traffic->status == ServerTrafficStatus::stale) texts.amounts += " · 旧样本";
  if (used && quota) texts.barFraction = *quota > 0 ? std::clamp(double(*used) / double(*quota), 0.0, 1.0) : 1.0;
  return texts;
}

std::string accountUsageText(const Usage& usage) {
  std::string quota = !usage.quotaBytes       ? "额度未知"
                      : *usage.quotaBytes == 0 ? "不限额"
                                               : byteText(*usage.quotaBytes);
  return "已用 " + byteText(usage.usedBytes) + " / " + quota;
}

UsageBar::UsageBar() { get_style_context()->add_class("usage-bar"); }

void UsageBar::set(std::int64_t used, std::int64_t quota, const std::string& label) {
  const double fraction = quota > 0 ? std::clamp(double(used) / double(quota), 0.0, 1.0) : 1.0;
  if (get_fraction() != fraction) set_fraction(fraction);
  // Setting even the same name makes assistive tools announce it again, on
  // every pass of the one-second tick.
  setAccessibleName(*this, label);
}

UsagePage::UsagePage(Dashboard& dashboard)
    : _dashboard(dashboard), _column(Gtk::ORIENTATION_VERTICAL, 8), _accountCard(Gtk::ORIENTATION_VERTICAL, 8),
      _rows(Gtk::ORIENTATION_VERTICAL, 4) {
  set_name("usage-page");
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _column.set_border_width(16);

  _accountHeading.set_text("个人用量");
  _accountHeading.set_xalign(0);
  _accountHeading.get_style_context()->add_class("title-medium");
  _column.pack_start(_accountHeading, Gtk::PACK_SHRINK);

  _noUsage.set_name("usage-account-missing");
  _noUsage.set_text("尚未取得账号用量");
  _noUsage.set_xalign(0);
  _column.pack_start(_noUsage, Gtk::PACK_SHRINK);

  _accountCard.set_name("usage-account");
  _accountCard.get_style_context()->add_class("card");
  _accountLine.set_xalign(0);
  _accountLine.set_name("usage-account-line");
  _accountBar.set_name("usage-account-bar");
  _accountCard.pack_start(_accountLine, Gtk::PACK_SHRINK);
  _accountCard.pack_start(_accountBar, Gtk::PACK_SHRINK);
  _column.pack_start(_accountCard, Gtk::PACK_SHRINK);

  _nodesHeading.set_text("节点用量");
  _nodesHeading.set_xalign(0);
  _nodesHeading.set_margin_top(16);
  _nodesHeading.get_style_context()->add_class("title-medium");
  _column.pack_start(_nodesHeading, Gtk::PACK_SHRINK);
  _caption.set_text("网卡累计流量 / 套餐额度");
  _caption.set_xalign(0);
  _caption.get_style_context()->add_class("body-small");
  _caption.get_style_context()->add_class("dim");
  _column.pack_start(_caption, Gtk::PACK_SHRINK);
  _noNodes.set_name("usage-nodes-missing");
  _noNodes.set_text("尚未取得节点目录");
  _noNodes.set_xalign(0);
  _column.pack_start(_noNodes, Gtk::PACK_SHRINK);
  _column.pack_start(_rows, Gtk::PACK_SHRINK);

  add(_column);
  show_all_children();
  for (Gtk::Widget* widget : std::initializer_list<Gtk::Widget*>{&_noUsage, &_accountCard, &_accountBar, &_noNodes}) {
    widget->set_no_show_all(true);
  }
}

UsagePage::Row UsagePage::makeRow(const std::string& id) {
  Row row;
  row.box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  row.box->set_name("server-traffic-" + id);
  row.box->set_margin_top(8);
  row.box->set_margin_bottom(8);
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  row.name = makeLabel("", {"title-small"});
  row.name->set_hexpand(true);
  row.name->set_ellipsize(Pango::ELLIPSIZE_END);
  row.amounts = makeLabel("", {"body-small"});
  row.amounts->set_xalign(1);
  line->pack_start(*row.name, Gtk::PACK_EXPAND_WIDGET);
  line->pack_end(*row.amounts, Gtk::PACK_SHRINK);
  row.bar = Gtk::make_managed<UsageBar>();
  row.box->pack_start(*line, Gtk::PACK_SHRINK);
  row.box->pack_start(*row.bar, Gtk::PACK_SHRINK);
  row.box->show_all();
  row.bar->set_no_show_all(true);
  _rows.pack_start(*row.box, Gtk::PACK_SHRINK);
  return row;
}

void UsagePage::sync() {
  const auto& state = _dashboard.app().state();

  _noUsage.set_visible(!state.usage);
  _accountCard.set_visible(state.usage.has_value());
  if (state.usage) {
    setText(_accountLine, accountUsageText(*state.usage));
    const bool limited = state.usage->quotaBytes && *state.usage->quotaBytes > 0;
    _accountBar.set_visible(limited);
    if (limited) _accountBar.set(state.usage->usedBytes, *state.usage->quotaBytes, "个人用量");
  }

  _noNodes.set_visible(state.nodes.empty());

  std::set<std::string> present;
  std::vector<std::string> order;
  order.reserve(state.nodes.size());
  for (const auto& node : state.nodes) {
    if (present.insert(node.id).second) order.push_back(node.id);
  }
  const bool reorder = order != _order;
  int position = 0;
  present.clear();
  for (const auto& node : state.nodes) {
    if (!present.insert(node.id).second) continue;
    auto it = _rowsById.find(node.id);
    if (it == _rowsById.end()) it = _rowsById.emplace(node.id, makeRow(node.id)).first;
    Row& row = it->second;
    if (reorder) _rows.reorder_child(*row.box, position);
    ++position;
    setText(*row.name, node.name);
    const auto texts = serverTrafficTexts(node.serverTraffic);
    setText(*row.amounts, texts.amounts);
    row.bar->set_visible(texts.barFraction.has_value());
    if (texts.barFraction) row.bar->set(*node.serverTraffic->usedBytes, *node.serverTraffic->quotaBytes, node.name + "用量");
  }
  for (auto it = _rowsById.begin(); it != _rowsById.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    gtk_widget_destroy(GTK_WIDGET(it->second.box->gobj()));
    it = _rowsById.erase(it);
  }
  _order = std::move(order);
}

}  // namespace velt::ui
