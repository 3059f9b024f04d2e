#pragma once
// The supervisor of the local core: for one connection it finds and checks
// the pinned `xray` next to the program, picks two loopback ports, lets the
// core test the configuration, starts it, waits for its HTTP port, proves
// the exit through it and, in system-proxy mode, switches the desktop
// proxy. It tears all of that down on request or when the core dies by
// itself, and reports the latter on `failures`.
//
// Everything runs on the one loop. Long steps are guarded by a generation
// number instead of locks: every `connect` and every `stop` moves it on, and
// an older `connect` fails quietly at its next checkpoint. All stoppers (a
// stop, a failing connect, a new connect, the exit watcher) share one
// cleanup.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/core/child_process.h"
#include "app/core/core_executable.h"
#include "app/core/core_adapter.h"
#include "app/core/exit_probe.h"
#include "app/core/physical_route.h"
#include "app/core/proxy_guard.h"
#include "app/core/system_proxy.h"
#include "app/loop/async.h"
#include "app/loop/clock.h"
#include "app/model/connection_enums.h"
#include "app/model/proxy_profile.h"
#include "velt/build_settings.h"


namespace velt {

class HttpClient;

// How long a node measurement may take, step by step, and how much it
// downloads.
struct MeasurementLimits {
  Duration exitProbe{};
  // Each of the two 204 attempts, and the latency test as a whole.
  Duration latencyAttempt{};
  Duration latencyTotal = std::chrono::seconds(12);
  std::uint64_t downloadBytes = 0;
  Duration download{};
};

// Where the supervisor looks and how long it waits. The defaults are the
// program's; tests shorten the limits and point it at fixtures.
struct XraySettings {
  // The directory of the program's own executable, where `xray` must be;
  // empty means the directory of /proc/self/exe.
  std::filesystem::path executableDirectory;
  // SHA-256 of the one core build accepted, as hexadecimal digits (compared
  // in lower case).
  std::string pinnedSha256 = build::xraySha256;

  Duration testRunLimit = std::chrono::seconds(10);
  Duration readinessLimit = std::chrono::seconds(4);
  Duration readinessPoll = std::chrono::milliseconds(100);
  // After the terminate signal, then after the kill signal.
  Duration terminateGrace = std::chrono::seconds(2);
  Duration killGrace = std::chrono::seconds(1);
  // Connection limit of the verification client of `connect`; the whole
  // probe is bounded by `verificationLimit`.
  Duration verificationConnectLimit = std::chrono::seconds(8);
  Duration verificationLimit = std::chrono::seconds(12);
  // The whole probe of `verifyConnectedExit`.
  Duration reverificationLimit = std::chrono::seconds(8);
  // How long a failed exit probe of `connect` waits for the core to end
  // before the failure counts as the node's.
  Duration coreEndGrace = std::chrono::milliseconds(250);

  Clock* clock = &systemClock();
  PhysicalRouteSettings route;
  // Trust anchors of the exit and measurement probes on top of the system
  // store: none in production, the demo CA in the demo build, the test
  // hosts' CA in tests. The controller's extra CA is never trusted here
  // unless the build asks for it (a demo build).
  std::string extraTrustPem = build::probeExtraCaPem;
  // The desktop proxy adapter, made once at construction; null means
  // system-proxy mode is not offered.
  std::function<std::unique_ptr<SystemProxy>()> systemProxy = createSystemProxy;
  // The guard that journals a switched desktop proxy and puts it back
  // should the program die with it switched.
  ProxyGuardSettings proxyGuard;
  // Sends the kill signal. Only tests replace it, to stand in for a child
  // that outlives the signal, which a real process cannot be made to do.
  std::function<void(ChildProcess&)> sendKill = [](ChildProcess& child) { child.kill(); };

  // Node measurements: the full one the user starts, and the quick one of
  // the automatic connection.
  MeasurementLimits fullMeasurement{.exitProbe = std::chrono::seconds(12),
                                    .latencyAttempt = std::chrono::seconds(5),
                                    .downloadBytes = 2 * 1024 * 1024,
                                    .download = std::chrono::seconds(20)};
  MeasurementLimits quickMeasurement{.exitProbe = std::chrono::seconds(5),
                                     .latencyAttempt = std::chrono::seconds(3),
                                     .downloadBytes = 512 * 1024,
                                     .download = std::chrono::seconds(5)};
  // A measurement core's port is tried this often, this far apart.
  int measurementReadinessTries = 24;
  Duration measurementReadinessPoll = std::chrono::milliseconds(150);
  // A measurement core is killed when it outlives the terminate signal by
  // this much.
  Duration measurementTerminateGrace = std::chrono::seconds(3);
  // Only tests set these: a picker of the cores' loopback ports in place of
  // the system's (to keep them apart from the ports the system gives other
  // tests' servers running alongside, or to hand out a port already taken,
  // which the system's picker practically never does), and a count of the
  // executable checks measurements start.
  std::function<std::uint16_t()> portPicker;
  std::function<void()> onMeasurementExecutableCheck;
};

// Must be owned by a std::shared_ptr: the cleanup and a connect in
// progress keep it alive until they end. Destroying it kills a core that
// still runs (the program stops it properly before that).
class DesktopXray final : public CoreAdapter, public std::enable_shared_from_this<DesktopXray> {
 public:
  // Creates the desktop proxy adapter (from XDG_CURRENT_DESKTOP unless the
  // settings say otherwise); starts nothing.
  explicit DesktopXray(XraySettings settings = {});
  ~DesktopXray() override;
  DesktopXray(const DesktopXray&) = delete;
  DesktopXray& operator=(const DesktopXray&) = delete;

