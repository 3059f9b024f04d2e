// The program's cut of GTK's Adwaita sheets must leave every widget it
// shows styled exactly as GTK's own sheets do: on every screen, with every
// dialog and menu open, each node of each window gets the same properties
// from the rules under both.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base_theme.h"
#include "tests/ui/screen_tour.h"

extern "C" {
#include "base_theme_resource.h"
}

namespace velt::test {
namespace {

constexpr const char* kLightSheet = "/org/gtk/libgtk/theme/Adwaita/gtk.css";

// GTK prints a node's declared properties only where it kept the rules'
// places in their sheets, and it decides that when it first makes a style
// provider: before any test of this program starts GTK.
const bool keepStyleSections = [] { return g_setenv("GTK_CSS_DEBUG", "1", TRUE); }();

gsize sheetSize(const char* path) {
  gsize size = 0;
  if (!g_resources_get_info(path, G_RESOURCE_LOOKUP_FLAGS_NONE, &size, nullptr, nullptr)) return 0;
  return size;
}

// Where a rule came from differs between the sheets; what it set must not.
std::string withoutPlaces(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto place = line.find(" /* ");
    out += line.substr(0, place) + "\n";
  }
  return out;
}

// The declared style of every node of every window on screen.
std::string mappedWindowStyles() {
  std::string styles;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    auto* window = GTK_WIDGET(item->data);
    if (!gtk_widget_get_mapped(window)) continue;
    g_autofree char* text =
        gtk_style_context_to_string(gtk_widget_get_style_context(window),
                                    static_cast<GtkStyleContextPrintFlags>(GTK_STYLE_CONTEXT_PRINT_RECURSE |
                                                                           GTK_STYLE_CONTEXT_PRINT_SHOW_STYLE));
    styles += withoutPlaces(text);
  }
  g_list_free(windows);
  return styles;
}

// The first line where the two differ, with the node lines above it.
std::string firstDifference(const std::string& cut, const std::string& whole) {
  std::istringstream a(cut), b(whole);
  std::vector<std::string> context;
  std::string lineA, lineB;
  while (true) {
    const bool moreA = static_cast<bool>(std::getline(a, lineA));
    const bool moreB = static_cast<bool>(std::getline(b, lineB));
    if (!moreA && !moreB) return {};
    if (!moreA || !moreB || lineA != lineB) {
      std::string report;
      for (const auto& line : context) report += line + "\n";
      return report + "cut:   " + (moreA ? lineA : "(end)") + "\nwhole: " + (moreB ? lineB : "(end)");
    }
    // Properties end in a semicolon, nodes do not.
    if (lineA.empty() || lineA.back() != ';') context.push_back(lineA);
    if (context.size() > 6) context.erase(context.begin());
  }
}

class BaseThemeTest : public ScreenTourTest, public ::testing::WithParamInterface<bool> {
 protected:
  BaseThemeTest() {
    // Transitions would show a style half-way between the two sheets.
    g_object_get(settings(), "gtk-enable-animations", &_animations, "gtk-application-prefer-dark-theme", &_dark,
                 nullptr);
    g_object_set(settings(), "gtk-enable-animations", FALSE, nullptr);
  }
  ~BaseThemeTest() override {
    useCutSheets(false);
    g_object_set(settings(), "gtk-enable-animations", _animations, "gtk-application-prefer-dark-theme", _dark,
                 nullptr);
  }

  static GtkSettings* settings() { return gtk_settings_get_default(); }

  void useCutSheets(bool cut) {
    if (cut != _cut) {
      if (cut) {
        velt_base_theme_resource_register_resource();
      } else {
        velt_base_theme_resource_unregister_resource();
      }
      _cut = cut;
    }
    // Naming the theme again makes GTK load it again.
    g_object_set(settings(), "gtk-theme-name", "Adwaita", nullptr);
  }

  void expectSameStyles(const std::string& screen) {
    ASSERT_TRUE(keepStyleSections);
    // A window may still be taking the focus the X server moved to it,
    // which changes its state between two readings; a difference the
    // sheets make stays.
    std::string difference;
    for (int attempt = 0; attempt < 3; ++attempt) {
      useCutSheets(true);
      settle();
      const std::string cut = mappedWindowStyles();
      useCutSheets(false);
      settle();
      const std::string whole = mappedWindowStyles();
      // Without the places GTK prints no properties at all.
      ASSERT_NE(cut.find("color: "), std::string::npos) << screen << ":\n" << cut;
      difference = firstDifference(cut, whole);
      if (difference.empty()) return;
    }
    ADD_FAILURE() << "on the " << screen << ":\n" << difference;
  }

 private:
  gboolean _animations = TRUE;
  gboolean _dark = FALSE;
  bool _cut = false;
};

TEST_F(BaseThemeTest, RegisteredCutSheetsShadowGtksOwn) {
  const gsize whole = sheetSize(kLightSheet);
  velt_base_theme_register();
  const gsize cut = sheetSize(kLightSheet);
  velt_base_theme_resource_unregister_resource();
  ASSERT_GT(cut, 0U);
  // GTK's own gtk.css only imports its sheet; the cut one is the sheet.
  EXPECT_NE(cut, whole);
  EXPECT_GT(cut, 50'000U);
}

// GTK takes the dark sheet when the desktop asks for dark applications.
TEST_P(BaseThemeTest, EveryScreenIsStyledAsByGtksOwnSheets) {
  g_object_set(settings(), "gtk-application-prefer-dark-theme", GetParam(), nullptr);
  start();
  expectSameStyles("login page");
  press("login-submit");
  settle();
  ASSERT_TRUE(shown("login-account-error"));
  expectSameStyles("login page with its field errors");
  tour([&](const std::string& screen) { expectSameStyles(screen); });
}

INSTANTIATE_TEST_SUITE_P(Sheets, BaseThemeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace velt::test
