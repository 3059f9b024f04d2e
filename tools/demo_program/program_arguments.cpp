/*
 * Helpers for reading a demo program's command line: usage failures that print and exit with
 * status 2, a walk over name and value pairs, and a bounded decimal parser.
 */
#include "tools/demo_program/program_arguments.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velt::tools {

void Usage::fail(const std::string& message) const {
  // The %.*s form prints the string_view fields, which need not end in a null character.
  std::fprintf(stderr, "%.*s: %s\n%.*s", static_cast<int>(program.size()), program.data(), message.c_str(),
               static_cast<int>(synopsis.size()), synopsis.data());
  std::exit(2);
}

void readOptions(int argc, char** argv, const Usage& usage, std::initializer_list<std::string_view> flags,
                 const OptionHandler& option) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      option(name, {});
      continue;
    }
    // A non-flag name takes the next argument whatever it looks like, so "--port --rate" gives
    // --port the value "--rate".
    if (i + 1 >= argc) usage.fail("missing value for " + name);
    option(name, argv[++i]);
  }
}

std::optional<std::uint64_t> unsignedNumber(const std::string& text, std::uint64_t max) {
  // strtoull would quietly wrap a negative number around.
  if (text.empty() || text.find('-') != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // Any character after the digits leaves end short of the terminator, so "80x" is refused.
  if (*end != '\0' || value > max) return std::nullopt;
  return value;
}

}  // namespace velt::tools
