#pragma once
// A row of children at their natural widths, left to right, wrapping onto
// further rows when the width runs out (the catalog's chips). Hidden
// children take no place. Children are added with gtk_container_add on
// `widget()`.

#include <vector>

#include "app/start/shared_widgets.h"
#include "app/ui/layout_container.h"

namespace velt::ui {

class WrapBox : public ContainerLayout, public OwnedWidget {
 public:
  explicit WrapBox(int spacing);
  // Destroys the children while the layout can still let them go.
  ~WrapBox() override;

  // The container's layout.
  void preferredWidth(int& minimum, int& natural) const override;
  int heightForWidth(int width) const override { return layout(width, nullptr); }
  void allocate(const GtkAllocation& allocation) override { layout(allocation.width, &allocation); }
  void forEach(GtkCallback callback, gpointer data) const override;
  void add(GtkWidget* child) override;
  void remove(GtkWidget* child) override;

 private:
  // Places the visible children for `width` (when `allocate`) and returns
  // the height they need.
  int layout(int width, const GtkAllocation* allocate) const;

  int _spacing;
  std::vector<GtkWidget*> _children;
};

}  // namespace velt::ui
