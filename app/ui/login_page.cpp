/*
 * Builds the login screen's widget tree once in the constructor, then keeps it in step with the
 * app state through `sync`, which the page also calls after each of its own changes. `sync` reads
 * the state's `initialized` and `sessionBusy` flags and its notice to set the banner, the fields'
 * sensitivity, the submit label and whether the spinner or the arrow icon shows. `login` checks
 * the typed fields, clears the password and hands the state's login task to `launch`. The only
 * view state the page keeps besides its widgets is `_showPassword`, which the visibility button
 * flips through `setShowPassword`.
 */
#include "app/ui/login_page.h"

#include "app/model/unicode_text.h"
#include "app/ui/velt_app.h"

namespace velt::ui {

namespace {

// The state trims the account by the same rules before it sends it, so an
// account the page lets through is never empty on the wire.
bool blank(const std::string& text) { return trimWhitespace(text).empty(); }

void setCaption(Gtk::Label& label, const char* text) {
  label.set_text(text);
  label.set_xalign(0);
  label.get_style_context()->add_class("field-caption");
}

// An empty text hides the label, so passing "" clears an earlier error; the error labels are
// no-show-all, so they stay hidden until this shows them.
void setError(Gtk::Label& label, const std::string& text) {
  setText(label, text);
  label.set_visible(!text.empty());
}

}  // namespace

// The column has no spacing of its own: the gaps between its rows come from each child's margins.
// The 8 pixels space the spinner or icon from the submit label.
LoginPage::LoginPage(VeltApp& app)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), _app(app), _column(Gtk::ORIENTATION_VERTICAL, 0),
      _submitContent(Gtk::ORIENTATION_HORIZONTAL, 8) {
  set_name("login-page");

  _header.get_style_context()->add_class("velt-header");
  _title.set_text("青禾专用VPN");
  _title.get_style_context()->add_class("title-large");
  _title.set_ellipsize(Pango::ELLIPSIZE_END);
  _header.pack_start(_title, Gtk::PACK_SHRINK);
  _header.set_name("login-header");
  pack_start(_header, Gtk::PACK_SHRINK);

  // No horizontal scrolling, so the column's width follows the window; the form scrolls vertically
  // only when the window is shorter than it.
  _scroller.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _scroller.set_vexpand(true);
  pack_start(_scroller, Gtk::PACK_EXPAND_WIDGET);

  _clamp.set_valign(Gtk::ALIGN_CENTER);
  _column.set_margin_top(24);
  _column.set_margin_bottom(24);
  _column.set_margin_start(24);
  _column.set_margin_end(24);
  _clamp.add(_column);
  _scroller.add(_clamp);

  _logo.set_margin_bottom(24);
  _column.pack_start(_logo, Gtk::PACK_SHRINK);

  _heading.set_text("登录管理端发放的账号");
  _heading.get_style_context()->add_class("headline");
  _heading.set_justify(Gtk::JUSTIFY_CENTER);
  _heading.set_line_wrap(true);
  _heading.set_margin_bottom(24);
  _column.pack_start(_heading, Gtk::PACK_SHRINK);

  _banner.set_name("login-notice");
  _banner.set_margin_bottom(16);
  // Kept out of `show_all_children` below; `sync` decides its visibility from whether the state
  // has a notice.
  _banner.set_no_show_all(true);
  _column.pack_start(_banner, Gtk::PACK_SHRINK);

  setCaption(_accountCaption, "账号");
  _column.pack_start(_accountCaption, Gtk::PACK_SHRINK);
  _account.set_name("login-account");
  _account.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK);
  // Enter in the account field never submits: it moves the focus to the password field instead.
  _account.set_activates_default(false);
  _account.get_accessible()->set_name("账号");
  _account.signal_activate().connect([this] { _password.grab_focus(); });
  _column.pack_start(_account, Gtk::PACK_SHRINK);
  _accountError.set_name("login-account-error");
  _accountError.set_xalign(0);
  _accountError.get_style_context()->add_class("field-error");
  _accountError.set_no_show_all(true);
  _column.pack_start(_accountError, Gtk::PACK_SHRINK);

  setCaption(_passwordCaption, "密码");
  _passwordCaption.set_margin_top(16);
  _column.pack_start(_passwordCaption, Gtk::PACK_SHRINK);
  _password.set_name("login-password");
  _password.set_visibility(false);
  _password.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  _password.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
  _password.get_accessible()->set_name("密码");
  _password.get_style_context()->add_class("with-trailing-button");
  // Enter submits only while the page is enabled; `login` checks again on its own.
  _password.signal_activate().connect([this] {
    if (enabled()) login();
  });
  _passwordField.add(_password);
  _visibility.set_name("login-password-visibility");
  _visibility.set_halign(Gtk::ALIGN_END);
  _visibility.set_valign(Gtk::ALIGN_CENTER);
  _visibility.set_margin_end(4);
  _passwordField.add_overlay(_visibility);
  _column.pack_start(_passwordField, Gtk::PACK_SHRINK);
  _passwordError.set_name("login-password-error");
  _passwordError.set_xalign(0);
  _passwordError.get_style_context()->add_class("field-error");
  _passwordError.set_no_show_all(true);
  _column.pack_start(_passwordError, Gtk::PACK_SHRINK);

  _submit.set_name("login-submit");
  _submit.get_style_context()->add_class("filled");
  _submit.set_margin_top(24);
  _submitContent.set_halign(Gtk::ALIGN_CENTER);
  _submitIcon.set_from_icon_name("velt-go-next-symbolic", Gtk::ICON_SIZE_BUTTON);
  _spinner.set_size_request(16, 16);
  // The spinner and the icon are both no-show-all, so `sync` alone picks which of the two shows.
  _spinner.set_no_show_all(true);
  _submitIcon.set_no_show_all(true);
  _submitContent.pack_start(_spinner, Gtk::PACK_SHRINK);
  _submitContent.pack_start(_submitIcon, Gtk::PACK_SHRINK);
  _submitContent.pack_start(_submitLabel, Gtk::PACK_SHRINK);
  _submit.add(_submitContent);
  _submit.signal_clicked().connect([this] { login(); });
  _column.pack_start(_submit, Gtk::PACK_SHRINK);

  // Shows every child except the no-show-all ones (the banner, both error labels, the spinner and
  // the icon), which wait for `sync` or `setError`.
  show_all_children();
}

