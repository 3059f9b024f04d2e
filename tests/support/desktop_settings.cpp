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

void setColorScheme(const std::string& scheme) {
  run({"gsettings", "set", kInterfaceSchema, "color-scheme", scheme});
}

}  // namespace velt::test
