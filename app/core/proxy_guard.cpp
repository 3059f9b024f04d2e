#include "app/core/proxy_guard.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "app/core/child_process.h"
#include "app/core/proxy_journal.h"
#include "app/loop/async.h"
#include "app/storage/client_directory.h"

namespace velt {

namespace {

std::filesystem::path defaultGuardProgram() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / proxyGuardProgramName;
}

// The guard answers in one word; anything longer is not a guard talking.
constexpr std::size_t kAnswerLimit = 4096;

}  // namespace

ProxyGuard::ProxyGuard(ProxyGuardSettings settings, ProxySwitch change, std::shared_ptr<ChildProcess> child)
    : _settings(std::move(settings)), _change(std::move(change)), _child(std::move(child)) {}

// A guard dropped without a word reads end of file and restores what is
// still ours; it is reaped when it ends, as every child is.
ProxyGuard::~ProxyGuard() { _child->closeStdin(); }

int ProxyGuard::pid() const noexcept { return _child->pid(); }

namespace {

asio::awaitable<void> endOf(std::shared_ptr<ChildProcess> child) {
  try {
    co_await child->wait();
  } catch (const boost::system::system_error& error) {
    // Waiting failed only because it is gone, unless this wait was cancelled.
    if (error.code() == asio::error::operation_aborted) throw;
  }
}

}  // namespace

asio::awaitable<void> ProxyGuard::ended() const { return endOf(_child); }

asio::awaitable<std::unique_ptr<ProxyGuard>> ProxyGuard::start(ProxyGuardSettings settings, ProxySwitch change) {
  if (settings.program.empty()) settings.program = defaultGuardProgram();
  if (settings.storageDirectory.empty()) settings.storageDirectory = co_await clientStorageDirectory();

  // A session of its own, no death signal: it must outlive this program.
  ChildOptions options{settings.program.string(),
                       {"watch", "--owner", std::to_string(::getpid()), "--storage", settings.storageDirectory.string()},
                       std::nullopt,
                       ChildOutput::capture};
  options.lifetime = ChildLifetime::outlivesProgram;
  options.outputLimit = kAnswerLimit;
  std::unique_ptr<ProxyGuard> guard(new ProxyGuard(settings, change, ChildProcess::start(std::move(options))));

  bool ready = false;
  try {
    co_await guard->_child->writeStdin(encodeSwitch(change) + "\n");
    const auto answer = co_await withTimeout(*settings.clock, settings.answerLimit, guard->_child->firstOutputLine());
    ready = answer == "ready";
  } catch (const std::exception&) {
  }
  if (!ready) {
    // Nothing is switched yet: the guard has nothing to put back.
    guard->_child->kill();
    co_await guard->_exitedWithin(settings.exitLimit);
    throw std::runtime_error("the proxy guard did not journal the switch");
  }
  co_return guard;
}

asio::awaitable<bool> ProxyGuard::_exitedWithin(Duration limit) {
  try {
    co_await withTimeout(*_settings.clock, limit, _child->wait());
  } catch (const TimeoutError&) {
    co_return false;
  } catch (const boost::system::system_error&) {
    // Waiting failed only because it is gone.
  }
  co_return true;
}

asio::awaitable<void> ProxyGuard::release() {
  try {
    co_await _child->writeStdin("released\n");
  } catch (const std::exception&) {
    // A guard already gone cannot be told; its exit is all that is left.
  }
  _child->closeStdin();
  if (!co_await _exitedWithin(_settings.exitLimit)) {
    _child->kill();
    co_await _exitedWithin(_settings.exitLimit);
  }
}

asio::awaitable<void> ProxyGuard::close(Duration limit) {
  _child->closeStdin();
  co_await _exitedWithin(limit);
}

asio::awaitable<std::unique_ptr<ProxyGuard>> enableGuarded(SystemProxy& proxy, std::uint16_t port,
                                                           ProxyGuardSettings settings) {
  std::unique_ptr<ProxyGuard> guard;
  const SwitchJournal journal = [&](ProxySwitch change) -> asio::awaitable<void> {
    guard = co_await ProxyGuard::start(settings, std::move(change));
  };
  std::exception_ptr failure;
  try {
    co_await proxy.enable(port, journal);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return guard;
  if (guard) {
    // The adapter put back what it wrote unless its restore failed too.
    if (dynamic_cast<DesktopProxy*>(&proxy) && static_cast<DesktopProxy&>(proxy).switched()) {
      co_await guard->close(settings.exitLimit);
    } else {
      co_await guard->release();
    }
  }
  std::rethrow_exception(failure);
}

}  // namespace velt