  // localProxy, plus systemProxy when the desktop's proxy can be switched.
  std::set<ConnectionMode> modes() const override;

  // "Xray 已停止，已恢复本次连接的网络设置" or "Xray 已停止，网络恢复失败，请在本机检查
  // 系统代理或 TUN 网卡" (marked restoreFailed), once per unexpected exit of an
  // established core.
  Broadcast<CoreExitReport>& failures() override { return _failureEvents; }

  // Connects through the node of `profile`, tearing down whatever ran
  // before, and calls `onPhase` with preparing, connecting and verifying as
  // it gets there. Gives the verified evidence; the core then runs until
  // `stop` or its own exit. Throws CoreFailure: the exit probe's retryable
  // ones (but "Xray 在验证过程中退出" for a probe cut off by the core's own
  // end), the physical route's and the desktop proxy's as they are, this
  // supervisor's own, and "无法启动 Xray 或完成安全验证，请核对安装和系统权限" for
  // anything else. A newer `connect` or a `stop` cancels it at its next
  // step with "连接操作已取消"; a mode not in `modes()` is refused with
  // "此桌面构建尚未接入该系统网络模式" before anything is touched.
  asio::awaitable<ConnectionEvidence> connect(ProxyProfile profile, ConnectionMode mode,
                                              PhaseCallback onPhase) override;

  // Cancels a connect in progress and tears the connection down: the
  // desktop proxy is restored before the core is signalled; a core that
  // ignores the terminate signal is killed. Concurrent calls share one
  // teardown. Throws the teardown's first failure, "未能确认本次 Xray 进程已
  // 停止，请重试断开" when even the kill was not confirmed (the next stop
  // tries again).
  asio::awaitable<void> stop() override;

  // Proves again that the running connection leaves where `profile` says.
  // Throws CoreFailure "当前没有可验证的本机 VPN 连接" without one, else the
  // exit probe's failures.
  asio::awaitable<void> verifyConnectedExit(ProxyProfile profile) override;

  // Measures the node of `profile` in a core of its own, away from the
  // connection and the desktop's settings: exit, latency, download. Gives
  // the measurement even when the latency or download test failed (their
  // texts go into it); `onProgress` gets intermediate download rates, never
  // after a cancel. Throws CoreFailure "已有节点测试正在进行" while the node is
  // being measured and "节点授权缺少可验证的预期出口" for a grant without an
  // expected exit, both before anything starts; then the exit probe's
  // retryable failures and the executable's and route's as they are,
  // "节点测试已取消", "测速核心已退出", "节点测试授权已过期", "无法启动隔离节点测速
  // 核心", "节点 HTTPS 测试超时" (any other time limit) and "节点测试未完成，请检
  // 查本机网络和节点状态". Its core is gone before it completes, however it
  // ends. Cancelled by cancelMeasurement(s); cancelling the wait for it
  // (e.g. a time limit around it) cancels the session too, and the wait
  // still ends only after the teardown.
  asio::awaitable<NodeMeasurement> measureNode(ProxyProfile profile, SpeedCallback onProgress,
                                               MeasurementPace pace) override;
  // Cancels the measurement of `nodeId`, if any, and completes once its
  // teardown has finished.
  asio::awaitable<void> cancelMeasurement(std::string nodeId) override;
  // Cancels every measurement and completes once all teardowns finished.
  asio::awaitable<void> cancelMeasurements() override;
  // While a hold lives, measurements reuse the checked core executable as
  // long as the file is unchanged, instead of hashing it per session.
  std::unique_ptr<MeasurementPassHold> holdMeasurementPass() override;

  // The interface the established connection's outbound is bound to.
  std::optional<std::string> boundInterface() const override { return _boundInterface; }

  // The interface resolvePhysicalInterface gives for `host` with these
  // settings; none for any failure of it but a missing route
  // (NoRouteFailure) and a cancellation, which are passed on.
  asio::awaitable<std::optional<std::string>> physicalInterfaceFor(std::string host) override;

