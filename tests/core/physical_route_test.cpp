/*
 * Tests resolvePhysicalInterface, which turns a numeric host into the name of the hardware
 * interface its route leaves by. The fixture writes a shell script at the ip path settings() hands
 * over, beside a private net directory and a virtual clock, and runs each task on a TestLoop.
 * Non-numeric hosts fail with kNotNumeric before the script runs; otherwise the first route's dev
 * in the JSON answer must name a net entry with a device directory. Other refusals carry
 * kNotPhysical, unreadable answers surface as boost system errors, and a six-second query fails
 * with TimeoutError.
 */
#include "app/core/physical_route.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include "app/core/core_failure.h"
#include "app/loop/async.h"
#include "tests/support/background.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"
#include "tests/support/virtual_clock.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using test::TemporaryDirectory;
using test::TestLoop;
using test::VirtualClock;

// kNotNumeric is for refused host strings, kNotPhysical for every other refusal shown here,
// NoRouteFailure included.
constexpr const char* kNotNumeric = "桌面直连当前仅支持已签名的数值 IP 端点";
constexpr const char* kNotPhysical = "无法确认节点走本机物理网络，未借用其他 VPN 或代理连接";

// A stand-in `ip` that records its arguments, prints a prepared answer and
// exits with a prepared code, and a system-interface directory of our own.
class PhysicalRoute : public ::testing::Test {
 protected:
  // The script writes each argument on its own line to `arguments`, prints the prepared answer and
  // exits with the given code; `arguments` appearing at all shows a query ran.
  void fakeIp(const std::string& answer, int exitCode = 0) {
    dir.write("answer", answer);
    dir.write("ip",
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > '" + (dir / "arguments").string() + "'\n"
              "cat '" + (dir / "answer").string() + "'\n"
              "exit " + std::to_string(exitCode) + "\n",
              true);
  }

  // Hardware is told from virtual by the `device` entry under net/<name>; names never created have
  // no directory at all.
  void interface(const std::string& name, bool hardware) {
    std::filesystem::create_directories(dir / "net" / name);
    if (hardware) std::filesystem::create_directories(dir / "net" / name / "device");
  }

  // The clock is a fixture member, so it outlives every query built from these settings and
  // decides the six-second bound.
  PhysicalRouteSettings settings() { return {(dir / "ip").string(), (dir / "net").string(), &clock}; }

  std::string resolve(const std::string& host) { return t.run(resolvePhysicalInterface(host, settings())); }

  std::optional<std::vector<std::string>> recordedArguments() {
    if (!std::filesystem::exists(dir / "arguments")) return std::nullopt;
    std::vector<std::string> arguments;
    std::istringstream lines(dir.read("arguments"));
    for (std::string line; std::getline(lines, line);) arguments.push_back(line);
    return arguments;
  }

  // On acceptance the test is marked failed and a CoreFailure with message "accepted" comes back,
  // so the caller's checks fail as well.
  CoreFailure failureOf(const std::string& host) {
    try {
      resolve(host);
    } catch (const CoreFailure& failure) {
      return failure;
    }
    ADD_FAILURE() << host << " was accepted";
    return CoreFailure("accepted");
  }

  TestLoop t;
  VirtualClock clock;
  TemporaryDirectory dir;
};

// Names, an empty string, a three-part IPv4, surrounding spaces, an appended shell command,
// brackets and IPv6 zone suffixes are all refused, not retryable, and ip never runs.
TEST_F(PhysicalRoute, HostNamesAreRefusedBeforeAnyQuery) {
  fakeIp(R"([{"dev":"eth0"}])");
  interface("eth0", true);
  for (std::string host : {"node.example.com", "", "10.0.0", " 10.0.0.1", "10.0.0.1 ", "10.0.0.1;id",
                           "[2001:db8::1]", "fe80::1%eth0", "2001:db8::1%1"}) {
    auto failure = failureOf(host);
    EXPECT_EQ(failure.message(), kNotNumeric) << host;
    EXPECT_FALSE(failure.retryable()) << host;
  }
  EXPECT_EQ(recordedArguments(), std::nullopt);
}

