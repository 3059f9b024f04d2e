#include "app/ui/password_dialog.h"

#include "app/api/api_failure.h"
#include "app/app_state/vpn_state.h"

namespace velt::ui {

namespace {

constexpr std::array<const char*, 3> labels{"当前密码", "新密码", "确认新密码"};
constexpr std::array<const char*, 3> names{"password-current", "password-new", "password-confirm"};

}  // namespace

std::string passwordFormError(const std::string& current, const std::string& next, const std::string& confirmation) {
  if (current.empty()) return "请输入当前密码";
  if (next.size() < 12 || next.size() > 256) return "新密码长度须为 12–256 个 UTF-8 字节";
  if (next == current) return "新密码不能与当前密码相同";
  if (next != confirmation) return "两次输入的新密码不一致";
  return {};
}

PasswordDialog::PasswordDialog(Gtk::Window* parent, std::shared_ptr<VpnState> state)
    : Gtk::Dialog("修改账号密码", true), _state(std::move(state)), _column(Gtk::ORIENTATION_VERTICAL, 6) {
  // A window and buttons placed in one already: named here, not on entry.
  identify(*this, "password-dialog");
  if (parent) set_transient_for(*parent);
  set_modal(true);
  property_destroy_with_parent() = true;
  set_resizable(false);

  _scroller.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _scroller.set_propagate_natural_height(true);
  _scroller.set_max_content_height(480);
  _column.set_size_request(400, -1);
  _column.set_border_width(20);

  for (int i = 0; i < 3; ++i) {
    auto& field = _fields[i];
    field.caption.set_text(labels[i]);
    field.caption.set_xalign(0);
    field.caption.get_style_context()->add_class("field-caption");
    if (i > 0) field.caption.set_margin_top(10);
    field.entry.set_name(names[i]);
    field.entry.set_visibility(false);
    field.entry.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
    field.entry.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
    field.entry.get_accessible()->set_name(labels[i]);
    field.entry.get_style_context()->add_class("with-trailing-button");
    if (i < 2) {
      field.entry.signal_activate().connect([this, i] { _fields[i + 1].entry.grab_focus(); });
    } else {
      field.entry.signal_activate().connect([this] { submit(); });
    }
    field.visibility = std::make_unique<PasswordVisibilityButton>(labels[i]);
    Gtk::Widget& visibility = placed(*field.visibility);
    visibility.set_name(std::string(names[i]) + "-visibility");
    visibility.set_halign(Gtk::ALIGN_END);
    visibility.set_valign(Gtk::ALIGN_CENTER);
    visibility.set_margin_end(4);
    field.overlay.add(field.entry);
    field.overlay.add_overlay(visibility);
    _column.pack_start(field.caption, Gtk::PACK_SHRINK);
    _column.pack_start(field.overlay, Gtk::PACK_SHRINK);
  }

  _note.set_text("改密后，其他设备下次使用客户端时需要重新登录。");
  _note.set_xalign(0);
  _note.set_line_wrap(true);
  _note.set_margin_top(12);
  _note.get_style_context()->add_class("dim");
  _column.pack_start(_note, Gtk::PACK_SHRINK);
  _error.set_name("password-error");
  _error.set_xalign(0);
  _error.set_line_wrap(true);
  _error.get_style_context()->add_class("error-text");
  _column.pack_start(_error, Gtk::PACK_SHRINK);

  _scroller.add(_column);
  get_content_area()->pack_start(_scroller, Gtk::PACK_EXPAND_WIDGET);
  get_content_area()->show_all();
  _error.hide();
  _error.set_no_show_all(true);

  _cancel = add_button("取消", Gtk::RESPONSE_CANCEL);
  identify(*_cancel, "password-cancel");
  _save = add_button("保存密码", Gtk::RESPONSE_ACCEPT);
  identify(*_save, "password-save");
  _save->get_style_context()->add_class("filled");
  sync();
}

PasswordDialog::~PasswordDialog() { _alive.reset(); }

void PasswordDialog::sync() {
  for (int i = 0; i < 3; ++i) {
    auto& field = _fields[i];
    const auto which = static_cast<Field>(i);
    const bool shown = _shown.contains(which);
    field.entry.set_visibility(shown);
    field.entry.set_sensitive(!_saving);
    if (_saving) {
      field.visibility->update(shown, {});
    } else {
      field.visibility->update(shown, [this, which] {
        if (!_shown.erase(which)) _shown.insert(which);
        sync();
      });
    }
  }
  _save->set_label(_saving ? "正在保存…" : "保存密码");
  _save->set_sensitive(!_saving);
  _cancel->set_sensitive(!_saving);
}

void PasswordDialog::submit() {
  if (_saving || _finished) return;
  const std::string current = _fields[0].entry.get_text();
  const std::string next = _fields[1].entry.get_text();
  const std::string confirmation = _fields[2].entry.get_text();
  const std::string error = passwordFormError(current, next, confirmation);
  if (!error.empty()) {
    _error.set_text(error);
    _error.show();
    return;
  }
  _saving = true;
  _error.hide();
  _shown.clear();
  sync();
  spawn([](std::shared_ptr<VpnState> state, std::weak_ptr<void> alive, PasswordDialog* self, std::string current,
           std::string next) -> asio::awaitable<void> {
    std::string failure;
    try {
      co_await state->changePassword(std::move(current), std::move(next));
    } catch (const ApiFailure& e) {
      failure = e.message();
    } catch (...) {
      failure = "修改密码失败，请稍后重试";
    }
    if (alive.expired()) co_return;
    if (failure.empty()) {
      self->finish(true);
      co_return;
    }
    self->_saving = false;
    self->_error.set_text(failure);
    self->_error.show();
    self->sync();
  }(_state, _alive, this, current, next));
}

void PasswordDialog::on_response(int responseId) {
  if (responseId == Gtk::RESPONSE_ACCEPT) {
    submit();
  } else if (!_saving) {
    finish(false);
  }
}

bool PasswordDialog::on_delete_event(GdkEventAny*) {
  // While saving, neither Escape nor the window manager closes the dialog.
  if (!_saving) finish(false);
  return true;
}

void PasswordDialog::finish(bool changed) {
  if (_finished) return;
  _finished = true;
  hide();
  if (onClosed) onClosed(changed);
}

}  // namespace velt::ui
