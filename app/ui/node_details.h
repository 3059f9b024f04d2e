#pragma once
// The details sheet of one node: a modal sheet along the bottom edge of the
// window with the node's name, country and tier, the reason, the provider's
// plan and record, the server probe and the connect button. It re-reads the
// state on every sync while open. Pressing "连接" answers accept; Escape,
// the close button or the window manager close it without an answer.

#include "app/model/models.h"
#include "app/ui/catalog_rules.h"
#include "app/ui/widgets.h"

namespace velt {
class VpnState;
}

namespace velt::ui {

// The sheet's facts about the state for `node` at `now`.
SheetContext sheetContext(const VpnState& state, const NodeEntry& node, Instant now);

class NodeDetailsSheet : public ScreenDialog {
 public:
  NodeDetailsSheet(GtkWindow* parent, NodeEntry node);

  // Shows `node` (the catalog's latest record of it) with `details`.
  void update(NodeEntry node, const NodeDetails& details);
  const NodeEntry& node() const noexcept { return _node; }

  // Places the sheet on the parent's bottom edge, then shows it.
  void show();

 private:
  static void onSizeAllocate(GtkWidget* widget, GdkRectangle* allocation, gpointer self);
  static void onCloseClicked(GtkButton* button, gpointer self);
  static void onConnectClicked(GtkButton* button, gpointer self);

  // Along the parent's bottom edge, at most 640 pixels wide, at most the
  // parent's height less a margin; taller content scrolls.
  void place();
  int wantedHeight(int width) const;

  GtkWindow* _parent;
  NodeEntry _node;
  int _placedHeight = 0;
  GtkLabel* _title;
  GtkScrolledWindow* _scroller;
  GtkLabel* _subtitle;
  GtkLabel* _reason;
  GtkLabel* _providerPlan;
  GtkLabel* _providerRecord;
  GtkLabel* _serverProbe;
  GtkLabel* _modeMissing;
  GtkWidget* _connect;
};

}  // namespace velt::ui
