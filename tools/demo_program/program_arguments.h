#pragma once
// What the demo programs share in reading their command lines: a usage
// message that ends the program, `--name value` options with bare flags
// among them, and decimal numbers with an upper bound.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace velt::tools {

// How a program says it was called wrongly.
struct Usage {
  std::string_view program;   // the name it prints its messages under
  std::string_view synopsis;  // the "usage: ..." lines, each ending in a newline

  // Prints "<program>: <message>" and the synopsis on standard error and
  // exits with status 2.
  [[noreturn]] void fail(const std::string& message) const;
};

// Walks the arguments in order, calling `option(name, value)` for each: a
// name in `flags` stands alone (its value is empty), every other takes the
// argument after it. Fails through `usage` with "missing value for NAME"
// when none follows; names the caller does not know are its to refuse.
using OptionHandler = std::function<void(const std::string& name, const std::string& value)>;
void readOptions(int argc, char** argv, const Usage& usage, std::initializer_list<std::string_view> flags,
                 const OptionHandler& option);

// `text` as a decimal number no larger than `max`; nothing when it is empty,
// negative, larger or followed by anything but digits.
std::optional<std::uint64_t> unsignedNumber(const std::string& text, std::uint64_t max);

}  // namespace velt::tools
