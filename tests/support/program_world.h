#pragma once
// The fault program (tests/faults/program, the program's own root and state
// in a GTK application) started from a test: the world file it reads, where
// it is, and the environment it runs in.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/core/child_process.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/node_world.h"
#include "tests/support/temp_environment.h"

namespace velt::test {

// Writes into `scratch` the world file that points the program at `server`
// and `world` (the controller with its CA and key, the test hosts' CA, the
// stand-in core next to the test program, the world's route query) and
// gives its path.
std::filesystem::path writeProgramWorld(const TemporaryDirectory& scratch, ControllerFixture& server,
                                        const NodeWorld& world);

// The program `name` built next to the running test program.
std::string testProgramPath(const std::string& name);

// The program's environment: this process's, with data and settings of its
// own below `scratch` (the keyfile settings backend), GNOME as the desktop,
// no session bus or accessibility bridge to start, then `changes` (none
// removes a variable).
Environment programEnvironment(const std::filesystem::path& scratch,
                               const std::map<std::string, std::optional<std::string>>& changes = {});

}  // namespace velt::test
