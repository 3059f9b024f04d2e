#pragma once
// The one observable object of the application: session, catalog, usage,
// connection, lease, reconnect and measurement state. Every user action and
// every timer runs through one of its operations; after each change it
// notifies its listeners and the screens re-read its fields.
//
// Everything runs on the one loop. Operations interleave only at waits, and
// after every wait an operation checks that it is still current (not
// disposed, no session change running, the same client, the same
// generation) before it touches anything.
//
// Ownership: create it with std::make_shared. Running operations hold a
// reference, so a late completion never meets a destroyed object; after
// `dispose()` they find `_disposed` and stop. The loop must outlive it.
//
// Fields without a leading underscore are what the screens read. Only the
// state's own operations write them.
//
// The implementation is split by concern: vpn_state.cpp (construction,
// start-up, tick, lifecycle, disposal, notification, setters, derived
// values), session.cpp, connection.cpp, lease.cpp, reconnect.cpp,
// network_events.cpp, measurement.cpp and automatic.cpp.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/api/controller_api.h"
#include "app/api/grant_cancellation.h"
#include "app/app_state/enums.h"
#include "app/app_state/lifecycle_binding.h"
#include "app/app_state/ordered_collections.h"
#include "app/core/connection_evidence.h"
#include "app/core/core_adapter.h"
#include "app/core/node_measurement.h"
#include "app/core/system_events.h"
#include "app/loop/async.h"
#include "app/loop/clock.h"
#include "app/model/models.h"
#include "app/model/proxy_profile.h"
#include "app/storage/remembered_session.h"

namespace velt {

// What the state is built with. Every member has the program's default, so
// `VpnState()` needs no arguments; tests point the controller at a local
// stand-in, run on a virtual clock and drive the lifecycle themselves.
struct VpnStateDependencies {
  // Every "now" and every wait of the state. Must outlive the state.
  Clock* clock = &systemClock();
  // Where each sign-in's ControllerApi connects; the build's settings by
  // default.
  ControllerSettings controller;
  // Creates the core supervisor at start-up; a DesktopXray when empty.
  std::function<std::shared_ptr<CoreAdapter>()> createCore;
  // The window system's lifecycle; always in the foreground when empty.
  std::shared_ptr<LifecycleBinding> lifecycle;
  // Creates, at start-up, what the state hears from the machine (network
  // changes, sleep and wake); DesktopSystemEvents when empty.
  std::function<std::shared_ptr<SystemEvents>()> createSystemEvents;
};

// What a reconnect restores: the account, mode and node of the connection
// that was lost.
struct ReconnectIntent {
  std::string account;
  ConnectionMode mode = ConnectionMode::localProxy;
  std::string nodeId;

  friend bool operator==(const ReconnectIntent&, const ReconnectIntent&) = default;
};

class VpnState final : public LifecycleObserver, public std::enable_shared_from_this<VpnState> {
 public:
  explicit VpnState(VpnStateDependencies dependencies = {});
  ~VpnState() override;
  VpnState(const VpnState&) = delete;
  VpnState& operator=(const VpnState&) = delete;

  // --- Listeners -----------------------------------------------------------

  using ListenerId = std::uint64_t;

  // Called after every change until removed or until `dispose()`.
  ListenerId addListener(std::function<void()> listener);
  void removeListener(ListenerId id);

  // --- Operations ----------------------------------------------------------

  // Runs `op` on the loop without waiting for it, keeping the state alive
  // meanwhile. A stray failure becomes the notice (by the error-to-notice
  // rule), never a crash; a cancelled operation ends quietly.
  void launch(asio::awaitable<void> op);

  // Start-up, once: lifecycle observer, device identity, core, failure
  // subscription, one-second tick. A storage or core failure leaves the
  // notice "不能初始化本机设备标识，请检查应用存储权限". Sets `initialized`
  // in every case, then refreshes when a session was restored.
  asio::awaitable<void> initialize();

  // Stops timers and work, cancels grant requests, closes the client and
  // releases the listeners; nothing is notified afterwards. Does not stop a
  // running connection (the exit hook awaits stopMeasurements() and
  // disconnect() first). Idempotent.
  void dispose();

  // Tracks the foreground: entering it loads the catalog at once, leaving
  // it cancels the catalog poll.
  void didChangeAppLifecycleState(AppLifecycleState state) override;

  // Signs in with a new client. Does nothing while a login or session end
  // runs or before `initialize` finished. Failures become the notice.
  asio::awaitable<void> login(std::string username, std::string password);

