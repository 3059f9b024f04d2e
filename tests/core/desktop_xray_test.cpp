#include "app/core/desktop_xray.h"

#include <gtest/gtest.h>

#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"

namespace velt {
namespace {

TEST(DesktopXray, OffersSystemProxyOnlyOnGnome) {
  const struct {
    std::optional<std::string> desktop;
    bool gnome;
  } cases[] = {
      {"GNOME", true},        {"ubuntu:GNOME", true}, {"gnome-classic", true}, {"Budgie:GNOME", true},
      {"KDE", false},         {"XFCE", false},        {"", false},             {std::nullopt, false},
  };
  test::TestLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop.value_or("<unset>"));
    test::EnvironmentVariable desktop("XDG_CURRENT_DESKTOP", c.desktop);
    std::set<ConnectionMode> expected{ConnectionMode::localProxy};
    if (c.gnome) expected.insert(ConnectionMode::systemProxy);
    EXPECT_EQ(DesktopXray().modes(), expected);
  }
}

TEST(DesktopXray, WithoutACoreStoppingCompletesAtOnce) {
  test::TestLoop loop;
  DesktopXray core;
  bool reported = false;
  auto subscription = core.failures().subscribe([&](const std::string&) { reported = true; });
  loop.run(core.stop());
  loop.run(core.cancelMeasurements());
  loop.runUntilIdle();
  EXPECT_FALSE(reported);
}

}  // namespace
}  // namespace velt
