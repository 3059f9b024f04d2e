#include "app/core/desktop_xray.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/api/http_client.h"
#include "app/core/core_failure.h"
#include "app/core/xray_config.h"
#include "app/storage/gio_file.h"

namespace velt {

namespace {

using tcp = asio::ip::tcp;

constexpr const char* kModeNotOffered = "此桌面构建尚未接入该系统网络模式";
constexpr const char* kCancelled = "连接操作已取消";
constexpr const char* kExpired = "连接授权已过期";
constexpr const char* kNotInstalled = "未安装固定版本的 Xray 核心，请查看安装说明";
constexpr const char* kDigestMismatch = "Xray 核心校验失败，拒绝运行";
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

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string upperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::filesystem::path ownExecutableDirectory() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// The program's environment with every spelling of the asset variable
// replaced by the two the core reads, both naming `assetDirectory`.
Environment coreEnvironment(const std::string& assetDirectory) {
  Environment environment = currentEnvironment();
  std::erase_if(environment, [](const EnvironmentVariable& variable) {
    auto name = upperCase(variable.name);
    return name == "XRAY_LOCATION_ASSET" || name == "XRAY.LOCATION.ASSET";
  });
  environment.push_back({"XRAY_LOCATION_ASSET", assetDirectory});
  environment.push_back({"xray.location.asset", assetDirectory});
  return environment;
}

}  // namespace

std::string buildExtraTrustPem() {
  if (*build::extraCaFile == '\0') return {};
  std::ifstream file(build::extraCaFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

DesktopXray::DesktopXray(XraySettings settings)
    : _settings(std::move(settings)), _systemProxy(_settings.systemProxy ? _settings.systemProxy() : nullptr) {}

DesktopXray::~DesktopXray() {
  // Only a program that skipped its stop gets here with a core: nothing may
  // outlive the supervisor that owned it.
  if (_process) _process->kill();
  if (_testProcess) _testProcess->kill();
  if (_verificationClient) _verificationClient->close();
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

  const std::string executable = co_await _findExecutable();
  const std::string interfaceName = co_await resolvePhysicalInterface(profile.host, _settings.route);
  const std::uint16_t httpPort = _port();
  std::uint16_t socksPort = _port();
  while (socksPort == httpPort) socksPort = _port();
  _checkpoint(generation, profile);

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
  if (probeFailure) std::rethrow_exception(probeFailure);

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
  co_return evidence;
}

asio::awaitable<void> DesktopXray::_enableProxy(std::uint16_t port) {
  auto self = shared_from_this();
  co_await _systemProxy->enable(port);
  _ownsProxy = true;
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

asio::awaitable<std::string> DesktopXray::_findExecutable() {
  auto self = shared_from_this();
  const auto directory =
      _settings.executableDirectory.empty() ? ownExecutableDirectory() : _settings.executableDirectory;
  const auto path = std::filesystem::absolute(directory / "xray");
  auto digest = co_await _sha256(path);
  if (!digest) throw CoreFailure(kNotInstalled);
  if (*digest != lowerCase(_settings.pinnedSha256)) throw CoreFailure(kDigestMismatch);
  co_return path.string();
}

asio::awaitable<std::optional<std::string>> DesktopXray::_sha256(std::filesystem::path file) {
  auto reader = co_await storage::FileReader::open(std::move(file));
  if (!reader) co_return std::nullopt;
  // Fed piece by piece as the file is read: the core is tens of megabytes,
  // too much to hold or to hash in one step of the loop.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  for (;;) {
    const auto piece = co_await reader->read();
    if (piece.empty()) break;
    if (EVP_DigestUpdate(context.get(), piece.data(), piece.size()) != 1) throw std::runtime_error("SHA-256 failed");
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) throw std::runtime_error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0f]);
  }
  co_return text;
}

std::uint16_t DesktopXray::_port() {
  if (_settings.portPicker) return _settings.portPicker();
  tcp::acceptor acceptor(loopExecutor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

asio::awaitable<bool> DesktopXray::_portReady(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [error] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                               asio::as_tuple(asio::use_awaitable));
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  co_return !error;
}

asio::awaitable<std::shared_ptr<ChildProcess>> DesktopXray::_run(std::string executable, std::string configText,
                                                                 StartCallback onStarted, RunMode mode) {
  const std::string assetDirectory = std::filesystem::path(executable).parent_path().string();
  std::vector<std::string> arguments{"run"};
  if (mode == RunMode::test) arguments.push_back("-test");
  arguments.insert(arguments.end(), {"-config", "stdin:"});
  ChildOptions options{executable, std::move(arguments), coreEnvironment(assetDirectory), ChildOutput::discard};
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
