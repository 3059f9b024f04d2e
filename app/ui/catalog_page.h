#pragma once
// The first destination: the catalog heading and its sync line. The node
// grid and the connection card arrive with the connection screens.

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

namespace velt::ui {

class Dashboard;

class CatalogPage : public Gtk::ScrolledWindow {
 public:
  explicit CatalogPage(Dashboard& dashboard);
  void sync();

 private:
  Dashboard& _dashboard;
  Gtk::Box _column;
  Gtk::Label _heading;
  Gtk::Label _syncLine;
};

}  // namespace velt::ui
