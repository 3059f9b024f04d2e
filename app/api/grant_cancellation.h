#pragma once
// The cancel handle of one grant request. The application state creates a
// handle per request and may cancel it at any moment; the grant request
// attaches its stop action while it runs.

#include <functional>
#include <utility>

namespace velt {

class GrantCancellation {
 public:
  GrantCancellation() = default;
  GrantCancellation(const GrantCancellation&) = delete;
  GrantCancellation& operator=(const GrantCancellation&) = delete;

  bool cancelled() const noexcept { return _cancelled; }

  // Marks the handle cancelled and runs the attached stop action, if any.
  // Safe at any time and any number of times: a cancelled idle handle makes
  // its next grant fail at once.
  void cancel() {
    _cancelled = true;
    if (_attached) {
      auto action = _attached;
      action();
    }
  }

  // Used by the grant request while it runs.
  bool attached() const noexcept { return static_cast<bool>(_attached); }
  void attach(std::function<void()> action) { _attached = std::move(action); }
  void detach() { _attached = nullptr; }

 private:
  bool _cancelled = false;
  std::function<void()> _attached;
};

}  // namespace velt
