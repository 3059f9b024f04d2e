#include "tests/support/test_loop.h"

#include <string>

#include <glib.h>

namespace velt::test {

void TestLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  // Blocking iterations wake at least this often to look at the guard.
  const guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  struct RemoveTick {
    guint id;
    ~RemoveTick() { g_source_remove(id); }
  } removeTick{tick};
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("test loop guard of " + std::to_string(guard.count()) + " ms passed");
    }
    _loop.iterate(true);
  }
}

}  // namespace velt::test
