// Node measurements: each node measured through a core of its own, away
// from the connection and the desktop's settings. A session proves the
// node's exit, then times the 204 test and the download, and always tears
// its core down before its caller hears how it went.

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "app/api/http_client.h"
#include "app/core/core_failure.h"
#include "app/core/desktop_xray.h"
#include "app/core/probe_clients.h"
#include "app/core/xray_config.h"

namespace velt {

namespace {

constexpr const char* kAlreadyMeasuring = "已有节点测试正在进行";
constexpr const char* kNoExpectedExit = "节点授权缺少可验证的预期出口";
constexpr const char* kCancelled = "节点测试已取消";
constexpr const char* kCoreExited = "测速核心已退出";
constexpr const char* kExpired = "节点测试授权已过期";
constexpr const char* kNotReady = "无法启动隔离节点测速核心";
constexpr const char* kTimedOut = "节点 HTTPS 测试超时";
constexpr const char* kUnfinished = "节点测试未完成，请检查本机网络和节点状态";
constexpr const char* kLocalResources = "本机资源不足（文件描述符、进程或端口），未能启动节点测速核心";
constexpr const char* kLatencyTimedOut = "Google 204 延迟测试超时";
constexpr const char* kLatencyUnreachable = "Google 204 延迟测试连接失败";
constexpr const char* kDownloadIncomplete = "测速服务未返回完整下载结果";
constexpr const char* kDownloadInterrupted = "测速服务连接中断";

constexpr Duration kProbeConnectLimit = std::chrono::seconds(8);

// Whether `error` says this machine ran short of something a session needs
// to start (descriptors, processes, memory, ports) or could not run a
// program of its own at all.
bool localShortage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code().category() != boost::system::system_category() &&
        e.code().category() != boost::system::generic_category()) {
      return false;
    }
    switch (e.code().value()) {
      case EMFILE:
      case ENFILE:
      case EAGAIN:
      case ENOMEM:
      case ENOBUFS:
      case EADDRINUSE:
      case EADDRNOTAVAIL:
        return true;
      default:
        return false;
    }
  } catch (const std::system_error& e) {
    return e.code() == std::errc::too_many_files_open || e.code() == std::errc::too_many_files_open_in_system;
  } catch (...) {
    return false;
  }
}

// Runs one start step of a session, turning a shortage of this machine
// into the failure that stops the pass instead of failing the node.
template <typename T>
asio::awaitable<T> startStep(asio::awaitable<T> step) {
  std::exception_ptr failure;
  try {
    co_return co_await std::move(step);
  } catch (...) {
    failure = std::current_exception();
  }
  if (localShortage(failure)) throw LocalMeasurementFailure(kLocalResources);
  std::rethrow_exception(failure);
}

}  // namespace

// One node's measurement. Only its own coroutine and its cancel touch it.
struct DesktopXray::MeasurementSession {
  ProxyProfile profile;
  MeasurementLimits limits;
  Clock* clock = nullptr;
  std::optional<std::uint16_t> port;
  std::shared_ptr<ChildProcess> core;
  std::shared_ptr<HttpClient> probeClient;
  std::shared_ptr<HttpClient> latencyClient;
  bool cancelled = false;
  std::shared_ptr<Event> done = std::make_shared<Event>();

  // Cuts off whatever runs: the request in flight fails at once and the
  // session stops at its next checkpoint.
  void cancel() {
    cancelled = true;
    if (probeClient) probeClient->close();
    if (latencyClient) latencyClient->close();
    if (core) core->terminate();
  }

  // Made before and after every step that waits.
  void checkpoint() const {
    if (cancelled) throw CoreFailure(kCancelled);
    if (core && core->exited()) throw CoreFailure(kCoreExited);
    if (profile.expiresAt <= clock->now()) throw CoreFailure(kExpired);
  }
};

