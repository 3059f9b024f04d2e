// The session: sign-in, refresh and catalog polling, the one way a session
// ends, and the account operations (subscription link, password).

#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state/vpn_state.h"
#include "app/model/unicode_text.h"
#include "app/storage/device_identity.h"

namespace velt {

namespace {

using namespace asio::experimental::awaitable_operators;

// The pause between the end of one catalog load and the next poll. It is armed only in
// _loadCatalog, and only while the same client is current and the app is in the foreground.
constexpr auto kCatalogPollDelay = std::chrono::seconds(60);
// An upper bound on waiting for the server to revoke the token at logout, so an unanswering server
// cannot hold up the end of the session.
constexpr auto kRevocationLimit = std::chrono::seconds(4);

// Lets the current step of the loop finish first, so whoever started an
// operation has stored its handle before the operation can complete.
asio::awaitable<void> nextStep() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// For an ApiFailure this returns the server's own message, and anything else falls back to
// errorNotice. The session-ending paths for polling, copying and password changes therefore show
// what the server said.
std::string failureMessage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiFailure& failure) {
    return failure.message();
  } catch (...) {
    return VpnState::errorNotice(error);
  }
}

}  // namespace

std::shared_ptr<ControllerApi> VpnState::_controller() {
  bool keyValid = false;
  try {
    // The key must decode from URL-safe base64 to exactly 32 bytes. A string that cannot be
    // decoded throws FormatError and counts as invalid, the same as a wrong length.
    keyValid = decodeUrlBase64(_controllerSettings.verificationKey).size() == 32;
  } catch (const FormatError&) {
    keyValid = false;
  }
  // This throws before any client exists, so login's catch turns it into the notice and there is
  // nothing to close.
  if (!keyValid) throw ApiFailure("内置配置签名公钥无效，请联系管理员");
  return std::make_shared<ControllerApi>(_controllerSettings);
}

// Sessions are not remembered across runs: every start shows the login
// screen.
asio::awaitable<void> VpnState::_restoreLogin() { co_return; }

// Only an HTTP 401 from the API means the session is dead. A failure with no status, or one from
// another layer, returns false.
bool VpnState::_invalidSession(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiFailure& failure) {
    return failure.status() == 401;
  } catch (...) {
    return false;
  }
}

asio::awaitable<void> VpnState::login(std::string name, std::string password) {
  auto self = shared_from_this();
  // A second login while a session operation runs, or before initialization, is dropped rather
  // than queued.
  if (sessionBusy || !initialized) co_return;
  if (!_deviceId) {
    notice = "设备标识未建立，无法登录";
    _notify();
    co_return;
  }
  // Setting sessionBusy makes refresh, polling, reconnects and _endSession return early until it
  // is cleared.
  sessionBusy = true;
  notice.reset();
  _notify();

  std::shared_ptr<ControllerApi> client;
  std::exception_ptr failure;
  try {
    client = _controller();
    auto trimmedName = trimWhitespace(name);
    auto deviceName = co_await localDeviceName();
    co_await client->login(std::move(trimmedName), std::move(password), *_deviceId, std::move(deviceName));
    // If the state was disposed during the awaits, the new client is closed rather than accepted.
    if (_disposed) {
      if (client != _api) client->close();
      sessionBusy = false;
      _notify();
      co_return;
    }
    // The client is accepted and sessionBusy cleared before refresh(). Refresh reads _api and
    // returns at once while sessionBusy is set.
    _acceptLogin(client);
    sessionBusy = false;
    _notify();
    co_await refresh();
    // A remembered session would be stored here; the program keeps none.
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) notice = errorNotice(failure);
  // Only a client that became _api stays open, so a login that failed before acceptance closes its
  // unused client.
  if (client && client != _api) client->close();
  sessionBusy = false;
  _notify();
}

void VpnState::_acceptLogin(std::shared_ptr<ControllerApi> client) {
  if (_api && _api != client) _api->close();
  // Dropping the shared request keeps a catalog load still running for the old client from being
  // handed to callers of the new session.
  _catalogRequest = {};
  _api = std::move(client);
  username = _api->session() ? _api->session()->username : std::string();
  filter = CatalogFilter::all;
  favorites.clear();
  recentNodeIds.clear();
}

