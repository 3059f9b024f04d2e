// The program on a real Wayland compositor: the fault program (the
// program's own root and state in a GTK application) on GDK's Wayland
// backend, under a headless weston of the test's own, which has no seat.
// A user's journey on screen: the window comes up, the sign-in reaches the
// catalog, the node's details sheet comes up, the connection comes up
// through the stand-in core and goes down, the window closes; and GTK
// prints no critical and no warning on the way.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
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

// GLib's warnings and criticals, whatever the domain ("Gdk-CRITICAL **",
// "** (program:1): WARNING **").
std::vector<std::string> warningsIn(const std::string& printed) {
  std::vector<std::string> found;
  for (const auto& line : linesOf(printed)) {
    if (line.find("CRITICAL **") != std::string::npos || line.find("WARNING **") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

class WaylandJourney : public ::testing::Test {
 protected:
  TestLoop loop;
  TemporaryDirectory scratch;
  ControllerFixture server;
  NodeWorld world{server.controller().fixture()};
  HeadlessWeston weston{loop};
};

TEST_F(WaylandJourney, SignsInConnectsAndDisconnectsOnScreenWithoutAWarning) {
  const auto status = scratch.path() / "status";
  ChildOptions options;
  options.program = faultProgramPath();
  options.arguments = {"program", writeProgramWorld(scratch, server, world).string(), "local", "journey",
                       status.string()};
  options.environment = programEnvironment(scratch.path(), weston.clientEnvironment());
  options.output = ChildOutput::capture;
  auto program = ChildProcess::start(std::move(options));

  // Its standard error comes with its standard output.
  auto printed = std::make_shared<std::optional<std::string>>();
  spawn([](std::shared_ptr<ChildProcess> program,
           std::shared_ptr<std::optional<std::string>> printed) -> asio::awaitable<void> {
    *printed = co_await program->output();
  }(program, printed));
  try {
    loop.runUntil([&] { return *printed && program->exited(); }, 120s);
  } catch (const std::exception&) {
    program->kill();
    FAIL() << "the journey did not end within 120 s; the program reported:" << joined(linesOf(scratch.read("status")))
           << "\nweston logged:\n" << weston.log();
  }

  const auto reported = linesOf(scratch.read("status"));
  EXPECT_TRUE(inOrder(reported, {"display GdkWaylandDisplay without a seat", "presented", "catalog", "details",
                                 "phase connected", "phase disconnected", "exit 0"}))
      << "the program reported:" << joined(reported);
  EXPECT_TRUE(inOrder(reported, {"signed-in", "catalog"})) << "the program reported:" << joined(reported);
  EXPECT_TRUE(program->exitStatus()->success()) << "the program reported:" << joined(reported);
  EXPECT_EQ(warningsIn(**printed), std::vector<std::string>{}) << "the program printed:\n" << **printed;
}

}  // namespace
}  // namespace velt::test
