#include "fuzz/support/fuzz_loop.h"

namespace velt::fuzz {

MainLoop& fuzzLoop() {
  // Never destroyed: libFuzzer may end the process from any point, and the
  // loop must outlive every static that still holds I/O objects.
  static auto* loop = new MainLoop();
  return *loop;
}

}  // namespace velt::fuzz
