#pragma once
// Small screen elements of the screens after sign-in: a compact drop-down
// and the dialog holder (the login page's elements and `OwnedWidget` are in
// app/start/shared_widgets.h, the bottom message and calls scheduled on the
// loop in app/start/toast.h, the building helpers every screen uses in
// app/start/widget_building.h).

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/start/shared_widgets.h"
#include "app/start/toast.h"
#include "app/start/widget_building.h"
#include "app/start/widget_text.h"

namespace velt::ui {

// A dialog the root keeps while it is open (VeltApp::keepDialog). Closing
// it (Escape, the window manager) answers GTK_RESPONSE_DELETE_EVENT and
// leaves the window to its owner.
class ScreenDialog : public OwnedWidget {
 public:
  virtual ~ScreenDialog();
  GtkDialog* dialog() const noexcept { return GTK_DIALOG(widget()); }

 protected:
  // Takes a new GtkDialog (or a subclass).
  explicit ScreenDialog(GtkWidget* dialog);
};

// A compact drop-down: a button showing the current choice (or a hint) that
// opens a menu of entries. Choosing an entry calls `onChosen` with its
// index; the shown value follows `setEntries`/`setSelected` only, so the
// state stays the one source of truth.
class DropDown : public OwnedWidget {
 public:
  explicit DropDown(std::string hint = {});
  ~DropDown();

  // The drop-down a widget of the window stands for (tests, automation).
  static DropDown* of(GtkWidget* widget);

  // The title of the row it stands in; its accessible name reads the title
  // and the shown value ("外观：深色").
  void setTitle(std::string title);

  // The menu items are named after the drop-down and their `keys`
  // ("settings-appearance-dark"), or their index where no key is given:
  // name the drop-down first.
  void setEntries(const std::vector<std::string>& entries, const std::vector<std::string>& keys = {});
  // -1 shows the hint.
  void setSelected(int index);
  int selected() const noexcept { return _selected; }
  std::string shownText() const;
  const std::vector<std::string>& entries() const noexcept { return _entries; }
  GtkMenu* menu() const noexcept { return _menu; }

  // Chooses entry `index` as if from the menu (tests and keyboard).
  void choose(int index);

  std::function<void(int)> onChosen;

 private:
  static void onItemActivated(GtkMenuItem* item, gpointer self);
  void syncAccessibleName();

  std::string _hint;
  std::string _title;
  std::vector<std::string> _entries;
  std::vector<std::string> _keys;
  int _selected = -1;
  GtkLabel* _value;
  GtkMenu* _menu;
};

}  // namespace velt::ui
