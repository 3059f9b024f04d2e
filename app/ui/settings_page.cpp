/*
 * Builds the settings column inside a scrolled window and connects each row to the shared VpnState
 * through the dashboard's VeltApp. The constructor lays the rows out once; sync() then reflects
 * the state on every pass: the username, which subscription row spins, which buttons accept
 * clicks, the network mode and the theme. Clicks arrive at static GTK handlers that get the page
 * as user data and forward to member functions. The password dialog is handed to the app to own,
 * and a subscription copy runs as a coroutine that checks alive tokens before it touches the app
 * after its await.
 */
#include "app/ui/settings_page.h"

#include "app/start/icon_image.h"
#include "app/ui/clipboard.h"
#include "app/ui/dashboard.h"
#include "app/ui/password_dialog.h"
#include "app/ui/velt_app.h"
#include "velt/build_settings.h"

namespace velt::ui {

namespace {

// A list row: leading icon, title, optional subtitle lines, optional
// trailing widget. Returned as a box to place in a button or on its own.
GtkWidget* newRowContent(const char* icon, const std::string& title, const std::vector<std::string>& subtitles,
                         GtkLabel** titleLabel = nullptr) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  if (icon) {
    GtkWidget* image = newIconImage(icon, GTK_ICON_SIZE_LARGE_TOOLBAR);
    addClasses(image, {"leading"});
    gtk_widget_set_valign(image, GTK_ALIGN_CENTER);
    pack(row, image);
  }
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_valign(texts, GTK_ALIGN_CENTER);
  GtkWidget* titleWidget = newLabel(title, {"title-medium"}, true);
  pack(texts, titleWidget);
  // Handing back the title label lets a row built with an empty title, such as the account row,
  // have its text written later.
  if (titleLabel) *titleLabel = GTK_LABEL(titleWidget);
  for (const auto& subtitle : subtitles) pack(texts, newLabel(subtitle, {"subtitle"}, true));
  pack(row, texts, true);
  addClasses(row, {"list-row"});
  return row;
}

GtkWidget* newRowButton(GtkWidget* content) {
  GtkWidget* button = gtk_button_new();
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  addClasses(button, {"list-row"});
  // The class moves from the content box to the button, so only one of the two nested widgets
  // carries it.
  setClass(content, "list-row", false);
  gtk_container_add(GTK_CONTAINER(button), content);
  return button;
}

}  // namespace

std::string subscriptionCopiedText(SubscriptionFormat format) {
  return format == SubscriptionFormat::shadowrocket ? "Shadowrocket 订阅链接已复制" : "sing-box 订阅链接已复制";
}

