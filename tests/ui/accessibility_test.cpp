// The window as assistive tools and automation see it: its ATK tree, walked
// the way the accessibility bus exposes it. Every control is named in
// Chinese, every named widget carries its name as its accessible id, the
// selected destination reads as checked, names follow state, unchanged
// syncs announce nothing and the transient message is announced.

#include <atk/atk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "app/ui/connection_confirmation.h"
#include "app/ui/password_dialog.h"
#include "tests/ui/state_peer.h"
#include "tests/ui/ui_fixture.h"

namespace velt::test {
namespace {

// Maps a null C string from ATK to an empty string, so callers can compare and concatenate without
// null checks.
std::string text(const char* value) { return value ? value : ""; }

std::string nameOf(AtkObject* object) { return text(atk_object_get_name(object)); }

// Takes its own reference to the state set and drops it before returning, so each query leaves
// reference counts unchanged.
bool hasState(AtkObject* object, AtkStateType state) {
  AtkStateSet* states = atk_object_ref_state_set(object);
  const bool has = atk_state_set_contains_state(states, state);
  g_object_unref(states);
  return has;
}

// The widget's name as set by the screens; empty when it has none (GTK
// then answers with the type's name).
std::string widgetKey(GtkWidget* widget) {
  const std::string name = gtk_widget_get_name(widget);
  // GTK reports the type name for a widget with no name set. Any widget whose name equals its type
  // name is therefore treated as unnamed, and its accessible id is not checked.
  return name == G_OBJECT_TYPE_NAME(widget) ? std::string() : name;
}

// Controls a user acts on, which must say what they are for. (Scroll
// panes and selectable labels take focus too, but are read by their
// content.)
bool actionable(AtkObject* object) {
  // The array's element type and size are deduced from the initialiser. Any role not listed here
  // is exempt from the naming rules in expectWellNamed.
  constexpr std::array roles{ATK_ROLE_PUSH_BUTTON,     ATK_ROLE_TOGGLE_BUTTON,   ATK_ROLE_RADIO_BUTTON,
                             ATK_ROLE_CHECK_BOX,       ATK_ROLE_COMBO_BOX,       ATK_ROLE_MENU_ITEM,
                             ATK_ROLE_CHECK_MENU_ITEM, ATK_ROLE_RADIO_MENU_ITEM, ATK_ROLE_TEXT,
                             ATK_ROLE_ENTRY,           ATK_ROLE_PASSWORD_TEXT,   ATK_ROLE_SPIN_BUTTON};
  return std::ranges::find(roles, atk_object_get_role(object)) != roles.end();
}

// A toolkit's fallback (an icon's English name) is not what we want.
bool chinese(const std::string& name) {
  // Looks for any byte at or above 0x80, which in UTF-8 means any non-ASCII character. A name made
  // only of ASCII letters, such as an icon's name, fails.
  return std::ranges::any_of(name, [](unsigned char c) { return c >= 0x80; });
}

// Every object below a widget's accessible, hidden ones included, as the
// bus lists them.
class AccessibleTree {
 public:
  // The root accessible is borrowed from GTK, so it gets an explicit reference. Every child comes
  // from atk_object_ref_accessible_child, which already adds one. That way each entry in _objects
  // holds exactly one reference, and the destructor drops them all.
  explicit AccessibleTree(Gtk::Widget& root) {
    AtkObject* object = gtk_widget_get_accessible(root.gobj());
    g_object_ref(object);
    visit(object);
  }
  ~AccessibleTree() {
    for (AtkObject* object : _objects) g_object_unref(object);
  }
  // Copying is deleted because a copy would unref every object a second time.
  AccessibleTree(const AccessibleTree&) = delete;
  AccessibleTree& operator=(const AccessibleTree&) = delete;

  const std::vector<AtkObject*>& objects() const { return _objects; }

  static GtkWidget* widgetOf(AtkObject* object) {
    // Only GTK's accessibles know their widget. Any other ATK object yields null and is skipped by
    // the widget-based lookups.
    return GTK_IS_ACCESSIBLE(object) ? gtk_accessible_get_widget(GTK_ACCESSIBLE(object)) : nullptr;
  }

  // The object of the widget named `key`.
  AtkObject* named(const std::string& key) const {
    // Searches in visiting order, so the first match is returned if two widgets share a name.
    for (AtkObject* object : _objects) {
      if (GtkWidget* widget = widgetOf(object); widget && widgetKey(widget) == key) return object;
    }
    // A missing name throws rather than returning null. The test then stops at that lookup instead
    // of crashing on a null object later.
    throw std::runtime_error("no accessible for " + key);
  }