asio::awaitable<void> VpnState::refresh() {
  auto self = shared_from_this();
  // Overlapping refreshes are dropped, not queued.
  if (!_api || refreshing || sessionBusy || _disposed) co_return;
  const auto client = _api;
  refreshing = true;
  notice.reset();
  _notify();

  std::vector<std::exception_ptr> failures;
  auto loadCatalog = [&]() -> asio::awaitable<void> {
    try {
      const auto request = _requestCatalog(client);
      co_await request.wait();
    } catch (...) {
      failures.push_back(std::current_exception());
    }
  };
  auto loadUsage = [&]() -> asio::awaitable<void> {
    try {
      auto result = co_await client->usage();
      if (client == _api && !sessionBusy && !_disposed) usage = std::move(result);
    } catch (...) {
      failures.push_back(std::current_exception());
    }
  };
  // Both loads run together, and each one catches its own failure so the other still finishes.
  // Failures from both end up in the same vector.
  co_await (loadCatalog() && loadUsage());

  // A session change owns `refreshing` now.
  if (client != _api || sessionBusy || _disposed) co_return;
  // A 401 from either load ends the session ahead of any other failure. For example, a catalog
  // timeout plus a usage 401 ends the session and does not show the timeout.
  for (const auto& failure : failures) {
    if (_invalidSession(failure)) {
      co_await _endSession(Revoke::no, "会话已过期，请重新登录");
      co_return;
    }
  }
  // Only the first collected failure is shown.
  if (!failures.empty()) notice = errorNotice(failures.front());
  refreshing = false;
  _notify();
}

SharedTask<void> VpnState::_requestCatalog(std::shared_ptr<ControllerApi> client) {
  // Callers share one load in flight, so a call while one is pending gets the same task back. The
  // poll timer is cancelled because this load will rearm it.
  if (_catalogRequest) return _catalogRequest;
  _pollTimer.cancel();
  // Each new load gets the next serial, so a load that finishes after it was replaced cannot clear
  // or rearm for the newer one.
  _catalogRequest = SharedTask<void>::start(_loadCatalog(std::move(client), ++_catalogRequestSerial));
  return _catalogRequest;
}

