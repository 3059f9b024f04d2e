// The programs and resources a connection relies on, failing: gsettings
// failing, hanging or killed at each write of the switch and of the
// restore, `ip` missing, slow, talking nonsense or naming a tunnel, the
// chosen port taken before the core binds it, the core's file replaced
// between its check and its start, and the storage directory read-only or
// full when the device identity is written. Each ends in its message with
// nothing half done: no core, no guard or journal, the user's desktop proxy.
// Stand-ins play the helpers: a gsettings in front of the real one as the
// desktop adapter's program (the guard keeps the real one), an `ip` script
// where the route query looks.

#include <fstream>
#include <set>

#include <glib.h>

#include <boost/asio/ip/tcp.hpp>

#include "app/core/child_process.h"
#include "app/core/proxy_journal.h"
#include "tests/faults/fault_fixture.h"
#include "tests/support/loopback_port.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;
using Tally = FaultTally::Clock;

constexpr const char* kNotUpdated = "GNOME 代理设置未能更新";
constexpr const char* kUnreadable = "当前 GNOME 代理设置不可读取";
constexpr const char* kGeneral = "无法启动 Xray 或完成安全验证，请核对安装和系统权限";
constexpr const char* kNotPhysical = "无法确认节点走本机物理网络，未借用其他 VPN 或代理连接";
constexpr const char* kDidNotStart = "Xray 未能启动本机网络";
constexpr const char* kExitRestored = "Xray 已停止，已恢复本次连接的网络设置";
constexpr const char* kRestoreFailed = "Xray 已停止，网络恢复失败，请在本机检查系统代理或 TUN 网卡";
constexpr const char* kRefusedCore = "Xray 核心校验失败，拒绝运行";
constexpr const char* kNoIdentity = "不能初始化本机设备标识，请检查应用存储权限";

// The order of the writes: the switch writes the values, then the mode; the
// restore writes the mode back first, then the values.
constexpr const char* kSwitchWrites[] = {"http.host", "http.port", "https.host", "https.port", "mode"};
constexpr const char* kRestoreWrites[] = {"mode", "http.host", "http.port", "https.host", "https.port"};
constexpr const char* kActions[] = {"fail", "hang", "killed"};

class HelperTest : public FaultTest {
 protected:
  HelperTest() {
    g_autofree gchar* real = g_find_program_in_path("gsettings");
    const auto plans = scratch.path() / "gsettings";
    std::filesystem::create_directories(plans);
    // gsettings itself, unless the plan names this call (the Nth "get" or
    // "set" since the plan was made): then it exits 1, hangs, or dies of
    // the kill signal.
    scratch.write("bin/gsettings",
                  "#!/bin/sh\n"
                  "dir='" + plans.string() + "'\n"
                  "n=0\n"
                  "[ -f \"$dir/$1.count\" ] && read n < \"$dir/$1.count\"\n"
                  "n=$((n + 1))\n"
                  "echo $n > \"$dir/$1.count\"\n"
                  "if [ -f \"$dir/plan\" ]; then\n"
                  "  while read verb at action; do\n"
                  "    [ \"$verb\" = \"$1\" ] && [ \"$at\" = $n ] || continue\n"
                  "    case $action in\n"
                  "      fail) exit 1 ;;\n"
                  "      hang) exec sleep 600 ;;\n"
                  "      killed) kill -9 $$ ;;\n"
                  "    esac\n"
                  "  done < \"$dir/plan\"\n"
                  "fi\n"
                  "exec '" + std::string(real ? real : "/usr/bin/gsettings") + "' \"$@\"\n",
                  true);
    gsettingsProgram = (scratch.path() / "bin/gsettings").string();
  }

  // From now on the `at`th `verb` ("get", "set") of gsettings does `action`.
  void plan(const std::string& verb, int at, const std::string& action) {
    const auto dir = scratch.path() / "gsettings";
    std::filesystem::remove(dir / "get.count");
    std::filesystem::remove(dir / "set.count");
    std::ofstream(dir / "plan") << verb << ' ' << at << ' ' << action << '\n';
  }
  void noPlan() { std::filesystem::remove(scratch.path() / "gsettings/plan"); }

  void routeAnswer(const std::string& script) { writeExecutable(scratch.path() / "ip", script); }
  void routeAnswersEth0() { routeAnswer("#!/bin/sh\necho '[{\"dev\":\"eth0\"}]'\n"); }

