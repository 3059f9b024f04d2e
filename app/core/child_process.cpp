// Process v2 in Boost 1.81 names boost::optional even when told to use
// std::filesystem (there is no Boost.Filesystem library to link), so that
// header must come first.
#include <boost/optional.hpp>
#define BOOST_PROCESS_USE_STD_FS 1
#include <boost/process/v2/posix/default_launcher.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include "app/core/child_process.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "app/loop/async.h"

extern char** environ;

namespace velt {

namespace bp = boost::process::v2;
using Executor = asio::any_io_executor;

struct ChildProcess::State {
  explicit State(const Executor& ex) : stdinPipe(ex), stdoutPipe(ex), stderrPipe(ex) {}
  ~State() {
    if (pidfd >= 0) ::close(pidfd);
  }

  std::optional<bp::basic_process<Executor>> process;
  int pid = -1;
  // Our own pidfd for signals (Process v2 1.81 does not expose its own).
  int pidfd = -1;
  asio::writable_pipe stdinPipe;
  asio::readable_pipe stdoutPipe;
  asio::readable_pipe stderrPipe;
  bool capture = false;
  std::string output;
  Event outputClosed;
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

// Hands the launcher an exact environment when one is given.
struct EnvironmentInit {
  std::vector<std::string> entries;
  std::vector<const char*> pointers;

  explicit EnvironmentInit(const std::optional<Environment>& environment) {
    if (!environment) return;
    for (const auto& variable : *environment) entries.push_back(variable.name + "=" + variable.value);
    for (const auto& entry : entries) pointers.push_back(entry.c_str());
    pointers.push_back(nullptr);
  }

  bp::error_code on_setup(bp::posix::default_launcher& launcher, const std::filesystem::path&, const char* const*) {
    if (!pointers.empty()) launcher.env = pointers.data();
    return {};
  }
};

// This program ignores SIGPIPE; the child gets the usual disposition back,
// since an ignored signal would otherwise survive exec. Until exec the child
// also still has this program's handler for SIGTERM, which would only note
// the signal: a death signal (below) must end the child at once.
struct DefaultSignals {
  bp::error_code on_exec_setup(bp::posix::default_launcher&, const std::filesystem::path&, const char* const*) {
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    return {};
  }
};

// A child must not outlive this program when it dies without stopping it
// (SIGKILL, a crash): the kernel sends the child SIGTERM then. The death
// signal follows the thread that forked, which is always the loop's one
// thread. Runs in the child between fork and exec: system calls only.
struct EndWithParent {
  pid_t parent = ::getpid();

  // Runs after DefaultSignals, so SIGTERM already has its default action.
  bp::error_code on_exec_setup(bp::posix::default_launcher&, const std::filesystem::path&, const char* const*) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before the death signal was armed.
    if (::getppid() != parent) ::_exit(EXIT_FAILURE);
    return {};
  }
};

void ignoreBrokenPipes() {
  // A write to a child that has stopped reading must fail with EPIPE rather
  // than end this program.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

ExitStatus decodeStatus(int native) {
  if (WIFSIGNALED(native)) return ExitStatus{0, WTERMSIG(native)};
  return ExitStatus{WEXITSTATUS(native), 0};
}

asio::awaitable<void> watchExit(std::shared_ptr<ChildProcess::State> state) {
  auto [ec, portable] = co_await state->process->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)portable;  // folds signals into codes; the native status tells them apart
  if (ec) {
    state->waitError = std::make_exception_ptr(boost::system::system_error(ec, "waiting for child"));
  } else {
    state->status = decodeStatus(state->process->native_exit_code());
  }
  // The child is reaped: drop the handle so nothing ever signals or waits
  // for its process id again.
  state->process->detach();
  state->exited.set();
}

asio::awaitable<void> drain(std::shared_ptr<ChildProcess::State> state, asio::readable_pipe& pipe, bool capture,
                            Event* closed) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (capture) state->output.append(buffer.data(), n);
    if (ec) break;
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
  if (closed) closed->set();
}

void sendSignal(ChildProcess::State& state, int signal) noexcept {
  if (state.status || state.waitError || state.pidfd < 0) return;
  // ESRCH only means it exited a moment ago; nothing else can go wrong with
  // our own child's pidfd.
  ::syscall(SYS_pidfd_send_signal, state.pidfd, signal, nullptr, 0);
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
  auto executable = resolveProgram(options.program);
  Executor ex = loopExecutor();
  auto state = std::make_shared<State>(ex);
  state->capture = options.output == ChildOutput::capture;

  bp::posix::default_launcher launcher;
  bp::error_code ec;
  {
    bp::process_stdio stdio{state->stdinPipe, state->stdoutPipe, state->stderrPipe};
    EnvironmentInit environment(options.environment);
    DefaultSignals signals;
    EndWithParent endWithParent;
    auto process = launcher(ex, ec, executable, options.arguments, stdio, environment, signals, endWithParent);
    if (!ec) state->process.emplace(std::move(process));
  }
  if (ec) {
    // The launcher leaves a child whose exec failed unreaped; it has already
    // reported the failure and is exiting, so this wait is immediate.
    if (launcher.pid > 0) ::waitpid(launcher.pid, nullptr, 0);
    throw boost::system::system_error(ec, "cannot start \"" + options.program + "\"");
  }
  state->pid = state->process->id();
  // Nobody has waited for the child yet, so this id is still surely ours.
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, state->pid, 0));
  if (state->pidfd < 0) throw systemError(errno, "cannot watch \"" + options.program + "\"");

  spawn(watchExit(state));
  spawn(drain(state, state->stdoutPipe, state->capture, &state->outputClosed));
  spawn(drain(state, state->stderrPipe, false, nullptr));
  return std::shared_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

ChildProcess::~ChildProcess() {
  sendSignal(*_state, SIGKILL);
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

void ChildProcess::terminate() noexcept { sendSignal(*_state, SIGTERM); }

void ChildProcess::kill() noexcept { sendSignal(*_state, SIGKILL); }

asio::awaitable<CommandResult> runCommand(std::string program, std::vector<std::string> arguments) {
  auto child = ChildProcess::start({std::move(program), std::move(arguments), std::nullopt, ChildOutput::capture});
  co_await child->writeStdinAndClose({});
  auto exit = co_await child->wait();
  // Kept out of the braced initialiser: GCC 12 mishandles a co_await there.
  auto output = co_await child->output();
  co_return CommandResult{exit, std::move(output)};
}

}  // namespace velt
