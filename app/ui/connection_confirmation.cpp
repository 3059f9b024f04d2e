/*
 * Asks, before a connection in system-proxy or PAC mode, whether the user's proxy settings may
 * change, and only then passes the node or the automatic choice to the shared state. Each question
 * builds its own dialog and gives it to the app to keep. The dialog is shown and its answer
 * awaited without a nested loop, and that answer decides whether the flow goes on. Both connection
 * flows use the same confirmation and differ only in the state call they end with.
 */
#include "app/ui/connection_confirmation.h"

#include "app/app_state/vpn_state.h"
#include "app/ui/dialog_response.h"
#include "app/ui/velt_app.h"
#include "app/ui/widgets.h"

namespace velt::ui {

ConnectionModeDialog::ConnectionModeDialog(GtkWindow* parent) : ScreenDialog(gtk_dialog_new()) {
  GtkWindow* window = GTK_WINDOW(widget());
  gtk_window_set_title(window, "启用当前用户系统代理？");
  identify(widget(), "confirm-connection-mode", "启用当前用户系统代理？");
  if (parent) gtk_window_set_transient_for(window, parent);
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_destroy_with_parent(window, TRUE);

  GtkWidget* content = gtk_dialog_get_content_area(dialog());
  gtk_box_set_spacing(GTK_BOX(content), 16);
  gtk_container_set_border_width(GTK_CONTAINER(content), 24);
  pack(content, newLabel("启用当前用户系统代理？", {"title-large"}));
  GtkWidget* text = newLabel("通过验证后，将改变本机用户的系统代理设置。遵循该设置的应用可能受影响；断开时恢复本 App 的更改。");
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 36);
  pack(content, text);
  gtk_widget_show_all(content);

  // The response ids carry the answer: only GTK_RESPONSE_ACCEPT counts as yes in
  // confirmConnectionMode, and closing the window gives some other id, which counts as no.
  GtkWidget* cancel = gtk_dialog_add_button(dialog(), "取消", GTK_RESPONSE_CANCEL);
  identify(cancel, "confirm-connection-mode-cancel", "取消连接");
  addClasses(cancel, {"text-button-flat"});
  GtkWidget* accept = gtk_dialog_add_button(dialog(), "连接", GTK_RESPONSE_ACCEPT);
  identify(accept, "confirm-connection-mode-connect", "连接并启用系统代理");
  addClasses(accept, {"filled"});
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_container_set_border_width(GTK_CONTAINER(gtk_dialog_get_action_area(dialog())), 12);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

asio::awaitable<bool> confirmConnectionMode(VeltApp& app, std::weak_ptr<void> dashboardAlive) {
  const auto mode = app.state().mode;
  if (mode != ConnectionMode::systemProxy && mode != ConnectionMode::pac) co_return true;
  // Taken before the wait, because after the await the app may be gone and this token is the only
  // thing read before app is touched again.
  const auto appAlive = app.aliveToken();
  auto dialog = std::make_unique<ConnectionModeDialog>(app.window());
  auto* raw = dialog.get();
  // The app holds the dialog from here; raw is valid only while the app keeps it, so it is
  // released only after the liveness check below.
  app.keepDialog(std::move(dialog));
  gtk_widget_show(raw->widget());
  const auto answer = co_await dialogResponse(raw->dialog());
  // Gone with the root or replaced by another dialog: no answer.
  if (!answer || appAlive.expired()) co_return false;
  // Reached only while the app lives; this ends the app's hold on the dialog that was just
  // answered.
  app.releaseDialog(raw);
  // The dashboard is checked last: a "连接" given after the dashboard was torn down still counts as
  // no, so nothing starts for a screen no longer shown.
  co_return *answer == GTK_RESPONSE_ACCEPT && !dashboardAlive.expired();
}

asio::awaitable<void> connectNode(VeltApp& app, std::weak_ptr<void> dashboardAlive, NodeEntry node) {
  // Taken before the question, so the state call after the wait uses this handle rather than going
  // back through app.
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
