#include "app/core/child_process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "app/core/process_spawn.h"
#include "app/loop/async.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace velt {

using Executor = asio::any_io_executor;

struct ChildProcess::State {
  explicit State(const Executor& ex) : pidfd(ex), stdinPipe(ex), stdoutPipe(ex), stderrPipe(ex) {}

  // Readable once the child has ended; closed once it is reaped, so that
  // nothing signals or waits for a process id that may be reused.
  asio::posix::stream_descriptor pidfd;
  int pid = -1;
  ChildLifetime lifetime = ChildLifetime::endsWithProgram;
  asio::writable_pipe stdinPipe;
  asio::readable_pipe stdoutPipe;
  asio::readable_pipe stderrPipe;
  bool capture = false;
  std::size_t outputLimit = 0;
  std::string output;
  Event outputClosed;
  bool captureErrors = false;
  std::string errors;
  Event errorsClosed;
  // Set, and replaced by a fresh one, whenever captured output grows.
  std::shared_ptr<Event> outputGrew = std::make_shared<Event>();
  std::optional<ExitStatus> status;
  std::exception_ptr waitError;
  Event exited;
};

namespace {

boost::system::system_error systemError(int error, const std::string& what) {
  return boost::system::system_error(boost::system::error_code(error, boost::system::system_category()), what);
}

bool executableFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name is looked up on PATH the way a shell would, minus the shell;
// a name with a slash is taken as it is.
std::filesystem::path resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) != 0) throw systemError(errno, "cannot run \"" + program + "\"");
    return program;
  }
  if (!program.empty()) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
      auto end = dirs.find(':');
      auto dir = dirs.substr(0, end);
      dirs = end == std::string_view::npos ? std::string_view() : dirs.substr(end + 1);
      // An empty entry would mean the working directory; never run from there.
      if (dir.empty()) continue;
      auto candidate = std::filesystem::path(dir) / program;
      if (executableFile(candidate)) return candidate;
    }
  }
  throw systemError(ENOENT, "program \"" + program + "\" not found on PATH");
}

// A descriptor that closes itself.
struct OwnedDescriptor {
  int fd = -1;
  OwnedDescriptor() = default;
  explicit OwnedDescriptor(int fd) : fd(fd) {}
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd(other.release()) {}
  OwnedDescriptor& operator=(OwnedDescriptor&&) = delete;
  ~OwnedDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Both ends close-on-exec: the child gets its end as a standard stream.
std::pair<OwnedDescriptor, OwnedDescriptor> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw systemError(errno, "cannot make a pipe for the child");
  return {OwnedDescriptor(ends[0]), OwnedDescriptor(ends[1])};
}

std::vector<std::string> environmentEntries(const std::optional<Environment>& environment) {
  std::vector<std::string> entries;
  if (environment) {
    for (const auto& variable : *environment) entries.push_back(variable.name + "=" + variable.value);
  } else {
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  }
  return entries;
}

void ignoreBrokenPipes() {
  // A write to a child that has stopped reading must fail with EPIPE rather
  // than end this program.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

ExitStatus decodeStatus(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, 0};
  return ExitStatus{0, info.si_status};
}

// Reaps the child once its pidfd says it has ended, never before: waitid
// with WNOHANG cannot block, and a wake-up that finds the child still
// running just waits again.
asio::awaitable<void> watchExit(std::shared_ptr<ChildProcess::State> state) {
  for (;;) {
    siginfo_t info{};
    const int result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(state->pidfd.native_handle()), &info,
                                WEXITED | WNOHANG);
    if (result == 0 && info.si_pid != 0) {
      state->status = decodeStatus(info);
      break;
    }
    if (result != 0 && errno == EINTR) continue;
    if (result != 0) {
      state->waitError = std::make_exception_ptr(systemError(errno, "waiting for child"));
      break;
    }
    auto [ec] = co_await state->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) {
      state->waitError = std::make_exception_ptr(boost::system::system_error(ec, "waiting for child"));
      break;
    }
  }
  boost::system::error_code ignored;
  state->pidfd.close(ignored);
  state->exited.set();
}