SettingsPage::SettingsPage(Dashboard& dashboard)
    : OwnedWidget(gtk_scrolled_window_new(nullptr, nullptr)), _dashboard(dashboard) {
  GtkWidget* page = widget();
  gtk_widget_set_name(page, "settings-page");
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(page), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_set_border_width(GTK_CONTAINER(column), 8);

  GtkWidget* heading = newLabel("连接和账号", {"section-heading"});
  gtk_widget_set_margin_start(heading, 16);
  gtk_widget_set_margin_top(heading, 8);
  gtk_widget_set_margin_bottom(heading, 8);
  pack(column, heading);

  // Built with an empty title; sync() writes the username into _username on every pass.
  GtkWidget* account = newRowContent("velt-avatar-default-symbolic", "", {"当前账号"}, &_username);
  gtk_widget_set_name(account, "settings-account");
  pack(column, account);

  GtkWidget* passwordContent = newRowContent("velt-changes-prevent-symbolic", "修改账号密码", {});
  packEnd(passwordContent, newIconImage("velt-go-next-symbolic", GTK_ICON_SIZE_BUTTON));
  GtkWidget* password = newRowButton(passwordContent);
  gtk_widget_set_name(password, "settings-change-password");
  g_signal_connect(password, "clicked", G_CALLBACK(onPasswordClicked), this);
  pack(column, password);

  GtkWidget* update = newRowContent("velt-software-update-available-symbolic", "软件更新",
                                    {std::string("当前版本 ") + build::version, "此平台请通过原安装渠道更新"});
  gtk_widget_set_name(update, "settings-update");
  pack(column, update);

  const std::array<std::pair<SubscriptionFormat, const char*>, 2> formats{{
      {SubscriptionFormat::shadowrocket, "复制 Shadowrocket 订阅"},
      {SubscriptionFormat::singBox, "复制 sing-box 订阅"},
  }};
  // Each row records its format so the shared click handler can map a button back to a format.
  for (std::size_t i = 0; i < formats.size(); ++i) {
    auto& row = _subscriptions[i];
    row.format = formats[i].first;
    GtkWidget* content = newRowContent("velt-insert-link-symbolic", formats[i].second,
                                       {"在对应客户端导入。链接包含访问凭据，请妥善保管。"});
    row.spinner = gtk_spinner_new();
    row.copyIcon = newIconImage("velt-edit-copy-symbolic", GTK_ICON_SIZE_BUTTON);
    packEnd(content, row.spinner);
    packEnd(content, row.copyIcon);
    row.button = newRowButton(content);
    gtk_widget_set_name(row.button, row.format == SubscriptionFormat::shadowrocket ? "subscription-shadowrocket"
                                                                                   : "subscription-sing-box");
    // Both rows share one handler with the page as data; onSubscriptionClicked tells them apart by
    // comparing the clicked button.
    g_signal_connect(row.button, "clicked", G_CALLBACK(onSubscriptionClicked), this);
    pack(column, row.button);
  }

  GtkWidget* modeRow = newRowContent(nullptr, "网络模式", {});
  _modeSelector = std::make_unique<ModeSelector>(dashboard.app().state());
  gtk_widget_set_name(_modeSelector->widget(), "settings-mode-selector");
  gtk_widget_set_valign(_modeSelector->widget(), GTK_ALIGN_CENTER);
  packEnd(modeRow, _modeSelector->widget());
  pack(column, modeRow);

  GtkWidget* appearanceRow = newRowContent(nullptr, "外观", {});
  _appearance = std::make_unique<DropDown>();
  gtk_widget_set_name(_appearance->widget(), "settings-appearance");
  _appearance->setTitle("外观");
  gtk_widget_set_valign(_appearance->widget(), GTK_ALIGN_CENTER);
  _appearance->setEntries({"跟随系统", "浅色", "深色"}, {"system", "light", "dark"});
  // The entry index is cast straight to ThemeMode, so the entries must stay in the enum's order;
  // sync() selects the entry back from app.themeMode() with the same cast.
  _appearance->onChosen = [this](int index) { _dashboard.app().setThemeMode(static_cast<ThemeMode>(index)); };
  packEnd(appearanceRow, _appearance->widget());
  pack(column, appearanceRow);

  GtkWidget* privacy = newRowContent(
      nullptr, "连接数据与隐私",
      {"默认不记录访问内容。出口验证向 HTTPS 探测服务发送一条小请求；登录和配置由管理端处理。"});
  gtk_widget_set_name(privacy, "settings-privacy");
  pack(column, privacy);

  _logout = gtk_button_new();
  gtk_widget_set_name(_logout, "settings-logout");
  addClasses(_logout, {"outlined"});
  GtkWidget* logoutContent = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  pack(logoutContent, newIconImage("velt-system-log-out-symbolic", GTK_ICON_SIZE_BUTTON));
  pack(logoutContent, gtk_label_new("退出登录"));
  gtk_container_add(GTK_CONTAINER(_logout), logoutContent);
  gtk_widget_set_halign(_logout, GTK_ALIGN_START);
  gtk_widget_set_margin_start(_logout, 16);
  gtk_widget_set_margin_top(_logout, 16);
  gtk_widget_set_margin_bottom(_logout, 16);
  g_signal_connect(_logout, "clicked", G_CALLBACK(onLogoutClicked), this);
  pack(column, _logout);

  gtk_container_add(GTK_CONTAINER(page), column);
  // show_all makes every child visible once; marking the spinner and copy icon no-show-all
  // afterwards keeps a later show_all on an ancestor from overriding the visibility that sync()
  // chooses for them.
  gtk_widget_show_all(page);
  for (auto& row : _subscriptions) {
    gtk_widget_set_no_show_all(row.spinner, TRUE);
    gtk_widget_set_no_show_all(row.copyIcon, TRUE);
  }
}

