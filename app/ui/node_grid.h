#pragma once
// The catalog's grid of cards: 1 to 4 columns by the width it is given,
// equal card widths, 10 pixels between cards both ways, rows filled from
// the left. Children keep the order the page sets; hidden children take no
// place.

#include <vector>

#include <gtkmm/container.h>

namespace velt::ui {

class NodeGrid : public Gtk::Container {
 public:
  NodeGrid();

  // Puts the children in this order. Every widget must be a child already;
  // children left out keep their relative order at the end.
  void setOrder(const std::vector<Gtk::Widget*>& order);
  const std::vector<Gtk::Widget*>& children() const noexcept { return _children; }

  // The columns of the last layout.
  int columns() const noexcept { return _columns; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void forall_vfunc(gboolean includeInternals, GtkCallback callback, gpointer data) override;
  void on_add(Gtk::Widget* child) override;
  void on_remove(Gtk::Widget* child) override;
  GType child_type_vfunc() const override;

 private:
  // Lays the visible children out for `width`; fills `heights` with each
  // row's height and returns the total height.
  int measure(int width, std::vector<int>* rowHeights) const;

  std::vector<Gtk::Widget*> _children;
  int _columns = 1;
};

}  // namespace velt::ui
