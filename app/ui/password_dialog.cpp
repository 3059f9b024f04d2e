/*
 * Runs a modal dialog for changing the account password: three masked entries, each with an
 * overlaid show/hide button, a note and an error label that starts hidden. Enter in the last entry
 * and the save button both lead to submit, which checks the form with passwordFormError and then
 * either shows the error or marks the dialog as saving and starts a coroutine that calls
 * changePassword on the state. sync redraws every control from `_saving` and `_shown`. The
 * coroutine holds a weak `_alive` so it can tell whether the dialog still exists, and finish
 * reports the result through onClosed once.
 */
#include "app/ui/password_dialog.h"

#include "app/api/api_failure.h"
#include "app/app_state/vpn_state.h"
#include "app/start/own_icons.h"

namespace velt::ui {

namespace {

// Indexed by field position: 0 is the current password, 1 the new one, 2 its confirmation, the
// same order submit reads `_fields` in.
constexpr std::array<const char*, 3> labels{"当前密码", "新密码", "确认新密码"};
constexpr std::array<const char*, 3> names{"password-current", "password-new", "password-confirm"};

}  // namespace

// Returns the message of the first rule that fails, or an empty string when all pass. Length
// counts bytes, not characters, so four 3-byte CJK characters make 12 and pass. A 3-byte new
// password reports the length message even when the confirmation also differs.
std::string passwordFormError(const std::string& current, const std::string& next, const std::string& confirmation) {
  if (current.empty()) return "请输入当前密码";
  if (next.size() < 12 || next.size() > 256) return "新密码长度须为 12–256 个 UTF-8 字节";
  if (next == current) return "新密码不能与当前密码相同";
  if (next != confirmation) return "两次输入的新密码不一致";
  return {};
}

PasswordDialog::PasswordDialog(GtkWindow* parent, std::shared_ptr<VpnState> state)
    : ScreenDialog(gtk_dialog_new()), _state(std::move(state)) {
  GtkWidget* window = widget();
  gtk_window_set_title(GTK_WINDOW(window), "修改账号密码");
  // A window and buttons placed in one already: named here, not on entry.
  identify(window, "password-dialog");
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(window), parent);
  gtk_window_set_modal(GTK_WINDOW(window), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);

  // Content scrolls vertically only past 480 pixels, and the column is held at 400 pixels wide.
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), 480);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_widget_set_size_request(column, 400, -1);
  gtk_container_set_border_width(GTK_CONTAINER(column), 20);

  for (int i = 0; i < 3; ++i) {
    auto& field = _fields[i];
    GtkWidget* caption = newLabel(labels[i], {"field-caption"});
    if (i > 0) gtk_widget_set_margin_top(caption, 10);
    GtkWidget* entry = newEntry();
    gtk_widget_set_name(entry, names[i]);
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_input_hints(GTK_ENTRY(entry),
                              static_cast<GtkInputHints>(GTK_INPUT_HINT_NO_SPELLCHECK | GTK_INPUT_HINT_NO_EMOJI));
    atk_object_set_name(gtk_widget_get_accessible(entry), labels[i]);
    addClasses(entry, {"with-trailing-button"});
    warnOfCapsLock(GTK_ENTRY(entry));
    g_signal_connect(entry, "activate", G_CALLBACK(onEntryActivate), this);
    field.entry = GTK_ENTRY(entry);
    field.visibility = std::make_unique<PasswordVisibilityButton>(labels[i]);
    GtkWidget* visibility = field.visibility->widget();
    gtk_widget_set_name(visibility, (std::string(names[i]) + "-visibility").c_str());
    gtk_widget_set_halign(visibility, GTK_ALIGN_END);
    gtk_widget_set_valign(visibility, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_end(visibility, 4);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), entry);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), visibility);
    pack(column, caption);
    pack(column, overlay);
  }

  GtkWidget* note = newLabel("改密后，其他设备下次使用客户端时需要重新登录。", {"dim"});
  gtk_label_set_line_wrap(GTK_LABEL(note), TRUE);
  gtk_widget_set_margin_top(note, 12);
  pack(column, note);
  GtkWidget* error = newLabel("", {"error-text"});
  gtk_widget_set_name(error, "password-error");
  gtk_label_set_line_wrap(GTK_LABEL(error), TRUE);
  _error = GTK_LABEL(error);
  pack(column, error);

  gtk_container_add(GTK_CONTAINER(scroller), column);
  GtkWidget* content = gtk_dialog_get_content_area(dialog());
  pack(content, scroller, true);
  // show_all also shows the error label, so it is hidden again and excluded from later show_all
  // calls; only showError makes it visible.
  gtk_widget_show_all(content);
  gtk_widget_hide(error);
  gtk_widget_set_no_show_all(error, TRUE);

  _cancel = gtk_dialog_add_button(dialog(), "取消", GTK_RESPONSE_CANCEL);
  identify(_cancel, "password-cancel");
  _save = gtk_dialog_add_button(dialog(), "保存密码", GTK_RESPONSE_ACCEPT);
  identify(_save, "password-save");
  addClasses(_save, {"filled"});
  g_signal_connect(window, "response", G_CALLBACK(onResponse), this);
  // Applies the starting state: every entry masked and every control enabled.
  sync();
}

