// GTK's own widgets that ask the icon theme for icons by name show ours:
// the title bar's window buttons and a password field's Caps Lock warning.

#include "app/start/own_icons.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/start/widget_building.h"
#include "tests/ui/ui_fixture.h"

namespace velt::test {
namespace {

// The file name of the icon a GIcon stands for, or its theme name.
std::string iconName(GIcon* icon) {
  if (G_IS_FILE_ICON(icon)) {
    g_autofree gchar* name = g_file_get_basename(g_file_icon_get_file(G_FILE_ICON(icon)));
    return name;
  }
  if (G_IS_THEMED_ICON(icon)) return g_themed_icon_get_names(G_THEMED_ICON(icon))[0];
  return "none";
}

std::string imageIcon(GtkImage* image) {
  if (gtk_image_get_storage_type(image) == GTK_IMAGE_ICON_NAME) {
    const gchar* name = nullptr;
    gtk_image_get_icon_name(image, &name, nullptr);
    return name ? name : "none";
  }
  if (gtk_image_get_storage_type(image) != GTK_IMAGE_GICON) return "none";
  GIcon* icon = nullptr;
  gtk_image_get_gicon(image, &icon, nullptr);
  return iconName(icon);
}

// The icons of the title bar's window buttons.
std::set<std::string> titleButtonIcons(GtkWidget* widget) {
  std::set<std::string> icons;
  if (GTK_IS_BUTTON(widget) && gtk_style_context_has_class(gtk_widget_get_style_context(widget), "titlebutton")) {
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget)); GTK_IS_IMAGE(child)) {
      icons.insert(imageIcon(GTK_IMAGE(child)));
    }
  }
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          static_cast<std::set<std::string>*>(data)->merge(titleButtonIcons(child));
        },
        &icons);
  }
  return icons;
}

TEST(OwnIcons, TitleButtonsShowOursAlsoWhenGtkBuildsThemAgain) {
  initGtkOnce();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), ":minimize,maximize,close");
  gtk_window_set_titlebar(GTK_WINDOW(window), bar);
  gtk_widget_show_all(window);
  // The buttons built already (when no earlier root of this test program
  // has hooked GTK's title bars yet).
  ui::useOwnTitleButtonIcons(GTK_WINDOW(window));
  EXPECT_EQ(titleButtonIcons(bar),
            (std::set<std::string>{"velt-window-close-symbolic.symbolic.png",
                                   "velt-window-maximize-symbolic.symbolic.png",
                                   "velt-window-minimize-symbolic.symbolic.png"}));
  // A new layout makes GTK build the buttons anew.
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), "close:minimize");
  EXPECT_EQ(titleButtonIcons(bar), (std::set<std::string>{"velt-window-close-symbolic.symbolic.png",
                                                          "velt-window-minimize-symbolic.symbolic.png"}));
  gtk_widget_destroy(window);
}

TEST(OwnIcons, CapsLockWarningShowsOurIconWithGtksTooltip) {
  initGtkOnce();
  GtkWidget* entry = g_object_ref_sink(ui::newEntry());
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  ui::warnOfCapsLock(GTK_ENTRY(entry));
  gboolean gtksWarning = TRUE;
  g_object_get(entry, "caps-lock-warning", &gtksWarning, nullptr);
  EXPECT_FALSE(gtksWarning) << "GTK's own warning asks the theme for caps-lock-symbolic";

  ui::showCapsLockWarning(GTK_ENTRY(entry), true);
  EXPECT_EQ(iconName(gtk_entry_get_icon_gicon(GTK_ENTRY(entry), GTK_ENTRY_ICON_SECONDARY)),
            "velt-caps-lock-symbolic.symbolic.png");
  g_autofree gchar* tooltip = gtk_entry_get_icon_tooltip_text(GTK_ENTRY(entry), GTK_ENTRY_ICON_SECONDARY);
  EXPECT_STREQ(tooltip, g_dgettext("gtk30", "Caps Lock is on"));
  EXPECT_FALSE(gtk_entry_get_icon_activatable(GTK_ENTRY(entry), GTK_ENTRY_ICON_SECONDARY));

  ui::showCapsLockWarning(GTK_ENTRY(entry), false);
  EXPECT_EQ(gtk_entry_get_icon_storage_type(GTK_ENTRY(entry), GTK_ENTRY_ICON_SECONDARY), GTK_IMAGE_EMPTY);
  gtk_widget_destroy(entry);
  g_object_unref(entry);
}

class OwnIconsTest : public UiTest {};

// Every field that hides a password warns with our icon, not GTK's.
TEST_F(OwnIconsTest, PasswordFieldsLeaveGtksWarningOff) {
  const auto gtksWarning = [](Gtk::Widget& entry) {
    gboolean on = TRUE;
    g_object_get(entry.gobj(), "caps-lock-warning", &on, nullptr);
    return on;
  };
  start();
  EXPECT_FALSE(gtksWarning(find("login-password")));
  signIn();
  press("rail-destination-2");
  settle();
  press("settings-change-password");
  settle();
  auto* dialog = app->openDialog();
  ASSERT_NE(dialog, nullptr);
  Gtk::Widget& dialogWindow = *Glib::wrap(dialog->widget());
  for (const char* name : {"password-current", "password-new", "password-confirm"}) {
    EXPECT_FALSE(gtksWarning(*findWidget(dialogWindow, name))) << name;
  }
}

}  // namespace
}  // namespace velt::test
