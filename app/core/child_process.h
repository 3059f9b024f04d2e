#pragma once
// Child processes on the one loop: arguments as a vector (never a shell),
// an inherited or exact environment, piped standard streams, and the exit
// awaited without ever blocking: the child's pidfd says when it has ended,
// and only then is it reaped, without waiting. This is the one place that
// starts and reaps children.

#include <cstddef>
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

// What happens to a child's standard output or standard error. Both are
// always read, so neither pipe can fill and stall the child.
enum class ChildOutput { discard, capture };

// Whether a child ends with this program when it dies without stopping it
// (SIGKILL, a crash), or runs on in a session of its own.
enum class ChildLifetime { endsWithProgram, outlivesProgram };

struct ChildOptions {
  // An absolute path, or a bare name looked up on the program's PATH.
  std::string program;
  std::vector<std::string> arguments;
  // The child's whole environment when set; the program's own when not.
  std::optional<Environment> environment;
  ChildOutput output = ChildOutput::discard;
  // An open descriptor of `program` to start instead of the path, so that
  // the file that was checked is the file that runs. Borrowed: it only has
  // to stay open until start() returns. -1 for none.
  int executableDescriptor = -1;
  ChildLifetime lifetime = ChildLifetime::endsWithProgram;
  // The most standard output kept when captured. A child that prints more
  // is killed, so it counts as failed, and its output is cut there.
  std::size_t outputLimit = 4 * 1024 * 1024;
  // Standard error, discarded unless captured. Captured, it is kept up to
  // `outputLimit` and the rest is dropped; it never ends the child.
  ChildOutput errors = ChildOutput::discard;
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
// graceful stop keeps the handle until `wait()` completes; a child that
// outlives the program is left to run instead. A child that ends with the
// program gets SIGTERM when this program dies without stopping it. A child
// inherits no descriptor but its three standard streams. Must not outlive
// the MainLoop.
class ChildProcess {
 public:
  // Starts the child on the loop. Throws boost::system::system_error when
  // the program is not found, is not executable or cannot be started
  // (with the errno of the step that failed: EMFILE, EAGAIN and ENOMEM say
  // this machine ran short, not that the program is wrong). A child that
  // started but could not be handed to the loop is killed, and reaped
  // without blocking the loop, before the failure is thrown.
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

  // The standard error kept, once closed as `output()`. Empty unless its
  // capture was asked for.
  asio::awaitable<std::string> errors();

  // Writes `text` to the child's standard input and closes it. Throws
  // std::runtime_error("stdio is not connected") when standard input was
  // already closed, and boost::system::system_error when the child stopped
  // reading (the pipe broke). Cancelling aborts the write and closes stdin.
  asio::awaitable<void> writeStdinAndClose(std::string text);

  // Writes `text` to the child's standard input and keeps it open, for a
  // child that is talked to in turns. Throws as writeStdinAndClose.
  asio::awaitable<void> writeStdin(std::string text);
  // Closes standard input, so the child reads its end; idempotent.
  void closeStdin() noexcept;

  // The captured standard output up to its first line break, once that has
  // arrived (without the break); none when the output ended without one.
  // Cancellable as `wait()`.
  asio::awaitable<std::optional<std::string>> firstOutputLine();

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

inline constexpr std::size_t commandOutputLimit = 64 * 1024;

struct CommandResult {
  ExitStatus exit;
  std::string output;
  // Standard error, when its capture was asked for.
  std::string errors;
};

struct CommandOptions {
  // The command's whole environment when set; the program's own when not.
  std::optional<Environment> environment;
  ChildOutput errors = ChildOutput::discard;
};

// Runs `program` with `arguments` and an empty standard input, and
// completes once it has exited and closed its standard output (and its
// standard error, when captured). The tools it runs answer in a few lines:
// output beyond `commandOutputLimit` kills the command, so it ends as
// failed. Start failures are thrown as by ChildProcess::start. No time limit
// of its own: cancelling it kills the child.
asio::awaitable<CommandResult> runCommand(std::string program, std::vector<std::string> arguments,
                                          CommandOptions options = {});

}  // namespace velt
