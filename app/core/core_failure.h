#pragma once
// The failure of the local core, the system proxy and the measurements.

#include <stdexcept>
#include <string>

namespace velt {

// `message()` is the finished user-visible text, shown as is. `retryable()`
// is true only for failures on the path through the node (the exit
// verification): the state then tries another node or reconnects.
class CoreFailure : public std::runtime_error {
 public:
  explicit CoreFailure(const std::string& message, bool retryable = false)
      : std::runtime_error(message), _retryable(retryable) {}

  std::string message() const { return what(); }
  bool retryable() const noexcept { return _retryable; }

 private:
  bool _retryable;
};

// A measurement that could not start for a reason of this machine (too few
// descriptors, processes or ports, the core missing or refused), which says
// nothing about the node: the pass stops rather than fail every node left.
class LocalMeasurementFailure final : public CoreFailure {
 public:
  explicit LocalMeasurementFailure(const std::string& message) : CoreFailure(message) {}
};

}  // namespace velt
