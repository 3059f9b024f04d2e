#pragma once
// The desktop's settings for tests: GSettings on a keyfile backend of the
// test's own, with GNOME's interface schema that holds `color-scheme` (the
// system's where installed, else a minimal one compiled for the test), for
// the dark preference; and GNOME's real backend, dconf, for the proxy.

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/private_bus.h"
#include "tests/support/temp_environment.h"

namespace velt::test {

// Points GSettings of this process, and of the `gsettings` programs it
// starts, at a keyfile below `configHome` (which also becomes
// XDG_CONFIG_HOME, so GTK's own settings file is the test's too). Call
// before anything in the process uses GSettings or GTK: both read these
// once per process.
void isolateDesktopSettings(const std::filesystem::path& configHome);

// GNOME's real settings backend, dconf, as a desktop session has it: its
// settings service (`dconf-service`) started on demand by a session bus of
// the object's own, the database and the runtime files below `directory`.
// The variables that say so are set while the object lives; the programs
// this process starts (gsettings, the guard) inherit them.
class DconfSession {
 public:
  // Throws std::runtime_error when the bus does not start.
  explicit DconfSession(const std::filesystem::path& directory);
  ~DconfSession();
  DconfSession(const DconfSession&) = delete;
  DconfSession& operator=(const DconfSession&) = delete;

  // Ends the bus, and with it the settings service, as a session that is
  // going away does: from then on `gsettings get` still reads the
  // database, and `gsettings set` exits 0 and writes nothing.
  void endBus();
  // A new bus in place of the ended one.
  void startBus();

 private:
  std::filesystem::path _directory;
  EnvironmentVariable _backend;
  EnvironmentVariable _configHome;
  EnvironmentVariable _runtimeDirectory;
  EnvironmentVariable _schemaDirectory;
  std::optional<PrivateBus> _bus;
  std::optional<EnvironmentVariable> _busAddress;
};

// Sets GNOME's colour scheme ("default", "prefer-dark", "prefer-light")
// with the `gsettings` program, as another program of the desktop would.
// Throws std::runtime_error when it fails.
void setColorScheme(const std::string& scheme);

}  // namespace velt::test
