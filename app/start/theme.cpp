/*
 * Builds the GTK style sheet and the supporting state for the whole program. themeCss writes one
 * @define-color line per palette entry for the chosen brightness and then appends the shared
 * rules. ThemeController loads that text into a single provider attached to the default screen.
 * DesktopBrightness reports the desktop's dark preference and calls back when it changes.
 * brightnessFor picks between that preference and a fixed choice. Separately, registerAppFonts
 * makes the bundled fonts visible to fontconfig and Pango. setAssetsDirectory stores the root that
 * assetPath later prefixes to asset names.
 */
#include "app/start/theme.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <gtk/gtk.h>
#include <velt_embedding/dark_preference.h>

#include "app/start/icon_image.h"

namespace velt::ui {

namespace {

// Generated from the seed #B01030 (tonal spot); primary, onPrimary,
// surface, onSurface, surfaceContainerLow and outlineVariant are the
// product's own values.
constexpr ThemeColors lightColors{
    "#B01030", "#FFFFFF", "#FFDAD9", "#733336",  //
    "#775656", "#FFFFFF", "#FFDAD9", "#5D3F3F",  //
    "#BA1A1A", "#FFFFFF", "#FFDAD6", "#93000A",  //
    "#F8F5F3", "#2F2426", "#F4DDDD", "#524343",  //
    "#857373", "#E8DEDF", "#382E2E", "#FFEDEC",  //
    "#FFFFFF", "#FCEAE9", "#F6E4E3", "#F0DEDE",
};

// Twenty-four values in ThemeColors' field order, the same order as lightColors; themeCss reads
// them by field name.
constexpr ThemeColors darkColors{
    "#FFAFC2", "#471020", "#733336", "#FFDAD9",  //
    "#E6BDBC", "#44292A", "#5D3F3F", "#FFDAD9",  //
    "#FFB4AB", "#690005", "#93000A", "#FFDAD6",  //
    "#211C20", "#F7E6EA", "#524343", "#D7C1C1",  //
    "#A08C8C", "#514249", "#F0DEDE", "#382E2E",  //
    "#2E2229", "#271D1D", "#322827", "#3D3232",
};

// Rules shared by both brightnesses; colours come from the @define-color
// names written before them.
constexpr std::string_view rules = R"css(
* { font-family: TaviSans; }
window, .background, .velt-root, dialog, dialog .dialog-vbox, messagedialog {
  background-color: @surface; color: @on_surface;
}
label { color: inherit; }
label.dim { color: @on_surface_variant; }
scrolledwindow, viewport { background-color: transparent; border: none; }
headerbar, .velt-header {
  background-color: @surface_container_low; background-image: none; color: @on_surface;
  border: none; border-bottom: 1px solid @outline_variant; box-shadow: none;
}
headerbar .title, .velt-header .title { color: @on_surface; }
.velt-header { min-height: 64px; padding: 0 12px; }
.title-large { font-size: 22px; }
.title-bold { font-weight: 700; }
.title-medium { font-size: 16px; font-weight: 500; }
.title-small { font-size: 14px; font-weight: 500; }
.label-large { font-size: 14px; font-weight: 500; }
.body-small { font-size: 12px; }
.headline { font-size: 24px; font-weight: 400; }
.section-heading { font-size: 14px; font-weight: 500; color: @primary; }
.card {
  background-color: @surface_container_low; border: 1px solid @outline_variant; border-radius: 16px;
  padding: 16px;
}
.error-banner {
  background-color: @error_container; color: @on_error_container; border-radius: 12px; border: none;
}
.error-banner image { color: @on_error_container; }
.field-error { color: @error; font-size: 12px; }
.error-text { color: @error; }
entry {
  background-color: transparent; background-image: none; color: @on_surface;
  border: 1px solid @outline; border-radius: 4px; box-shadow: none; min-height: 40px; padding: 4px 12px;
  caret-color: @primary;
}
entry:focus { border: 2px solid @primary; padding: 3px 11px; }
/* Room for the show/hide button laid over the field's end. */
entry.with-trailing-button { padding-right: 44px; }
entry.with-trailing-button:focus { padding-right: 43px; }
entry:disabled { color: alpha(@on_surface, 0.38); border-color: alpha(@on_surface, 0.12); }
entry image { color: @on_surface_variant; }
.field-caption { color: @on_surface_variant; font-size: 12px; }
button {
  background-image: none; box-shadow: none; text-shadow: none; color: @on_surface;
  background-color: transparent; border: none; border-radius: 20px; min-height: 32px; padding: 4px 12px;
}
button:hover { background-color: alpha(@on_surface, 0.08); }
button:disabled, button:disabled label { color: alpha(@on_surface, 0.38); }
button.filled { background-color: @primary; color: @on_primary; min-height: 40px; padding: 0 24px; }
button.filled label, button.filled image { color: @on_primary; }
button.filled:hover { background-color: mix(@primary, @on_primary, 0.08); }
button.filled:disabled { background-color: alpha(@on_surface, 0.12); }
button.filled:disabled label, button.filled:disabled image { color: alpha(@on_surface, 0.38); }
button.outlined { border: 1px solid @outline; color: @primary; min-height: 40px; padding: 0 24px; }
button.outlined label, button.outlined image { color: @primary; }
button.outlined:disabled { border-color: alpha(@on_surface, 0.12); }
button.outlined:disabled label, button.outlined:disabled image { color: alpha(@on_surface, 0.38); }
button.text-button-flat { color: @primary; }
button.text-button-flat label { color: @primary; }
button.icon-button { padding: 8px; min-width: 24px; min-height: 24px; border-radius: 999px; }
button.icon-button image { color: @on_surface_variant; }
button.icon-button:disabled image { color: alpha(@on_surface, 0.38); }
button.dropdown { border: 1px solid @outline; border-radius: 8px; padding: 4px 12px; }
button.dropdown label.hint { color: @on_surface_variant; }
.list-row { padding: 12px 16px; border-radius: 0; }
.list-row image.leading { color: @on_surface_variant; }
.list-row label.subtitle { color: @on_surface_variant; font-size: 14px; }
button.list-row { min-height: 56px; }
.nav-rail { background-color: @surface; padding: 12px 0; }
.nav-bar { background-color: @surface_container_low; min-height: 64px; }
.divider { background-color: @outline_variant; min-width: 1px; min-height: 1px; }
button.nav-item { border-radius: 16px; padding: 4px 0; min-width: 80px; }
button.nav-item .nav-indicator { border-radius: 16px; padding: 4px 20px; }
button.nav-item:checked .nav-indicator { background-color: @secondary_container; }
button.nav-item:checked .nav-indicator image { color: @on_secondary_container; }
button.nav-item label { font-size: 12px; font-weight: 500; color: @on_surface_variant; }
button.nav-item:checked label { color: @on_surface; }
button.nav-item:hover { background-color: transparent; }
progressbar trough { background-color: @surface_container_highest; border: none; min-height: 4px; border-radius: 0; }
progressbar progress { background-color: @primary; border: none; min-height: 4px; border-radius: 0; }
progressbar.usage-bar trough { min-height: 5px; border-radius: 3px; }
progressbar.usage-bar progress { min-height: 5px; border-radius: 3px; }
spinner { color: @primary; -gtk-icon-source: -gtk-icontheme("velt-process-working-symbolic"); }
/* GTK's own arrows, as our PNGs: the theme's SVGs would load librsvg. */
expander title > arrow { -gtk-icon-source: -gtk-icontheme("velt-pan-end-symbolic"); }
expander title > arrow:checked { -gtk-icon-source: -gtk-icontheme("velt-pan-down-symbolic"); }
menu > arrow.top { -gtk-icon-source: -gtk-icontheme("velt-pan-up-symbolic"); }
menu > arrow.bottom { -gtk-icon-source: -gtk-icontheme("velt-pan-down-symbolic"); }
/* The theme names an SVG before the PNG of these marks and loads both, even
   for the navigation's hidden indicators; the PNG alone looks the same. */
check:checked {
  -gtk-icon-source: -gtk-recolor(url("resource:///org/gtk/libgtk/theme/Adwaita/assets/check-symbolic.symbolic.png"));
}
check:indeterminate, radio:indeterminate {
  -gtk-icon-source: -gtk-recolor(url("resource:///org/gtk/libgtk/theme/Adwaita/assets/dash-symbolic.symbolic.png"));
}
radio:checked {
  -gtk-icon-source: -gtk-recolor(url("resource:///org/gtk/libgtk/theme/Adwaita/assets/bullet-symbolic.symbolic.png"));
}
menu, .menu, popover, popover.background {
  background-color: @surface_container; color: @on_surface; border: 1px solid @outline_variant;
}
menu menuitem { padding: 8px 16px; color: @on_surface; }
menu menuitem:hover { background-color: alpha(@on_surface, 0.08); }
menu menuitem label { color: @on_surface; }
tooltip, tooltip.background { background-color: @inverse_surface; color: @inverse_on_surface; border-radius: 4px; }
tooltip label { color: @inverse_on_surface; }
.toast {
  background-color: @inverse_surface; color: @inverse_on_surface; border-radius: 4px;
  padding: 14px 16px; margin: 12px;
}
.toast label { color: @inverse_on_surface; }
dialog { border: 1px solid @outline_variant; }
.label-medium { font-size: 12px; font-weight: 500; }
button.tonal { background-color: @secondary_container; color: @on_secondary_container; min-height: 40px; padding: 0 24px; }
button.tonal label { color: @on_secondary_container; }
button.tonal:hover { background-color: mix(@secondary_container, @on_secondary_container, 0.08); }
button.tonal:disabled { background-color: alpha(@on_surface, 0.12); }
button.tonal:disabled label { color: alpha(@on_surface, 0.38); }
button.chip {
  border: 1px solid @outline; border-radius: 8px; min-height: 32px; padding: 0 16px; color: @on_surface_variant;
}
button.chip label { color: @on_surface_variant; font-size: 14px; font-weight: 500; }
button.chip:checked { background-color: @secondary_container; border-color: @secondary_container; }
button.chip:checked label { color: @on_secondary_container; }
button.node-card {
  background-color: @surface_container_low; border: 1px solid @outline_variant; border-radius: 16px;
  padding: 16px 8px 12px 8px;
}
button.node-card:hover { background-color: mix(@surface_container_low, @on_surface, 0.04); }
button.node-card.connected { background-color: @primary_container; border-color: @primary; }
button.node-card.connected:hover { background-color: mix(@primary_container, @on_primary_container, 0.08); }
button.node-card label.node-name { color: @on_surface; }
button.node-card label.status-word { font-size: 12px; font-weight: 500; color: @on_surface_variant; }
button.node-card label.status-word.active { color: @primary; }
button.node-card image { color: @on_surface_variant; }
button.favorite-star image, button.favorite-star:hover image { color: @primary; }
button.favorite-star:hover { background-color: alpha(@primary, 0.08); }
.connection-icon { color: @primary; }
.bottom-sheet, .bottom-sheet .dialog-vbox {
  background-color: @surface_container_low; border: none; border-top: 1px solid @outline_variant;
}
.sheet-handle { background-color: alpha(@on_surface_variant, 0.4); min-width: 32px; min-height: 4px; border-radius: 2px; }
expander title label { color: @on_surface; font-weight: 500; }
)css";

// Example: ("primary", "#B01030") appends "@define-color primary #B01030;\n".
void appendColor(std::string& css, std::string_view name, std::string_view value) {
  css += "@define-color ";
  css += name;
  css += ' ';
  css += value;
  css += ";\n";
}

// Set once by setAssetsDirectory at entry, before any assetPath call; empty until then.
std::string assetsRoot;

}  // namespace