// IPv4 gets no family flag; IPv6 adds -6 before -json and is lowercased and compressed, so
// 2001:DB8:0:0::0:1 becomes 2001:db8::1, while an IPv4-mapped address keeps its dotted form.
TEST_F(PhysicalRoute, AsksForTheRouteToTheCanonicalAddress) {
  fakeIp(R"([{"dst":"x","dev":"eth0","prefsrc":"y"}])");
  interface("eth0", true);
  struct Case {
    std::string host;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases{
      {"10.1.2.3", {"-json", "route", "get", "10.1.2.3"}},
      {"2001:DB8:0:0::0:1", {"-6", "-json", "route", "get", "2001:db8::1"}},
      {"::ffff:192.0.2.1", {"-6", "-json", "route", "get", "::ffff:192.0.2.1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.host), "eth0") << c.host;
    EXPECT_EQ(recordedArguments(), c.arguments) << c.host;
  }
}

TEST_F(PhysicalRoute, AcceptsOnlyAPlainNameOfAHardwareBackedInterface) {
  // 32 characters pass and 33 fail although both have a device entry, so the length limit is
  // checked apart from the directory.
  const std::string longest(32, 'a');
  const std::string tooLong(33, 'a');
  interface("eth0", true);
  interface("wlp2s0:1", true);
  interface(longest, true);
  interface(tooLong, true);
  interface("eth 0", true);
  interface("up/eth0", true);
  interface("tun0", false);
  interface("br-lan", false);

  struct Case {
    std::string answer;
    std::optional<std::string> accepted;
  };
  // Only a JSON array whose first element is an object with a string dev can succeed; other shapes
  // get kNotPhysical.
  const std::vector<Case> cases{
      {R"([{"dev":"eth0"}])", "eth0"},
      {R"([{"dev":"wlp2s0:1"}])", "wlp2s0:1"},
      {R"([{"dev":")" + longest + R"("}])", longest},
      // Virtual interfaces, or none at all under the system directory.
      {R"([{"dev":"tun0"}])", std::nullopt},
      {R"([{"dev":"br-lan"}])", std::nullopt},
      {R"([{"dev":"wg7"}])", std::nullopt},
      // Only the first route counts.
      {R"([{"dev":"tun0"},{"dev":"eth0"}])", std::nullopt},
      // Names outside the pattern, even where a device entry exists.
      {R"([{"dev":")" + tooLong + R"("}])", std::nullopt},
      {R"([{"dev":"eth 0"}])", std::nullopt},
      {R"([{"dev":"up/eth0"}])", std::nullopt},
      {R"([{"dev":"eth0\n"}])", std::nullopt},
      {R"([{"dev":""}])", std::nullopt},
      // Answers without a usable first route.
      {R"([])", std::nullopt},
      {R"({"dev":"eth0"})", std::nullopt},
      {R"(["eth0"])", std::nullopt},
      {R"([{"dev":7}])", std::nullopt},
      {R"([{"interface":"eth0"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    fakeIp(c.answer);
    if (c.accepted) {
      EXPECT_EQ(resolve("192.0.2.10"), *c.accepted) << c.answer;
    } else {
      auto failure = failureOf("192.0.2.10");
      EXPECT_EQ(failure.message(), kNotPhysical) << c.answer;
      EXPECT_FALSE(failure.retryable()) << c.answer;
    }
  }
}

TEST_F(PhysicalRoute, AFailedQueryMeansNoInterface) {
  interface("eth0", true);
  // The non-zero exit outweighs an answer that would otherwise be accepted.
  fakeIp(R"([{"dev":"eth0"}])", 2);
  EXPECT_EQ(failureOf("192.0.2.10").message(), kNotPhysical);
}

TEST_F(PhysicalRoute, NoRouteAtAllIsToldApartFromARouteThatIsNotPhysical) {
  interface("eth0", true);
  // The user reads Chinese; `ip` would answer in it.
  test::EnvironmentVariable language("LC_ALL", "zh_CN.UTF-8");
  // The script prints English only when LC_ALL is C, so the first case passes only if ip runs in
  // the C locale despite this setting.
  const std::string kernelAnswer =
      "if [ \"$LC_ALL\" = C ]; then echo 'RTNETLINK answers: Network is unreachable' >&2;"
      " else echo 'RTNETLINK answers: 网络不可达' >&2; fi\nexit 2\n";
  struct Case {
    std::string what;
    std::string script;
    bool noRoute;
  };
  // Only the unreachable-network words on standard error give NoRouteFailure; the other three stay
  // a plain CoreFailure.
  const std::vector<Case> cases{
      {"no route left, asked in the C locale", kernelAnswer, true},
      {"an unreachable route someone set up", "echo 'RTNETLINK answers: No route to host' >&2\nexit 2\n", false},
      {"a failure that says nothing", "exit 2\n", false},
      {"the words on standard output", "echo 'Network is unreachable'\nexit 2\n", false},
  };
  for (const auto& c : cases) {
    dir.write("ip", "#!/bin/sh\n" + c.script, true);
    try {
      resolve("192.0.2.10");
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const NoRouteFailure& failure) {
      EXPECT_TRUE(c.noRoute) << c.what;
      EXPECT_EQ(failure.host(), "192.0.2.10");
      // The same words for the user; the state tells it apart.
      EXPECT_EQ(failure.message(), kNotPhysical);
      EXPECT_FALSE(failure.retryable());
    } catch (const CoreFailure& failure) {
      EXPECT_FALSE(c.noRoute) << c.what;
      EXPECT_EQ(failure.message(), kNotPhysical) << c.what;
    }
  }
}

// The real `ip` in a network namespace of its own, which has no route at
// all: what a machine off the network answers, for both address families.
TEST_F(PhysicalRoute, TheRealIpOffTheNetworkFindsNoRoute) {
  // unshare -n needs privileges; without them the test is skipped, not failed.
  if (std::system("unshare -n true 2>/dev/null") != 0) GTEST_SKIP() << "needs a network namespace of its own (root)";
  dir.write("ip", "#!/bin/sh\nexec unshare -n ip \"$@\"\n", true);
  for (std::string host : {"192.0.2.10", "2001:db8::1"}) {
    try {
      resolve(host);
      ADD_FAILURE() << host << " was accepted";
    } catch (const NoRouteFailure& failure) {
      EXPECT_EQ(failure.host(), host);
    } catch (const std::exception& failure) {
      ADD_FAILURE() << host << ": " << failure.what();
    }
  }
}

TEST_F(PhysicalRoute, QueriesThatCannotBeReadArePassedOn) {
  interface("eth0", true);
  // Text that is not JSON escapes as boost::system::system_error, not as a CoreFailure.
  fakeIp("Error: any valid prefix is expected rather than \"x\".\n");
  try {
    resolve("192.0.2.10");
    ADD_FAILURE() << "undecodable answer accepted";
  } catch (const CoreFailure& failure) {
    ADD_FAILURE() << "turned into " << failure.message();
  } catch (const boost::system::system_error&) {
  }

  std::filesystem::remove(dir / "ip");
  EXPECT_THROW(resolve("192.0.2.10"), boost::system::system_error);
}

TEST_F(PhysicalRoute, TheQueryIsBoundedBySixSecondsAndThenKilled) {
  const auto pidFile = dir / "pid";
  // The pid goes to a temporary file renamed into place, so the reader never sees a half-written
  // number; exec keeps that pid for sleep.
  dir.write("ip", "#!/bin/sh\necho $$ > '" + pidFile.string() + ".tmp'\nmv '" + pidFile.string() + ".tmp' '" +
                      pidFile.string() + "'\nexec sleep 1000\n",
            true);
  test::Background resolving(resolvePhysicalInterface("192.0.2.10", settings()));
  t.runUntil([&] { return std::filesystem::exists(pidFile); });
  const int pid = std::stoi(dir.read("pid"));

  // One millisecond short of six seconds the query is pending; the last millisecond ends it with
  // TimeoutError.
  clock.advance(5999ms);
  EXPECT_FALSE(resolving.done());
  clock.advance(1ms);
  ASSERT_TRUE(resolving.done());
  EXPECT_TRUE(resolving.failure<TimeoutError>());
  // Waits until the pid no longer exists, showing the timed-out process was killed.
  t.runUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

TEST_F(PhysicalRoute, TheRealRouteToLoopbackIsNotPhysical) {
  auto failure = [&] {
    try {
      t.run(resolvePhysicalInterface("127.0.0.1"));
    } catch (const CoreFailure& failure) {
      return failure;
    }
    return CoreFailure("accepted");
  }();
  EXPECT_EQ(failure.message(), kNotPhysical);
}

}  // namespace
}  // namespace velt