  // Reloads catalog and usage together. Does nothing without a session or
  // while a refresh or session change runs. An invalid session ends the
  // session; other failures become the notice.
  asio::awaitable<void> refresh();

  // Ends the session and revokes its token (within 4 seconds).
  asio::awaitable<void> logout();

  void setFilter(CatalogFilter value);
  // Ignored while connected or connecting, and for a mode the core does not
  // offer.
  void setMode(ConnectionMode value);
  void toggleFavorite(const std::string& nodeId);

  // Receives the fetched link (the screen copies it to the clipboard).
  using LinkHandler = std::function<asio::awaitable<void>(std::string link)>;

  // Fetches the subscription link in `format` and hands it to `onLink`.
  // Gives true only when the link was handed over. Failures become the
  // notice; an invalid session ends the session.
  asio::awaitable<bool> copySubscriptionLink(LinkHandler onLink, SubscriptionFormat format);

  // Changes the account password. Throws the controller's ApiFailure to the
  // caller (the dialog shows it) and never sets the notice; an invalid
  // session ends the session first. Without a usable session throws
  // ApiFailure "当前无法修改密码，请登录后重试".
  asio::awaitable<void> changePassword(std::string current, std::string next);

  // Connects through `node`: a grant, the core, the verified exit, then the
  // lease watch. Does nothing while another connection is being made or
  // stands. Failures become the notice and the failed phase; an invalid
  // session ends the session. A disconnect or a newer connect makes it
  // stale at once.
  asio::awaitable<void> connect(NodeEntry node);

  // Starts or joins the one disconnect worker and drops a scheduled
  // reconnect with its intent. Every caller sees the worker's failure.
  asio::awaitable<void> disconnect();

  // Measures every candidate among `nodes` (a node listed twice once), a
  // bounded number at a time, each in a core of its own; results and
  // failures are kept per node as they arrive. Does nothing unless `canMeasure()` and no pass or
  // automatic run is active. Failures become the notice; an invalid session
  // ends the session. Stopped by stopMeasurements() or a session end.
  asio::awaitable<void> measureNodes(std::vector<NodeEntry> nodes);

  // Stops the manual measurement pass, or the automatic test (which is a
  // disconnect).
  asio::awaitable<void> stopMeasurements();

  // Tests every candidate quickly, ranks those that proved their exit and a
  // latency, and connects the best one with the grant of its test, trying
  // the next on a node's own failure. Does nothing while a manual pass runs
  // or a connection could not start. Failures become the notice and the
  // failed phase; an invalid session ends the session. A disconnect, a
  // session end or dispose() makes the run stale at any stage.
  asio::awaitable<void> connectAutomatically();

  // --- Derived values ------------------------------------------------------

  bool signedIn() const;
  bool connecting() const;
  bool reconnecting() const;
  // A reconnect waits for the network: no route led to its node. It looks
  // again at once on a network change, and on its back-off meanwhile.
  bool waitingForNetwork() const;
  bool automaticActive() const;
  bool testingAutomatically() const;
  // The core's offered modes; empty while there is no core.
  std::set<ConnectionMode> modes() const;
  // The account's monthly quota is used up.
  bool quotaExhausted() const;
  bool canConnectNode(const NodeEntry& node) const;

  // Signed in, with a core, and the quota not used up.
  bool canMeasure() const;
  // A core exists and some catalog node passes canConnectNode.
  bool canStartAutomaticTesting() const;
  // The node's result within the last 900 seconds before `now` (default:
  // the clock's now); a fresh failure wins.
  DirectTestStatus directTestStatus(const std::string& nodeId, std::optional<Instant> now = std::nullopt) const;
  // Live download rate (megabits per second) of the node's running probe.
  std::optional<double> liveSpeedFor(const std::string& nodeId) const;
  bool isMeasuringNode(const std::string& nodeId) const;
  // The clock every "now" of the state comes from.
  Instant now() const { return _clock.now(); }

  // The error-to-notice rule: an ApiFailure's or CoreFailure's own message;
  // "管理端返回了格式无效或不兼容的数据" for malformed data; otherwise
  // "操作失败。请刷新后重试，或联系管理员。".
  static std::string errorNotice(const std::exception_ptr& error);

  // --- Session and catalog -------------------------------------------------

  std::string username;
  std::optional<std::string> notice;
  bool sessionBusy = false;
  bool refreshing = false;
  bool initialized = false;
  std::vector<NodeEntry> nodes;
  std::optional<Usage> usage;
  std::optional<Instant> catalogUpdatedAt;
  CatalogFilter filter = CatalogFilter::all;
  OrderedSet<std::string> favorites;
  // Most recent first, no duplicates.
  std::vector<std::string> recentNodeIds;
  std::optional<SubscriptionFormat> copyingSubscription;