  // A connect that must fail with one of `notices`, leaving nothing and
  // scheduling nothing; `coreStarts` says whether it got as far as the
  // core's test run.
  std::string connectFails(const std::set<std::string>& notices, std::optional<bool> coreStarts = std::nullopt,
                           Tally::duration* took = nullptr) {
    clearRecord();
    const auto started = Tally::now();
    loop.run(state->connect(node(tokyo)), 30s);
    loop.runUntilIdle();
    if (took) *took = Tally::now() - started;
    outcome = state->notice.value_or("");
    if (state->phase != ConnectionPhase::failed) return "not failed";
    if (!notices.contains(outcome)) return "notice " + outcome;
    if (!noReconnect()) return "a reconnect follows";
    if (coreStarts && recordedPid("test").has_value() != *coreStarts) {
      return *coreStarts ? "the core never started" : "a core was started";
    }
    return leftovers(userDesktop());
  }

  // Connects and disconnects again; "" when both went as they should.
  std::string connectsAndDisconnects() {
    loop.run(state->connect(node(tokyo)), 30s);
    if (state->phase != ConnectionPhase::connected) return "then no connection: " + state->notice.value_or("");
    const auto core = corePid();
    if (auto left = leftovers(systemMode() ? switchedDesktop(*observed->real->localHttpPort()) : userDesktop(), core);
        !left.empty()) {
      return "connected: " + left;
    }
    loop.run(state->disconnect(), 30s);
    if (state->phase != ConnectionPhase::disconnected) return "then not disconnected";
    return leftovers(userDesktop());
  }

  std::string outcome;
};

// Runs `run` the case's number of times, tallying what each gave.
void tallyRuns(FaultTally& tally, int runs, const std::function<std::string(Tally::duration&, std::string&)>& run) {
  for (int i = 0; i < runs; ++i) {
    Tally::duration took{};
    std::string outcome;
    const auto failure = run(took, outcome);
    if (failure.empty()) tally.pass(took, outcome);
    else tally.fail(failure);
  }
}

TEST_F(HelperTest, GsettingsFailingAtEachWriteOfTheSwitchUndoesIt) {
  signInWith(ConnectionMode::systemProxy);
  for (int write = 1; write <= 5; ++write) {
    for (const char* action : kActions) {
      // A hung run costs its limit; fewer of those.
      const int runs = faultRuns(std::string(action) == "hang" ? 0.06 : 0.1);
      FaultTally tally("2", std::string("gsettings ") + action + " at switch write " + std::to_string(write) + " (" +
                                kSwitchWrites[write - 1] + ")");
      tallyRuns(tally, runs, [&](Tally::duration& took, std::string& result) {
        plan("set", write, action);
        auto failure = connectFails({kNotUpdated}, true, &took);
        result = outcome;
        noPlan();
        return failure;
      });
    }
  }
  for (const char* action : {"fail", "hang"}) {
    FaultTally tally("2", std::string("gsettings ") + action + " at the switch's first read (mode)");
    tallyRuns(tally, faultRuns(0.06), [&](Tally::duration& took, std::string& result) {
      plan("get", 1, action);
      auto failure = connectFails({kUnreadable}, true, &took);
      result = outcome;
      noPlan();
      return failure;
    });
  }
}

TEST_F(HelperTest, GsettingsFailingAtEachWriteOfTheRestoreIsTriedAgain) {
  signInWith(ConnectionMode::systemProxy);
  auto restoreFails = [&](const std::string& verb, int at, const std::string& action, const char* notice,
                          Tally::duration& took, std::string& result) -> std::string {
    loop.run(state->connect(node(tokyo)), 30s);
    if (state->phase != ConnectionPhase::connected) return "no connection: " + state->notice.value_or("");
    const int core = *corePid();
    plan(verb, at, action);
    const auto started = Tally::now();
    try {
      loop.run(state->disconnect(), 30s);
      return "the disconnect succeeded";
    } catch (const CoreFailure& failure) {
      result = failure.message();
    }
    took = Tally::now() - started;
    noPlan();
    if (result != notice || state->notice != notice || state->phase != ConnectionPhase::failed) {
      return "ended " + result;
    }
    if (!processGone(core) || !liveChildren("xray").empty()) return "the core still runs";
    // Until the desktop is back, the guard holds the journal: a crash now
    // still ends with the user's values.
    if (liveChildren("velt-proxy-guar").size() != 1) return "no guard holds the switch";
    if (!std::filesystem::exists(storage() / proxyJournalFileName)) return "no journal";
    // The user disconnects again.
    loop.run(state->disconnect(), 30s);
    if (state->phase != ConnectionPhase::disconnected || state->notice) return "the second disconnect failed";
    return leftovers(userDesktop());
  };
  for (int write = 1; write <= 5; ++write) {
    for (const char* action : kActions) {
      FaultTally tally("2", std::string("gsettings ") + action + " at restore write " + std::to_string(write) + " (" +
                                kRestoreWrites[write - 1] + ")");
      tallyRuns(tally, faultRuns(std::string(action) == "hang" ? 0.06 : 0.1),
                [&](Tally::duration& took, std::string& result) {
                  return restoreFails("set", write, action, kNotUpdated, took, result);
                });
    }
  }
  for (const char* action : {"fail", "hang"}) {
    FaultTally tally("2", std::string("gsettings ") + action + " at the restore's first read (mode)");
    tallyRuns(tally, faultRuns(0.06), [&](Tally::duration& took, std::string& result) {
      return restoreFails("get", 1, action, kUnreadable, took, result);
    });
  }
}

