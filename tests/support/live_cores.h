#pragma once
// The cores a test program runs right now, seen from /proc as the program's
// children named xray that have not ended.

#include <vector>

namespace velt::test {

std::vector<int> liveCores();

}  // namespace velt::test