  // --- Connection ----------------------------------------------------------

  ConnectionMode mode = ConnectionMode::localProxy;
  ConnectionPhase phase = ConnectionPhase::disconnected;
  std::optional<NodeEntry> activeNode;
  std::shared_ptr<const ConnectionEvidence> evidence;
  std::optional<Instant> connectedAt;
  // The generation every long operation captures and re-checks.
  std::int64_t attempt = 0;

  // --- Reconnect -----------------------------------------------------------

  // The generation a reconnect is scheduled or running for.
  std::optional<std::int64_t> reconnectAttempt;

  // --- Measurement and automatic connection --------------------------------

  OrderedMap<std::string, std::shared_ptr<const NodeMeasurement>> measurements;
  OrderedSet<std::string> pendingMeasurements;
  bool measuring = false;
  std::optional<std::int64_t> automaticAttempt;
  bool automaticConnecting = false;
  int automaticTotal = 0;
  int automaticDone = 0;

 private:
  // Tests look at progress that has no field of its own (the shared catalog
  // request, the poll timer) through this peer.
  friend class VpnStateTestPeer;

  using CancellationSet = OrderedSet<std::shared_ptr<GrantCancellation>>;
  using TestedProfiles = std::map<std::string, ProxyProfile>;
  enum class ClearIntent { no, yes };
  enum class Revoke { no, yes };
  enum class Retry { no, yes };
  enum class RequireLatency { no, yes };

  // One measured candidate of a pass: the grant it was measured with and
  // what was measured.
  struct MeasuredCandidate {
    ProxyProfile profile;
    NodeMeasurement sample;
  };
  using MeasuredCandidates = std::map<std::string, MeasuredCandidate>;
  // What the candidates of one pass share: its inputs, its results and the
  // fatal failure that stops it (measurement.cpp).
  struct MeasurementPass;

  // A node a connection or a measurement may be tried with.
  static bool _isCandidate(const NodeEntry& node);

  void _notify();
  void _tick(std::int64_t count);

  // Session (session.cpp).
  std::shared_ptr<ControllerApi> _controller();
  void _acceptLogin(std::shared_ptr<ControllerApi> client);
  asio::awaitable<void> _restoreLogin();
  static bool _invalidSession(const std::exception_ptr& error);
  SharedTask<void> _requestCatalog(std::shared_ptr<ControllerApi> client);
  asio::awaitable<void> _loadCatalog(std::shared_ptr<ControllerApi> client, std::uint64_t serial);
  asio::awaitable<void> _pollCatalog();
  asio::awaitable<void> _endSession(Revoke revoke, std::optional<std::string> noticeText = std::nullopt);
  asio::awaitable<std::optional<std::string>> _clearRemembered();

  // Connection (connection.cpp).
  bool _connectionReady(const std::shared_ptr<CoreAdapter>& core);
  asio::awaitable<void> _connectCandidates(std::vector<NodeEntry> candidates,
                                           std::optional<std::int64_t> automaticAttempt = std::nullopt,
                                           TestedProfiles testedProfiles = {});
  void _beginCandidate(const NodeEntry& node);
  // What a run hands each node it connects: what it captured at its start,
  // its generation and its still-current check.
  struct ConnectRun {
    std::shared_ptr<ControllerApi> client;
    std::shared_ptr<CoreAdapter> core;
    std::optional<std::string> deviceId;
    std::int64_t generation = 0;
    std::function<bool()> current;
  };
  // One node of the candidate walk or of a reconnect, from its grant to its
  // publication: the grant (or `reuse`, a profile the run already holds),
  // the core, the verified exit, then the connection published under the
  // run's generation. A run gone stale stops quietly and an invalid session
  // ends the session. Gives the failure for the caller to judge, or none
  // when the node was published, the run went stale or the session ended
  // (each already notified).
  asio::awaitable<std::exception_ptr> _connectNode(NodeEntry node, std::optional<ProxyProfile> reuse,
                                                   ConnectRun run);
  asio::awaitable<ConnectionEvidence> _connectProfile(std::shared_ptr<CoreAdapter> core, ProxyProfile profile,
                                                      CoreAdapter::PhaseCallback onPhase);
  void _publishConnection(std::shared_ptr<CoreAdapter> core, const NodeEntry& node, const ProxyProfile& profile,
                          const ConnectionEvidence& evidence, std::int64_t generation);
  // Makes every running attempt, renewal, check and test stale: a new
  // generation, the connect and automatic grant requests cancelled, the
  // lease cleared.
  void _invalidateAttempt();
  void _releaseConnectCancellation(const std::shared_ptr<GrantCancellation>& cancellation);
  asio::awaitable<void> _disconnectCore();
  asio::awaitable<void> _cancelAutomaticProbe(std::shared_ptr<CoreAdapter> core);
  void _clearLease();
  void _clearProbeProgress();

