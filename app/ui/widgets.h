#pragma once
// Small screen elements shared by the pages: the round logo, the notice
// banner, the show/hide-password button, the transient bottom message and
// a compact drop-down.

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <cairomm/surface.h>
#include <gtkmm/bin.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/menu.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/revealer.h>
#include <sigc++/connection.h>

namespace velt::ui {

// A label with style classes; wraps when asked.
Gtk::Label* makeLabel(const std::string& text, std::initializer_list<const char*> classes = {}, bool wrap = false);

// Sets a label's text only when it changed, so a sync pass does not queue
// needless relayouts.
void setText(Gtk::Label& label, const std::string& text);

// Gives `widget` its stable name, also as its accessible id, and its
// accessible name (Chinese, saying what it is for).
void identify(Gtk::Widget& widget, const std::string& name, const std::string& accessibleName = {});

// From now on every named widget that enters a window exposes its name as
// its accessible id, so automation finds it through the accessibility bus.
// Call once before the screens are built; idempotent. A widget renamed
// after it is in a window, or a window itself, still needs `identify`.
void exposeWidgetNamesAsAccessibleIds();

// Sets the accessible name only when it changed.
void setAccessibleName(Gtk::Widget& widget, const std::string& accessibleName);

// Sets visibility or sensitivity only when it changed, so a sync pass does
// not queue needless work.
void setVisible(Gtk::Widget& widget, bool visible);
void setSensitive(Gtk::Widget& widget, bool sensitive);

// The product logo scaled to cover a `size` square and clipped to a circle.
// Decorative: hidden from accessibility tools.
class KobiLogo : public Gtk::DrawingArea {
 public:
  explicit KobiLogo(int size);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Cairo::RefPtr<Cairo::ImageSurface> surfaceFor(int side, int scale);

  int _size;
  Cairo::RefPtr<Cairo::ImageSurface> _surface;
};

// A card in the error-container colour with an outlined information icon
// and the wrapped message. It has no close control: it goes away when the
// state's notice is cleared.
class ErrorBanner : public Gtk::Box {
 public:
  ErrorBanner();
  void setMessage(const std::string& message);
  std::string message() const { return _message.get_text(); }

 private:
  Gtk::Image _icon;
  Gtk::Label _message;
};

// The eye button at the end of a password field. The tooltip and the
// accessible name read "显示" or "隐藏" followed by the label; without a
// press handler it is disabled.
class PasswordVisibilityButton : public Gtk::Button {
 public:
  explicit PasswordVisibilityButton(std::string label = "密码");

  // `onPressed` empty disables the button.
  void update(bool visible, std::function<void()> onPressed);
  bool showsVisible() const noexcept { return _visible; }

 protected:
  void on_clicked() override;

 private:
  std::string _label;
  bool _visible = false;
  bool _configured = false;
  std::function<void()> _onPressed;
  Gtk::Image _image;
};

// Centres its child and gives it at most `maximum` pixels of width.
class Clamp : public Gtk::Bin {
 public:
  explicit Clamp(int maximum);

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  int _maximum;
};

// A transient message at the bottom of the window. Showing one replaces any
// message on screen at once. Assistive tools see it as a notification named
// by its text, which they announce each time a message is shown.
class Toast : public Gtk::Revealer {
 public:
  Toast();
  ~Toast() override;

  void present(const std::string& text, unsigned milliseconds = 4000);
  void dismiss();
  bool showing() const { return get_reveal_child(); }
  std::string text() const { return _label.get_text(); }

 private:
  Gtk::Box _box;
  Gtk::Label _label;
  sigc::connection _timeout;
};

// A compact drop-down: a button showing the current choice (or a hint) that
// opens a menu of entries. Choosing an entry calls `onChosen` with its
// index; the shown value follows `setEntries`/`setSelected` only, so the
// state stays the one source of truth.
class DropDown : public Gtk::MenuButton {
 public:
  explicit DropDown(std::string hint = {});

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
  std::string shownText() const { return _value.get_text(); }
  const std::vector<std::string>& entries() const noexcept { return _entries; }

  // Chooses entry `index` as if from the menu (tests and keyboard).
  void choose(int index);

  std::function<void(int)> onChosen;

 private:
  void syncAccessibleName();

  std::string _hint;
  std::string _title;
  std::vector<std::string> _entries;
  std::vector<std::string> _keys;
  int _selected = -1;
  Gtk::Box _box;
  Gtk::Label _value;
  Gtk::Image _arrow;
  Gtk::Menu _menu;
};

}  // namespace velt::ui
