/*
 * Reads and writes GNOME's proxy values through gsettings on a keyfile backend, finds this test
 * program's live children through /proc, and builds FaultTest on top of ConnectionTest. The
 * constructor creates the scratch config and record directories and makes each core use a
 * GnomeProxy that runs the fixture's gsettings. setDesktopValues writes values and desktopIn reads
 * them back from the keyfile. leftovers joins the process checks (liveChildren, processGone), the
 * journal check and the desktop check into one report string.
 */
#include "tests/faults/fault_fixture.h"

#include <cerrno>
#include <fstream>
#include <iterator>

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include "app/core/proxy_journal.h"
#include "app/core/system_proxy.h"
#include "tests/support/proc_files.h"

namespace velt::test {

namespace {

// Where each value lives in the keyfile backend, and GNOME's default for a
// value never written.
struct KeyfileEntry {
  const char* name;
  const char* group;
  const char* key;
  const char* fallback;
};
// Fallbacks are in the same text form the keyfile stores, with strings in single quotes, so read
// and default values compare directly with userDesktop() and switchedDesktop().
constexpr KeyfileEntry kEntries[] = {
    {"mode", "system/proxy", "mode", "'none'"},
    {"http.host", "system/proxy/http", "host", "''"},
    {"http.port", "system/proxy/http", "port", "8080"},
    {"https.host", "system/proxy/https", "host", "''"},
    {"https.port", "system/proxy/https", "port", "0"},
};

// "http.port" splits at the dot into {"org.gnome.system.proxy.http", "port"}; "mode" has no dot
// and stays a key of the base schema.
std::pair<std::string, std::string> schemaAndKey(const std::string& name) {
  const auto dot = name.find('.');
  if (dot == std::string::npos) return {"org.gnome.system.proxy", name};
  return {"org.gnome.system.proxy." + name.substr(0, dot), name.substr(dot + 1)};
}

std::string procText(int pid, const char* file) { return readProcFile("/proc/" + std::to_string(pid) + "/" + file); }

}  // namespace

std::string describe(const DesktopValues& values) {
  std::string text;
  // Names are joined in map key order with single spaces; an empty map gives "".
  for (const auto& [name, value] : values) text += (text.empty() ? "" : " ") + name + "=" + value;
  return text;
}

DesktopValues desktopIn(const std::filesystem::path& configHome) {
  DesktopValues values;
  g_autoptr(GKeyFile) file = g_key_file_new();
  const auto path = configHome / "glib-2.0/settings/keyfile";
  // If the keyfile is missing or unreadable, loaded is false and every entry takes its fallback,
  // so a backend never written reads as GNOME's defaults.
  const bool loaded = g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr);
  for (const auto& entry : kEntries) {
    // A key absent from a loaded file also falls back.
    g_autofree gchar* value = loaded ? g_key_file_get_value(file, entry.group, entry.key, nullptr) : nullptr;
    values[entry.name] = value ? value : entry.fallback;
  }
  return values;
}

void setDesktopValues(const DesktopValues& values) {
  // Set up before the runs, outside the loop: a plain wait for each.
  auto set = [&](const std::string& name) {
    auto [schema, key] = schemaAndKey(name);
    // at() throws std::out_of_range for a missing name, so values must hold "mode", which is set
    // unconditionally below.
    std::string value = values.at(name);
    // The argv slots need non-const gchar*, so the locals' buffers are passed rather than
    // literals.
    gchar* argv[] = {const_cast<gchar*>("gsettings"), const_cast<gchar*>("set"), schema.data(), key.data(),
                     value.data(), nullptr};
    gint status = 0;
    // Failure is either a spawn error or a child that did not exit with status 0; both throw.
    if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                      nullptr) ||
        !g_spawn_check_wait_status(status, nullptr)) {
      throw std::runtime_error("gsettings set " + name + " failed");
    }
  };
  // "mode" is skipped here and written once after the loop, so it comes last whatever the map's
  // key order.
  for (const auto& [name, value] : values) {
    if (name != "mode") set(name);
  }
  set("mode");
}

DesktopValues userDesktop() {
  return {{"mode", "'none'"}, {"http.host", "'proxy.corp'"}, {"http.port", "3128"}, {"https.host", "''"},
          {"https.port", "0"}};
}

DesktopValues switchedDesktop(int port) {
  const std::string p = std::to_string(port);
  return {{"mode", "'manual'"}, {"http.host", "'127.0.0.1'"}, {"http.port", p}, {"https.host", "'127.0.0.1'"},
          {"https.port", p}};
}

