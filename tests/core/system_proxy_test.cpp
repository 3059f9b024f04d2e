#include "app/core/system_proxy.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include "app/core/child_process.h"
#include "app/core/core_failure.h"
#include "app/loop/async.h"
#include "tests/support/desktop_settings.h"
#include "tests/support/failure_of.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"
#include "tests/support/virtual_clock.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using test::TemporaryDirectory;
using test::TestLoop;
using Settings = std::map<std::string, std::string>;

constexpr const char* kAlreadyConfigured = "GNOME 已配置代理或 PAC，请使用仅本机代理模式";
constexpr const char* kUnreadable = "当前 GNOME 代理设置不可读取";
constexpr const char* kNotUpdated = "GNOME 代理设置未能更新";

const Settings kSwitched{{"mode", "'manual'"},
                         {"http.host", "'127.0.0.1'"},
                         {"http.port", "8080"},
                         {"https.host", "'127.0.0.1'"},
                         {"https.port", "8080"}};

// The real gsettings and desktop schemas, on a keyfile backend of this test's
// own: children inherit the variables set here.
class GnomeProxyTest : public ::testing::Test {
 protected:
  static std::string schemaOf(const std::string& name) {
    auto dot = name.find('.');
    return dot == std::string::npos ? "org.gnome.system.proxy" : "org.gnome.system.proxy." + name.substr(0, dot);
  }
  static std::string keyOf(const std::string& name) {
    auto dot = name.find('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
  }

  std::string get(const std::string& name) {
    auto result = t.run(runCommand("gsettings", {"get", schemaOf(name), keyOf(name)}));
    EXPECT_TRUE(result.exit.success()) << "gsettings get " << name;
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result.output;
  }

  void set(const std::string& name, const std::string& value) {
    auto result = t.run(runCommand("gsettings", {"set", schemaOf(name), keyOf(name), value}));
    ASSERT_TRUE(result.exit.success()) << "gsettings set " << name << " " << value;
  }

  Settings current() {
    Settings settings;
    for (const char* name : {"mode", "http.host", "http.port", "https.host", "https.port"}) settings[name] = get(name);
    return settings;
  }

  // The user's own proxy details, with the proxy switched off.
  Settings seed() {
    set("mode", "'none'");
    set("http.host", "'proxy.corp'");
    set("http.port", "3128");
    set("https.port", "0");
    return current();
  }

  CoreFailure failureOf(asio::awaitable<void> op) { return test::failureOf<CoreFailure>(t, std::move(op)); }

  // Makes every gsettings call of this scope fail to find the schemas.
  struct HiddenSchemas {
    explicit HiddenSchemas(const TemporaryDirectory& dir)
        : dataDirs("XDG_DATA_DIRS", (dir / "empty").string()), dataHome("XDG_DATA_HOME", (dir / "empty").string()) {}
    test::EnvironmentVariable dataDirs;
    test::EnvironmentVariable dataHome;
  };

  TestLoop t;
  TemporaryDirectory dir;
  test::EnvironmentVariable backend{"GSETTINGS_BACKEND", "keyfile"};
  test::EnvironmentVariable configHome{"XDG_CONFIG_HOME", (dir / "config").string()};
  test::EnvironmentVariable schemaDir{"GSETTINGS_SCHEMA_DIR", std::nullopt};
  GnomeProxy proxy;
};

TEST_F(GnomeProxyTest, EnableSwitchesEverythingAndRestoreBringsItBack) {
  const Settings before = seed();
  t.run(proxy.enable(8080));
  EXPECT_EQ(current(), kSwitched);
  t.run(proxy.restore());
  EXPECT_EQ(current(), before);
}

TEST_F(GnomeProxyTest, RefusesWhenTheUserAlreadyHasAProxy) {
  seed();
  for (const char* mode : {"'manual'", "'auto'"}) {
    set("mode", mode);
    const Settings before = current();
    auto failure = failureOf(proxy.enable(8080));
    EXPECT_EQ(failure.message(), kAlreadyConfigured) << mode;
    EXPECT_FALSE(failure.retryable());
    EXPECT_EQ(current(), before) << mode;
  }
}

TEST_F(GnomeProxyTest, RestoreKeepsWhatTheUserChangedAfterSwitchingOff) {
  seed();
  t.run(proxy.enable(8080));
  set("mode", "'none'");
  set("https.host", "'mine.example'");
  t.run(proxy.restore());
  EXPECT_EQ(current(), (Settings{{"mode", "'none'"},
                                 {"http.host", "'proxy.corp'"},
                                 {"http.port", "3128"},
                                 {"https.host", "'mine.example'"},
                                 {"https.port", "0"}}));
}

TEST_F(GnomeProxyTest, AnotherManualProxyIsLeftAloneAndForgotten) {
  seed();
  t.run(proxy.enable(8080));
  set("http.host", "'other.proxy'");
  Settings theirs = kSwitched;
  theirs["http.host"] = "'other.proxy'";
  t.run(proxy.restore());
  EXPECT_EQ(current(), theirs);

  // Even when everything looks like ours again, nothing is remembered.
  set("http.host", "'127.0.0.1'");
  t.run(proxy.restore());
  EXPECT_EQ(current(), kSwitched);
}

TEST_F(GnomeProxyTest, AFailedWriteIsUndoneBeforeItIsReported) {
  // Schemas whose https host admits only the empty text, so the third write
  // ('127.0.0.1' into the https host) is refused by gsettings itself.
  dir.write("schemas/proxy.gschema.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<schemalist>
  <enum id="velt.test.ProxyMode">
    <value nick="none" value="0"/>
    <value nick="manual" value="1"/>
    <value nick="auto" value="2"/>
  </enum>
  <schema id="org.gnome.system.proxy" path="/system/proxy/">
    <key name="mode" enum="velt.test.ProxyMode"><default>'none'</default></key>
  </schema>
  <schema id="org.gnome.system.proxy.http" path="/system/proxy/http/">
    <key name="host" type="s"><default>''</default></key>
    <key name="port" type="i"><range min="0" max="65535"/><default>8080</default></key>
  </schema>
  <schema id="org.gnome.system.proxy.https" path="/system/proxy/https/">
    <key name="host" type="s"><choices><choice value=""/></choices><default>''</default></key>
    <key name="port" type="i"><range min="0" max="65535"/><default>8080</default></key>
  </schema>
</schemalist>
)");
  ASSERT_TRUE(t.run(runCommand("glib-compile-schemas", {(dir / "schemas").string()})).exit.success());
  test::EnvironmentVariable constrained("GSETTINGS_SCHEMA_DIR", (dir / "schemas").string());

  const Settings before = seed();
  auto failure = failureOf(proxy.enable(8080));
  EXPECT_EQ(failure.message(), kNotUpdated);
  EXPECT_FALSE(failure.retryable());
  EXPECT_EQ(current(), before);
}

TEST_F(GnomeProxyTest, UnreadableSettingsChangeNothing) {
  {
    HiddenSchemas hidden(dir);
    EXPECT_EQ(failureOf(proxy.enable(8080)).message(), kUnreadable);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "config" / "glib-2.0" / "settings" / "keyfile"));
  // Nothing was remembered, so there is nothing to put back.
  set("http.host", "'127.0.0.1'");
  t.run(proxy.restore());
  EXPECT_EQ(get("http.host"), "'127.0.0.1'");
}