  // The result keeps tree order: depth-first, each parent before its children.
  std::vector<AtkObject*> withRole(AtkRole role) const {
    std::vector<AtkObject*> found;
    std::ranges::copy_if(_objects, std::back_inserter(found),
                         [role](AtkObject* object) { return atk_object_get_role(object) == role; });
    return found;
  }

  // Every control named in Chinese and with a widget name; every named
  // widget's name is its accessible id.
  void expectWellNamed(const std::string& where) const {
    for (AtkObject* object : _objects) {
      GtkWidget* widget = widgetOf(object);
      const std::string key = widget ? widgetKey(widget) : std::string();
      // Builds the label for failure messages. It uses the widget name when one is set, otherwise
      // the widget's type name, and "?" when the object has no widget.
      const std::string what = where + ": " + atk_role_get_name(atk_object_get_role(object)) + " " +
                               (key.empty() ? std::string(widget ? G_OBJECT_TYPE_NAME(widget) : "?") : key);
      if (actionable(object)) {
        EXPECT_TRUE(chinese(nameOf(object))) << what << " is named \"" << nameOf(object) << "\"";
        EXPECT_FALSE(key.empty()) << what << " has no widget name";
      }
      // Unnamed widgets are skipped here, so the id check applies to every named widget whether or
      // not it is actionable.
      if (!key.empty()) {
        EXPECT_EQ(text(atk_object_get_accessible_id(object)), key) << what;
      }
    }
  }

 private:
  // Visits depth-first in pre-order, in the order the children are listed. Null children are
  // skipped.
  void visit(AtkObject* object) {
    _objects.push_back(object);
    const int count = atk_object_get_n_accessible_children(object);
    for (int i = 0; i < count; ++i) {
      if (AtkObject* child = atk_object_ref_accessible_child(object, i)) visit(child);
    }
  }

  std::vector<AtkObject*> _objects;
};

// Counts a signal on accessible objects for as long as it lives.
class SignalCount {
 public:
  // The address of `count` is both the handler's user data and the key used to disconnect. This is
  // why the class cannot be copied: a copy's count would sit at a different address.
  SignalCount(const std::vector<AtkObject*>& objects, const char* signal, GCallback handler) : _objects(objects) {
    for (AtkObject* object : _objects) g_signal_connect(object, signal, handler, &count);
  }
  ~SignalCount() {
    // Disconnects by user data, which removes only the handlers this instance connected.
    for (AtkObject* object : _objects) g_signal_handlers_disconnect_by_data(object, &count);
  }
  SignalCount(const SignalCount&) = delete;
  SignalCount& operator=(const SignalCount&) = delete;

  int count = 0;

