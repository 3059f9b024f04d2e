#include "app/core/desktop_xray.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/api/http_client.h"
#include "app/core/core_failure.h"
#include "app/core/xray_config.h"
#include "app/model/ascii_text.h"

namespace velt {

namespace {

using tcp = asio::ip::tcp;

constexpr const char* kModeNotOffered = "此桌面构建尚未接入该系统网络模式";
constexpr const char* kCancelled = "连接操作已取消";
constexpr const char* kExpired = "连接授权已过期";
constexpr const char* kConfigRefused = "Xray 拒绝此连接配置，未更改网络";
constexpr const char* kListenTimeout = "Xray 本机监听或 TUN 网卡启动超时";
constexpr const char* kDidNotStart = "Xray 未能启动本机网络";
constexpr const char* kExitedWhileVerifying = "Xray 在验证过程中退出";
constexpr const char* kStoppedWhileSwitching = "Xray 连接已停止";
constexpr const char* kGeneral = "无法启动 Xray 或完成安全验证，请核对安装和系统权限";
constexpr const char* kNotConfirmedStopped = "未能确认本次 Xray 进程已停止，请重试断开";
constexpr const char* kNothingToVerify = "当前没有可验证的本机 VPN 连接";
constexpr const char* kExitRestored = "Xray 已停止，已恢复本次连接的网络设置";
constexpr const char* kExitRestoreFailed = "Xray 已停止，网络恢复失败，请在本机检查系统代理或 TUN 网卡";

std::filesystem::path ownExecutableDirectory() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// Whether `name` starts with `prefix`, ASCII letters in any case.
bool startsWithAnyCase(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() && equalsIgnoringAsciiCase(name.substr(0, prefix.size()), prefix);
}

// The program's environment without any of the core's own settings (a
// user's core settings must not add inbounds or routes to ours), plus the
// two spellings of the asset location the core reads, both naming
// `assetDirectory`.
Environment coreEnvironment(const std::string& assetDirectory) {
  Environment environment = currentEnvironment();
  std::erase_if(environment, [](const EnvironmentVariable& variable) {
    return startsWithAnyCase(variable.name, "XRAY_") || startsWithAnyCase(variable.name, "XRAY.");
  });
  environment.push_back({"XRAY_LOCATION_ASSET", assetDirectory});
  environment.push_back({"xray.location.asset", assetDirectory});
  return environment;
}

}  // namespace

DesktopXray::DesktopXray(XraySettings settings)
    : _settings(std::move(settings)), _systemProxy(_settings.systemProxy ? _settings.systemProxy() : nullptr) {}

DesktopXray::~DesktopXray() {
  // Only a program that skipped its stop gets here with a core: nothing may
  // outlive the supervisor that owned it.
  if (_process) _process->kill();
  if (_testProcess) _testProcess->kill();
  if (_verificationClient) _verificationClient->close();
  // A guard still held gets end of file here and puts the desktop back.
}

std::set<ConnectionMode> DesktopXray::modes() const {
  std::set<ConnectionMode> modes{ConnectionMode::localProxy};
  if (_systemProxy) modes.insert(ConnectionMode::systemProxy);
  return modes;
}

std::optional<int> DesktopXray::corePid() const {
  if (!_process) return std::nullopt;
  return _process->pid();
}

std::optional<int> DesktopXray::proxyGuardPid() const {
  if (!_proxyGuard) return std::nullopt;
  return _proxyGuard->pid();
}

void DesktopXray::_checkpoint(std::uint64_t generation, const ProxyProfile& profile) const {
  if (_generation != generation) throw CoreFailure(kCancelled);
  if (profile.expiresAt <= _settings.clock->now()) throw CoreFailure(kExpired);
}

asio::awaitable<ConnectionEvidence> DesktopXray::connect(ProxyProfile profile, ConnectionMode mode,
                                                         PhaseCallback onPhase) {
  auto self = shared_from_this();
  if (!modes().contains(mode)) throw CoreFailure(kModeNotOffered);
  const std::uint64_t generation = ++_generation;

  std::exception_ptr failure;
  try {
    co_return co_await _connect(profile, mode, onPhase, generation);
  } catch (...) {
    failure = std::current_exception();
  }
  // Whoever moved the generation on owns the teardown, and whatever this
  // connect met afterwards (a test run or a probe cut off by the stop) is
  // the cancellation, not a fault of its own. Otherwise the teardown is
  // ours, and its own failure is the one that matters.
  if (_generation != generation) throw CoreFailure(kCancelled);
  try {
    auto cleanup = _stopCurrent();
    co_await cleanup.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const CoreFailure&) {
    throw;
  } catch (...) {
    throw CoreFailure(kGeneral);
  }
}

asio::awaitable<ConnectionEvidence> DesktopXray::_connect(const ProxyProfile& profile, ConnectionMode mode,
                                                          const PhaseCallback& onPhase, std::uint64_t generation) {
  Clock& clock = *_settings.clock;
  {
    auto previous = _stopCurrent();
    co_await previous.wait();
  }
  _checkpoint(generation, profile);
  onPhase(ConnectionPhase::preparing);

  const auto executable = co_await _findExecutable();
  // No route query for a connect that a stop or a newer connect replaced
  // while the executable was checked.
  _checkpoint(generation, profile);
  const std::string interfaceName = co_await resolvePhysicalInterface(profile.host, _settings.route);
  // Right after a checkpoint, with no wait in between: a stale connect
  // never holds ports.
  _checkpoint(generation, profile);
  const std::uint16_t httpPort = _reservePort();
  _connectionPorts.push_back(httpPort);
  const std::uint16_t socksPort = _reservePort();
  _connectionPorts.push_back(socksPort);

  const std::string configText =
      encodeCompact(xrayConfig(profile, connectionInbounds(httpPort, socksPort), interfaceName));

  // The core checks the document before anything listens. (The callbacks
  // are named locals: GCC 12 destroys temporaries inside co_await twice.)
  const StartCallback recordTestRun = [&](const std::shared_ptr<ChildProcess>& child) {
    _checkpoint(generation, profile);
    _testProcess = child;
  };
  std::shared_ptr<ChildProcess> testChild = co_await _run(executable, configText, recordTestRun, RunMode::test);
  ExitStatus testExit{-1, 0};
  try {
    testExit = co_await withTimeout(clock, _settings.testRunLimit, testChild->wait());
  } catch (const TimeoutError&) {
    testChild->terminate();
  }
  if (_testProcess == testChild) _testProcess.reset();
  if (!testExit.success()) throw CoreFailure(kConfigRefused);

  _checkpoint(generation, profile);
  onPhase(ConnectionPhase::connecting);
  const StartCallback recordCore = [&](const std::shared_ptr<ChildProcess>& child) {
    _checkpoint(generation, profile);
    _process = child;
  };
  std::shared_ptr<ChildProcess> core = co_await _run(executable, configText, recordCore, RunMode::serve);
  _checkpoint(generation, profile);
  spawn(_watchExit(weak_from_this(), core, generation));

  // Only the HTTP port is polled: it is the one everything else uses.
  const MonotonicInstant readinessStart = clock.monotonicNow();
  for (;;) {
    if (clock.monotonicNow() - readinessStart >= _settings.readinessLimit) throw CoreFailure(kListenTimeout);
    _checkpoint(generation, profile);
    if (core->exited()) throw CoreFailure(kDidNotStart);
    if (co_await _portReady(httpPort)) break;
    co_await clock.sleep(_settings.readinessPoll);
  }

  onPhase(ConnectionPhase::verifying);
  HttpClient::Options clientOptions;
  clientOptions.clock = &clock;
  clientOptions.connectLimit = _settings.verificationConnectLimit;
  clientOptions.extraTrustPem = _settings.extraTrustPem;
  auto client = std::make_shared<HttpClient>(clientOptions);
  _verificationClient = client;
  ExitProbeOptions probe;
  probe.client = client;
  probe.localProxyPort = httpPort;
  probe.timeout = _settings.verificationLimit;
  probe.clock = &clock;
  ConnectionEvidence evidence;
  std::exception_ptr probeFailure;
  try {
    const std::optional<std::uint16_t> noProxyPort;
    evidence = co_await probeExit(profile, noProxyPort, probe);
  } catch (...) {
    probeFailure = std::current_exception();
  }
  if (_verificationClient == client) _verificationClient.reset();
  client->close();
  if (probeFailure) {
    // A probe cut off because the core ended is the core's failure, not the
    // node's: its connections close as it goes, a moment before its end is
    // known here, and blaming the node would mark it failed (and send an
    // automatic connection on through every other node).
    bool coreEnded = false;
    if (_generation == generation) coreEnded = co_await _exitedWithin(core, _settings.coreEndGrace);
    if (coreEnded) throw CoreFailure(kExitedWhileVerifying);
    std::rethrow_exception(probeFailure);
  }

  _checkpoint(generation, profile);
  if (core->exited() || _process != core) throw CoreFailure(kExitedWhileVerifying);

  if (mode == ConnectionMode::systemProxy) {
    auto enabling = SharedTask<void>::start(_enableProxy(httpPort));
    _proxyEnabling = enabling;
    std::exception_ptr enableFailure;
    try {
      co_await enabling.wait();
    } catch (...) {
      enableFailure = std::current_exception();
    }
    if (_proxyEnabling == enabling) _proxyEnabling = {};
    if (enableFailure) std::rethrow_exception(enableFailure);
  }

  _checkpoint(generation, profile);
  if (core->exited() || _process != core) throw CoreFailure(kStoppedWhileSwitching);
  _localHttpPort = httpPort;
  _boundInterface = interfaceName;
  co_return evidence;
}

asio::awaitable<void> DesktopXray::_enableProxy(std::uint16_t port) {
  auto self = shared_from_this();
  _proxyGuard = co_await enableGuarded(*_systemProxy, port, _settings.proxyGuard);
  _ownsProxy = true;
  _watchGuard();
}

void DesktopXray::_watchGuard() {
  spawn(_replaceGuardWhenItEnds(weak_from_this(), _proxyGuard->ended(), ++_guardSerial));
}

asio::awaitable<void> DesktopXray::_replaceGuardWhenItEnds(std::weak_ptr<DesktopXray> weak,
                                                          asio::awaitable<void> ended, std::uint64_t guardSerial) {
  co_await std::move(ended);
  auto self = weak.lock();
  // Released with the desktop back, or replaced already.
  auto current = [&] { return self->_ownsProxy && self->_proxyGuard && self->_guardSerial == guardSerial; };
  if (!self || !current()) co_return;
  std::unique_ptr<ProxyGuard> replacement;
  try {
    replacement = co_await ProxyGuard::start(self->_settings.proxyGuard, self->_proxyGuard->change());
  } catch (const std::exception&) {
    // Nothing more to try: a journal the old guard left is the next
    // start's to look at.
    co_return;
  }
  if (!current()) {
    // The desktop was put back meanwhile.
    co_await replacement->release();
    co_return;
  }
  self->_proxyGuard = std::move(replacement);
  self->_watchGuard();
}

asio::awaitable<void> DesktopXray::stop() {
  auto self = shared_from_this();
  ++_generation;
  auto cleanup = _stopCurrent();
  co_await cleanup.wait();
}

asio::awaitable<void> DesktopXray::verifyConnectedExit(ProxyProfile profile) {
  auto self = shared_from_this();
  if (!_process || !_localHttpPort) throw CoreFailure(kNothingToVerify);
  ExitProbeOptions probe;
  probe.timeout = _settings.reverificationLimit;
  probe.clock = _settings.clock;
  probe.extraTrustPem = _settings.extraTrustPem;
  const std::optional<std::uint16_t> proxyPort = *_localHttpPort;
  co_await probeExit(profile, proxyPort, probe);
}

asio::awaitable<std::optional<std::string>> DesktopXray::physicalInterfaceFor(std::string host) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    co_return co_await resolvePhysicalInterface(std::move(host), _settings.route);
  } catch (const NoRouteFailure&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (isCancellation(failure)) std::rethrow_exception(failure);
  co_return std::nullopt;
}

