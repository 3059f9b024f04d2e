/*
 * Builds the login page on the GTK C API and maps its view state onto widget states. The
 * constructor lays out a header, then a vertically scrolling, width-capped column with logo,
 * heading, notice banner, the two fields with their error labels, and a button holding a spinner,
 * an icon and a label; the signal handlers get the page as their data pointer. `sync` stores the
 * state's view, and `refresh` reapplies every dynamic widget state from `_view` and
 * `_showPassword`, so each change goes through it. `login` validates both fields, clears the
 * password and only then calls the submit handler.
 */
#include "app/start/login_page.h"

#include "app/model/unicode_text.h"
#include "app/start/icon_image.h"
#include "app/start/own_icons.h"
#include "app/start/widget_building.h"
#include "app/start/widget_text.h"

namespace velt::ui {

namespace {

// The state trims the account by the same rules before it sends it, so an
// account the page lets through is never empty on the wire.
bool blank(const std::string& text) { return trimWhitespace(text).empty(); }

GtkWidget* caption(const char* text) { return newLabel(text, {"field-caption"}); }

// Error labels start hidden: no-show-all keeps the constructor's show_all from revealing them, so
// only setError shows or hides them.
GtkLabel* fieldError(const char* name) {
  GtkWidget* label = newLabel("", {"field-error"});
  gtk_widget_set_name(label, name);
  gtk_widget_set_no_show_all(label, TRUE);
  return GTK_LABEL(label);
}

void setError(GtkLabel* label, const std::string& text) {
  setLabelText(label, text);
  gtk_widget_set_visible(GTK_WIDGET(label), !text.empty());
}

}  // namespace

LoginPage::LoginPage(Submit submit) : OwnedWidget(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)), _submit(std::move(submit)) {
  GtkWidget* page = widget();
  gtk_widget_set_name(page, "login-page");

  GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  addClasses(header, {"velt-header"});
  gtk_widget_set_name(header, "login-header");
  GtkWidget* title = gtk_label_new("青禾专用VPN");
  addClasses(title, {"title-large"});
  gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
  pack(header, title);
  pack(page, header);

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scroller, TRUE);
  pack(page, scroller, true);

  // The column is capped at 520 pixels and centred both ways inside a scroller that never scrolls
  // sideways, so a narrow window gets the column at its minimum width instead of a horizontal
  // scrollbar.
  GtkWidget* clamp = newClamp(520);
  gtk_widget_set_valign(clamp, GTK_ALIGN_CENTER);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_margin_top(column, 24);
  gtk_widget_set_margin_bottom(column, 24);
  gtk_widget_set_margin_start(column, 24);
  gtk_widget_set_margin_end(column, 24);
  gtk_container_add(GTK_CONTAINER(clamp), column);
  gtk_container_add(GTK_CONTAINER(scroller), clamp);

  gtk_widget_set_margin_bottom(_logo.widget(), 24);
  pack(column, _logo.widget());

  GtkWidget* heading = gtk_label_new("登录管理端发放的账号");
  addClasses(heading, {"headline"});
  gtk_label_set_justify(GTK_LABEL(heading), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(heading), TRUE);
  gtk_widget_set_margin_bottom(heading, 24);
  pack(column, heading);

  GtkWidget* banner = _banner.widget();
  gtk_widget_set_name(banner, "login-notice");
  gtk_widget_set_margin_bottom(banner, 16);
  // Hidden until refresh finds a notice; no-show-all keeps show_all below from showing it empty.
  gtk_widget_set_no_show_all(banner, TRUE);
  pack(column, banner);

  pack(column, caption("账号"));
  GtkWidget* account = newEntry();
  gtk_widget_set_name(account, "login-account");
  gtk_entry_set_input_hints(GTK_ENTRY(account), GTK_INPUT_HINT_NO_SPELLCHECK);
  // Enter in the account field triggers no default widget; onAccountActivate moves focus to the
  // password field instead.
  gtk_entry_set_activates_default(GTK_ENTRY(account), FALSE);
  atk_object_set_name(gtk_widget_get_accessible(account), "账号");
  g_signal_connect(account, "activate", G_CALLBACK(onAccountActivate), this);
  pack(column, account);
  _account = GTK_ENTRY(account);
  _accountError = fieldError("login-account-error");
  pack(column, GTK_WIDGET(_accountError));

  GtkWidget* passwordCaption = caption("密码");
  gtk_widget_set_margin_top(passwordCaption, 16);
  pack(column, passwordCaption);
  GtkWidget* password = newEntry();
  gtk_widget_set_name(password, "login-password");
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_input_hints(GTK_ENTRY(password),
                            static_cast<GtkInputHints>(GTK_INPUT_HINT_NO_SPELLCHECK | GTK_INPUT_HINT_NO_EMOJI));
  atk_object_set_name(gtk_widget_get_accessible(password), "密码");
  addClasses(password, {"with-trailing-button"});
  g_signal_connect(password, "activate", G_CALLBACK(onPasswordActivate), this);
  _password = GTK_ENTRY(password);
  warnOfCapsLock(_password);
  // The visibility toggle is overlaid on the entry's end, 4 pixels in, rather than packed beside
  // it.
  GtkWidget* passwordField = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(passwordField), password);
  GtkWidget* visibility = _visibility.widget();
  gtk_widget_set_name(visibility, "login-password-visibility");
  gtk_widget_set_halign(visibility, GTK_ALIGN_END);
  gtk_widget_set_valign(visibility, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_end(visibility, 4);
  gtk_overlay_add_overlay(GTK_OVERLAY(passwordField), visibility);
  pack(column, passwordField);
  _passwordError = fieldError("login-password-error");
  pack(column, GTK_WIDGET(_passwordError));

  _submitButton = gtk_button_new();
  gtk_widget_set_name(_submitButton, "login-submit");
  addClasses(_submitButton, {"filled"});
  gtk_widget_set_margin_top(_submitButton, 24);
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(content, GTK_ALIGN_CENTER);
  _submitIcon = newIconImage("velt-go-next-symbolic", GTK_ICON_SIZE_BUTTON);
  _spinner = gtk_spinner_new();
  gtk_widget_set_size_request(_spinner, 16, 16);
  // Refresh shows exactly one of the spinner and the icon; no-show-all stops show_all from showing
  // both at once.
  gtk_widget_set_no_show_all(_spinner, TRUE);
  gtk_widget_set_no_show_all(_submitIcon, TRUE);
  _submitLabel = GTK_LABEL(gtk_label_new(nullptr));
  pack(content, _spinner);
  pack(content, _submitIcon);
  pack(content, GTK_WIDGET(_submitLabel));
  gtk_container_add(GTK_CONTAINER(_submitButton), content);
  g_signal_connect(_submitButton, "clicked", G_CALLBACK(onSubmitClicked), this);
  pack(column, _submitButton);

  // Shows everything except the no-show-all widgets, then refresh sets label, spinner and
  // sensitivity for the default view, which is not yet initialized and therefore disabled.
  gtk_widget_show_all(page);
  refresh();
}

