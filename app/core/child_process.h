#pragma once
// Child processes on the one loop: arguments as a vector (never a shell),
// an inherited or exact environment, piped standard streams, and the exit
// awaited without blocking. Process v2 stays inside child_process.cpp.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/loop/clock.h"

namespace velt {

struct EnvironmentVariable {
  std::string name;
  std::string value;
  friend bool operator==(const EnvironmentVariable&, const EnvironmentVariable&) = default;
};
using Environment = std::vector<EnvironmentVariable>;

// A snapshot of the program's own environment, in its order.
Environment currentEnvironment();

// What happens to a child's standard output. Standard error is always read
// and discarded, so neither pipe can fill and stall the child.
enum class ChildOutput { discard, capture };

struct ChildOptions {
  // An absolute path, or a bare name looked up on the program's PATH.
  std::string program;
  std::vector<std::string> arguments;
  // The child's whole environment when set; the program's own when not.
  std::optional<Environment> environment;
  ChildOutput output = ChildOutput::discard;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;    // meaningful only when `signal` is 0
  int signal = 0;  // the terminating signal, 0 when the child exited
  bool success() const noexcept { return signal == 0 && code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// One started child. The child is reaped as soon as it exits, whether or not
// anybody waits. Dropping the last handle of a child that still runs kills
// it (SIGKILL) and stops reading its output, so an owner that wants a
// graceful stop keeps the handle until `wait()` completes. A child gets
// SIGTERM when this program dies without stopping it (SIGKILL, a crash).
// Must not outlive the MainLoop.
class ChildProcess {
 public:
  // Starts the child on the loop. Throws boost::system::system_error when
  // the program is not found, is not executable or cannot be started.
  static std::shared_ptr<ChildProcess> start(ChildOptions options);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const noexcept;

  // The exit status once the child has exited and been reaped.
  std::optional<ExitStatus> exitStatus() const noexcept;
  bool exited() const noexcept { return exitStatus().has_value(); }

  // Completes when the child has exited. Any number of callers may wait;
  // cancelling one ends only that wait, with asio::error::operation_aborted.
  asio::awaitable<ExitStatus> wait();

  // The whole standard output, once the child (and anything it left
  // holding the pipe) has closed it. Empty unless started with
  // ChildOutput::capture. Cancellable as `wait()`.
  asio::awaitable<std::string> output();

  // Writes `text` to the child's standard input and closes it. Throws
  // std::runtime_error("stdio is not connected") when standard input was
  // already closed, and boost::system::system_error when the child stopped
  // reading (the pipe broke). Cancelling aborts the write and closes stdin.
  asio::awaitable<void> writeStdinAndClose(std::string text);

  // SIGTERM and SIGKILL. Sent through the child's pidfd, so a child that has
  // already been reaped is never confused with a process that reuses its id;
  // both do nothing once the child has exited.
  void terminate() noexcept;
  void kill() noexcept;

  struct State;

 private:
  explicit ChildProcess(std::shared_ptr<State> state) : _state(std::move(state)) {}
  std::shared_ptr<State> _state;
};

struct CommandResult {
  ExitStatus exit;
  std::string output;
};

// Runs `program` with `arguments`, the program's environment and an empty
// standard input, and completes once it has exited and closed its standard
// output. Start failures are thrown as by ChildProcess::start. No time
// limit of its own: cancelling it kills the child.
asio::awaitable<CommandResult> runCommand(std::string program, std::vector<std::string> arguments);

}  // namespace velt