asio::awaitable<std::shared_ptr<const CoreExecutable>> DesktopXray::_findExecutable() {
  auto self = shared_from_this();
  const auto directory =
      _settings.executableDirectory.empty() ? ownExecutableDirectory() : _settings.executableDirectory;
  co_return co_await openPinnedCore(directory, _settings.pinnedSha256);
}

std::uint16_t DesktopXray::_reservePort() {
  for (;;) {
    std::uint16_t port = 0;
    if (_settings.portPicker) {
      port = _settings.portPicker();
    } else {
      tcp::acceptor acceptor(loopExecutor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      port = acceptor.local_endpoint().port();
    }
    if (_reservedPorts.insert(port).second) return port;
  }
}

void DesktopXray::_releasePort(std::uint16_t port) { _reservedPorts.erase(port); }

asio::awaitable<bool> DesktopXray::_portReady(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [error] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                               asio::as_tuple(asio::use_awaitable));
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  co_return !error;
}

asio::awaitable<std::shared_ptr<ChildProcess>> DesktopXray::_run(std::shared_ptr<const CoreExecutable> executable,
                                                                 std::string configText, StartCallback onStarted,
                                                                 RunMode mode) {
  const std::string assetDirectory = std::filesystem::path(executable->path()).parent_path().string();
  std::vector<std::string> arguments{"run"};
  if (mode == RunMode::test) arguments.push_back("-test");
  arguments.insert(arguments.end(), {"-config", "stdin:"});
  ChildOptions options{executable->path(), std::move(arguments), coreEnvironment(assetDirectory), ChildOutput::discard};
  // The file that was checked, not whatever the path names by now.
  options.executableDescriptor = executable->descriptor();
  auto child = ChildProcess::start(std::move(options));
  std::exception_ptr failure;
  try {
    onStarted(child);
    co_await child->writeStdinAndClose(std::move(configText));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    child->terminate();
    std::rethrow_exception(failure);
  }
  co_return child;
}

