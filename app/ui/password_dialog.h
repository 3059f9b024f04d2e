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

#include "app/ui/widgets.h"

namespace velt {
class VpnState;
}

namespace velt::ui {

// The first failing rule of the form, or empty when it may be sent. No
// field is trimmed; the length counts UTF-8 bytes.
std::string passwordFormError(const std::string& current, const std::string& next, const std::string& confirmation);

class PasswordDialog : public ScreenDialog {
 public:
  enum Field { current, next, confirmation };

  PasswordDialog(GtkWindow* parent, std::shared_ptr<VpnState> state);
  ~PasswordDialog() override;

  // Called once when the dialog closes: true after a successful change,
  // false when closed without an answer.
  std::function<void(bool changed)> onClosed;

  // Validates and saves; does nothing while saving.
  void submit();

  bool saving() const noexcept { return _saving; }
  std::string errorText() const;

 private:
  struct FieldWidgets {
    GtkEntry* entry = nullptr;
    std::unique_ptr<PasswordVisibilityButton> visibility;
  };

  static void onResponse(GtkDialog* dialog, int responseId, gpointer self);
  static void onEntryActivate(GtkEntry* entry, gpointer self);
  void sync();
  void showError(const std::string& error);
  void finish(bool changed);

  std::shared_ptr<VpnState> _state;
  std::shared_ptr<void> _alive = std::make_shared<int>(0);
  bool _saving = false;
  bool _finished = false;
  std::set<Field> _shown;
  std::array<FieldWidgets, 3> _fields;
  GtkLabel* _error;
  GtkWidget* _cancel;
  GtkWidget* _save;
};

}  // namespace velt::ui
