#pragma once
// The details sheet of one node: a modal sheet along the bottom edge of the
// window with the node's name, country and tier, the reason, the provider's
// plan and record, the server probe and the connect button. It re-reads the
// state on every sync while open. Pressing "连接" answers accept; Escape,
// the close button or the window manager close it without an answer.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include "app/model/models.h"
#include "app/ui/catalog_rules.h"

namespace velt {
class VpnState;
}

namespace velt::ui {

// The sheet's facts about the state for `node` at `now`.
SheetContext sheetContext(const VpnState& state, const NodeEntry& node, Instant now);

class NodeDetailsSheet : public Gtk::Dialog {
 public:
  NodeDetailsSheet(Gtk::Window* parent, NodeEntry node);

  // Shows `node` (the catalog's latest record of it) with `details`.
  void update(NodeEntry node, const NodeDetails& details);
  const NodeEntry& node() const noexcept { return _node; }

 protected:
  void on_show() override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  bool on_delete_event(GdkEventAny* event) override;

 private:
  // Along the parent's bottom edge, at most 640 pixels wide, at most the
  // parent's height less a margin; taller content scrolls.
  void place();
  int wantedHeight(int width) const;

  Gtk::Window* _parent;
  NodeEntry _node;
  int _placedHeight = 0;
  Gtk::Box _sheet;
  Gtk::Box _handle;
  Gtk::Box _header;
  Gtk::Label _title;
  Gtk::Button _close;
  Gtk::ScrolledWindow _scroller;
  Gtk::Box _lines;
  Gtk::Label _subtitle;
  Gtk::Label _reason;
  Gtk::Label _providerPlan;
  Gtk::Label _providerRecord;
  Gtk::Label _serverProbe;
  Gtk::Label _modeMissing;
  Gtk::Button _connect;
};

}  // namespace velt::ui