TEST_F(HelperTest, GsettingsFailingWhenACrashedCoreIsCleanedUpEndsWithoutReconnect) {
  signInWith(ConnectionMode::systemProxy);
  for (const char* action : kActions) {
    FaultTally tally("2", std::string("gsettings ") + action + " at the restore after the core died");
    tallyRuns(tally, faultRuns(0.1), [&](Tally::duration& took, std::string& result) -> std::string {
      loop.run(state->connect(node(tokyo)), 30s);
      if (state->phase != ConnectionPhase::connected) return "no connection: " + state->notice.value_or("");
      plan("set", 1, action);
      const auto started = Tally::now();
      endProcess(*corePid(), CoreEnd::kill);
      loop.runUntil([&] { return state->phase == ConnectionPhase::failed || state->reconnecting(); }, 30s);
      took = Tally::now() - started;
      noPlan();
      result = state->notice.value_or("");
      if (result != kRestoreFailed) return "ended " + result;
      if (!noReconnect()) return "a reconnect follows";
      if (!liveChildren("xray").empty()) return "a core still runs";
      if (liveChildren("velt-proxy-guar").size() != 1) return "no guard holds the switch";
      loop.run(state->disconnect(), 30s);
      if (state->phase != ConnectionPhase::disconnected) return "the disconnect failed";
      return leftovers(userDesktop());
    });
  }
}

TEST_F(HelperTest, TheRouteQueryMissingSlowOrWrongFailsBeforeAnyCore) {
  signInWith(ConnectionMode::localProxy);
  struct Case {
    const char* name;
    std::string script;  // empty: no `ip` at all
    const char* notice;  // none: it connects
    double share;
  };
  const std::vector<Case> cases{
      {"ip missing", "", kGeneral, 0.1},
      {"ip answering after 2 s", "#!/bin/sh\nsleep 2\necho '[{\"dev\":\"eth0\"}]'\n", nullptr, 0.06},
      {"ip hanging past its 6 s", "#!/bin/sh\nexec sleep 600\n", kGeneral, 0.06},
      {"ip answering with no JSON", "#!/bin/sh\necho 'Error: any valid prefix is expected.'\n", kGeneral, 0.1},
      {"ip answering invalid UTF-8", "#!/bin/sh\nprintf '[{\"dev\":\"eth\\377\"}]\\n'\n", kGeneral, 0.1},
      {"ip answering JSON of another shape", "#!/bin/sh\necho '{\"dev\":\"eth0\"}'\n", kNotPhysical, 0.1},
      {"ip answering without end", "#!/bin/sh\nexec yes '[{\"dev\":\"eth0\"}]'\n", kNotPhysical, 0.1},
      {"ip failing with a route", "#!/bin/sh\necho '[{\"dev\":\"eth0\"}]'\nexit 2\n", kNotPhysical, 0.1},
      {"ip naming a tunnel device", "#!/bin/sh\necho '[{\"dev\":\"tun0\"}]'\n", kNotPhysical, 0.1},
      {"ip naming a path", "#!/bin/sh\necho '[{\"dev\":\"../eth0\"}]'\n", kNotPhysical, 0.1},
  };
  std::filesystem::create_directories(scratch.path() / "net/tun0");
  for (const auto& c : cases) {
    FaultTally tally("2", c.name);
    tallyRuns(tally, faultRuns(c.share), [&](Tally::duration& took, std::string& result) -> std::string {
      if (c.script.empty()) std::filesystem::remove(scratch.path() / "ip");
      else routeAnswer(c.script);
      std::string failure;
      if (c.notice) {
        failure = connectFails({c.notice}, false, &took);
        result = outcome;
      } else {
        const auto started = Tally::now();
        failure = connectsAndDisconnects();
        took = Tally::now() - started;
        result = "connected";
      }
      routeAnswersEth0();
      // No query of ours outlives its limit.
      if (failure.empty() && !liveChildren("sleep").empty()) failure = "the route query still runs";
      return failure;
    });
  }
}

