#pragma once
// The guard's test world: the real guard program next to the test program,
// a storage directory of the test's own, and the real gsettings on a
// keyfile backend of the test's own (children inherit the variables).

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/core/child_process.h"
#include "app/core/proxy_journal.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"

namespace velt::test {

using Settings = std::map<std::string, std::string>;

inline std::filesystem::path besideTests(const std::string& name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

// GNOME's five proxy values as `gsettings` prints them.
inline const std::vector<std::string> kGnomeNames{"mode", "http.host", "http.port", "https.host", "https.port"};

// The user's own proxy, switched off, and the same with our switch to
// 127.0.0.1:`port` on top.
inline Settings userSettings() {
  return {{"mode", "'none'"}, {"http.host", "'proxy.corp'"}, {"http.port", "3128"}, {"https.host", "''"},
          {"https.port", "0"}};
}
inline Settings switchedSettings(int port) {
  const std::string p = std::to_string(port);
  return {{"mode", "'manual'"}, {"http.host", "'127.0.0.1'"}, {"http.port", p}, {"https.host", "'127.0.0.1'"},
          {"https.port", p}};
}

inline ProxySwitch gnomeSwitch(int port) {
  return {.desktop = "gnome", .saved = userSettings(), .applied = switchedSettings(port)};
}

class GuardTest : public ::testing::Test {
 protected:
  static std::pair<std::string, std::string> schemaAndKey(const std::string& name) {
    auto dot = name.find('.');
    if (dot == std::string::npos) return {"org.gnome.system.proxy", name};
    return {"org.gnome.system.proxy." + name.substr(0, dot), name.substr(dot + 1)};
  }

  std::string get(const std::string& name) {
    auto [schema, key] = schemaAndKey(name);
    auto result = t.run(runCommand("gsettings", {"get", schema, key}));
    EXPECT_TRUE(result.exit.success()) << "gsettings get " << name;
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result.output;
  }

  void set(const std::string& name, const std::string& value) {
    auto [schema, key] = schemaAndKey(name);
    auto result = t.run(runCommand("gsettings", {"set", schema, key, value}));
    ASSERT_TRUE(result.exit.success()) << "gsettings set " << name << " " << value;
  }

  void setAll(const Settings& settings) {
    // The mode last, as a switch does.
    for (const auto& [name, value] : settings) {
      if (name != "mode") set(name, value);
    }
    set("mode", settings.at("mode"));
  }

  Settings current() {
    Settings settings;
    for (const auto& name : kGnomeNames) settings[name] = get(name);
    return settings;
  }

  bool journalExists() { return std::filesystem::exists(storage / proxyJournalFileName); }

  // Runs `velt-proxy-guard recover` and gives its word.
  std::string recover() {
    auto result = t.run(runCommand(guard.string(), {"recover", "--storage", storage.string()}));
    std::string word = result.output;
    while (!word.empty() && word.back() == '\n') word.pop_back();
    return word;
  }

  TestLoop t;
  TemporaryDirectory dir;
  std::filesystem::path storage = dir / "storage";
  std::filesystem::path guard = besideTests("velt-proxy-guard");
  EnvironmentVariable backend{"GSETTINGS_BACKEND", "keyfile"};
  EnvironmentVariable configHome{"XDG_CONFIG_HOME", (dir / "config").string()};
  EnvironmentVariable schemaDir{"GSETTINGS_SCHEMA_DIR", std::nullopt};
};

// A program of its own, its standard input and output on pipes: the crash
// and the orderly stop of a program holding a switch.
class OwnerProcess {
 public:
  explicit OwnerProcess(const std::vector<std::string>& arguments) {
    std::vector<gchar*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<gchar*>(argument.c_str()));
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &_pid,
                                  &_input, &_output, nullptr, &error)) {
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error(message);
    }
  }
  ~OwnerProcess() {
    if (_input >= 0) ::close(_input);
    if (_output >= 0) ::close(_output);
    if (_pid > 0) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
  }
  OwnerProcess(const OwnerProcess&) = delete;
  OwnerProcess& operator=(const OwnerProcess&) = delete;

  // The next line it prints (blocking; the owner is a process of its own).
  std::string readLine() {
    std::string line;
    char c = 0;
    while (::read(_output, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  void closeInput() {
    ::close(_input);
    _input = -1;
  }

  void kill() { signal(SIGKILL); }
  // Never to a pid below 1: kill(2) would take that for a process group
  // or, at -1, for every process there is.
  void signal(int number) {
    if (_pid > 0) ::kill(_pid, number);
  }

  int wait() {
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
    return status;
  }

  int pid() const { return _pid; }

 private:
  GPid _pid = -1;
  int _input = -1;
  int _output = -1;
};

inline bool processGone(int pid) {
  // Reaped by whoever adopted it, or never ours: no process of that id left
  // that is not a zombie.
  if (::kill(pid, 0) != 0) return true;
  std::string stat;
  if (FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buffer[512];
    stat.assign(buffer, std::fread(buffer, 1, sizeof buffer, file));
    std::fclose(file);
  }
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace velt::test
