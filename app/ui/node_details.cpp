#include "app/ui/node_details.h"

#include <algorithm>

#include <gtkmm/image.h>

#include "app/app_state/vpn_state.h"
#include "app/ui/widgets.h"

namespace velt::ui {

namespace {

constexpr int sheetMaxWidth = 640;
// Space left above the sheet so the window under it stays in view.
constexpr int sheetTopMargin = 56;

void setLine(Gtk::Label& label, const std::optional<std::string>& text) {
  if (text) setText(label, *text);
  setVisible(label, text.has_value());
}

}  // namespace

SheetContext sheetContext(const VpnState& state, const NodeEntry& node, Instant now) {
  SheetContext context;
  context.connectable = state.canConnectNode(node);
  context.modeOffered = state.modes().contains(state.mode);
  context.connecting = state.connecting();
  context.connected = state.phase == ConnectionPhase::connected;
  context.now = now;
  return context;
}

NodeDetailsSheet::NodeDetailsSheet(Gtk::Window* parent, NodeEntry node)
    : _parent(parent), _node(std::move(node)), _sheet(Gtk::ORIENTATION_VERTICAL, 0),
      _header(Gtk::ORIENTATION_HORIZONTAL, 8), _lines(Gtk::ORIENTATION_VERTICAL, 8) {
  identify(*this, "node-details-sheet", "节点详情：" + _node.name);
  if (parent) set_transient_for(*parent);
  set_modal(true);
  set_decorated(false);
  set_resizable(false);
  set_skip_taskbar_hint(true);
  property_destroy_with_parent() = true;
  get_style_context()->add_class("bottom-sheet");
  // The sheet has its own button row.
  get_action_area()->hide();
  get_action_area()->set_no_show_all(true);

  _handle.get_style_context()->add_class("sheet-handle");
  _handle.set_halign(Gtk::ALIGN_CENTER);
  _handle.set_margin_top(12);
  _handle.set_margin_bottom(4);
  _sheet.pack_start(_handle, Gtk::PACK_SHRINK);

  _title.set_xalign(0);
  _title.set_line_wrap(true);
  _title.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _title.get_style_context()->add_class("title-large");
  identify(_title, "node-details-title");
  _header.pack_start(_title, Gtk::PACK_EXPAND_WIDGET);
  auto* closeIcon = Gtk::make_managed<Gtk::Image>();
  closeIcon->set_from_icon_name("velt-window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  _close.set_image(*closeIcon);
  _close.set_relief(Gtk::RELIEF_NONE);
  _close.get_style_context()->add_class("icon-button");
  _close.set_tooltip_text("关闭");
  _close.set_valign(Gtk::ALIGN_START);
  identify(_close, "node-details-close", "关闭节点详情");
  _close.signal_clicked().connect([this] { response(Gtk::RESPONSE_CLOSE); });
  _header.pack_end(_close, Gtk::PACK_SHRINK);
  _header.set_margin_start(24);
  _header.set_margin_end(16);
  _header.set_margin_top(8);
  _sheet.pack_start(_header, Gtk::PACK_SHRINK);

  const std::pair<Gtk::Label*, const char*> lines[] = {
      {&_subtitle, "node-details-country"},       {&_reason, "node-details-reason"},
      {&_providerPlan, "node-details-plan"},      {&_providerRecord, "node-details-provider-record"},
      {&_serverProbe, "node-details-server-probe"}, {&_modeMissing, "node-details-mode-missing"},
  };
  for (const auto& [label, name] : lines) {
    label->set_xalign(0);
    label->set_line_wrap(true);
    label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    label->set_no_show_all(true);
    identify(*label, name);
    _lines.pack_start(*label, Gtk::PACK_SHRINK);
  }
  _subtitle.get_style_context()->add_class("title-small");
  for (auto* label : {&_providerPlan, &_providerRecord, &_serverProbe, &_modeMissing}) {
    label->get_style_context()->add_class("body-small");
    label->get_style_context()->add_class("dim");
  }
  _modeMissing.set_text("当前安装包没有此连接模式。");
  _subtitle.show();
  _reason.show();
  _providerPlan.show();

  _connect.get_style_context()->add_class("tonal");
  _connect.set_margin_top(8);
  identify(_connect, "compact-node-connect");
  _connect.signal_clicked().connect([this] { response(Gtk::RESPONSE_ACCEPT); });
  _lines.pack_start(_connect, Gtk::PACK_SHRINK);
  _lines.set_margin_start(24);
  _lines.set_margin_end(24);
  _lines.set_margin_top(8);
  _lines.set_margin_bottom(24);

  _scroller.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _scroller.set_propagate_natural_height(true);
  _scroller.add(_lines);
  _sheet.pack_start(_scroller, Gtk::PACK_EXPAND_WIDGET);

  get_content_area()->set_border_width(0);
  get_content_area()->pack_start(_sheet, Gtk::PACK_EXPAND_WIDGET);
  get_content_area()->show_all();
}

void NodeDetailsSheet::update(NodeEntry node, const NodeDetails& details) {
  _node = std::move(node);
  setText(_title, details.title);
  setText(_subtitle, details.subtitle);
  setText(_reason, details.reason);
  setText(_providerPlan, details.providerPlan);
  setLine(_providerRecord, details.providerRecord);
  setLine(_serverProbe, details.serverProbe);
  setVisible(_modeMissing, details.modeMissing);
  const std::string label = details.connectable ? "连接" : "不可连接";
  if (_connect.get_label().raw() != label) _connect.set_label(label);
  setAccessibleName(_connect, label + " " + details.title);
  setSensitive(_connect, details.mayConnect);
}

void NodeDetailsSheet::on_show() {
  place();
  Gtk::Dialog::on_show();
}

void NodeDetailsSheet::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Dialog::on_size_allocate(allocation);
  // Content that grew or shrank keeps the sheet on the bottom edge.
  if (_parent && wantedHeight(allocation.get_width()) != _placedHeight) place();
}

int NodeDetailsSheet::wantedHeight(int width) const {
  int minimum = 0;
  int natural = 0;
  get_preferred_height_for_width(width, minimum, natural);
  const int room = _parent ? _parent->get_allocated_height() - sheetTopMargin : natural;
  return std::min(natural, std::max(minimum, room));
}

void NodeDetailsSheet::place() {
  if (!_parent || !_parent->get_window()) return;
  int parentX = 0;
  int parentY = 0;
  _parent->get_window()->get_origin(parentX, parentY);
  const int parentWidth = _parent->get_allocated_width();
  const int parentHeight = _parent->get_allocated_height();
  const int width = std::min(parentWidth, sheetMaxWidth);
  // Room for the handle and the title above the scrolling lines.
  const int maxContent = std::max(120, parentHeight - sheetTopMargin - 96);
  if (_scroller.get_max_content_height() != maxContent) _scroller.set_max_content_height(maxContent);
  const int height = wantedHeight(width);
  set_size_request(width, -1);
  resize(width, height);
  move(parentX + (parentWidth - width) / 2, parentY + parentHeight - height);
  _placedHeight = height;
}

bool NodeDetailsSheet::on_delete_event(GdkEventAny*) {
  // Closing answers nothing; the owner hides and frees the sheet.
  response(Gtk::RESPONSE_DELETE_EVENT);
  return true;
}

}  // namespace velt::ui