asio::awaitable<void> VpnState::_loadCatalog(std::shared_ptr<ControllerApi> client, std::uint64_t serial) {
  auto self = shared_from_this();
  co_await nextStep();
  std::exception_ptr failure;
  try {
    auto result = co_await client->catalog();
    // The result is discarded if the session changed or ended while the request was out.
    if (client == _api && !sessionBusy && !_disposed) {
      nodes = std::move(result);
      catalogUpdatedAt = _clock.now();
      _notify();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Polling goes on after failures too, every 60 seconds in the foreground.
  if (_catalogRequest && _catalogRequestSerial == serial) {
    // The shared handle is cleared before any rethrow, so the next caller starts a fresh load
    // instead of receiving this finished one.
    _catalogRequest = {};
    if (client == _api && !sessionBusy && !_disposed && _foreground) {
      _pollTimer.start(_clock, kCatalogPollDelay, [this] { launch(_pollCatalog()); });
    }
  }
  // The failure is rethrown only after the bookkeeping, so every waiter on the shared task sees it
  // and polling still continues.
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> VpnState::_pollCatalog() {
  auto self = shared_from_this();
  if (!_api || sessionBusy || _disposed || !_foreground) co_return;
  const auto client = _api;
  std::exception_ptr failure;
  try {
    const auto request = _requestCatalog(client);
    co_await request.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  // Only an invalid session matters to a poll; other failures wait for the
  // next one.
  if (failure && client == _api && !sessionBusy && !_disposed && _invalidSession(failure)) {
    co_await _endSession(Revoke::no, failureMessage(failure));
  }
}

asio::awaitable<void> VpnState::logout() { co_await _endSession(Revoke::yes); }

asio::awaitable<void> VpnState::_endSession(Revoke revoke, std::optional<std::string> noticeText) {
  auto self = shared_from_this();
  // Returns immediately while another session operation runs, including a login in progress.
  if (sessionBusy) co_return;
  sessionBusy = true;
  // The reconnect and its intent are cleared first. With sessionBusy set, a reconnect or poll
  // already under way finds itself stale and does nothing.
  _cancelReconnect(ClearIntent::yes);
  _pollTimer.cancel();
  _notify();
  const auto client = _api;

  // The first message found (clearing, stopping, revoking) wins over the
  // caller's notice.
  auto message = co_await _clearRemembered();

  std::exception_ptr stopFailure;
  try {
    // A failure in stopMeasurements skips disconnect. The resulting notice is used only if
    // clearing the remembered session gave none.
    co_await stopMeasurements();
    co_await disconnect();
  } catch (...) {
    stopFailure = std::current_exception();
  }
  if (stopFailure && !message) message = errorNotice(stopFailure);

  if (revoke == Revoke::yes && client) {
    std::exception_ptr revokeFailure;
    try {
      co_await withTimeout(_clock, kRevocationLimit, client->logout());
    } catch (...) {
      revokeFailure = std::current_exception();
    }
    // A 401 on revocation means the token is already invalid, so it raises no notice.
    if (revokeFailure && !_invalidSession(revokeFailure) && !message) message = "服务端令牌撤销未确认";
  }

  if (client) client->close();
  _api.reset();
  _catalogRequest = {};
  username.clear();
  nodes = {};
  measurements.clear();
  _measuredAt.clear();
  _failureMessages.clear();
  _failedAt.clear();
  usage.reset();
  catalogUpdatedAt.reset();
  refreshing = false;
  sessionBusy = false;
  activeNode.reset();
  // A message from clearing, stopping or revoking replaces the caller's notice.
  notice = message ? message : noticeText;
  _notify();
}

asio::awaitable<std::optional<std::string>> VpnState::_clearRemembered() {
  try {
    co_await _rememberedSession.clear();
  } catch (...) {
    co_return "无法清除本机保存的登录状态，请检查应用存储权限";
  }
  co_return std::nullopt;
}

asio::awaitable<bool> VpnState::copySubscriptionLink(LinkHandler onLink, SubscriptionFormat format) {
  auto self = shared_from_this();
  // One copy runs at a time, and copyingSubscription records which format is under way.
  if (!_api || sessionBusy || copyingSubscription) co_return false;
  const auto client = _api;
  copyingSubscription = format;
  notice.reset();
  _notify();

  bool handedOver = false;
  std::exception_ptr failure;
  try {
    auto link = co_await client->subscriptionLink(format);
    // The link reaches the handler only if the same session is still signed in. Otherwise it is
    // dropped and false is returned without a notice.
    if (!_disposed && client == _api && !sessionBusy && signedIn()) {
      co_await onLink(std::move(link));
      handedOver = true;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && client == _api && !sessionBusy && !_disposed) {
    if (_invalidSession(failure)) {
      co_await _endSession(Revoke::no, failureMessage(failure));
    } else {
      notice = errorNotice(failure);
    }
  }
  copyingSubscription.reset();
  _notify();
  co_return handedOver;
}

asio::awaitable<void> VpnState::changePassword(std::string current, std::string next) {
  auto self = shared_from_this();
  // Unlike the other operations, this throws rather than returning quietly, so the caller can show
  // why.
  if (!_api || sessionBusy || _disposed) throw ApiFailure("当前无法修改密码，请登录后重试");
  const auto client = _api;
  std::exception_ptr failure;
  try {
    co_await client->changePassword(std::move(current), std::move(next));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (client == _api && !sessionBusy && !_disposed && _invalidSession(failure)) {
    co_await _endSession(Revoke::no, failureMessage(failure));
  }
  // The failure is rethrown even after the session has ended, so the caller always learns that the
  // change did not happen.
  std::rethrow_exception(failure);
}

}  // namespace velt
