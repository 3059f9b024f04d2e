#pragma once
// The desktop's settings for tests of the dark preference: GSettings on a
// keyfile backend of the test's own, with GNOME's interface schema that
// holds `color-scheme` (the system's where installed, else a minimal one
// compiled for the test).

#include <filesystem>
#include <string>

namespace velt::test {

// Points GSettings of this process, and of the `gsettings` programs it
// starts, at a keyfile below `configHome` (which also becomes
// XDG_CONFIG_HOME, so GTK's own settings file is the test's too). Call
// before anything in the process uses GSettings or GTK: both read these
// once per process.
void isolateDesktopSettings(const std::filesystem::path& configHome);

// Sets GNOME's colour scheme ("default", "prefer-dark", "prefer-light")
// with the `gsettings` program, as another program of the desktop would.
// Throws std::runtime_error when it fails.
void setColorScheme(const std::string& scheme);

}  // namespace velt::test