TEST_F(GnomeProxyTest, AFailedRestoreIsTriedAgain) {
  const Settings before = seed();
  t.run(proxy.enable(8080));
  {
    HiddenSchemas hidden(dir);
    EXPECT_EQ(failureOf(proxy.restore()).message(), kUnreadable);
  }
  EXPECT_EQ(current(), kSwitched);
  t.run(proxy.restore());
  EXPECT_EQ(current(), before);
}

// A settings service that never answers: each run is bounded, killed when
// its time is up, and counts as a failed read or write.
TEST_F(GnomeProxyTest, AHungRunIsAFailedReadOrWrite) {
  // gsettings, but a command with a file hang-<command> never ends and
  // leaves its process id in `hung`.
  const auto hung = dir / "hung";
  const std::string script = "#!/bin/sh\n"
                             "if [ -e '" + (dir / "hang-").string() + "'\"$1\" ]; then\n"
                             "  echo $$ > '" + hung.string() + "'\n"
                             "  exec sleep 600\n"
                             "fi\n"
                             "exec gsettings \"$@\"\n";
  const auto wrapper = dir.write("gsettings-wrapper", script, true);
  test::VirtualClock clock;
  struct Case {
    const char* command;  // the one that hangs
    bool enabledFirst;
    const char* message;
  };
  // In this order: the write that hangs in enable changes nothing, so the
  // restore that follows it finds nothing of its own to write back.
  const Case cases[] = {
      {"set", false, kNotUpdated},
      {"get", true, kUnreadable},  // in restore, after a successful enable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::filesystem::remove(hung);
    seed();
    GnomeProxy bounded(wrapper.string(), clock);
    if (c.enabledFirst) t.run(bounded.enable(8080));
    const Settings atStart = current();
    dir.write(std::string("hang-") + c.command, "");

    std::optional<std::string> failure;
    bool done = false;
    const auto run = [](GnomeProxy& proxy, bool restore, std::optional<std::string>& failure,
                        bool& done) -> asio::awaitable<void> {
      try {
        if (restore) {
          co_await proxy.restore();
        } else {
          co_await proxy.enable(8080);
        }
      } catch (const CoreFailure& error) {
        failure = error.message();
      }
      done = true;
    };
    spawn(run(bounded, c.enabledFirst, failure, done));
    t.runUntil([&] { return std::filesystem::exists(hung) && !dir.read("hung").empty(); });
    const int pid = std::stoi(dir.read("hung"));
    clock.advance(GnomeProxy::defaultRunLimit - 1ms);
    EXPECT_FALSE(done) << "gave up early";
    clock.advance(1ms);
    t.runUntil([&] { return done; });
    EXPECT_EQ(failure, c.message);
    t.runUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });

    std::filesystem::remove(dir / (std::string("hang-") + c.command));
    EXPECT_EQ(current(), atStart) << "nothing changed";
  }
}