const char* coreEndName(CoreEnd end) {
  switch (end) {
    case CoreEnd::kill:
      return "SIGKILL";
    case CoreEnd::terminate:
      return "SIGTERM";
    case CoreEnd::errorExit:
      return "exit 1";
  }
  return "?";
}

void endProcess(int pid, CoreEnd end) {
  // errorExit is delivered as SIGUSR1. The result of kill is not checked.
  const int signal = end == CoreEnd::kill ? SIGKILL : end == CoreEnd::terminate ? SIGTERM : SIGUSR1;
  ::kill(pid, signal);
}

std::vector<int> liveChildren(const std::string& name) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto text = entry.path().filename().string();
    // Only numeric entries under /proc are processes.
    if (text.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(text);
    const std::string stat = procText(pid, "stat");
    // The name sits between the first '(' and the last ')', so a name that itself holds ')' still
    // parses. In "1234 (xray) S 999 ...", the name is xray, the state is S and the parent is 999.
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != name) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &parent) != 2) continue;
    // Only direct children of this process count, and zombie (Z) or dead (X) ones are dropped.
    if (parent == ::getpid() && state != 'Z' && state != 'X') pids.push_back(pid);
  }
  return pids;
}

bool processGone(int pid) {
  // A failed probe means gone only for ESRCH. Any other error, such as EPERM, means the process
  // exists.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = procText(pid, "stat");
  const auto close = stat.rfind(')');
  // A child not yet reaped still has a /proc entry, so a Z or X state also counts as gone. An
  // unreadable stat counts as not gone.
  return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

FaultTest::FaultTest() {
  std::filesystem::create_directories(scratch.path() / "config/glib-2.0/settings");
  std::filesystem::create_directories(scratch.path() / "record");
  // The lambdas read gsettingsProgram and gsettingsLimit when the proxy is made, so a test may
  // change them after construction.
  tuneCore = [this](XraySettings& settings) {
    settings.systemProxy = [this] {
      return std::make_unique<GnomeProxy>(gsettingsProgram, systemClock(), gsettingsLimit);
    };
  };
}

void FaultTest::signInWith(ConnectionMode chosen) {
  // mode is set first so that systemMode() below sees the chosen mode.
  mode = chosen;
  if (systemMode()) setDesktopValues(userDesktop());
  signIn();
  state->setMode(chosen);
  ASSERT_EQ(state->mode, chosen);
}

DesktopValues FaultTest::desktop() const { return desktopIn(scratch.path() / "config"); }

std::string FaultTest::leftovers(const DesktopValues& expected, std::optional<int> core) {
  std::string found;
  auto note = [&](const std::string& text) { found += (found.empty() ? "" : "; ") + text; };
  for (int pid : liveChildren("xray")) {
    // With no core given, every xray child is noted.
    if (pid != core) note("core " + std::to_string(pid) + " still runs");
  }
  if (core && processGone(*core)) note("the connection's core " + std::to_string(*core) + " is gone");
  // A guard belongs only to a connection that holds the desktop proxy.
  const bool holdsProxy = core && systemMode();
  // The guard's name as /proc shows it, cut to 15 characters.
  const auto guards = liveChildren("velt-proxy-guar");
  if (!holdsProxy && !guards.empty()) note("a guard still runs");
  // A connection holding the proxy must have exactly one guard. Without a core, or outside
  // system-proxy mode, any guard or journal is noted.
  if (holdsProxy && guards.size() != 1) note(std::to_string(guards.size()) + " guards run");
  if (!holdsProxy && std::filesystem::exists(storage() / proxyJournalFileName)) note("the journal is left");
  if (systemMode()) {
    const auto values = desktop();
    if (values != expected) note("desktop proxy " + describe(values));
  }
  return found;
}

bool FaultTest::noReconnect() const {
  return !state->reconnectAttempt && !VpnStateTestPeer::reconnectArmed(*state) &&
         !VpnStateTestPeer::hasReconnectIntent(*state);
}

void FaultTest::clearRecord() {
  // The directory is removed and then recreated, so it exists but is empty.
  std::filesystem::remove_all(scratch.path() / "record");
  std::filesystem::create_directories(scratch.path() / "record");
}

std::optional<int> FaultTest::recordedPid(const std::string& run) const {
  const auto path = scratch.path() / "record" / (run + ".pid");
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::ifstream in(path);
  int pid = 0;
  in >> pid;
  return pid > 0 ? std::optional(pid) : std::nullopt;
}

bool FaultTest::recordedSignal() const { return std::filesystem::exists(scratch.path() / "record/run.signal"); }

}  // namespace velt::test
