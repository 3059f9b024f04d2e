#pragma once
// The change-password dialog: current, new and confirmation fields, each
// with its own show/hide button, a note, the error text and the actions
// "取消" and "保存密码". Modal and asynchronous: nothing waits for it in a
// nested loop; `onClosed` hears the answer.

#include <array>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include "app/ui/widgets.h"

namespace velt {
class VpnState;
}

namespace velt::ui {

// The first failing rule of the form, or empty when it may be sent. No
// field is trimmed; the length counts UTF-8 bytes.
std::string passwordFormError(const std::string& current, const std::string& next, const std::string& confirmation);

class PasswordDialog : public Gtk::Dialog {
 public:
  enum Field { current, next, confirmation };

  PasswordDialog(Gtk::Window* parent, std::shared_ptr<VpnState> state);
  ~PasswordDialog() override;

  // Called once when the dialog closes: true after a successful change,
  // false when closed without an answer.
  std::function<void(bool changed)> onClosed;

  // Validates and saves; does nothing while saving.
  void submit();

  bool saving() const noexcept { return _saving; }
  std::string errorText() const { return _error.get_visible() ? std::string(_error.get_text()) : std::string(); }

 protected:
  void on_response(int responseId) override;
  bool on_delete_event(GdkEventAny* event) override;

 private:
  struct FieldWidgets {
    Gtk::Label caption;
    Gtk::Overlay overlay;
    Gtk::Entry entry;
    std::unique_ptr<PasswordVisibilityButton> visibility;
  };

  void sync();
  void finish(bool changed);

  std::shared_ptr<VpnState> _state;
  std::shared_ptr<void> _alive = std::make_shared<int>(0);
  bool _saving = false;
  bool _finished = false;
  std::set<Field> _shown;
  Gtk::ScrolledWindow _scroller;
  Gtk::Box _column;
  std::array<FieldWidgets, 3> _fields;
  Gtk::Label _note;
  Gtk::Label _error;
  Gtk::Button* _cancel = nullptr;
  Gtk::Button* _save = nullptr;
};

}  // namespace velt::ui