TEST_F(GnomeProxyTest, RestoreWithoutEnableRunsNoCommand) {
  // Any command would fail to start here.
  GnomeProxy missing((dir / "no-gsettings").string());
  EXPECT_NO_THROW(t.run(missing.restore()));
  EXPECT_THROW(t.run(missing.enable(8080)), boost::system::system_error);
}

TEST(SystemProxy, OnlyGnomeAndPlasmaGetAnAdapter) {
  struct Case {
    std::optional<std::string> desktop;
    const char* adapter;  // "gnome", "kde" or none
  };
  const std::vector<Case> cases{
      {"GNOME", "gnome"}, {"ubuntu:GNOME", "gnome"}, {"gnome-classic", "gnome"}, {"Budgie:GNOME", "gnome"},
      {"KDE", "kde"},     {"kde", "kde"},            {"XFCE", nullptr},          {"", nullptr},
      {std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    test::EnvironmentVariable desktop("XDG_CURRENT_DESKTOP", c.desktop);
    auto adapter = createSystemProxy();
    ASSERT_EQ(adapter != nullptr, c.adapter != nullptr) << c.desktop.value_or("(unset)");
    if (adapter) {
      EXPECT_EQ(dynamic_cast<DesktopProxy&>(*adapter).desktop(), c.adapter);
    }
  }
}

// Recorded before anything is written; without a record nothing is.
TEST_F(GnomeProxyTest, TheJournalHasTheSwitchBeforeTheFirstWrite) {
  const Settings before = seed();
  std::optional<ProxySwitch> recorded;
  std::string hostAtRecord;
  const SwitchJournal journal = [&](ProxySwitch change) -> asio::awaitable<void> {
    recorded = change;
    std::vector<std::string> arguments{"get", "org.gnome.system.proxy.http", "host"};
    auto result = co_await runCommand("gsettings", std::move(arguments));
    hostAtRecord = gsettingsValue(result.output);
  };
  t.run(proxy.enable(8080, journal));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(hostAtRecord, before.at("http.host"));
  EXPECT_EQ(recorded->desktop, "gnome");
  EXPECT_EQ(recorded->saved, before);
  EXPECT_EQ(recorded->applied, kSwitched);
  t.run(proxy.restore());

  GnomeProxy refused;
  const SwitchJournal failing = [](ProxySwitch) -> asio::awaitable<void> {
    throw std::runtime_error("disk full");
    co_return;
  };
  EXPECT_EQ(failureOf(refused.enable(8080, failing)).message(), kNotUpdated);
  EXPECT_EQ(current(), before);
  // Nothing remembered either.
  t.run(refused.restore());
  EXPECT_EQ(current(), before);
}

// Key by key, every value still the one the switch wrote goes back, unless
// somebody else's proxy is in place; what it found is told.
TEST_F(GnomeProxyTest, RestorePutsBackKeyByKeyAndTellsWhatItFound) {
  const Settings user = seed();
  // The desktop as `changes` leave the switch.
  auto with = [&](Settings base, const Settings& changes) {
    for (const auto& [name, value] : changes) base[name] = value;
    return base;
  };
  struct Case {
    const char* name;
    Settings found;
    RestoreOutcome outcome;
    Settings left;
  };
  const std::vector<Case> cases{
      {"untouched", kSwitched, RestoreOutcome::restored, user},
      {"switched off by hand", with(kSwitched, {{"mode", "'none'"}}), RestoreOutcome::partlyRestored, user},
      {"their proxy", with(kSwitched, {{"https.host", "'theirs'"}}), RestoreOutcome::leftAlone,
       with(kSwitched, {{"https.host", "'theirs'"}})},
      {"cut after two writes", with(user, {{"http.host", "'127.0.0.1'"}, {"http.port", "8080"}}),
       RestoreOutcome::partlyRestored, user},
      {"cut after two writes, one changed since",
       with(user, {{"http.host", "'mine.example'"}, {"http.port", "8080"}}), RestoreOutcome::partlyRestored,
       with(user, {{"http.host", "'mine.example'"}})},
      {"nothing of it left", with(user, {{"https.port", "443"}}), RestoreOutcome::leftAlone,
       with(user, {{"https.port", "443"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.found) {
      if (name != "mode") set(name, value);
    }
    set("mode", c.found.at("mode"));
    GnomeProxy adapter;
    ASSERT_TRUE(adapter.adopt({.desktop = "gnome", .saved = user, .applied = kSwitched}));
    EXPECT_EQ(t.run(adapter.restoreSwitch()), c.outcome);
    EXPECT_EQ(current(), c.left);
    EXPECT_EQ(t.run(adapter.restoreSwitch()), RestoreOutcome::nothingSwitched);
  }
  GnomeProxy adapter;
  EXPECT_FALSE(adapter.adopt({.desktop = "kde", .saved = user, .applied = kSwitched}));
  EXPECT_FALSE(adapter.adopt({.desktop = "gnome", .saved = {{"mode", "'none'"}}, .applied = kSwitched}));
}

// gsettings that exits 0 without writing: every write is read back, and
// what did take is undone before the failure is reported.
TEST_F(GnomeProxyTest, AWriteThatDidNotTakeFailsTheSwitchAndIsUndone) {
  const auto wrapper = dir.write("gsettings-dropping",
                                 "#!/bin/sh\n"
                                 "[ \"$1 $2 $3\" = 'set org.gnome.system.proxy.https host' ] && exit 0\n"
                                 "exec gsettings \"$@\"\n",
                                 true);
  const Settings before = seed();
  GnomeProxy dropping(wrapper.string());
  EXPECT_EQ(failureOf(dropping.enable(8080)).message(), kNotUpdated);
  EXPECT_EQ(current(), before);
  // Nothing left to put back.
  t.run(dropping.restore());
  EXPECT_EQ(current(), before);
}

// GNOME's real backend: dconf, its settings service on a session bus of
// the test's own.
class GnomeProxyOnDconf : public GnomeProxyTest {
 protected:
  test::DconfSession dconf{dir / "dconf"};
};

TEST_F(GnomeProxyOnDconf, SwitchesAndRestoresThroughTheSettingsService) {
  const Settings before = seed();
  t.run(proxy.enable(8080));
  EXPECT_EQ(current(), kSwitched);
  t.run(proxy.restore());
  EXPECT_EQ(current(), before);
}

// With the bus gone gsettings exits 0 and writes nothing: neither the
// switch nor the restore may count as done.
TEST_F(GnomeProxyOnDconf, WithTheBusGoneNothingCountsAsWritten) {
  const Settings before = seed();
  dconf.endBus();
  EXPECT_EQ(failureOf(proxy.enable(8080)).message(), kNotUpdated);
  EXPECT_EQ(current(), before);
  EXPECT_EQ(proxy.switched(), std::nullopt);

  dconf.startBus();
  t.run(proxy.enable(8080));
  dconf.endBus();
  EXPECT_EQ(failureOf(proxy.restore()).message(), kNotUpdated);
  EXPECT_EQ(current(), kSwitched);
  // Kept for the next try, which a bus back makes good.
  dconf.startBus();
  t.run(proxy.restore());
  EXPECT_EQ(current(), before);
}

}  // namespace
}  // namespace velt