void SettingsPage::onPasswordClicked(GtkButton*, gpointer self) {
  static_cast<SettingsPage*>(self)->openPasswordDialog();
}

void SettingsPage::onSubscriptionClicked(GtkButton* button, gpointer data) {
  auto* self = static_cast<SettingsPage*>(data);
  // The clicked button is matched against both rows; a button from neither row does nothing.
  for (const auto& row : self->_subscriptions) {
    if (row.button == GTK_WIDGET(button)) self->copySubscriptionLink(row.format);
  }
}

void SettingsPage::onLogoutClicked(GtkButton*, gpointer self) {
  auto& state = static_cast<SettingsPage*>(self)->_dashboard.app().state();
  // The button is also made insensitive by sync(); this check covers a click that arrives before
  // that pass has run.
  if (!state.sessionBusy) state.launch(state.logout());
}

void SettingsPage::sync() {
  auto& app = _dashboard.app();
  const auto& state = app.state();
  setLabelText(_username, state.username);
  for (auto& row : _subscriptions) {
    // copyingSubscription holds the format being copied, if any: only the matching row spins and
    // hides its copy icon, while both buttons are disabled as long as any copy or session
    // operation runs.
    const bool busy = state.copyingSubscription == row.format;
    setVisible(row.spinner, busy);
    if (busy) {
      gtk_spinner_start(GTK_SPINNER(row.spinner));
    } else {
      gtk_spinner_stop(GTK_SPINNER(row.spinner));
    }
    setVisible(row.copyIcon, !busy);
    setSensitive(row.button, !state.sessionBusy && !state.copyingSubscription);
  }
  _modeSelector->sync();
  _appearance->setSelected(static_cast<int>(app.themeMode()));
  setSensitive(_logout, !state.sessionBusy);
}

void SettingsPage::openPasswordDialog() {
  auto& app = _dashboard.app();
  auto dialog = std::make_unique<PasswordDialog>(app.window(), app.sharedState());
  auto* raw = dialog.get();
  // onClosed can run after this page or the app is gone. The app token gates every use of app, the
  // dashboard token only the toast, and releaseDialog hides the dialog and frees it on idle rather
  // than inside its own callback.
  raw->onClosed = [&app, raw, dashboardAlive = _dashboard.aliveToken(), appAlive = app.aliveToken()](bool changed) {
    if (appAlive.expired()) return;
    if (changed && !dashboardAlive.expired()) app.toast().present("密码已修改");
    app.releaseDialog(raw);
  };
  // keepDialog first releases any dialog the app already holds, so at most one is kept at a time.
  app.keepDialog(std::move(dialog));
  gtk_widget_show(raw->widget());
}

void SettingsPage::copySubscriptionLink(SubscriptionFormat format) {
  auto& app = _dashboard.app();
  const auto& state = app.state();
  // Same rule as the sensitivity set in sync(), for calls that do not come through a button.
  if (state.sessionBusy || state.copyingSubscription) return;
  // Everything the coroutine needs is passed as parameters rather than captured: the lambda object
  // is a temporary that ends before the coroutine resumes, while parameters are copied into the
  // coroutine frame. The raw app pointer is read only after appAlive is checked.
  spawn([](std::shared_ptr<VpnState> state, SubscriptionFormat format, VeltApp* app, std::weak_ptr<void> appAlive,
           std::weak_ptr<void> dashboardAlive) -> asio::awaitable<void> {
    // The state is handed a writer that puts the link on the system clipboard; a false result ends
    // the coroutine without a toast.
    const bool copied = co_await state->copySubscriptionLink(
        [](std::string link) -> asio::awaitable<void> { co_await writeClipboardText(systemClipboard(), std::move(link)); },
        format);
    if (!copied || appAlive.expired() || dashboardAlive.expired()) co_return;
    app->toast().dismiss();
    app->toast().present(subscriptionCopiedText(format));
  }(app.sharedState(), format, &app, app.aliveToken(), _dashboard.aliveToken()));
}

}  // namespace velt::ui