TEST_F(HelperTest, APortTakenBeforeTheCoreBindsItFailsTheConnectOnly) {
  // The supervisor picks the HTTP port, then the SOCKS port; whichever
  // `victim` names is taken by another program before the core starts.
  int victim = -1;
  int picked = 0;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> squatters;
  tuneCore = [&, base = tuneCore](XraySettings& settings) {
    base(settings);
    settings.portPicker = [&] {
      const auto port = unsharedLoopbackPort();
      if (picked++ == victim) {
        squatters.push_back(std::make_unique<asio::ip::tcp::acceptor>(
            loopExecutor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port)));
      }
      return port;
    };
  };
  signInWith(ConnectionMode::localProxy);
  for (int which : {0, 1}) {
    FaultTally tally("2", which == 0 ? "HTTP port taken before the core starts" : "SOCKS port taken before the core starts");
    tallyRuns(tally, faultRuns(0.1), [&](Tally::duration& took, std::string& result) -> std::string {
      victim = which;
      picked = 0;
      auto failure = connectFails({kDidNotStart, kExitRestored}, true, &took);
      result = outcome;
      squatters.clear();
      victim = -1;
      if (!failure.empty()) return failure;
      // The next connect picks free ports again.
      return connectsAndDisconnects();
    });
  }
}

TEST_F(HelperTest, TheCoreReplacedAfterItsCheckIsNotWhatRuns) {
  // The pinned core in a folder of its own, and a look-alike that would
  // leave a mark if it ever ran.
  const auto folder = scratch.path() / "core";
  std::filesystem::create_directories(folder);
  const auto built = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "xray";
  const auto marker = scratch.path() / "impostor-ran";
  const auto impostor = scratch.write("impostor", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 0\n", true);
  tuneCore = [&, base = tuneCore](XraySettings& settings) {
    base(settings);
    settings.executableDirectory = folder;
  };
  signInWith(ConnectionMode::localProxy);
  for (const char* how : {"replaced", "removed"}) {
    FaultTally tally("2", std::string("the core ") + how + " between its check and its start");
    tallyRuns(tally, faultRuns(0.1), [&](Tally::duration& took, std::string& result) -> std::string {
      std::filesystem::copy_file(built, folder / "xray", std::filesystem::copy_options::overwrite_existing);
      std::filesystem::copy_file(impostor, scratch.path() / "impostor-ready",
                                 std::filesystem::copy_options::overwrite_existing);
      // The route query runs after the check and before the core starts.
      const std::string swap = std::string(how) == "replaced"
                                   ? "mv '" + (scratch.path() / "impostor-ready").string() + "' '" +
                                         (folder / "xray").string() + "'\n"
                                   : "rm '" + (folder / "xray").string() + "'\n";
      routeAnswer("#!/bin/sh\n" + swap + "echo '[{\"dev\":\"eth0\"}]'\n");
      clearRecord();
      const auto started = Tally::now();
      loop.run(state->connect(node(tokyo)), 30s);
      took = Tally::now() - started;
      routeAnswersEth0();
      if (state->phase != ConnectionPhase::connected) return "not connected: " + state->notice.value_or("");
      // Both runs were the checked build, started from the file it was
      // read from, which no longer has a name.
      const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(*corePid()) + "/exe").string();
      if (!exe.ends_with(" (deleted)")) return "the core runs from " + exe;
      if (recordedPid("run") != corePid() || !recordedPid("test")) return "not the checked core";
      if (std::filesystem::exists(marker)) return "the impostor ran";
      result = "connected with the checked file";
      loop.run(state->disconnect(), 30s);
      if (auto left = leftovers(userDesktop()); !left.empty()) return left;
      // What the name holds now is checked anew, and refused or missing.
      if (std::string(how) == "replaced") {
        auto failure = connectFails({kRefusedCore}, false);
        if (!failure.empty()) return "then: " + failure;
        if (std::filesystem::exists(marker)) return "the impostor ran";
      }
      return "";
    });
  }
}

TEST_F(HelperTest, TheStorageDirectoryReadOnlyOrFullWhenTheIdentityIsWritten) {
  // The identity is written at start-up, before any core: the fault
  // program does it in a mount namespace of its own, where the storage
  // directory is a small file system, read-only or full.
  const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fault_program";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "built with the user interface only";
  auto start = [&](const char* how) {
    auto run = loop.run(runCommand(program.string(), {"identity", how}), 30s);
    while (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
    return run.output;
  };
  if (const auto probe = start("read-only"); probe.starts_with("unsupported")) GTEST_SKIP() << probe;
  for (const char* how : {"read-only", "full"}) {
    FaultTally tally("2", std::string("storage directory ") + how + " when the identity is written");
    tallyRuns(tally, faultRuns(0.2), [&](Tally::duration& took, std::string& result) -> std::string {
      const auto started = Tally::now();
      const auto output = start(how);
      took = Tally::now() - started;
      // The notice, then what the directory holds.
      if (output != std::string(kNoIdentity) + "\nleft: (nothing)") return "ended with: " + output;
      result = kNoIdentity;
      return "";
    });
  }
}

}  // namespace
}  // namespace velt::test
