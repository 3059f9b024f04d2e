// KDE Plasma's proxy settings with the real kwriteconfig5 and kreadconfig5
// on a home of the test's own, and the signal that makes running KDE
// programs re-read them seen on a private session bus.

#include "app/core/kde_proxy.h"

#include <map>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "app/core/child_process.h"
#include "app/core/core_failure.h"
#include "tests/support/failure_of.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"

namespace velt {
namespace {

using test::TemporaryDirectory;
using test::TestLoop;
using Values = std::map<std::string, std::string>;

constexpr const char* kAlreadyConfigured = "系统已配置代理或 PAC，请使用仅本机代理模式";
constexpr const char* kNotUpdated = "系统代理设置未能更新";

// A session bus of the test's own, listened to for KIO's reparse signal.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const std::filesystem::path& dir) {
    gchar* output = nullptr;
    gint status = 0;
    const std::string config = "--config-file=/usr/share/dbus-1/session.conf";
    const char* argv[] = {"dbus-daemon", config.c_str(), "--fork", "--print-address=1", "--print-pid=1",
                          nullptr};
    (void)dir;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &output,
                      nullptr, &status, nullptr)) {
      throw std::runtime_error("dbus-daemon did not start");
    }
    std::string text = output;
    g_free(output);
    const auto newline = text.find('\n');
    address = text.substr(0, newline);
    _pid = std::stoi(text.substr(newline + 1));
    _variable.emplace("DBUS_SESSION_BUS_ADDRESS", address);
    _connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!_connection) throw std::runtime_error("cannot reach the private bus");
    _subscription = g_dbus_connection_signal_subscribe(
        _connection, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "/KIO/Scheduler", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer self) {
          const gchar* argument = nullptr;
          g_variant_get(parameters, "(&s)", &argument);
          static_cast<PrivateSessionBus*>(self)->signals.push_back(argument);
        },
        this, nullptr);
  }
  ~PrivateSessionBus() {
    g_dbus_connection_signal_unsubscribe(_connection, _subscription);
    g_dbus_connection_close_sync(_connection, nullptr, nullptr);
    g_object_unref(_connection);
    ::kill(_pid, SIGTERM);
  }

  std::string address;
  // The argument of each reparse signal seen.
  std::vector<std::string> signals;

 private:
  int _pid = 0;
  std::optional<test::EnvironmentVariable> _variable;
  GDBusConnection* _connection = nullptr;
  guint _subscription = 0;
};

class KdeProxyTest : public ::testing::Test {
 protected:
  std::string read(const std::string& key) {
    auto result = t.run(runCommand("kreadconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key}));
    EXPECT_TRUE(result.exit.success());
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result.output;
  }
  void write(const std::string& key, const std::string& value) {
    auto result =
        t.run(runCommand("kwriteconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, value}));
    ASSERT_TRUE(result.exit.success());
  }
  Values current() {
    Values values;
    for (const char* key : {"ProxyType", "httpProxy", "httpsProxy", "NoProxyFor"}) values[key] = read(key);
    return values;
  }
  std::string file() { return dir.read("config/kioslaverc"); }

  // The user's settings: no proxy in use, an HTTP proxy typed in earlier,
  // no HTTPS one, and an exception list the switch never touches.
  Values seed() {
    write("ProxyType", "0");
    write("httpProxy", "http://proxy.corp 3128");
    write("NoProxyFor", "localhost,.corp");
    return current();
  }

  void awaitSignals(std::size_t count) { t.runUntil([&] { return bus.signals.size() >= count; }); }

  CoreFailure failureOf(asio::awaitable<void> op) { return test::failureOf<CoreFailure>(t, std::move(op)); }

  TestLoop t;
  TemporaryDirectory dir;
  test::EnvironmentVariable home{"HOME", dir.path().string()};
  test::EnvironmentVariable configHome{"XDG_CONFIG_HOME", (dir / "config").string()};
  PrivateSessionBus bus{dir.path()};
  KdeProxy proxy{KdeTools{.read = "kreadconfig5", .write = "kwriteconfig5"}};
};

TEST_F(KdeProxyTest, SwitchesInPlasmasOwnFormAndPutsEverythingBack) {
  const Values before = seed();
  const std::string fileBefore = file();
  // The session's tools, found by trying the newest first.
  KdeProxy session;
  t.run(session.enable(8080));
  EXPECT_EQ(current(), (Values{{"ProxyType", "1"},
                               {"httpProxy", "http://127.0.0.1 8080"},
                               {"httpsProxy", "http://127.0.0.1 8080"},
                               {"NoProxyFor", "localhost,.corp"}}));
  EXPECT_NE(file().find("httpProxy=http://127.0.0.1 8080\n"), std::string::npos) << file();
  awaitSignals(1);
  EXPECT_EQ(bus.signals, std::vector<std::string>{""});

  t.run(session.restore());
  EXPECT_EQ(current(), before);
  // The HTTPS key was not set before, and is not now.
  EXPECT_EQ(file(), fileBefore);
  awaitSignals(2);
}

TEST_F(KdeProxyTest, RefusesAnyProxyTypeButNone) {
  seed();
  for (const char* type : {"1", "2", "3", "4"}) {
    write("ProxyType", type);
    const std::string before = file();
    auto failure = failureOf(proxy.enable(8080));
    EXPECT_EQ(failure.message(), kAlreadyConfigured) << type;
    EXPECT_FALSE(failure.retryable());
    EXPECT_EQ(file(), before) << type;
  }
  EXPECT_TRUE(bus.signals.empty());
}

TEST_F(KdeProxyTest, RestoreLeavesWhatTheUserChanged) {
  // Another manual proxy of theirs: nothing is ours any more.
  seed();
  t.run(proxy.enable(8080));
  write("httpProxy", "http://their.proxy 8000");
  Values theirs = current();
  t.run(proxy.restore());
  EXPECT_EQ(current(), theirs);

  // Switched off by hand and the HTTPS proxy changed: what still carries
  // our address goes back, the rest stays theirs.
  const Values before = seed();
  t.run(proxy.enable(8080));
  write("ProxyType", "0");
  write("httpsProxy", "http://secure.corp 443");
  t.run(proxy.restore());
  Values expected = before;
  expected["httpsProxy"] = "http://secure.corp 443";
  EXPECT_EQ(current(), expected);
}

TEST_F(KdeProxyTest, AFileThatCannotBeWrittenFailsTheSwitch) {
  // kwriteconfig reports success even when it could not write: the read
  // back tells.
  std::filesystem::create_directories(dir / "config/kioslaverc");
  auto failure = failureOf(proxy.enable(8080));
  EXPECT_EQ(failure.message(), kNotUpdated);
}

}  // namespace
}  // namespace velt