 private:
  std::vector<AtkObject*> _objects;
};

// Signature of a `notify::` handler: the emitter, the changed property's spec, then the user data.
void countNameChange(AtkObject*, GParamSpec*, int* count) { ++*count; }
// Signature of ATK's `state-change` handler: the state's name, then whether it is now set. Only
// transitions into the state are counted, not transitions out of it.
void countShown(AtkObject*, const char*, gboolean shown, int* count) {
  if (shown) ++*count;
}

class AccessibilityTest : public UiTest {
 protected:
  // Gets the test to the signed-in dashboard.
  void openDashboard() {
    start();
    signIn();
  }
  void showPage(int page) {
    // Presses the rail button for the page, then lets the switch finish before any tree is walked.
    press("rail-destination-" + std::to_string(page));
    settle();
  }
};

TEST_F(AccessibilityTest, LoginPageNamesItsControlsAndTheEyeFollowsItsState) {
  start();
  // Built right after start(), so it walks the window while the login page is shown.
  AccessibleTree tree(*window);
  tree.expectWellNamed("login page");
  EXPECT_EQ(nameOf(tree.named("login-account")), "账号");
  EXPECT_EQ(nameOf(tree.named("login-password")), "密码");
  EXPECT_EQ(nameOf(tree.named("login-submit")), "登录");

  // The same object is read after each press. This proves its name changes in place rather than on
  // a replacement accessible.
  AtkObject* eye = tree.named("login-password-visibility");
  EXPECT_EQ(nameOf(eye), "显示密码");
  press("login-password-visibility");
  settle();
  EXPECT_EQ(nameOf(eye), "隐藏密码");
  press("login-password-visibility");
  settle();
  EXPECT_EQ(nameOf(eye), "显示密码");
}

TEST_F(AccessibilityTest, EveryDestinationNamesItsControlsAndReadsAsTheCheckedOne) {
  openDashboard();
  // Ends on page 0. Each page is therefore left and shown again at least once, and the checked
  // state is seen to move in both directions.
  for (int page : {1, 2, 0}) {
    showPage(page);
    const std::string where = "page " + std::to_string(page);
    // A fresh tree is walked for each page, so objects for the newly shown page are included.
    AccessibleTree tree(*window);
    tree.expectWellNamed(where);
    EXPECT_EQ(nameOf(tree.named("dashboard-refresh")), "刷新目录和用量");
    // The rail and the bottom bar (hidden on a wide window) agree.
    for (const char* prefix : {"rail-destination-", "bar-destination-"}) {
      for (int i = 0; i < 3; ++i) {
        // For each bar, exactly the button whose index equals the shown page must be checked, and
        // the other two must not.
        EXPECT_EQ(hasState(tree.named(prefix + std::to_string(i)), ATK_STATE_CHECKED), i == page)
            << where << ", " << prefix << i;
      }
    }
  }
}

TEST_F(AccessibilityTest, NodeCardsAndTheDetailsSheetAreFoundByTheirKeys) {
  openDashboard();
  // Copies the nodes, so later state changes cannot alter the list being iterated.
  const auto nodes = state().nodes;
  ASSERT_GE(nodes.size(), 3u);
  {
    AccessibleTree tree(*window);
    EXPECT_EQ(text(atk_object_get_accessible_id(tree.named("compact-node-grid"))), "compact-node-grid");
    for (const auto& node : nodes) {
      AtkObject* card = tree.named("node-" + node.id);
      EXPECT_EQ(text(atk_object_get_accessible_id(card)), "node-" + node.id);
      // Only the prefix up to the node's name and the comma is fixed. The rest of the name follows
      // the card's status.
      EXPECT_TRUE(nameOf(card).starts_with("查看节点详情：" + node.name + "，")) << nameOf(card);
      EXPECT_EQ(nameOf(tree.named("node-" + node.id + "-favorite")), "收藏 " + node.name);
    }
  }

  // The mode is switched before the sheet opens, so that its connect button leads to the
  // confirmation checked below.
  state().setMode(ConnectionMode::systemProxy);
  press("node-jp-tokyo-01");
  settle();
  ASSERT_NE(app->openDialog(), nullptr);
  Gtk::Dialog* sheet = Glib::wrap(app->openDialog()->dialog());
  {
    AccessibleTree tree(*sheet);
    tree.expectWellNamed("details sheet");
    // The first object is the root the tree was built from, here the sheet's own accessible.
    EXPECT_EQ(text(atk_object_get_accessible_id(tree.objects().front())), "node-details-sheet");
    EXPECT_EQ(nameOf(tree.named("node-details-close")), "关闭节点详情");
    EXPECT_EQ(nameOf(tree.named("compact-node-connect")), "连接 东京 01");
  }

  // Connecting in system-proxy mode asks first.
  dynamic_cast<Gtk::Button*>(findWidget(*sheet, "compact-node-connect"))->clicked();
  // The question is polled for rather than read straight away after the click.
  waitFor([&] { return dynamic_cast<ui::ConnectionModeDialog*>(app->openDialog()) != nullptr; });
  settle();
  // Built on the question's widget, so only the question's subtree is checked.
  AccessibleTree tree(*Glib::wrap(app->openDialog()->widget()));
  tree.expectWellNamed("connection mode question");
  EXPECT_EQ(text(atk_object_get_accessible_id(tree.objects().front())), "confirm-connection-mode");
}

TEST_F(AccessibilityTest, DropDownsReadTheirTitleAndValueAndNameTheirItems) {
  openDashboard();
  showPage(2);
  {
    AccessibleTree tree(*window);
    EXPECT_EQ(nameOf(tree.named("settings-appearance")), "外观：跟随系统");
    EXPECT_EQ(nameOf(tree.named("settings-mode-selector")), "网络模式：仅本机代理");
    // The menus' items are in the tree under their drop-downs.
    EXPECT_EQ(nameOf(tree.named("settings-appearance-dark")), "深色");
    EXPECT_EQ(nameOf(tree.named("settings-mode-selector-system-proxy")), "系统代理");
  }
  // Changing both values must update the drop-downs' accessible names to the new values.
  choose("settings-appearance", "深色");
  choose("settings-mode-selector", "系统代理");
  settle();
  AccessibleTree tree(*window);
  EXPECT_EQ(nameOf(tree.named("settings-appearance")), "外观：深色");
  EXPECT_EQ(nameOf(tree.named("settings-mode-selector")), "网络模式：系统代理");
  tree.expectWellNamed("settings in dark");
}

TEST_F(AccessibilityTest, PasswordDialogNamesItsFieldsAndEachEyeFollowsItsField) {
  openDashboard();
  showPage(2);
  press("settings-change-password");
  settle();
  auto* dialog = dynamic_cast<ui::PasswordDialog*>(app->openDialog());
  ASSERT_NE(dialog, nullptr);
  Gtk::Widget& dialogWindow = *Glib::wrap(dialog->widget());
  AccessibleTree tree(dialogWindow);
  tree.expectWellNamed("password dialog");
  EXPECT_EQ(text(atk_object_get_accessible_id(tree.objects().front())), "password-dialog");

  // Only the new-password eye is clicked. The other two eyes keeping their "show" names proves
  // that each eye follows its own field.
  dynamic_cast<Gtk::Button*>(findWidget(dialogWindow, "password-new-visibility"))->clicked();
  const std::pair<const char*, const char*> expected[] = {
      {"password-current-visibility", "显示当前密码"},
      {"password-new-visibility", "隐藏新密码"},
      {"password-confirm-visibility", "显示确认新密码"},
  };
  for (const auto& [key, name] : expected) EXPECT_EQ(nameOf(tree.named(key)), name) << key;
}

TEST_F(AccessibilityTest, UsageBarsAnnounceOnlyAChangedName) {
  openDashboard();
  showPage(1);
  AccessibleTree tree(*window);
  tree.expectWellNamed("usage page");
  // Progress bars on pages that are not shown are also in the tree.
  const auto bars = tree.withRole(ATK_ROLE_PROGRESS_BAR);
  std::vector<std::string> names;
  std::vector<AtkObject*> usageBars;
  for (AtkObject* bar : bars) {
    // Only bars that are on screen are kept, which limits both the name checks and the signal
    // count to the usage page.
    if (hasState(bar, ATK_STATE_SHOWING)) {
      names.push_back(nameOf(bar));
      usageBars.push_back(bar);
    }
  }
  ASSERT_GE(usageBars.size(), 3u);
  EXPECT_EQ(names.front(), "个人用量");
  // The second showing bar must be named after the first node in the state.
  EXPECT_EQ(names[1], state().nodes.front().name + "用量");

  SignalCount changes(usageBars, "notify::accessible-name", G_CALLBACK(countNameChange));
  // Three syncs with nothing changed. Any bar that resets its name on a sync, even to the same
  // value, would raise the count.
  for (int pass = 0; pass < 3; ++pass) {
    VpnStateTestPeer::notify(state());
    settle();
  }
  EXPECT_EQ(changes.count, 0) << "syncs without a change";

  // Renaming the first node changes exactly one bar's name. So exactly one notification is
  // expected, and on the bar that was checked at index 1.
  state().nodes.front().name = "东京 01 新";
  VpnStateTestPeer::notify(state());
  settle();
  EXPECT_EQ(changes.count, 1);
  EXPECT_EQ(nameOf(usageBars[1]), "东京 01 新用量");
}

TEST_F(AccessibilityTest, TransientMessageIsAnnouncedAsANotification) {
  start();
  AccessibleTree tree(*window);
  // The transient message must be the only object in the window with the notification role.
  const auto notifications = tree.withRole(ATK_ROLE_NOTIFICATION);
  ASSERT_EQ(notifications.size(), 1u);
  AtkObject* message = notifications.front();
  // Before anything is presented the message object exists but is not showing.
  EXPECT_FALSE(hasState(message, ATK_STATE_SHOWING));

  // The detail limits the handler to changes of the `showing` state.
  SignalCount shown({message}, "state-change::showing", G_CALLBACK(countShown));
  app->toast().present("密码已修改");
  settle();
  // Exactly one transition into `showing` for the first message.
  EXPECT_EQ(shown.count, 1);
  EXPECT_EQ(nameOf(message), "密码已修改");
  EXPECT_TRUE(hasState(message, ATK_STATE_SHOWING));

  // A message replacing one on screen is announced too.
  app->toast().present("Shadowrocket 订阅链接已复制");
  settle();
  // A second transition is counted even though the first message was still showing.
  EXPECT_EQ(shown.count, 2);
  EXPECT_EQ(nameOf(message), "Shadowrocket 订阅链接已复制");
}

}  // namespace
}  // namespace velt::test