  // Lease (lease.cpp).
  void _watchLease(std::shared_ptr<CoreAdapter> core, Instant expiry, std::int64_t generation,
                   Retry retry = Retry::no);
  asio::awaitable<void> _renewLease(std::shared_ptr<CoreAdapter> core, Instant expiry, std::int64_t generation);
  bool _renewalMatches(const ProxyProfile& profile) const;
  asio::awaitable<void> _expireConnection(std::int64_t generation);
  asio::awaitable<void> _checkConnectedExit(std::shared_ptr<CoreAdapter> core, std::int64_t generation);

  // Reconnect (reconnect.cpp).
  // Arms the next reconnect on the back-off, or fails with `reason`. With
  // `awaitedHost` the reconnect waits for the network: it first looks for
  // a route to that node address, and a change seen meanwhile is looked at.
  void _scheduleReconnect(const std::string& reason, std::optional<std::string> awaitedHost = std::nullopt);
  asio::awaitable<void> _reconnect(ReconnectIntent intent, std::int64_t generation);
  // Whether a route leads to `host` now; asked before a reconnect that
  // waits for the network asks for a grant.
  asio::awaitable<bool> _routeReturned(std::shared_ptr<CoreAdapter> core, std::string host);
  asio::awaitable<void> _disconnectAndReconnect(std::int64_t generation, std::string reason,
                                                std::optional<std::string> awaitedHost = std::nullopt);
  void _cancelReconnect(ClearIntent clearIntent = ClearIntent::no);
  void _handleCoreFailure(const CoreExitReport& report);

  // Network changes and sleep (network_events.cpp).
  void _followSystemEvents();
  void _networkChanged();
  // Looks at the network once its changes settled; one look at a time.
  void _lookAtNetwork();
  asio::awaitable<void> _followNetwork();
  asio::awaitable<void> _checkNetwork();
  asio::awaitable<void> _reconnectForNetwork(std::int64_t generation);
  // Lets a reconnect that waits out its back-off start now.
  void _reconnectNow();
  // Called when a connection is published: a change seen while it was
  // being made is looked at now.
  void _lookAtNetworkIfChanged();
  void _sleepTransition(SleepTransition transition);
  void _wake();

  // Measurement (measurement.cpp).
  // One pass: grants and measures the candidates in order, a bounded number
  // at a time, while `running()` holds, keeping results, failures and
  // progress per node as it goes. Gives the candidates measured (with a
  // latency, when required) and their grants. Throws the failure that stops
  // the whole pass once every begun candidate has finished: an invalid
  // session or the cleanup failure (its grants and the core's measurements
  // are cancelled first), or a session that could not start for a reason
  // of this machine (nothing more is begun).
  asio::awaitable<MeasuredCandidates> _measureCandidates(std::vector<NodeEntry> candidates,
                                                         std::shared_ptr<CoreAdapter> core,
                                                         std::shared_ptr<ControllerApi> client, std::string deviceId,
                                                         std::shared_ptr<CancellationSet> cancellations,
                                                         std::function<bool()> running, MeasurementPace pace,
                                                         RequireLatency requireLatency = RequireLatency::no,
                                                         std::function<void()> onCandidateDone = {});
  // One worker of a pass: measures queued candidates one after another
  // until the queue is empty or the pass stops.
  asio::awaitable<void> _measureQueue(std::shared_ptr<MeasurementPass> pass);
  // One candidate of a pass: its grant, then its probe; records what the
  // node showed and takes it off the progress sets. Never throws.
  asio::awaitable<void> _measureCandidate(NodeEntry node, std::shared_ptr<MeasurementPass> pass);
  // The node's grant, cancellable through the pass's set while it runs.
  // Throws the client's failures, or CoreFailure "请求节点授权超时" after 42
  // seconds.
  asio::awaitable<ProxyProfile> _grantCandidate(const NodeEntry& node, MeasurementPass& pass);
  // The core's measurement; a quick one is given up after 20 seconds
  // ("节点检测超时") once the core confirms it stopped, and fails with the
  // cleanup failure when it does not confirm within 10 seconds.
  asio::awaitable<NodeMeasurement> _probeCandidate(std::shared_ptr<CoreAdapter> core, ProxyProfile profile,
                                                   CoreAdapter::SpeedCallback onSpeed, MeasurementPace pace);
  void _recordMeasurement(const std::string& nodeId, const NodeMeasurement& measurement);

