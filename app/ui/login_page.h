#pragma once
// The login screen: logo, heading, the state's notice, account and password
// fields and the sign-in button. Its own view state is the typed text and
// whether the password shows in clear; everything else is read from the
// state on every sync.

#include <string>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>

#include "app/ui/widgets.h"

namespace velt::ui {

class VeltApp;

class LoginPage : public Gtk::Box {
 public:
  explicit LoginPage(VeltApp& app);

  void sync();

  // Validates both fields and, when they pass, signs in with the typed
  // account and the password, which leaves the field at once.
  void login();

  bool enabled() const;
  bool showPassword() const noexcept { return _showPassword; }

 private:
  void setShowPassword(bool show);

  VeltApp& _app;
  bool _showPassword = false;

  Gtk::Box _header;
  Gtk::Label _title;
  Gtk::ScrolledWindow _scroller;
  Clamp _clamp{520};
  Gtk::Box _column;
  KobiLogo _logo{104};
  Gtk::Label _heading;
  ErrorBanner _banner;
  Gtk::Label _accountCaption;
  Gtk::Entry _account;
  Gtk::Label _accountError;
  Gtk::Label _passwordCaption;
  Gtk::Overlay _passwordField;
  Gtk::Entry _password;
  PasswordVisibilityButton _visibility;
  Gtk::Label _passwordError;
  Gtk::Button _submit;
  Gtk::Box _submitContent;
  Gtk::Spinner _spinner;
  Gtk::Image _submitIcon;
  Gtk::Label _submitLabel;
};

}  // namespace velt::ui
