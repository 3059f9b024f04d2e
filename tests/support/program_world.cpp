#include "tests/support/program_world.h"

#include "app/loop/clock.h"
#include "tests/support/standin_core.h"

namespace velt::test {

namespace {

std::filesystem::path testsDirectory() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

}  // namespace

std::filesystem::path writeProgramWorld(const TemporaryDirectory& scratch, ControllerFixture& server,
                                        const NodeWorld& world) {
  // Only the route part of the settings is used, so the system clock here just satisfies the
  // signature.
  const auto route = world.xraySettings(systemClock()).route;
  const auto controllerCa = scratch.write("controller-ca.pem", server.controller().certificates().caPem);
  const auto probeCa = scratch.write("probe-ca.pem", world.hosts.certificates().caPem);
  return scratch.write("world", "controller=" + server.controller().rootUrl() + "\ncontroller-ca=" +
                                    controllerCa.string() + "\nverify-key=" + server.controller().verifyKey() +
                                    "\nprobe-ca=" + probeCa.string() + "\ncore-dir=" + testsDirectory().string() +
                                    "\ncore-sha256=" + standinXraySha256 + "\nip=" + route.ipProgram +
                                    "\nsys-class-net=" + route.sysClassNet + "\n");
}

std::string testProgramPath(const std::string& name) { return (testsDirectory() / name).string(); }

Environment programEnvironment(const std::filesystem::path& scratch,
                               const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::optional<std::string>> all{
      {"XDG_DATA_HOME", (scratch / "data").string()},
      {"XDG_CONFIG_HOME", (scratch / "config").string()},
      {"GSETTINGS_BACKEND", "keyfile"},
      {"GSETTINGS_SCHEMA_DIR", std::nullopt},
      {"XDG_CURRENT_DESKTOP", "GNOME"},
      {"NO_AT_BRIDGE", "1"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch / "no-bus").string()},
      {"ASAN_OPTIONS", "detect_leaks=0"},
  };
  // Caller changes override the defaults by name; a nullopt value means the variable is removed.
  for (const auto& [name, value] : changes) all[name] = value;
  Environment environment;
  for (auto& variable : currentEnvironment()) {
    // Every name in the merged map is left out here, so it appears only once below. For example,
    // GSETTINGS_SCHEMA_DIR is dropped from the inherited environment and never added back.
    if (!all.contains(variable.name)) environment.push_back(variable);
  }
  for (const auto& [name, value] : all) {
    // Names mapped to nullopt are not added at all, so they are absent from the program's
    // environment.
    if (value) environment.push_back({name, *value});
  }
  return environment;
}

}  // namespace velt::test