// Reads a pipe of the child to its end. Standard output, captured, is kept
// up to the limit and ends a child that prints more; standard error,
// captured, is kept up to the limit and the rest dropped.
enum class Stream { output, errors };

asio::awaitable<void> drain(std::shared_ptr<ChildProcess::State> state, Stream stream) {
  const bool output = stream == Stream::output;
  asio::readable_pipe& pipe = output ? state->stdoutPipe : state->stderrPipe;
  const bool capture = output ? state->capture : state->captureErrors;
  std::string& kept = output ? state->output : state->errors;
  std::array<char, 16384> buffer;
  bool overflowed = false;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (capture && !overflowed) {
      const std::size_t room = state->outputLimit - kept.size();
      kept.append(buffer.data(), std::min(n, room));
      if (output) std::exchange(state->outputGrew, std::make_shared<Event>())->set();
      if (n > room) {
        overflowed = true;
        // Read on, so the child never stalls on a full pipe, but keep
        // nothing more; a helper that talks this much on its output is
        // broken and ended.
        if (output && !state->status && !state->waitError && state->pidfd.is_open()) {
          ::syscall(SYS_pidfd_send_signal, state->pidfd.native_handle(), SIGKILL, nullptr, 0);
        }
      }
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
  if (output) {
    state->outputClosed.set();
    std::exchange(state->outputGrew, std::make_shared<Event>())->set();
  } else {
    state->errorsClosed.set();
  }
}

// Reaps a child that no pidfd watch could be set up for, after it was
// killed: the loop looks again on a short timer and never waits on it. An
// unreaped child keeps its process id, so looking by id is safe.
asio::awaitable<void> reapUnwatched(pid_t pid) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    siginfo_t info{};
    const int result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    if (result == 0 && info.si_pid != 0) co_return;
    if (result != 0 && errno != EINTR) co_return;
    co_await systemClock().sleep(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

void sendSignal(ChildProcess::State& state, int signal) noexcept {
  if (state.status || state.waitError || !state.pidfd.is_open()) return;
  // ESRCH only means it exited a moment ago; nothing else can go wrong with
  // our own child's pidfd.
  ::syscall(SYS_pidfd_send_signal, state.pidfd.native_handle(), signal, nullptr, 0);
}

}  // namespace

Environment currentEnvironment() {
  Environment environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.push_back({std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))});
  }
  return environment;
}

