#pragma once
// A row of children at their natural widths, left to right, wrapping onto
// further rows when the width runs out (the catalog's chips). Hidden
// children take no place. Children are added with gtk_container_add on
// `widget()`.

#include <vector>

#include "app/start/shared_widgets.h"

namespace velt::ui {

class WrapBox : public OwnedWidget {
 public:
  explicit WrapBox(int spacing);
  // Destroys the children while the layout can still let them go.
  ~WrapBox();

  // The toolkit's side of the container calls these.
  void preferredWidth(int& minimum, int& natural) const;
  int heightForWidth(int width) const { return layout(width, nullptr); }
  void allocate(const GtkAllocation& allocation) const { layout(allocation.width, &allocation); }
  void forEach(GtkCallback callback, gpointer data) const;
  void add(GtkWidget* child);
  void remove(GtkWidget* child);

 private:
  // Places the visible children for `width` (when `allocate`) and returns
  // the height they need.
  int layout(int width, const GtkAllocation* allocate) const;

  int _spacing;
  std::vector<GtkWidget*> _children;
};

}  // namespace velt::ui
