#include "app/ui/catalog_page.h"

#include "app/ui/dashboard.h"
#include "app/ui/texts.h"
#include "app/ui/velt_app.h"
#include "app/ui/widgets.h"

namespace velt::ui {

CatalogPage::CatalogPage(Dashboard& dashboard) : _dashboard(dashboard), _column(Gtk::ORIENTATION_VERTICAL, 8) {
  set_name("compact-catalog");
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _column.set_border_width(16);
  _heading.set_text("自建节点");
  _heading.set_xalign(0);
  _heading.get_style_context()->add_class("title-medium");
  _syncLine.set_name("catalog-sync-line");
  _syncLine.set_xalign(0);
  _syncLine.get_style_context()->add_class("body-small");
  _syncLine.get_style_context()->add_class("dim");
  _column.pack_start(_heading, Gtk::PACK_SHRINK);
  _column.pack_start(_syncLine, Gtk::PACK_SHRINK);
  add(_column);
  show_all_children();
}

void CatalogPage::sync() {
  const auto& state = _dashboard.app().state();
  setText(_syncLine, state.catalogUpdatedAt ? "最近同步：" + timeText(state.catalogUpdatedAt) : "等待目录同步");
}

}  // namespace velt::ui