  // The HTTP inbound of the established connection.
  std::optional<std::uint16_t> localHttpPort() const { return _localHttpPort; }
  // The process id of the running core, for tests and diagnostics.
  std::optional<int> corePid() const;
  // The process id of the guard of a switched desktop proxy, likewise. A
  // guard that ends while the desktop is switched is replaced at once.
  std::optional<int> proxyGuardPid() const;

 private:
  enum class RunMode { test, serve };
  using StartCallback = std::function<void(const std::shared_ptr<ChildProcess>&)>;

  asio::awaitable<ConnectionEvidence> _connect(const ProxyProfile& profile, ConnectionMode mode,
                                               const PhaseCallback& onPhase, std::uint64_t generation);
  // Throws "连接操作已取消" or "连接授权已过期".
  void _checkpoint(std::uint64_t generation, const ProxyProfile& profile) const;

  // `xray` next to the program, opened and checked against the pinned
  // digest; checked anew on every call.
  asio::awaitable<std::shared_ptr<const CoreExecutable>> _findExecutable();
  // A free loopback port, picked by the system and held for the caller
  // until _releasePort: the connection and every measurement session get
  // ports nobody else here holds, even before their cores bind them.
  std::uint16_t _reservePort();
  void _releasePort(std::uint16_t port);
  // Whether 127.0.0.1:`port` accepts a connection.
  asio::awaitable<bool> _portReady(std::uint16_t port);
  // Starts the core on the document `configText` with the exact
  // environment it gets, hands the child to `onStarted`, then writes the
  // document to its standard input. A failure of either terminates it.
  asio::awaitable<std::shared_ptr<ChildProcess>> _run(std::shared_ptr<const CoreExecutable> executable,
                                                      std::string configText, StartCallback onStarted, RunMode mode);

  SharedTask<void> _stopCurrent();
  asio::awaitable<void> _cleanup();
  asio::awaitable<void> _restoreOwnedProxy();
  asio::awaitable<void> _enableProxy(std::uint16_t port);
  // Watches the guard of the switch (its pidfd): one that ends while the
  // desktop is still switched is replaced by a new one for the same switch.
  void _watchGuard();
  static asio::awaitable<void> _replaceGuardWhenItEnds(std::weak_ptr<DesktopXray> weak, asio::awaitable<void> ended,
                                                       std::uint64_t guardSerial);
  asio::awaitable<bool> _exitedWithin(std::shared_ptr<ChildProcess> child, Duration limit);
  static asio::awaitable<void> _watchExit(std::weak_ptr<DesktopXray> weak, std::shared_ptr<ChildProcess> child,
                                          std::uint64_t generation);

  // Node measurements (node_measurements.cpp).
  struct MeasurementSession;
  struct MeasurementRegistration {
    std::function<void()> cancel;
    // Set once the session's teardown has finished.
    std::shared_ptr<Event> done;
  };
  asio::awaitable<NodeMeasurement> _runMeasurement(std::shared_ptr<MeasurementSession> session,
                                                   SpeedCallback onProgress);
  asio::awaitable<NodeMeasurement> _measure(MeasurementSession& session, const SpeedCallback& onProgress);
  asio::awaitable<void> _endMeasurement(MeasurementSession& session);
  // The verified executable; sessions that start while a check is under way
  // share it, and so do all sessions of a held pass while the file is
  // unchanged.
  asio::awaitable<std::shared_ptr<const CoreExecutable>> _verifyMeasurementExecutable();
  class PassHold;

  XraySettings _settings;
  std::unique_ptr<SystemProxy> _systemProxy;
  Broadcast<CoreExitReport> _failureEvents;
  std::shared_ptr<ChildProcess> _process;
  std::shared_ptr<ChildProcess> _testProcess;
  std::shared_ptr<HttpClient> _verificationClient;
  std::optional<std::uint16_t> _localHttpPort;
  std::optional<std::string> _boundInterface;
  SharedTask<void> _cleanupTask;
  bool _ownsProxy = false;
  // Set while `_ownsProxy`: released once the desktop is back.
  std::unique_ptr<ProxyGuard> _proxyGuard;
  // Moves on with every guard watched, so that only the watcher of the
  // current one replaces it.
  std::uint64_t _guardSerial = 0;
  SharedTask<void> _proxyEnabling;
  std::uint64_t _generation = 0;
  std::map<std::string, MeasurementRegistration> _measurements;
  // Ports held by the connection and the measurement sessions.
  std::set<std::uint16_t> _reservedPorts;
  std::vector<std::uint16_t> _connectionPorts;
  SharedTask<std::shared_ptr<const CoreExecutable>> _executableCheck;
  int _passHolds = 0;
  std::shared_ptr<const CoreExecutable> _passExecutable;
};

}  // namespace velt
