// The program on a real Wayland compositor: GDK's Wayland backend under a
// headless weston of the test's own, which has no seat, as a headless
// session or a kiosk has none.
//
// The journey: the fault program (the program's own root and state in a
// GTK application) taken as a user takes it, on screen. The window comes
// up, the sign-in reaches the catalog, the node's details sheet comes up,
// the connection comes up through the stand-in core and goes down, the
// window closes; and GTK prints no warning and no critical on the way.
//
// What goes unprinted there: only GDK's reports of the missing seat, which
// GTK 3 makes wherever it asks for the keyboard or the pointer; the same
// text from another domain, and GDK's other reports, are printed.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/child_process.h"
#include "app/loop/async.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/node_world.h"
#include "tests/support/program_world.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"
#include "tests/wayland/headless_weston.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

// Whether `expected` occur in `lines` in this order, with anything between.
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  auto at = lines.begin();
  for (const auto& line : expected) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

// GLib's warnings and criticals in `printed`, whatever the domain, as
// "Gdk-CRITICAL: message" (without the program, its id and the time), or
// as printed where the line has another form.
std::vector<std::string> warningsIn(const std::string& printed) {
  static const std::regex logged(R"(^(?:\*\* )?\([^)]*\): (\S*(?:WARNING|CRITICAL)) \*\*: [0-9:.]+: (.*)$)");
  std::vector<std::string> found;
  for (const auto& line : linesOf(printed)) {
    if (line.find("WARNING **") == std::string::npos && line.find("CRITICAL **") == std::string::npos) continue;
    std::smatch match;
    found.push_back(std::regex_match(line, match, logged) ? match[1].str() + ": " + match[2].str() : line);
  }
  return found;
}

// What `program` printed (standard error included) by the time it ended,
// or none if that took longer than `limit`.
std::optional<std::string> printedUntilEnd(TestLoop& loop, const std::shared_ptr<ChildProcess>& program,
                                           std::chrono::seconds limit) {
  auto printed = std::make_shared<std::optional<std::string>>();
  spawn([](std::shared_ptr<ChildProcess> program,
           std::shared_ptr<std::optional<std::string>> printed) -> asio::awaitable<void> {
    *printed = co_await program->output();
  }(program, printed));
  try {
    loop.runUntil([&] { return *printed && program->exited(); }, limit);
  } catch (const std::exception&) {
    program->kill();
    return std::nullopt;
  }
  return *printed;
}

class WaylandTest : public ::testing::Test {
 protected:
  // A program of the test build on this compositor, its standard output
  // captured.
  std::shared_ptr<ChildProcess> start(const std::string& name, std::vector<std::string> arguments = {}) {
    ChildOptions options;
    options.program = testProgramPath(name);
    options.arguments = std::move(arguments);
    options.environment = programEnvironment(scratch.path(), weston.clientEnvironment());
    options.output = ChildOutput::capture;
    return ChildProcess::start(std::move(options));
  }

  TestLoop loop;
  TemporaryDirectory scratch;
  HeadlessWeston weston{loop};
};

class WaylandJourney : public WaylandTest {
 protected:
  ControllerFixture server;
  NodeWorld world{server.controller().fixture()};
};

TEST_F(WaylandJourney, SignsInConnectsAndDisconnectsOnScreenWithoutAWarning) {
  auto program = start("fault_program", {"program", writeProgramWorld(scratch, server, world).string(), "local",
                                         "journey", (scratch.path() / "status").string()});
  const auto printed = printedUntilEnd(loop, program, 45s);
  const auto reported = linesOf(scratch.read("status"));
  ASSERT_TRUE(printed) << "the journey did not end within 45 s; the program reported:" << joined(reported)
                       << "\nweston logged:\n" << weston.log();

  EXPECT_TRUE(inOrder(reported, {"display GdkWaylandDisplay without a seat", "presented", "catalog", "details",
                                 "phase connected", "phase disconnected", "exit 0"}))
      << "the program reported:" << joined(reported);
  EXPECT_TRUE(inOrder(reported, {"signed-in", "catalog"})) << "the program reported:" << joined(reported);
  EXPECT_TRUE(program->exitStatus()->success()) << "the program reported:" << joined(reported);
  EXPECT_EQ(warningsIn(*printed), std::vector<std::string>{}) << "the program printed:\n" << *printed;
}

TEST_F(WaylandTest, OnlyGdkReportsOfTheMissingSeatGoUnprinted) {
  auto probe = start("seatless_log_probe");
  const auto printed = printedUntilEnd(loop, probe, 30s);
  ASSERT_TRUE(printed) << "the probe did not end within 30 s";
  EXPECT_TRUE(probe->exitStatus()->success()) << *printed;
  EXPECT_TRUE(inOrder(linesOf(*printed), {"display GdkWaylandDisplay without a seat"})) << *printed;
  EXPECT_EQ(warningsIn(*printed),
            (std::vector<std::string>{"Gtk-CRITICAL: gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed",
                                      "Gdk-CRITICAL: gdk_window_get_width: assertion 'GDK_IS_WINDOW (window)' failed"}))
      << *printed;
}

}  // namespace
}  // namespace velt::test
