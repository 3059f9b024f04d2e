#pragma once
// A row of children at their natural widths, left to right, wrapping onto
// further rows when the width runs out (the catalog's chips). Hidden
// children take no place.

#include <vector>

#include <gtkmm/container.h>

namespace velt::ui {

class WrapBox : public Gtk::Container {
 public:
  explicit WrapBox(int spacing);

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
  // Places the visible children for `width` (when `allocate`) and returns
  // the height they need.
  int layout(int width, const Gtk::Allocation* allocate) const;

  int _spacing;
  std::vector<Gtk::Widget*> _children;
};

}  // namespace velt::ui