// The page's widgets go with it (the base destroys the tree), so no
// handler outlives the object; the root may have destroyed them already.
LoginPage::~LoginPage() = default;

void LoginPage::onAccountActivate(GtkEntry*, gpointer self) {
  gtk_widget_grab_focus(GTK_WIDGET(static_cast<LoginPage*>(self)->_password));
}

void LoginPage::onPasswordActivate(GtkEntry*, gpointer data) {
  auto* self = static_cast<LoginPage*>(data);
  // Enter is ignored while the page is disabled; login checks the same condition, so a click
  // reaching it while disabled does nothing either.
  if (self->enabled()) self->login();
}

void LoginPage::onSubmitClicked(GtkButton*, gpointer self) { static_cast<LoginPage*>(self)->login(); }

void LoginPage::sync(const LoginView& view) {
  _view = view;
  refresh();
}

void LoginPage::refresh() {
  const bool on = enabled();

  // An absent notice leaves the banner's last message in place but hides the banner.
  if (_view.notice) _banner.setMessage(*_view.notice);
  gtk_widget_set_visible(_banner.widget(), _view.notice.has_value());

  setSensitive(GTK_WIDGET(_account), on);
  setSensitive(GTK_WIDGET(_password), on);
  gtk_entry_set_visibility(_password, _showPassword);
  if (on) {
    // While disabled the toggle gets an empty action, so a click cannot change whether the
    // password shows.
    _visibility.update(_showPassword, [this] { setShowPassword(!_showPassword); });
  } else {
    _visibility.update(_showPassword, {});
  }

  // Busy covers both the initial login check and a running login; the label says which, and the
  // spinner replaces the icon in either case.
  const bool busy = !_view.initialized || _view.sessionBusy;
  setLabelText(_submitLabel, !_view.initialized ? "正在检查登录状态" : _view.sessionBusy ? "正在登录" : "登录");
  gtk_widget_set_visible(_spinner, busy);
  if (busy) {
    gtk_spinner_start(GTK_SPINNER(_spinner));
  } else {
    gtk_spinner_stop(GTK_SPINNER(_spinner));
  }
  gtk_widget_set_visible(_submitIcon, !busy);
  setSensitive(_submitButton, on);
}

void LoginPage::setShowPassword(bool show) {
  _showPassword = show;
  refresh();
}

void LoginPage::login() {
  if (!enabled()) return;
  // Copied into strings before the password field is cleared below, since the entry owns the
  // returned text.
  const std::string account = gtk_entry_get_text(_account);
  const std::string password = gtk_entry_get_text(_password);
  // Both fields are checked at once; a password of spaces is a password.
  setError(_accountError, blank(account) ? "请输入账号" : "");
  // Each error label is set or cleared on every attempt, so a message for a field that is now
  // filled goes away.
  setError(_passwordError, password.empty() ? "请输入密码" : "");
  if (blank(account) || password.empty()) return;

  // The password never stays in the field after an attempt.
  gtk_entry_set_text(_password, "");
  // Clearing also hides the password again, and refresh applies that to the now empty entry before
  // the handler runs.
  _showPassword = false;
  refresh();
  // A copy: the receiver may hand the page on and replace its handler.
  if (auto submit = _submit) submit(account, password);
}

}  // namespace velt::ui