bool LoginPage::enabled() const {
  const auto& state = const_cast<VeltApp&>(_app).state();
  return state.initialized && !state.sessionBusy;
}

void LoginPage::sync() {
  const auto& state = _app.state();
  const bool on = enabled();

  // With no notice the banner keeps its last message but is hidden.
  if (state.notice) _banner.setMessage(*state.notice);
  _banner.set_visible(state.notice.has_value());

  _account.set_sensitive(on);
  _password.set_sensitive(on);
  _password.set_visibility(_showPassword);
  // While the page is disabled, the visibility button gets an empty action, so it shows its state
  // but cannot toggle it.
  if (on) {
    _visibility.update(_showPassword, [this] { setShowPassword(!_showPassword); });
  } else {
    _visibility.update(_showPassword, {});
  }

  // Busy covers both the first check of the login status and a login in flight. If the state is
  // not initialized, the first text and the spinner show. If it is initialized and the session is
  // busy, the second text and the spinner show. Otherwise the plain label and the arrow icon show.
  const bool busy = !state.initialized || state.sessionBusy;
  setText(_submitLabel, !state.initialized ? "正在检查登录状态" : state.sessionBusy ? "正在登录" : "登录");
  _spinner.set_visible(busy);
  _spinner.property_active() = busy;
  _submitIcon.set_visible(!busy);
  _submit.set_sensitive(on);
}

// Resyncs so that the entry's masking and the button's look change together.
void LoginPage::setShowPassword(bool show) {
  _showPassword = show;
  sync();
}

void LoginPage::login() {
  // The submit button's click handler calls this without a check of its own.
  if (!enabled()) return;
  const std::string account = _account.get_text();
  const std::string password = _password.get_text();
  // Both fields are checked at once; a password of spaces is a password.
  setError(_accountError, blank(account) ? "请输入账号" : "");
  setError(_passwordError, password.empty() ? "请输入密码" : "");
  // Both errors are set before this return, so an account of spaces with an empty password shows
  // both messages at once.
  if (blank(account) || password.empty()) return;

  // The password never stays in the field after an attempt.
  _password.set_text("");
  // The next attempt starts masked again.
  _showPassword = false;
  auto& state = _app.state();
  // `sync` follows at once, so the page reads whatever the state now reports, such as a busy
  // session.
  state.launch(state.login(account, password));
  sync();
}

}  // namespace velt::ui
