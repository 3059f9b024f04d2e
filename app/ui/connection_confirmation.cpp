#include "app/ui/connection_confirmation.h"

#include "app/app_state/vpn_state.h"
#include "app/ui/dialog_response.h"
#include "app/ui/velt_app.h"
#include "app/ui/widgets.h"

namespace velt::ui {

ConnectionModeDialog::ConnectionModeDialog(Gtk::Window* parent) : Gtk::Dialog("启用当前用户系统代理？", true) {
  identify(*this, "confirm-connection-mode", "启用当前用户系统代理？");
  if (parent) set_transient_for(*parent);
  set_modal(true);
  set_resizable(false);
  property_destroy_with_parent() = true;

  auto* content = get_content_area();
  content->set_spacing(16);
  content->set_border_width(24);
  _title.set_text("启用当前用户系统代理？");
  _title.set_xalign(0);
  _title.get_style_context()->add_class("title-large");
  _text.set_text("通过验证后，将改变本机用户的系统代理设置。遵循该设置的应用可能受影响；断开时恢复本 App 的更改。");
  _text.set_xalign(0);
  _text.set_line_wrap(true);
  _text.set_max_width_chars(36);
  content->pack_start(_title, Gtk::PACK_SHRINK);
  content->pack_start(_text, Gtk::PACK_SHRINK);
  content->show_all();

  auto* cancel = add_button("取消", Gtk::RESPONSE_CANCEL);
  identify(*cancel, "confirm-connection-mode-cancel", "取消连接");
  cancel->get_style_context()->add_class("text-button-flat");
  auto* accept = add_button("连接", Gtk::RESPONSE_ACCEPT);
  identify(*accept, "confirm-connection-mode-connect", "连接并启用系统代理");
  accept->get_style_context()->add_class("filled");
  get_action_area()->set_border_width(12);
}

bool ConnectionModeDialog::on_delete_event(GdkEventAny*) {
  // Dismissing counts as no; the owner hides and frees the dialog.
  response(Gtk::RESPONSE_DELETE_EVENT);
  return true;
}

asio::awaitable<bool> confirmConnectionMode(VeltApp& app, std::weak_ptr<void> dashboardAlive) {
  const auto mode = app.state().mode;
  if (mode != ConnectionMode::systemProxy && mode != ConnectionMode::pac) co_return true;
  const auto appAlive = app.aliveToken();
  auto dialog = std::make_unique<ConnectionModeDialog>(app.window());
  auto* raw = dialog.get();
  app.keepDialog(std::move(dialog));
  raw->show();
  const auto answer = co_await dialogResponse(*raw);
  // Gone with the root or replaced by another dialog: no answer.
  if (!answer || appAlive.expired()) co_return false;
  app.releaseDialog(raw);
  co_return *answer == Gtk::RESPONSE_ACCEPT && !dashboardAlive.expired();
}

asio::awaitable<void> connectNode(VeltApp& app, std::weak_ptr<void> dashboardAlive, NodeEntry node) {
  auto state = app.sharedState();
  if (!co_await confirmConnectionMode(app, dashboardAlive)) co_return;
  co_await state->connect(std::move(node));
}

asio::awaitable<void> connectAutomatically(VeltApp& app, std::weak_ptr<void> dashboardAlive) {
  auto state = app.sharedState();
  if (!co_await confirmConnectionMode(app, dashboardAlive)) co_return;
  co_await state->connectAutomatically();
}

}  // namespace velt::ui
