#pragma once
// A catalog of many nodes that can all be granted and measured, each
// leaving from an exit address of its own, for tests, benchmarks and the
// demo of a large catalog.

#include <cstddef>
#include <string>

#include "tools/controller/reference_controller.h"

namespace velt::tools {

// The exit address of measurable node `index` (from 0): 127.0.2.1 on, 250
// to a block, so that every node's trace reports its own exit.
std::string measurableExit(std::size_t index);

// The demo account and usage with `count` measurable nodes ("node-0001",
// ...) in place of the demo nodes, all in Japan, each profile with port 0
// until its stand-in node listens.
Fixture measurableFixture(std::size_t count);

}  // namespace velt::tools
