#pragma once
// The world of the fault runs: the connection world of the state's tests
// (the reference controller, stand-in nodes, the test hosts, the real
// supervisor running the stand-in core, the state on the virtual clock)
// with the desktop proxy switchable through the real gsettings on a keyfile
// backend of the run's own, the guard next to the test program, and a look
// at everything a fault could leave behind.

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/app_state/connection_fixture.h"
#include "tests/faults/fault_tally.h"

namespace velt::test {

// GNOME's five proxy values, keyed "mode", "http.host", ... as gsettings
// prints them.
using DesktopValues = std::map<std::string, std::string>;

// The user's own proxy, switched off: what every run must leave.
DesktopValues userDesktop();
// The values in the keyfile backend below `configHome` (XDG_CONFIG_HOME).
DesktopValues desktopIn(const std::filesystem::path& configHome);
std::string describe(const DesktopValues& values);
// The same with our switch to 127.0.0.1:`port` on top.
DesktopValues switchedDesktop(int port);

// How a core is made to end: the kill signal, the terminate signal, or an
// exit with an error of its own (the stand-in exits 1 on SIGUSR1).
enum class CoreEnd { kill, terminate, errorExit };
const char* coreEndName(CoreEnd end);
void endProcess(int pid, CoreEnd end);

// Sets the values with gsettings, the mode last, as a switch does.
void setDesktopValues(const DesktopValues& values);

// Processes of this program's own named `name` (as /proc/PID/comm shows it,
// at most 15 characters) that have not ended.
std::vector<int> liveChildren(const std::string& name);
bool processGone(int pid);

class FaultTest : public ConnectionTest {
 protected:
  FaultTest();

  // Signs in and switches to `mode`; in system-proxy mode the desktop
  // holds the user's own proxy first.
  void signInWith(ConnectionMode mode);

  // The desktop's proxy values, read from the keyfile.
  DesktopValues desktop() const;

  // What is left that should not be: cores beyond `core`, guards, the
  // journal, and a desktop proxy other than `expected` (in system-proxy
  // mode). Empty when nothing is.
  std::string leftovers(const DesktopValues& expected, std::optional<int> core = std::nullopt);
  // Whether nothing would reconnect: none scheduled, none running, no intent.
  bool noReconnect() const;

  // The stand-in's record of its runs, cleared before each.
  void clearRecord();
  std::optional<int> recordedPid(const std::string& run) const;
  bool recordedSignal() const;

  bool systemMode() const { return mode == ConnectionMode::systemProxy; }
  std::filesystem::path storage() const { return scratch.path() / "storage"; }
  std::optional<int> corePid() const { return observed ? observed->real->corePid() : std::nullopt; }

  ConnectionMode mode = ConnectionMode::localProxy;
  EnvironmentVariable record{"VELT_STANDIN_RECORD", (scratch.path() / "record").string()};
  EnvironmentVariable backend{"GSETTINGS_BACKEND", "keyfile"};
  EnvironmentVariable configHome{"XDG_CONFIG_HOME", (scratch.path() / "config").string()};
  EnvironmentVariable schemaDir{"GSETTINGS_SCHEMA_DIR", std::nullopt};
  // How long one gsettings run may take before the program gives up on it.
  Duration gsettingsLimit = std::chrono::seconds(1);
  // The gsettings the program runs.
  std::string gsettingsProgram = "gsettings";
};

}  // namespace velt::test