  // Automatic connection (automatic.cpp).
  asio::awaitable<void> _refreshAutomaticCatalog(std::shared_ptr<ControllerApi> client);
  // The stages of one run after its start, returning early wherever the run
  // is over or stale; connectAutomatically owns failures and the clean-up.
  asio::awaitable<void> _testAndConnect(std::int64_t generation, std::shared_ptr<ControllerApi> client,
                                        std::shared_ptr<CoreAdapter> core, std::string deviceId,
                                        std::shared_ptr<CancellationSet> cancellations,
                                        std::function<bool()> current);

  // --- Dependencies --------------------------------------------------------

  Clock& _clock;
  ControllerSettings _controllerSettings;
  std::function<std::shared_ptr<CoreAdapter>()> _createCore;
  std::shared_ptr<LifecycleBinding> _lifecycle;
  std::function<std::shared_ptr<SystemEvents>()> _createSystemEvents;
  RememberedSessionStore _rememberedSession;

  std::map<ListenerId, std::function<void()>> _listeners;
  ListenerId _nextListenerId = 0;
  bool _lifecycleRegistered = false;

  // --- Session and catalog -------------------------------------------------

  // The signed-in client; none while signed out. The screens read
  // signedIn().
  std::shared_ptr<ControllerApi> _api;
  std::optional<std::string> _deviceId;
  SharedTask<void> _catalogRequest;
  // Tells the shared catalog request apart from an older, dropped one.
  std::uint64_t _catalogRequestSerial = 0;
  OneShotTimer _pollTimer;
  bool _foreground = false;
  bool _disposed = false;

  // --- Connection ----------------------------------------------------------

  // None until start-up made one, or when that failed. The screens read
  // modes().
  std::shared_ptr<CoreAdapter> _core;
  SharedTask<void> _disconnecting;
  std::shared_ptr<GrantCancellation> _connectCancellation;
  Broadcast<CoreExitReport>::Subscription _failureSubscription;
  PeriodicTimer _ticker;

  // --- Lease ---------------------------------------------------------------

  std::optional<ProxyProfile> _activeProfile;
  std::optional<Instant> _leaseExpiresAt;
  OneShotTimer _leaseExpiryTimer;
  OneShotTimer _renewalTimer;
  std::optional<PeriodicTimer> _exitCheckTimer;
  std::shared_ptr<GrantCancellation> _renewalCancellation;
  std::optional<std::int64_t> _exitCheckAttempt;
  int _exitCheckFailures = 0;

  // --- Reconnect -----------------------------------------------------------

  std::optional<ReconnectIntent> _reconnectIntent;
  // Index into the reconnect back-off list.
  int _reconnectStep = 0;
  OneShotTimer _reconnectTimer;
  // The node address the scheduled reconnect waits to find a route to.
  std::optional<std::string> _awaitedHost;

  // --- Network changes and sleep -------------------------------------------

  std::shared_ptr<SystemEvents> _systemEvents;
  Broadcast<NetworkChange>::Subscription _networkSubscription;
  Broadcast<SleepTransition>::Subscription _sleepSubscription;
  OneShotTimer _networkSettleTimer;
  // When the first change of the burst the settle timer waits out came.
  MonotonicInstant _networkBurstStart{};
  bool _networkLooking = false;
  bool _networkLookAgain = false;
  // A change came while a connection was being made, or while asleep.
  bool _networkChangedWhileConnecting = false;
  bool _networkChangedWhileAsleep = false;
  // Between PrepareForSleep(true) and (false).
  bool _asleep = false;

  // --- Measurement and automatic connection --------------------------------

  OrderedMap<std::string, Instant> _measuredAt;
  OrderedMap<std::string, std::string> _failureMessages;
  OrderedMap<std::string, Instant> _failedAt;
  OrderedSet<std::string> _measuringNodes;
  // Live download rate (megabits per second) of running probes.
  OrderedMap<std::string, double> _liveSpeeds;
  std::optional<std::string> _focusNodeId;
  std::optional<double> _focusSpeed;
  bool _stopRequested = false;
  std::shared_ptr<CancellationSet> _measureCancellations = std::make_shared<CancellationSet>();
  // The running automatic test's grant requests; compared by identity.
  std::shared_ptr<CancellationSet> _automaticCancellations;
};

}  // namespace velt