SharedTask<void> DesktopXray::_stopCurrent() {
  if (_verificationClient) _verificationClient->close();
  if (_testProcess) {
    _testProcess->terminate();
    _testProcess.reset();
  }
  // A finished cleanup counts as none: the next stopper starts afresh. (A
  // cleanup with nothing to wait for may even finish inside start().)
  if (!_cleanupTask || _cleanupTask.done()) _cleanupTask = SharedTask<void>::start(_cleanup());
  return _cleanupTask;
}

asio::awaitable<void> DesktopXray::_cleanup() {
  auto self = shared_from_this();
  auto process = std::exchange(_process, nullptr);
  _localHttpPort.reset();
  _boundInterface.reset();

  std::exception_ptr failure;
  try {
    co_await _restoreOwnedProxy();
  } catch (...) {
    failure = std::current_exception();
  }

  // The desktop is back on its own settings before the core goes.
  if (process) {
    process->terminate();
    bool gone = co_await _exitedWithin(process, _settings.terminateGrace);
    if (!gone) {
      _settings.sendKill(*process);
      gone = co_await _exitedWithin(process, _settings.killGrace);
    }
    if (!gone) {
      // Kept, so the next stop tries again.
      _process = process;
      if (!failure) failure = std::make_exception_ptr(CoreFailure(kNotConfirmedStopped));
    }
  }
  // Its ports are free again once no core of the connection runs.
  if (!_process) {
    for (auto port : _connectionPorts) _releasePort(port);
    _connectionPorts.clear();
  }
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> DesktopXray::_restoreOwnedProxy() {
  // A switch still under way finishes first, so there is something whole to
  // put back.
  if (auto enabling = _proxyEnabling) {
    try {
      co_await enabling.wait();
    } catch (...) {
    }
  }
  if (_ownsProxy) {
    co_await _systemProxy->restore();
    _ownsProxy = false;
    // Only now: a guard let go earlier would leave nothing to put the
    // desktop back should the program die in between.
    if (auto guard = std::move(_proxyGuard)) co_await guard->release();
  }
}

asio::awaitable<bool> DesktopXray::_exitedWithin(std::shared_ptr<ChildProcess> child, Duration limit) {
  try {
    co_await withTimeout(*_settings.clock, limit, child->wait());
  } catch (const TimeoutError&) {
    co_return false;
  } catch (const boost::system::system_error&) {
    // Waiting failed only because the child is already gone.
  }
  co_return true;
}

asio::awaitable<void> DesktopXray::_watchExit(std::weak_ptr<DesktopXray> weak, std::shared_ptr<ChildProcess> child,
                                              std::uint64_t generation) {
  try {
    co_await child->wait();
  } catch (const boost::system::system_error&) {
    // The child is gone either way.
  }
  auto self = weak.lock();
  // A stop or a failed connect cleared the process (or moved the
  // generation) before signalling it: not a surprise, not reported.
  if (!self || self->_process != child || self->_generation != generation) co_return;
  self->_process.reset();
  bool restored = true;
  try {
    auto cleanup = self->_stopCurrent();
    co_await cleanup.wait();
  } catch (...) {
    restored = false;
  }
  if (self->_generation != generation) co_return;
  self->_failureEvents.send(restored ? CoreExitReport{kExitRestored, false} : CoreExitReport{kExitRestoreFailed, true});
}

}  // namespace velt
