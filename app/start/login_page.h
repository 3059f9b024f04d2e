#pragma once
// The login screen: logo, heading, the state's notice, account and password
// fields and the sign-in button. Its own view state is the typed text and
// whether the password shows in clear; what it shows of the state comes in
// through `sync`. On the GTK C API: it is the first frame, and the later
// screens and the state are loaded only when it is submitted.

#include <functional>
#include <optional>
#include <string>

#include "app/start/shared_widgets.h"

namespace velt::ui {

// What the page shows of the state.
struct LoginView {
  bool initialized = false;
  bool sessionBusy = false;
  std::optional<std::string> notice;
};

class LoginPage : public OwnedWidget {
 public:
  // Receives the account and the password of a submit that passed the
  // checks of both fields.
  using Submit = std::function<void(const std::string& account, const std::string& password)>;

  explicit LoginPage(Submit submit);
  ~LoginPage();

  void setSubmit(Submit submit) { _submit = std::move(submit); }

  void sync(const LoginView& view);

  // Validates both fields and, when they pass, submits the typed account
  // and the password, which leaves the field at once.
  void login();

  bool enabled() const { return _view.initialized && !_view.sessionBusy; }
  bool showPassword() const noexcept { return _showPassword; }

 private:
  void refresh();
  void setShowPassword(bool show);
  static void onAccountActivate(GtkEntry* entry, gpointer self);
  static void onPasswordActivate(GtkEntry* entry, gpointer self);
  static void onSubmitClicked(GtkButton* button, gpointer self);

  Submit _submit;
  LoginView _view;
  bool _showPassword = false;

  KobiLogo _logo{104};
  ErrorBanner _banner;
  PasswordVisibilityButton _visibility;
  GtkEntry* _account;
  GtkLabel* _accountError;
  GtkEntry* _password;
  GtkLabel* _passwordError;
  GtkWidget* _submitButton;
  GtkWidget* _spinner;
  GtkWidget* _submitIcon;
  GtkLabel* _submitLabel;
};

}  // namespace velt::ui
