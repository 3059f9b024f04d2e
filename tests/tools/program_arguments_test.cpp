// The demo programs' command-line reading: numbers within bounds, options
// in order with bare flags among them, and the usage failure.

#include "tools/demo_program/program_arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velt::tools {
namespace {

TEST(ProgramArgumentsTest, ReadsDecimalNumbersWithinTheirBound) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases{
      {"0", 0},          {"65535", 65535}, {"65536", std::nullopt}, {"", std::nullopt},
      {"-1", std::nullopt}, {"-0", std::nullopt}, {"12x", std::nullopt}, {"x", std::nullopt},
      // Far past 64 bits: strtoull saturates, and that is above the bound.
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unsignedNumber(c.text, 65535), c.expected) << '"' << c.text << '"';
}

std::vector<char*> argv(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  return pointers;
}

constexpr Usage kUsage{.program = "demo", .synopsis = "usage: demo --port N [--flag]\n"};

TEST(ProgramArgumentsTest, HandsOptionsOverInOrderWithFlagsStandingAlone) {
  std::vector<std::string> words{"demo", "--port", "1", "--flag", "--name", "--flag"};
  auto pointers = argv(words);
  std::vector<std::pair<std::string, std::string>> seen;
  readOptions(static_cast<int>(pointers.size()), pointers.data(), kUsage, {"--flag"},
              [&](const std::string& name, const std::string& value) { seen.emplace_back(name, value); });
  // A flag's name after an option is that option's value.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"--port", "1"}, {"--flag", ""}, {"--name", "--flag"}};
  EXPECT_EQ(seen, expected);
}

TEST(ProgramArgumentsDeathTest, AMissingValueEndsWithTheUsage) {
  std::vector<std::string> words{"demo", "--flag", "--port"};
  auto pointers = argv(words);
  EXPECT_EXIT(readOptions(static_cast<int>(pointers.size()), pointers.data(), kUsage, {"--flag"},
                          [](const std::string&, const std::string&) {}),
              testing::ExitedWithCode(2), "^demo: missing value for --port\nusage: demo --port N \\[--flag\\]\n$");
}

}  // namespace
}  // namespace velt::tools
