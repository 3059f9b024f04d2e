#include "tests/support/desktop_settings.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace velt::test {

namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";

// Looked up in the system's schema directories directly: the process's
// default schema source is fixed on first use, which must come later.
bool systemHasColorScheme() {
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
    g_autofree gchar* schemas = g_build_filename(*dir, "glib-2.0", "schemas", nullptr);
    GSettingsSchemaSource* source = g_settings_schema_source_new_from_directory(schemas, nullptr, FALSE, nullptr);
    if (!source) continue;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, FALSE);
    const bool found = schema && g_settings_schema_has_key(schema, "color-scheme");
    if (schema) g_settings_schema_unref(schema);
    g_settings_schema_source_unref(source);
    if (found) return true;
  }
  return false;
}

void run(const std::vector<std::string>& command) {
  std::vector<gchar*> argv;
  for (const auto& argument : command) argv.push_back(const_cast<gchar*>(argument.c_str()));
  argv.push_back(nullptr);
  gint status = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                    &error) ||
      !g_spawn_check_wait_status(status, nullptr)) {
    throw std::runtime_error("failed: " + command.front() + " " + command.at(1));
  }
}

void compileInterfaceSchema(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "interface.gschema.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<schemalist>
  <enum id="velt.test.ColorScheme">
    <value nick="default" value="0"/>
    <value nick="prefer-dark" value="1"/>
    <value nick="prefer-light" value="2"/>
  </enum>
  <schema id="org.gnome.desktop.interface" path="/org/gnome/desktop/interface/">
    <key name="color-scheme" enum="velt.test.ColorScheme"><default>'default'</default></key>
  </schema>
</schemalist>
)";
  run({"glib-compile-schemas", dir.string()});
}

}  // namespace

void isolateDesktopSettings(const std::filesystem::path& configHome) {
  // The backend watches this directory; it must exist from the start for
  // changes made by other programs to be seen at once.
  std::filesystem::create_directories(configHome / "glib-2.0" / "settings");
  ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  if (systemHasColorScheme()) {
    ::unsetenv("GSETTINGS_SCHEMA_DIR");
  } else {
    compileInterfaceSchema(configHome / "schemas");
    ::setenv("GSETTINGS_SCHEMA_DIR", (configHome / "schemas").c_str(), 1);
  }
}

DconfSession::DconfSession(const std::filesystem::path& directory)
    : _directory(directory),
      _backend("GSETTINGS_BACKEND", "dconf"),
      _configHome("XDG_CONFIG_HOME", (directory / "config").string()),
      _runtimeDirectory("XDG_RUNTIME_DIR", (directory / "runtime").string()),
      _schemaDirectory("GSETTINGS_SCHEMA_DIR", std::nullopt) {
  std::filesystem::create_directories(directory / "config");
  std::filesystem::create_directories(directory / "runtime");
  std::filesystem::permissions(directory / "runtime", std::filesystem::perms::owner_all);
  // The service the bus starts takes its variables from the bus: set first.
  startBus();
}

DconfSession::~DconfSession() { endBus(); }

void DconfSession::endBus() {
  // The address stays: the settings are written to a bus that is gone.
  _bus.reset();
}

void DconfSession::startBus() {
  _busAddress.reset();
  _bus.emplace();
  _busAddress.emplace("DBUS_SESSION_BUS_ADDRESS", _bus->address());
}

void setColorScheme(const std::string& scheme) {
  run({"gsettings", "set", kInterfaceSchema, "color-scheme", scheme});
}

}  // namespace velt::test