// Only Brightness::dark selects the dark palette; anything else gets the light one.
const ThemeColors& taviTheme(Brightness brightness) {
  return brightness == Brightness::dark ? darkColors : lightColors;
}

std::string themeCss(Brightness brightness) {
  const ThemeColors& c = taviTheme(brightness);
  // Every colour is defined before the rules are appended, because the rules refer to these names
  // and GTK resolves a named colour only once it has been defined.
  std::string css;
  appendColor(css, "primary", c.primary);
  appendColor(css, "on_primary", c.onPrimary);
  appendColor(css, "primary_container", c.primaryContainer);
  appendColor(css, "on_primary_container", c.onPrimaryContainer);
  appendColor(css, "secondary", c.secondary);
  appendColor(css, "on_secondary", c.onSecondary);
  appendColor(css, "secondary_container", c.secondaryContainer);
  appendColor(css, "on_secondary_container", c.onSecondaryContainer);
  appendColor(css, "error", c.error);
  appendColor(css, "on_error", c.onError);
  appendColor(css, "error_container", c.errorContainer);
  appendColor(css, "on_error_container", c.onErrorContainer);
  appendColor(css, "surface", c.surface);
  appendColor(css, "on_surface", c.onSurface);
  appendColor(css, "surface_variant", c.surfaceVariant);
  appendColor(css, "on_surface_variant", c.onSurfaceVariant);
  appendColor(css, "outline", c.outline);
  appendColor(css, "outline_variant", c.outlineVariant);
  appendColor(css, "inverse_surface", c.inverseSurface);
  appendColor(css, "inverse_on_surface", c.inverseOnSurface);
  appendColor(css, "surface_container_low", c.surfaceContainerLow);
  appendColor(css, "surface_container", c.surfaceContainer);
  appendColor(css, "surface_container_high", c.surfaceContainerHigh);
  appendColor(css, "surface_container_highest", c.surfaceContainerHighest);
  // The rules text is the same for both brightnesses; only the definitions above differ.
  css += rules;
  return css;
}