// The fields go with the dialog's tree, which the base destroys, so no
// handler outlives the object.
PasswordDialog::~PasswordDialog() { _alive.reset(); }

// Empty while the label is hidden, even though submit's hide leaves the old text in the label.
std::string PasswordDialog::errorText() const {
  return gtk_widget_get_visible(GTK_WIDGET(_error)) ? std::string(gtk_label_get_text(_error)) : std::string();
}

// The loop stops before the last entry, so only an Enter there reaches submit.
void PasswordDialog::onEntryActivate(GtkEntry* entry, gpointer data) {
  auto* self = static_cast<PasswordDialog*>(data);
  // Enter moves on to the next field; in the last one it saves.
  for (std::size_t i = 0; i + 1 < self->_fields.size(); ++i) {
    if (self->_fields[i].entry == entry) {
      gtk_widget_grab_focus(GTK_WIDGET(self->_fields[i + 1].entry));
      return;
    }
  }
  self->submit();
}

void PasswordDialog::sync() {
  for (int i = 0; i < 3; ++i) {
    auto& field = _fields[i];
    const auto which = static_cast<Field>(i);
    const bool shown = _shown.contains(which);
    gtk_entry_set_visibility(field.entry, shown);
    gtk_widget_set_sensitive(GTK_WIDGET(field.entry), !_saving);
    if (_saving) {
      field.visibility->update(shown, {});
    } else {
      field.visibility->update(shown, [this, which] {
        // erase returns 0 when the field was not shown, so a press toggles its membership.
        if (!_shown.erase(which)) _shown.insert(which);
        sync();
      });
    }
  }
  gtk_button_set_label(GTK_BUTTON(_save), _saving ? "正在保存…" : "保存密码");
  gtk_widget_set_sensitive(_save, !_saving);
  gtk_widget_set_sensitive(_cancel, !_saving);
}

void PasswordDialog::showError(const std::string& error) {
  gtk_label_set_text(_error, error.c_str());
  gtk_widget_show(GTK_WIDGET(_error));
}

void PasswordDialog::submit() {
  // Enter and the save button can both arrive here; the guard keeps a second request from starting
  // while one runs or after the dialog closed.
  if (_saving || _finished) return;
  const std::string current = gtk_entry_get_text(_fields[0].entry);
  const std::string next = gtk_entry_get_text(_fields[1].entry);
  const std::string confirmation = gtk_entry_get_text(_fields[2].entry);
  const std::string error = passwordFormError(current, next, confirmation);
  if (!error.empty()) {
    showError(error);
    return;
  }
  // `_saving` is set before sync so that sync disables the entries and buttons and passes the
  // toggles no callback; clearing `_shown` masks every entry while saving.
  _saving = true;
  gtk_widget_hide(GTK_WIDGET(_error));
  _shown.clear();
  sync();
  // The coroutine takes its arguments by value because submit's locals are gone once it suspends;
  // `self` may be touched only after `alive` is checked.
  spawn([](std::shared_ptr<VpnState> state, std::weak_ptr<void> alive, PasswordDialog* self, std::string current,
           std::string next) -> asio::awaitable<void> {
    std::string failure;
    try {
      co_await state->changePassword(std::move(current), std::move(next));
    } catch (const ApiFailure& e) {
      // An ApiFailure supplies its own message; any other exception gets the generic one.
      failure = e.message();
    } catch (...) {
      failure = "修改密码失败，请稍后重试";
    }
    // The destructor resets `_alive`, so a dialog destroyed during the request is never touched.
    if (alive.expired()) co_return;
    if (failure.empty()) {
      self->finish(true);
      co_return;
    }
    // On failure the entries keep their text and the controls are enabled again so the user can
    // retry.
    self->_saving = false;
    self->showError(failure);
    self->sync();
  }(_state, _alive, this, current, next));
}

// A dialog response does not close the window by itself, so a failed check leaves the dialog open;
// every other response closes it unless a save is running.
void PasswordDialog::onResponse(GtkDialog*, int responseId, gpointer data) {
  auto* self = static_cast<PasswordDialog*>(data);
  if (responseId == GTK_RESPONSE_ACCEPT) {
    self->submit();
  } else if (!self->_saving) {
    // While saving, neither "取消", Escape nor the window manager closes it.
    self->finish(false);
  }
}

void PasswordDialog::finish(bool changed) {
  // `_finished` makes closing happen once, so onClosed is called at most once and later submits
  // are ignored.
  if (_finished) return;
  _finished = true;
  gtk_widget_hide(widget());
  if (onClosed) onClosed(changed);
}

}  // namespace velt::ui
