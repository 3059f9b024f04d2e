#pragma once
// The light and dark themes: the colour roles of the seed colour #B01030
// with the product's fixed overrides, turned into one GTK style sheet per
// brightness and installed on the screen with a CSS provider.

#include <functional>
#include <string>
#include <string_view>

typedef struct _VeltDarkPreference VeltDarkPreference;
typedef struct _GtkCssProvider GtkCssProvider;

namespace velt::ui {

enum class Brightness { light, dark };

// The appearance choice of the settings page; every start follows the
// desktop.
enum class ThemeMode { system, light, dark };

// The colour roles the screens use, as "#RRGGBB".
struct ThemeColors {
  std::string_view primary, onPrimary, primaryContainer, onPrimaryContainer;
  std::string_view secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  std::string_view error, onError, errorContainer, onErrorContainer;
  std::string_view surface, onSurface, surfaceVariant, onSurfaceVariant;
  std::string_view outline, outlineVariant, inverseSurface, inverseOnSurface;
  std::string_view surfaceContainerLow, surfaceContainer, surfaceContainerHigh, surfaceContainerHighest;
};

const ThemeColors& taviTheme(Brightness brightness);

// The complete style sheet for one brightness.
std::string themeCss(Brightness brightness);

// Whether the desktop asks applications for dark colours: GTK's dark theme
// preference or GNOME's dark colour scheme, read as the launcher reads them
// for the window's first frame. Follows both live.
class DesktopBrightness {
 public:
  // `changed` runs whenever either source changes.
  explicit DesktopBrightness(std::function<void()> changed = {});
  ~DesktopBrightness();
  DesktopBrightness(const DesktopBrightness&) = delete;
  DesktopBrightness& operator=(const DesktopBrightness&) = delete;

  Brightness get() const;

 private:
  std::function<void()> _changed;
  VeltDarkPreference* _preference;
};

// The brightness `mode` asks for, `desktop` when it follows the system.
Brightness brightnessFor(ThemeMode mode, Brightness desktop);

// Owns the CSS provider of the default screen. Applying another brightness
// swaps the style sheet in place, so every widget restyles at once.
class ThemeController {
 public:
  ThemeController();
  ~ThemeController();
  ThemeController(const ThemeController&) = delete;
  ThemeController& operator=(const ThemeController&) = delete;

  void apply(Brightness brightness);
  Brightness brightness() const noexcept { return _brightness; }

 private:
  GtkCssProvider* _provider;
  Brightness _brightness = Brightness::light;
  bool _loaded = false;
};

// The font family every text uses.
inline constexpr std::string_view fontFamily = "TaviSans";

// Adds the font files under `<assets>/assets/fonts` to the process's
// fontconfig configuration and tells Pango. Returns whether TaviSans can
// now be matched.
bool registerAppFonts(const std::string& assetsDirectory);

// The directory asset names are relative to ("assets/branding/kobi.png").
void setAssetsDirectory(std::string directory);
std::string assetPath(std::string_view name);

}  // namespace velt::ui