asio::awaitable<NodeMeasurement> DesktopXray::measureNode(ProxyProfile profile, SpeedCallback onProgress,
                                                          MeasurementPace pace) {
  auto self = shared_from_this();
  if (_measurements.contains(profile.nodeId)) throw CoreFailure(kAlreadyMeasuring);
  if (!profile.expectedEgressIp && !profile.expectedCountryCode) throw CoreFailure(kNoExpectedExit);

  auto session = std::make_shared<MeasurementSession>();
  session->limits = pace == MeasurementPace::quick ? _settings.quickMeasurement : _settings.fullMeasurement;
  session->clock = _settings.clock;
  const std::string nodeId = profile.nodeId;
  session->profile = std::move(profile);
  _measurements.emplace(nodeId, MeasurementRegistration{[session] { session->cancel(); }, session->done});

  // The session runs as a task of its own, so that its teardown always runs
  // to the end and releases the node, whatever becomes of this wait.
  auto task = SharedTask<NodeMeasurement>::start(_runMeasurement(session, std::move(onProgress)));
  std::exception_ptr failure;
  try {
    co_return co_await task.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  if (task.done() || !isCancellation(failure)) std::rethrow_exception(failure);
  // The caller stopped waiting (a time limit of its own, say): that cancels
  // the session, and the caller goes on only once its core is gone.
  session->cancel();
  co_await asio::this_coro::reset_cancellation_state();
  co_await session->done->wait();
  std::rethrow_exception(failure);
}

asio::awaitable<NodeMeasurement> DesktopXray::_runMeasurement(std::shared_ptr<MeasurementSession> session,
                                                              SpeedCallback onProgress) {
  auto self = shared_from_this();
  std::optional<NodeMeasurement> result;
  std::exception_ptr failure;
  try {
    result = co_await _measure(*session, onProgress);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await _endMeasurement(*session);
  if (!failure) co_return std::move(*result);

  // Whatever a cancel cut off fails in its own way; it is still a cancel.
  if (session->cancelled) throw CoreFailure(kCancelled);
  try {
    std::rethrow_exception(failure);
  } catch (const CoreFailure&) {
    throw;
  } catch (const TimeoutError&) {
    throw CoreFailure(kTimedOut);
  } catch (...) {
    throw CoreFailure(kUnfinished);
  }
}

asio::awaitable<NodeMeasurement> DesktopXray::_measure(MeasurementSession& session, const SpeedCallback& onProgress) {
  Clock& clock = *_settings.clock;
  const ProxyProfile& profile = session.profile;
  const MeasurementLimits& limits = session.limits;

  session.checkpoint();
  std::shared_ptr<const CoreExecutable> executable;
  try {
    executable = co_await startStep(_verifyMeasurementExecutable());
  } catch (const LocalMeasurementFailure&) {
    throw;
  } catch (const CoreFailure& failure) {
    // Missing or refused, the core fails every node alike.
    throw LocalMeasurementFailure(failure.message());
  }
  session.checkpoint();
  const std::string interfaceName = co_await startStep(resolvePhysicalInterface(profile.host, _settings.route));

  // Sessions running side by side, and the connection, are never handed
  // the same port.
  session.checkpoint();
  try {
    session.port = _reservePort();
  } catch (...) {
    if (localShortage(std::current_exception())) throw LocalMeasurementFailure(kLocalResources);
    throw;
  }
  const std::uint16_t port = *session.port;

  session.checkpoint();
  json::object document = xrayConfig(profile, json::array{measurementInbound(port)}, interfaceName);
  addMeasurementRouting(document);
  const std::string configText = encodeCompact(document);

  const StartCallback recordCore = [&session](const std::shared_ptr<ChildProcess>& child) {
    session.core = child;
    // A cancel that came while the core was starting found nothing to stop.
    if (session.cancelled) child->terminate();
  };
  co_await startStep(_run(executable, configText, recordCore, RunMode::serve));

  bool ready = false;
  for (int attempt = 0; attempt < _settings.measurementReadinessTries && !ready; ++attempt) {
    if (attempt > 0) co_await clock.sleep(_settings.measurementReadinessPoll);
    session.checkpoint();
    ready = co_await _portReady(port);
  }
  if (!ready) throw CoreFailure(kNotReady);

  // The exit first: nothing is worth timing through a node that leaves
  // somewhere else. The probe leaves its client on the session's port,
  // where the download goes too.
  session.checkpoint();
  session.probeClient = std::make_shared<HttpClient>(HttpClient::Options{
      .clock = &clock, .connectLimit = kProbeConnectLimit, .extraTrustPem = _settings.extraTrustPem});
  ExitProbeOptions probe;
  probe.client = session.probeClient;
  probe.timeout = limits.exitProbe;
  probe.clock = &clock;
  const std::optional<std::uint16_t> proxyPort = port;
  co_await probeExit(profile, proxyPort, probe);

  // A failed latency or download test is part of the result, not a failure
  // of the session.
  session.checkpoint();
  session.latencyClient =
      createNodeLatencyClient(port, HttpClient::Options{.clock = &clock, .extraTrustPem = _settings.extraTrustPem});
  int latencyMs = 0;
  std::optional<std::string> latencyError;
  try {
    const auto latency = co_await withTimeout(clock, limits.latencyTotal,
                                              sampleNodeLatency(*session.latencyClient, limits.latencyAttempt, clock));
    latencyMs = std::max(1, static_cast<int>(latency.count()));
  } catch (const CoreFailure& failure) {
    latencyError = failure.message();
  } catch (const TimeoutError&) {
    latencyError = kLatencyTimedOut;
  } catch (const HttpError&) {
    latencyError = kLatencyUnreachable;
  } catch (...) {
    session.latencyClient->close();
    throw;
  }
  session.latencyClient->close();

  session.checkpoint();
  session.probeClient->setAutomaticDecompression(false);
  const std::function<void(double)> report = [&session, &onProgress](double rate) {
    if (!session.cancelled && onProgress) onProgress(rate);
  };
  std::optional<double> rate;
  std::optional<std::string> downloadError;
  try {
    rate = co_await sampleNodeDownload(*session.probeClient, report, limits.downloadBytes, limits.download, clock);
  } catch (const CoreFailure& failure) {
    downloadError = failure.message();
  } catch (const HttpError& error) {
    downloadError = error.kind() == ErrorKind::protocol ? kDownloadIncomplete : kDownloadInterrupted;
  }

  session.checkpoint();
  co_return NodeMeasurement{latencyMs, rate, downloadError, latencyError};
}

asio::awaitable<void> DesktopXray::_endMeasurement(MeasurementSession& session) {
  if (session.probeClient) session.probeClient->close();
  if (session.latencyClient) session.latencyClient->close();
  if (auto core = session.core) {
    core->terminate();
    // Killed without a further wait: the session must end either way.
    if (!co_await _exitedWithin(core, _settings.measurementTerminateGrace)) _settings.sendKill(*core);
  }
  if (session.port) _releasePort(*session.port);
  auto registration = _measurements.find(session.profile.nodeId);
  if (registration != _measurements.end() && registration->second.done == session.done) {
    _measurements.erase(registration);
  }
  session.done->set();
}

asio::awaitable<std::shared_ptr<const CoreExecutable>> DesktopXray::_verifyMeasurementExecutable() {
  if (_passExecutable && _passExecutable->unchanged()) co_return _passExecutable;
  // A finished check counts as none, so a later session outside a held
  // pass hashes anew.
  if (!_executableCheck || _executableCheck.done()) {
    if (_settings.onMeasurementExecutableCheck) _settings.onMeasurementExecutableCheck();
    _executableCheck = SharedTask<std::shared_ptr<const CoreExecutable>>::start(_findExecutable());
  }
  const auto check = _executableCheck;
  auto executable = co_await check.wait();
  if (_passHolds > 0) _passExecutable = executable;
  co_return executable;
}

class DesktopXray::PassHold final : public MeasurementPassHold {
 public:
  explicit PassHold(std::weak_ptr<DesktopXray> owner) : _owner(std::move(owner)) {}
  ~PassHold() override {
    auto owner = _owner.lock();
    if (owner && --owner->_passHolds == 0) owner->_passExecutable.reset();
  }

 private:
  std::weak_ptr<DesktopXray> _owner;
};

std::unique_ptr<MeasurementPassHold> DesktopXray::holdMeasurementPass() {
  ++_passHolds;
  return std::make_unique<PassHold>(weak_from_this());
}

asio::awaitable<void> DesktopXray::cancelMeasurement(std::string nodeId) {
  auto self = shared_from_this();
  const auto found = _measurements.find(nodeId);
  if (found == _measurements.end()) co_return;
  const MeasurementRegistration registration = found->second;
  registration.cancel();
  co_await registration.done->wait();
}

asio::awaitable<void> DesktopXray::cancelMeasurements() {
  auto self = shared_from_this();
  std::vector<MeasurementRegistration> registrations;
  for (const auto& [nodeId, registration] : _measurements) registrations.push_back(registration);
  for (const auto& registration : registrations) registration.cancel();
  for (const auto& registration : registrations) co_await registration.done->wait();
}

}  // namespace velt
