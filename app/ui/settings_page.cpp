#include "app/ui/settings_page.h"

#include "app/ui/clipboard.h"
#include "app/ui/dashboard.h"
#include "app/ui/password_dialog.h"
#include "app/ui/velt_app.h"
#include "velt/build_settings.h"

namespace velt::ui {

namespace {

// A list row: leading icon, title, optional subtitle lines, optional
// trailing widget. Returned as a box to place in a button or on its own.
Gtk::Box* makeRowContent(const char* icon, const std::string& title, const std::vector<std::string>& subtitles,
                         Gtk::Label** titleLabel = nullptr) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 16);
  if (icon) {
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(icon, Gtk::ICON_SIZE_LARGE_TOOLBAR);
    image->get_style_context()->add_class("leading");
    image->set_valign(Gtk::ALIGN_CENTER);
    row->pack_start(*image, Gtk::PACK_SHRINK);
  }
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  texts->set_valign(Gtk::ALIGN_CENTER);
  auto* titleWidget = makeLabel(title, {"title-medium"}, true);
  texts->pack_start(*titleWidget, Gtk::PACK_SHRINK);
  if (titleLabel) *titleLabel = titleWidget;
  for (const auto& subtitle : subtitles) texts->pack_start(*makeLabel(subtitle, {"subtitle"}, true), Gtk::PACK_SHRINK);
  row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  row->get_style_context()->add_class("list-row");
  return row;
}

Gtk::Button* makeRowButton(Gtk::Box* content) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->set_relief(Gtk::RELIEF_NONE);
  button->get_style_context()->add_class("list-row");
  content->get_style_context()->remove_class("list-row");
  button->add(*content);
  return button;
}

}  // namespace

std::string subscriptionCopiedText(SubscriptionFormat format) {
  return format == SubscriptionFormat::shadowrocket ? "Shadowrocket 订阅链接已复制" : "sing-box 订阅链接已复制";
}

SettingsPage::SettingsPage(Dashboard& dashboard) : _dashboard(dashboard), _column(Gtk::ORIENTATION_VERTICAL, 0) {
  set_name("settings-page");
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _column.set_border_width(8);

  auto* heading = makeLabel("连接和账号", {"section-heading"});
  heading->set_margin_start(16);
  heading->set_margin_top(8);
  heading->set_margin_bottom(8);
  _column.pack_start(*heading, Gtk::PACK_SHRINK);

  auto* account = makeRowContent("velt-avatar-default-symbolic", "", {"当前账号"}, &_username);
  account->set_name("settings-account");
  _column.pack_start(*account, Gtk::PACK_SHRINK);

  auto* passwordContent = makeRowContent("velt-changes-prevent-symbolic", "修改账号密码", {});
  auto* chevron = Gtk::make_managed<Gtk::Image>();
  chevron->set_from_icon_name("velt-go-next-symbolic", Gtk::ICON_SIZE_BUTTON);
  passwordContent->pack_end(*chevron, Gtk::PACK_SHRINK);
  auto* password = makeRowButton(passwordContent);
  password->set_name("settings-change-password");
  password->signal_clicked().connect([this] { openPasswordDialog(); });
  _column.pack_start(*password, Gtk::PACK_SHRINK);

  auto* update = makeRowContent("velt-software-update-available-symbolic", "软件更新",
                                {std::string("当前版本 ") + build::version, "此平台请通过原安装渠道更新"});
  update->set_name("settings-update");
  _column.pack_start(*update, Gtk::PACK_SHRINK);

  const std::array<std::pair<SubscriptionFormat, const char*>, 2> formats{{
      {SubscriptionFormat::shadowrocket, "复制 Shadowrocket 订阅"},
      {SubscriptionFormat::singBox, "复制 sing-box 订阅"},
  }};
  for (std::size_t i = 0; i < formats.size(); ++i) {
    auto& row = _subscriptions[i];
    row.format = formats[i].first;
    auto* content = makeRowContent("velt-insert-link-symbolic", formats[i].second,
                                   {"在对应客户端导入。链接包含访问凭据，请妥善保管。"});
    row.spinner = Gtk::make_managed<Gtk::Spinner>();
    row.copyIcon = Gtk::make_managed<Gtk::Image>();
    row.copyIcon->set_from_icon_name("velt-edit-copy-symbolic", Gtk::ICON_SIZE_BUTTON);
    content->pack_end(*row.spinner, Gtk::PACK_SHRINK);
    content->pack_end(*row.copyIcon, Gtk::PACK_SHRINK);
    row.button = makeRowButton(content);
    row.button->set_name(row.format == SubscriptionFormat::shadowrocket ? "subscription-shadowrocket"
                                                                         : "subscription-sing-box");
    row.button->signal_clicked().connect([this, format = row.format] { copySubscriptionLink(format); });
    _column.pack_start(*row.button, Gtk::PACK_SHRINK);
  }

  auto* modeRow = makeRowContent(nullptr, "网络模式", {});
  _modeSelector = std::make_unique<ModeSelector>(dashboard.app().state());
  gtk_widget_set_name(_modeSelector->widget(), "settings-mode-selector");
  gtk_widget_set_valign(_modeSelector->widget(), GTK_ALIGN_CENTER);
  modeRow->pack_end(placed(*_modeSelector), Gtk::PACK_SHRINK);
  _column.pack_start(*modeRow, Gtk::PACK_SHRINK);

  auto* appearanceRow = makeRowContent(nullptr, "外观", {});
  _appearance = std::make_unique<DropDown>();
  gtk_widget_set_name(_appearance->widget(), "settings-appearance");
  _appearance->setTitle("外观");
  gtk_widget_set_valign(_appearance->widget(), GTK_ALIGN_CENTER);
  _appearance->setEntries({"跟随系统", "浅色", "深色"}, {"system", "light", "dark"});
  _appearance->onChosen = [this](int index) { _dashboard.app().setThemeMode(static_cast<ThemeMode>(index)); };
  appearanceRow->pack_end(placed(*_appearance), Gtk::PACK_SHRINK);
  _column.pack_start(*appearanceRow, Gtk::PACK_SHRINK);

  auto* privacy = makeRowContent(
      nullptr, "连接数据与隐私",
      {"默认不记录访问内容。出口验证向 HTTPS 探测服务发送一条小请求；登录和配置由管理端处理。"});
  privacy->set_name("settings-privacy");
  _column.pack_start(*privacy, Gtk::PACK_SHRINK);

  _logout.set_name("settings-logout");
  _logout.get_style_context()->add_class("outlined");
  auto* logoutContent = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* logoutIcon = Gtk::make_managed<Gtk::Image>();
  logoutIcon->set_from_icon_name("velt-system-log-out-symbolic", Gtk::ICON_SIZE_BUTTON);
  logoutContent->pack_start(*logoutIcon, Gtk::PACK_SHRINK);
  logoutContent->pack_start(*Gtk::make_managed<Gtk::Label>("退出登录"), Gtk::PACK_SHRINK);
  _logout.add(*logoutContent);
  _logout.set_halign(Gtk::ALIGN_START);
  _logout.set_margin_start(16);
  _logout.set_margin_top(16);
  _logout.set_margin_bottom(16);
  _logout.signal_clicked().connect([this] {
    auto& state = _dashboard.app().state();
    if (!state.sessionBusy) state.launch(state.logout());
  });
  _column.pack_start(_logout, Gtk::PACK_SHRINK);

  add(_column);
  show_all_children();
  for (auto& row : _subscriptions) {
    row.spinner->set_no_show_all(true);
    row.copyIcon->set_no_show_all(true);
  }
}

