#pragma once
// Catalogs of many nodes for the demo, tests and benchmarks: copies of the
// demo nodes (every field a controller sends, server traffic and provider
// figures included) under ids and names of their own. Only the originals
// can be granted.

#include <cstddef>

#include "tools/controller/reference_controller.h"

namespace velt::tools {

// `count` catalog items cycling through `demo`: "jp-tokyo-01-7" named
// "东京 01 7", and so on.
json::array manyNodes(const json::array& demo, std::size_t count);

// The bytes of the catalog answer the reference controller sends for
// `nodes` ({"items": [...]}, serialised without spaces).
std::size_t catalogAnswerBytes(const json::array& nodes);

// The most copies of `demo`, as manyNodes makes them, whose catalog answer
// takes at most `answerBytes`: with the client's answer limit, the largest
// catalog a controller can send it.
json::array largestCatalog(const json::array& demo, std::size_t answerBytes);

}  // namespace velt::tools