std::shared_ptr<ChildProcess> ChildProcess::start(ChildOptions options) {
  ignoreBrokenPipes();
  SpawnRequest request;
  if (options.executableDescriptor >= 0) {
    request.executableDescriptor = options.executableDescriptor;
  } else {
    request.path = resolveProgram(options.program).string();
  }
  request.arguments.reserve(options.arguments.size() + 1);
  request.arguments.push_back(options.program);
  request.arguments.insert(request.arguments.end(), options.arguments.begin(), options.arguments.end());
  request.environment = environmentEntries(options.environment);
  request.endWithParent = options.lifetime == ChildLifetime::endsWithProgram;
  request.newSession = options.lifetime == ChildLifetime::outlivesProgram;

  auto [stdinRead, stdinWrite] = makePipe();
  auto [stdoutRead, stdoutWrite] = makePipe();
  auto [stderrRead, stderrWrite] = makePipe();
  request.standardInput = stdinRead.fd;
  request.standardOutput = stdoutWrite.fd;
  request.standardError = stderrWrite.fd;

  Executor ex = loopExecutor();
  auto state = std::make_shared<State>(ex);
  state->capture = options.output == ChildOutput::capture;
  state->captureErrors = options.errors == ChildOutput::capture;
  state->outputLimit = options.outputLimit;
  state->lifetime = options.lifetime;

  const SpawnedProcess spawned = spawnProcess(request);
  state->pid = spawned.pid;
  try {
    state->pidfd.assign(spawned.pidfd);
  } catch (...) {
    // The loop cannot tell when it ends: it must not run on unwatched.
    ::syscall(SYS_pidfd_send_signal, spawned.pidfd, SIGKILL, nullptr, 0);
    ::close(spawned.pidfd);
    spawn(reapUnwatched(spawned.pid));
    throw;
  }
  // Whatever became of it, the child is reaped here and nowhere else.
  spawn(watchExit(state));
  if (spawned.error != 0) {
    throw systemError(spawned.error, "cannot start \"" + options.program + "\"");
  }

  try {
    // Each end is given up only once the loop holds it.
    state->stdinPipe.assign(stdinWrite.fd);
    stdinWrite.release();
    state->stdoutPipe.assign(stdoutRead.fd);
    stdoutRead.release();
    state->stderrPipe.assign(stderrRead.fd);
    stderrRead.release();
  } catch (...) {
    // Nobody could talk to it or read it.
    sendSignal(*state, SIGKILL);
    throw;
  }
  spawn(drain(state, Stream::output));
  spawn(drain(state, Stream::errors));
  return std::shared_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

ChildProcess::~ChildProcess() {
  if (_state->lifetime == ChildLifetime::endsWithProgram) sendSignal(*_state, SIGKILL);
  boost::system::error_code ignored;
  _state->stdinPipe.close(ignored);
  _state->stdoutPipe.close(ignored);
  _state->stderrPipe.close(ignored);
}

int ChildProcess::pid() const noexcept { return _state->pid; }

std::optional<ExitStatus> ChildProcess::exitStatus() const noexcept { return _state->status; }

asio::awaitable<ExitStatus> ChildProcess::wait() {
  auto state = _state;
  co_await state->exited.wait();
  if (state->waitError) std::rethrow_exception(state->waitError);
  co_return *state->status;
}

asio::awaitable<std::string> ChildProcess::output() {
  auto state = _state;
  co_await state->outputClosed.wait();
  co_return state->output;
}

asio::awaitable<std::string> ChildProcess::errors() {
  auto state = _state;
  co_await state->errorsClosed.wait();
  co_return state->errors;
}

asio::awaitable<void> ChildProcess::writeStdinAndClose(std::string text) {
  auto state = _state;
  if (!state->stdinPipe.is_open()) throw std::runtime_error("stdio is not connected");
  struct CloseStdin {
    asio::writable_pipe& pipe;
    ~CloseStdin() {
      boost::system::error_code ignored;
      pipe.close(ignored);
    }
  } closeStdin{state->stdinPipe};
  if (!text.empty()) co_await asio::async_write(state->stdinPipe, asio::buffer(text), asio::use_awaitable);
}

asio::awaitable<void> ChildProcess::writeStdin(std::string text) {
  auto state = _state;
  if (!state->stdinPipe.is_open()) throw std::runtime_error("stdio is not connected");
  if (!text.empty()) co_await asio::async_write(state->stdinPipe, asio::buffer(text), asio::use_awaitable);
}

void ChildProcess::closeStdin() noexcept {
  boost::system::error_code ignored;
  _state->stdinPipe.close(ignored);
}

asio::awaitable<std::optional<std::string>> ChildProcess::firstOutputLine() {
  auto state = _state;
  for (;;) {
    const auto end = state->output.find('\n');
    if (end != std::string::npos) co_return state->output.substr(0, end);
    if (state->outputClosed.isSet()) co_return std::nullopt;
    const auto grew = state->outputGrew;
    co_await grew->wait();
  }
}

void ChildProcess::terminate() noexcept { sendSignal(*_state, SIGTERM); }

void ChildProcess::kill() noexcept { sendSignal(*_state, SIGKILL); }

asio::awaitable<CommandResult> runCommand(std::string program, std::vector<std::string> arguments,
                                          CommandOptions command) {
  ChildOptions options;
  options.program = std::move(program);
  options.arguments = std::move(arguments);
  options.environment = std::move(command.environment);
  options.output = ChildOutput::capture;
  options.errors = command.errors;
  options.outputLimit = commandOutputLimit;
  auto child = ChildProcess::start(std::move(options));
  co_await child->writeStdinAndClose({});
  auto exit = co_await child->wait();
  // Kept out of the braced initialiser: GCC 12 mishandles a co_await there.
  auto output = co_await child->output();
  std::string errors;
  if (command.errors == ChildOutput::capture) errors = co_await child->errors();
  co_return CommandResult{exit, std::move(output), std::move(errors)};
}

}  // namespace velt