void SettingsPage::sync() {
  auto& app = _dashboard.app();
  const auto& state = app.state();
  setText(*_username, state.username);
  for (auto& row : _subscriptions) {
    const bool busy = state.copyingSubscription == row.format;
    row.spinner->set_visible(busy);
    row.spinner->property_active() = busy;
    row.copyIcon->set_visible(!busy);
    row.button->set_sensitive(!state.sessionBusy && !state.copyingSubscription);
  }
  _modeSelector->sync();
  _appearance->setSelected(static_cast<int>(app.themeMode()));
  _logout.set_sensitive(!state.sessionBusy);
}

void SettingsPage::openPasswordDialog() {
  auto& app = _dashboard.app();
  auto dialog = std::make_unique<PasswordDialog>(Glib::wrap(app.window()), app.sharedState());
  auto* raw = dialog.get();
  raw->onClosed = [&app, raw, dashboardAlive = _dashboard.aliveToken(), appAlive = app.aliveToken()](bool changed) {
    if (appAlive.expired()) return;
    if (changed && !dashboardAlive.expired()) app.toast().present("密码已修改");
    app.releaseDialog(raw);
  };
  app.keepDialog(std::move(dialog));
  raw->show();
}

void SettingsPage::copySubscriptionLink(SubscriptionFormat format) {
  auto& app = _dashboard.app();
  const auto& state = app.state();
  if (state.sessionBusy || state.copyingSubscription) return;
  spawn([](std::shared_ptr<VpnState> state, SubscriptionFormat format, VeltApp* app, std::weak_ptr<void> appAlive,
           std::weak_ptr<void> dashboardAlive) -> asio::awaitable<void> {
    const bool copied = co_await state->copySubscriptionLink(
        [](std::string link) -> asio::awaitable<void> { co_await writeClipboardText(systemClipboard(), std::move(link)); },
        format);
    if (!copied || appAlive.expired() || dashboardAlive.expired()) co_return;
    app->toast().dismiss();
    app->toast().present(subscriptionCopiedText(format));
  }(app.sharedState(), format, &app, app.aliveToken(), _dashboard.aliveToken()));
}

}  // namespace velt::ui
