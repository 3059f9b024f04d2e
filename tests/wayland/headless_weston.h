#pragma once
// A Wayland compositor of the test's own: weston on its headless backend,
// which has one virtual output and no input devices, so no seat (as a
// headless session or a kiosk has none), listening in a runtime directory
// of its own (0700). Construct it after the TestLoop. It is ready when the
// constructor returns: weston says so itself, once it listens (READY=1 from
// its systemd-notify module, on a datagram socket of ours). It ends with
// the object, and, a child that ends with the program, with the test
// process however that ends.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/core/child_process.h"
#include "tests/support/temp_environment.h"
#include "tests/support/test_loop.h"

namespace velt::test {

class HeadlessWeston {
 public:
  explicit HeadlessWeston(TestLoop& loop);
  ~HeadlessWeston();
  HeadlessWeston(const HeadlessWeston&) = delete;
  HeadlessWeston& operator=(const HeadlessWeston&) = delete;

  // What a GTK client's environment needs to use this compositor, and only
  // it: GDK's Wayland backend, this display, no X display to fall back to.
  std::map<std::string, std::optional<std::string>> clientEnvironment() const;

  // What weston logged, for a failure's message.
  std::string log() const;

 private:
  TestLoop& _loop;
  TemporaryDirectory _runtime;
  std::shared_ptr<ChildProcess> _weston;
};

}  // namespace velt::test