// The lambda is the C callback given to the dark-preference object, with this as its data, so the
// object must stay put for as long as the preference lives.
DesktopBrightness::DesktopBrightness(std::function<void()> changed) : _changed(std::move(changed)) {
  _preference = velt_dark_preference_new(
      gtk_settings_get_default(),
      [](gpointer self) {
        // An empty std::function is skipped rather than called.
        if (auto& callback = static_cast<DesktopBrightness*>(self)->_changed) callback();
      },
      this);
}

// Frees the preference object that holds the callback registered in the constructor.
DesktopBrightness::~DesktopBrightness() { velt_dark_preference_free(_preference); }

Brightness DesktopBrightness::get() const {
  // Any true value from the preference counts as dark.
  return velt_dark_preference_get(_preference) ? Brightness::dark : Brightness::light;
}

// Example: (system, dark) returns dark, while (light, dark) returns light whatever the desktop
// says.
Brightness brightnessFor(ThemeMode mode, Brightness desktop) {
  switch (mode) {
    case ThemeMode::light:
      return Brightness::light;
    case ThemeMode::dark:
      return Brightness::dark;
    case ThemeMode::system:
      break;
  }
  // Reached for system and for any value outside the listed enumerators.
  return desktop;
}

ThemeController::ThemeController() : _provider(gtk_css_provider_new()) {
  // Every icon is one of our own symbolic PNGs (see
  // app/start/icons/draw_icons.py); the style sheet names some of them.
  registerIcons();
  // Application priority puts these rules above the GTK theme's own; the provider stays empty
  // until the first apply.
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(_provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

ThemeController::~ThemeController() {
  // The default screen can already be gone when the display has closed, and then there is nothing
  // to remove the provider from.
  if (GdkScreen* screen = gdk_screen_get_default()) {
    gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(_provider));
  }
  g_object_unref(_provider);
}

// _loaded separates the first call from a repeat, since _brightness means nothing before any load.
// A repeat with the same brightness skips regenerating and reparsing the whole sheet.
void ThemeController::apply(Brightness brightness) {
  if (_loaded && brightness == _brightness) return;
  const std::string css = themeCss(brightness);
  // Loading replaces the provider's previous rules; with a null error argument, parse problems are
  // not reported here.
  gtk_css_provider_load_from_data(_provider, css.c_str(), static_cast<gssize>(css.size()), nullptr);
  _brightness = brightness;
  _loaded = true;
}

bool registerAppFonts(const std::string& assetsDirectory) {
  // Always appends "/assets/fonts", so an assets directory of "/opt/app" gives
  // "/opt/app/assets/fonts".
  const std::string fonts = assetsDirectory + "/assets/fonts";
  // Pango's font map loads fontconfig's configuration on a thread of its
  // own from the moment it is made (the launcher makes it first thing):
  // this waits for that load rather than running a second one here.
  PangoFontMap* map = pango_cairo_font_map_get_default();
  // Pango's fontconfig-based map has a configuration of its own; fontconfig's current
  // configuration is used only when that map is of another kind or has none.
  FcConfig* config = PANGO_IS_FC_FONT_MAP(map) ? pango_fc_font_map_get_config(PANGO_FC_FONT_MAP(map)) : nullptr;
  if (!config) config = FcConfigGetCurrent();
  // Adds the directory's fonts as application fonts to that configuration only, not to the user's
  // installed fonts.
  FcConfigAppFontAddDir(config, reinterpret_cast<const FcChar8*>(fonts.c_str()));
  // The font map may have laid out text already (a title bar made before
  // the application started); make it see the added faces.
  if (PANGO_IS_FC_FONT_MAP(map)) pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(map));

  // Resolves "TaviSans" the way text layout would: configured substitutions, defaults, then the
  // best match.
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("TaviSans"));
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  bool found = false;
  FcChar8* family = nullptr;
  // fontconfig always returns some closest family, so the face counts as found only when the
  // matched family equals fontFamily. The string points into match, so it is compared before match
  // is destroyed.
  if (match && FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch) {
    found = std::string_view(reinterpret_cast<const char*>(family)) == fontFamily;
  }
  if (match) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  // False means the matched family differs or no match came back at all; velt_app_entry then only
  // prints a warning.
  return found;
}

// Stored as given; the trailing slash is handled by assetPath.
void setAssetsDirectory(std::string directory) { assetsRoot = std::move(directory); }

std::string assetPath(std::string_view name) {
  std::string path = assetsRoot;
  // A separator is added only when missing, so "/opt/app" and "/opt/app/" both give
  // "/opt/app/assets/x.png" for "assets/x.png".
  if (!path.empty() && path.back() != '/') path += '/';
  // An empty root leaves the name unchanged, so the path stays relative to the working directory.
  path += name;
  return path;
}

}  // namespace velt::ui
