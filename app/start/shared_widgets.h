#pragma once
// Screen elements the login page shares with the later screens: the round
// logo, the notice banner, the show/hide-password button and a clamp of
// the content's width, and the holder every screen class derives from. All
// screens are on the GTK C API: a C++ toolkit binding costs megabytes of
// relocations and tables just for being loaded.

#include <cairo.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace velt::ui {

// Holds one reference to its widget for the life of the object. Destroying
// the object destroys the widget, which leaves its container. A screen
// class derives from it for its top widget; the children belong to the
// widget tree.
class OwnedWidget {
 public:
  OwnedWidget(const OwnedWidget&) = delete;
  OwnedWidget& operator=(const OwnedWidget&) = delete;

  GtkWidget* widget() const noexcept { return _widget; }

 protected:
  // Takes the floating reference of a new widget.
  explicit OwnedWidget(GtkWidget* widget);
  ~OwnedWidget();

 private:
  GtkWidget* _widget;
};

// The product logo scaled to cover a `size` square and clipped to a circle.
// Decorative: hidden from accessibility tools.
class KobiLogo : public OwnedWidget {
 public:
  explicit KobiLogo(int size);
  ~KobiLogo();

 private:
  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  cairo_surface_t* surfaceFor(int side, int scale);

  cairo_surface_t* _surface = nullptr;
  int _surfacePixels = 0;
};

// A card in the error-container colour with an outlined information icon
// and the wrapped message. It has no close control: it goes away when the
// state's notice is cleared.
class ErrorBanner : public OwnedWidget {
 public:
  ErrorBanner();
  void setMessage(const std::string& message);
  std::string message() const;

 private:
  GtkLabel* _message;
};

// The eye button at the end of a password field. The tooltip and the
// accessible name read "显示" or "隐藏" followed by the label; without a
// press handler it is disabled.
class PasswordVisibilityButton : public OwnedWidget {
 public:
  explicit PasswordVisibilityButton(std::string label = "密码");
  ~PasswordVisibilityButton();

  // `onPressed` empty disables the button.
  void update(bool visible, std::function<void()> onPressed);
  bool showsVisible() const noexcept { return _visible; }

 private:
  static void onClicked(GtkButton* button, gpointer self);

  std::string _label;
  bool _visible = false;
  bool _configured = false;
  std::function<void()> _onPressed;
  GtkImage* _image;
};

// A new overlay for a root to hold its screens: named and styled as the
// root, it paints the theme's surface under them (containers paint no
// background of their own).
GtkWidget* newRootOverlay();

// A new container that centres its child and gives it at most `maximum`
// pixels of width.
GtkWidget* newClamp(int maximum);

}  // namespace velt::ui
