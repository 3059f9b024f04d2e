/*
 * Builds a modal, undecorated dialog styled as a bottom sheet and keeps it pinned to the parent
 * window's bottom edge. The constructor assembles a handle, a header with a close button, and a
 * scrolling column of labels that ends in the connect button. `update` fills these widgets from a
 * `NodeDetails`, `show` places the sheet and then shows it, and each size allocation places it
 * again when its wanted height has changed. The close and connect buttons answer the dialog with
 * the close and accept responses, and `sheetContext` gathers the state facts the details are built
 * from.
 */
#include "app/ui/node_details.h"

#include <algorithm>

#include "app/app_state/vpn_state.h"
#include "app/start/icon_image.h"

namespace velt::ui {

namespace {

// A wider parent gets the sheet centred at this width.
constexpr int sheetMaxWidth = 640;
// Space left above the sheet so the window under it stays in view.
constexpr int sheetTopMargin = 56;

// An empty optional hides the line, and a text shows it.
void setLine(GtkLabel* label, const std::optional<std::string>& text) {
  if (text) setLabelText(label, *text);
  setVisible(GTK_WIDGET(label), text.has_value());
}

}  // namespace

SheetContext sheetContext(const VpnState& state, const NodeEntry& node, Instant now) {
  SheetContext context;
  context.connectable = state.canConnectNode(node);
  // Whether the currently selected mode is among those the state offers, as opposed to whether
  // this node can be connected.
  context.modeOffered = state.modes().contains(state.mode);
  context.connecting = state.connecting();
  context.connected = state.phase == ConnectionPhase::connected;
  context.now = now;
  return context;
}

NodeDetailsSheet::NodeDetailsSheet(GtkWindow* parent, NodeEntry node)
    : ScreenDialog(gtk_dialog_new()), _parent(parent), _node(std::move(node)) {
  GtkWidget* self = widget();
  GtkWindow* window = GTK_WINDOW(self);
  identify(self, "node-details-sheet", "节点详情：" + _node.name);
  // Without a parent, `place` returns early and the window manager positions the sheet.
  if (parent) gtk_window_set_transient_for(window, parent);
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_destroy_with_parent(window, TRUE);
  addClasses(self, {"bottom-sheet"});
  // The sheet has its own button row.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* actionArea = gtk_dialog_get_action_area(dialog());
  // Hidden and marked no-show-all, so `gtk_widget_show_all` on the content below leaves the
  // dialog's own action area out.
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_hide(actionArea);
  gtk_widget_set_no_show_all(actionArea, TRUE);

  GtkWidget* sheet = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* handle = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  addClasses(handle, {"sheet-handle"});
  gtk_widget_set_halign(handle, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_top(handle, 12);
  gtk_widget_set_margin_bottom(handle, 4);
  pack(sheet, handle);

  GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* title = newLabel("", {"title-large"}, true);
  _title = GTK_LABEL(title);
  identify(title, "node-details-title");
  pack(header, title, true);
  GtkWidget* close = gtk_button_new();
  gtk_button_set_image(GTK_BUTTON(close), newIconImage("velt-window-close-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_button_set_relief(GTK_BUTTON(close), GTK_RELIEF_NONE);
  addClasses(close, {"icon-button"});
  gtk_widget_set_tooltip_text(close, "关闭");
  gtk_widget_set_valign(close, GTK_ALIGN_START);
  identify(close, "node-details-close", "关闭节点详情");
  g_signal_connect(close, "clicked", G_CALLBACK(onCloseClicked), this);
  packEnd(header, close);
  gtk_widget_set_margin_start(header, 24);
  gtk_widget_set_margin_end(header, 16);
  gtk_widget_set_margin_top(header, 8);
  pack(sheet, header);

  GtkWidget* lines = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  // Each label slot is paired with its widget name, so the loop creates all six labels the same
  // way.
  const std::pair<GtkLabel**, const char*> named[] = {
      {&_subtitle, "node-details-country"},       {&_reason, "node-details-reason"},
      {&_providerPlan, "node-details-plan"},      {&_providerRecord, "node-details-provider-record"},
      {&_serverProbe, "node-details-server-probe"}, {&_modeMissing, "node-details-mode-missing"},
  };
  for (const auto& [slot, name] : named) {
    GtkWidget* label = newLabel("", {}, true);
    // All six start as no-show-all. The subtitle, reason and plan lines are shown once below,
    // while the record, probe and missing-mode lines follow `update`.
    gtk_widget_set_no_show_all(label, TRUE);
    identify(label, name);
    pack(lines, label);
    *slot = GTK_LABEL(label);
  }
  addClasses(GTK_WIDGET(_subtitle), {"title-small"});
  for (GtkLabel* label : {_providerPlan, _providerRecord, _serverProbe, _modeMissing}) {
    addClasses(GTK_WIDGET(label), {"body-small", "dim"});
  }
  gtk_label_set_text(_modeMissing, "当前安装包没有此连接模式。");
  gtk_widget_show(GTK_WIDGET(_subtitle));
  gtk_widget_show(GTK_WIDGET(_reason));
  gtk_widget_show(GTK_WIDGET(_providerPlan));

  _connect = gtk_button_new();
  addClasses(_connect, {"tonal"});
  gtk_widget_set_margin_top(_connect, 8);
  identify(_connect, "compact-node-connect");
  g_signal_connect(_connect, "clicked", G_CALLBACK(onConnectClicked), this);
  pack(lines, _connect);
  gtk_widget_set_margin_start(lines, 24);
  gtk_widget_set_margin_end(lines, 24);
  gtk_widget_set_margin_top(lines, 8);
  gtk_widget_set_margin_bottom(lines, 24);

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  _scroller = GTK_SCROLLED_WINDOW(scroller);
  gtk_scrolled_window_set_policy(_scroller, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  // The scroller asks for its content's natural height up to the maximum that `place` sets, so a
  // short sheet fits its lines and a long one scrolls.
  gtk_scrolled_window_set_propagate_natural_height(_scroller, TRUE);
  gtk_container_add(GTK_CONTAINER(scroller), lines);
  pack(sheet, scroller, true);

  GtkWidget* content = gtk_dialog_get_content_area(dialog());
  gtk_container_set_border_width(GTK_CONTAINER(content), 0);
  pack(content, sheet, true);
  gtk_widget_show_all(content);

  // Content that grew or shrank keeps the sheet on the bottom edge.
  g_signal_connect(self, "size-allocate", G_CALLBACK(onSizeAllocate), this);
}

// Ends the dialog with the close response rather than accept.
void NodeDetailsSheet::onCloseClicked(GtkButton*, gpointer self) {
  gtk_dialog_response(static_cast<NodeDetailsSheet*>(self)->dialog(), GTK_RESPONSE_CLOSE);
}

void NodeDetailsSheet::onConnectClicked(GtkButton*, gpointer self) {
  gtk_dialog_response(static_cast<NodeDetailsSheet*>(self)->dialog(), GTK_RESPONSE_ACCEPT);
}

void NodeDetailsSheet::update(NodeEntry node, const NodeDetails& details) {
  _node = std::move(node);
  setLabelText(_title, details.title);
  setLabelText(_subtitle, details.subtitle);
  setLabelText(_reason, details.reason);
  setLabelText(_providerPlan, details.providerPlan);
  setLine(_providerRecord, details.providerRecord);
  setLine(_serverProbe, details.serverProbe);
  setVisible(GTK_WIDGET(_modeMissing), details.modeMissing);
  const std::string label = details.connectable ? "连接" : "不可连接";
  // The label is set only when it differs from what the button shows, so an unchanged button is
  // left untouched.
  const char* shown = gtk_button_get_label(GTK_BUTTON(_connect));
  if (!shown || label != shown) gtk_button_set_label(GTK_BUTTON(_connect), label.c_str());
  setAccessibleName(_connect, label + " " + details.title);
  // Separate from `connectable`: the button can read as connectable and still be insensitive.
  setSensitive(_connect, details.mayConnect);
}

void NodeDetailsSheet::show() {
  place();
  gtk_widget_show(widget());
}

void NodeDetailsSheet::onSizeAllocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto* self = static_cast<NodeDetailsSheet*>(data);
  // The allocation that `place` itself causes gives the height it just stored, so this does not
  // place the sheet again in a loop.
  if (self->_parent && self->wantedHeight(allocation->width) != self->_placedHeight) self->place();
}

// Returns the natural height clamped to the room under the top margin, but never below the
// minimum. For a parent 600 pixels tall, the room is 544: a natural height of 700 with a minimum
// of 200 gives 544, a natural height of 300 gives 300, and a minimum of 600 gives 600. With no
// parent, the room is the natural height itself.
int NodeDetailsSheet::wantedHeight(int width) const {
  int minimum = 0;
  int natural = 0;
  gtk_widget_get_preferred_height_for_width(widget(), width, &minimum, &natural);
  const int room = _parent ? gtk_widget_get_allocated_height(GTK_WIDGET(_parent)) - sheetTopMargin : natural;
  return std::min(natural, std::max(minimum, room));
}

void NodeDetailsSheet::place() {
  GdkWindow* parentWindow = _parent ? gtk_widget_get_window(GTK_WIDGET(_parent)) : nullptr;
  // A parent that has no window yet leaves the sheet where it is.
  if (!parentWindow) return;
  int parentX = 0;
  int parentY = 0;
  gdk_window_get_origin(parentWindow, &parentX, &parentY);
  const int parentWidth = gtk_widget_get_allocated_width(GTK_WIDGET(_parent));
  const int parentHeight = gtk_widget_get_allocated_height(GTK_WIDGET(_parent));
  // For a parent 1000 pixels wide, the width is 640 and the x offset is (1000 - 640) / 2 = 180.
  const int width = std::min(parentWidth, sheetMaxWidth);
  // Room for the handle and the title above the scrolling lines.
  const int maxContent = std::max(120, parentHeight - sheetTopMargin - 96);
  // Set only on a change, so repeated placings leave the scroller alone.
  if (gtk_scrolled_window_get_max_content_height(_scroller) != maxContent) {
    gtk_scrolled_window_set_max_content_height(_scroller, maxContent);
  }
  const int height = wantedHeight(width);
  // The width is fixed by the size request, and the height is left to the content.
  gtk_widget_set_size_request(widget(), width, -1);
  gtk_window_resize(GTK_WINDOW(widget()), width, height);
  // The sheet's bottom edge meets the parent's bottom edge, at y = parentY + parentHeight -
  // height.
  gtk_window_move(GTK_WINDOW(widget()), parentX + (parentWidth - width) / 2, parentY + parentHeight - height);
  // Stored for the comparison in `onSizeAllocate`.
  _placedHeight = height;
}


}  // namespace velt::ui
