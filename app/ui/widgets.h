#pragma once
// Small screen elements of the screens after sign-in: the transient bottom
// message, a compact drop-down, the dialog holder and calls scheduled on
// the loop (the login page's elements and `OwnedWidget` are in
// app/start/shared_widgets.h, the building helpers every screen uses in
// app/start/widget_building.h).

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/start/shared_widgets.h"
#include "app/start/widget_building.h"
#include "app/start/widget_text.h"

namespace velt::ui {

// A call the loop makes once, after a delay or when idle, unless cancelled
// first; destroying the object cancels it.
class ScheduledCall {
 public:
  ScheduledCall() = default;
  ScheduledCall(const ScheduledCall&) = delete;
  ScheduledCall& operator=(const ScheduledCall&) = delete;
  ~ScheduledCall() { cancel(); }

  // Replaces any call still pending.
  void after(unsigned milliseconds, std::function<void()> call);
  void whenIdle(std::function<void()> call, int priority = G_PRIORITY_DEFAULT_IDLE);
  void cancel();
  bool pending() const noexcept { return _source != 0; }

 private:
  static gboolean run(gpointer self);

  guint _source = 0;
  std::function<void()> _call;
};

// A dialog the root keeps while it is open (VeltApp::keepDialog).
class ScreenDialog : public OwnedWidget {
 public:
  virtual ~ScreenDialog();
  GtkDialog* dialog() const noexcept { return GTK_DIALOG(widget()); }

 protected:
  // Takes a new GtkDialog (or a subclass).
  explicit ScreenDialog(GtkWidget* dialog);
};

// A transient message at the bottom of the window. Showing one replaces any
// message on screen at once. Assistive tools see it as a notification named
// by its text, which they announce each time a message is shown.
class Toast : public OwnedWidget {
 public:
  Toast();

  void present(const std::string& text, unsigned milliseconds = 4000);
  void dismiss();
  bool showing() const;
  std::string text() const;

 private:
  GtkWidget* _box;
  GtkLabel* _label;
  ScheduledCall _timeout;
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
