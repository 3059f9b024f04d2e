// The lease watch of a published connection: renewal two minutes before the
// grant runs out, retries every 20 seconds, expiry, and the exit
// re-verified every 30 seconds.

#include <algorithm>
#include <chrono>

#include <boost/asio/ip/address.hpp>

#include "app/app_state/vpn_state.h"
#include "app/core/core_failure.h"

namespace velt {

namespace {

using std::chrono::seconds;

constexpr Duration kRenewalLead = seconds(120);
constexpr Duration kRenewalRetry = seconds(20);
constexpr Duration kExitCheckPeriod = seconds(30);
// Consecutive failed exit checks that take the connection down.
constexpr int kExitCheckFailureLimit = 2;

// Everything that makes two grants the same transport; the expiry and the
// expected exit may change with a renewal.
auto transportIdentity(const ProxyProfile& p) {
  return std::tie(p.nodeId, p.deviceId, p.host, p.port, p.serverName, p.publicKey, p.shortId, p.mldsaVerify,
                  p.fingerprint, p.headerType, p.flow, p.uuid, p.revision);
}

std::optional<asio::ip::address> parseAddress(const std::string& text) {
  boost::system::error_code error;
  auto address = asio::ip::make_address(text, error);
  if (error) return std::nullopt;
  return address;
}

}  // namespace

void VpnState::_watchLease(std::shared_ptr<CoreAdapter> core, Instant expiry, std::int64_t generation,
                           Retry retry) {
  _leaseExpiryTimer.cancel();
  _renewalTimer.cancel();
  _leaseExpiresAt = expiry;
  const Duration remaining = expiry - _clock.now();
  _leaseExpiryTimer.start(_clock, std::max(remaining, Duration::zero()),
                          [this, generation] { launch(_expireConnection(generation)); });

  const Duration delay = retry == Retry::yes ? kRenewalRetry : std::max(remaining - kRenewalLead, Duration::zero());
  if (delay < remaining) {
    _renewalTimer.start(_clock, delay,
                        [this, core, expiry, generation] { launch(_renewLease(core, expiry, generation)); });
  }
  // One exit check timer per connection: it keeps the core and generation
  // of the publication and survives renewals.
  if (!_exitCheckTimer) {
    _exitCheckTimer.emplace();
    _exitCheckTimer->start(_clock, kExitCheckPeriod,
                           [this, core, generation](std::int64_t) { launch(_checkConnectedExit(core, generation)); });
  }
}

asio::awaitable<void> VpnState::_renewLease(std::shared_ptr<CoreAdapter> core, Instant expiry,
                                            std::int64_t generation) {
  auto self = shared_from_this();
  const auto client = _api;
  const auto node = activeNode;
  const auto deviceId = _deviceId;
  auto current = [this, client, generation, expiry] {
    return !_disposed && !sessionBusy && attempt == generation && _api == client &&
           phase == ConnectionPhase::connected && _leaseExpiresAt == expiry;
  };
  if (!current() || !client || !node || !deviceId || _renewalCancellation) co_return;
  if (expiry <= _clock.now()) {
    co_await _expireConnection(generation);
    co_return;
  }

  auto cancellation = std::make_shared<GrantCancellation>();
  _renewalCancellation = cancellation;
  auto release = [this, &cancellation] {
    if (_renewalCancellation == cancellation) _renewalCancellation.reset();
  };

  std::optional<ProxyProfile> renewed;
  std::exception_ptr failure;
  try {
    renewed = co_await client->grant(node->id, *deviceId, !node->canConnect, cancellation);
  } catch (...) {
    failure = std::current_exception();
  }

  if (!failure) {
    if (!current()) {
      release();
      co_return;
    }
    if (expiry <= _clock.now()) {
      release();
      co_await _expireConnection(generation);
      co_return;
    }
    if (renewed->expiresAt > expiry && _renewalMatches(*renewed) && _activeProfile) {
      _activeProfile = *renewed;
      release();
      _watchLease(core, renewed->expiresAt, generation);
      co_return;
    }
  } else {
    if (!current()) {
      release();
      co_return;
    }
    if (_invalidSession(failure)) {
      release();
      const std::optional<std::string> message = errorNotice(failure);
      co_await _endSession(Revoke::no, message);
      co_return;
    }
    std::optional<std::string> withdrawn;
    try {
      std::rethrow_exception(failure);
    } catch (const ApiFailure& refusal) {
      if (refusal.status() == 403 || refusal.status() == 404) withdrawn = refusal.message();
    } catch (...) {
    }
    if (withdrawn) {
      // The node or the grant was withdrawn: no reconnect (disconnect drops
      // the intent).
      release();
      try {
        co_await disconnect();
      } catch (...) {
      }
      if (!_disposed && _api == client && !sessionBusy) notice = withdrawn;
      _notify();
      co_return;
    }
  }

  // Not renewed: the same expiry stays armed and the next attempt follows
  // in 20 seconds while that much time is left. A lease that ran out
  // meanwhile (the machine slept) ends here, as after a renewal that came
  // too late, rather than through an expiry timer armed with no time left.
  release();
  if (!current()) co_return;
  if (expiry <= _clock.now()) {
    co_await _expireConnection(generation);
    co_return;
  }
  _watchLease(core, expiry, generation, Retry::yes);
}

bool VpnState::_renewalMatches(const ProxyProfile& profile) const {
  if (!evidence || !evidence->verified) return false;
  if (_activeProfile && transportIdentity(*_activeProfile) != transportIdentity(profile)) return false;
  if (!profile.expectedEgressIp && !profile.expectedCountryCode) return false;
  if (profile.expectedEgressIp) {
    const auto expected = parseAddress(*profile.expectedEgressIp);
    const auto observed = parseAddress(evidence->exitIp);
    if (!expected || !observed || *expected != *observed) return false;
  }
  if (profile.expectedCountryCode) return *profile.expectedCountryCode == evidence->exitCountry;
  return true;
}

asio::awaitable<void> VpnState::_expireConnection(std::int64_t generation) {
  co_await _disconnectAndReconnect(generation, "连接授权到期");
}

asio::awaitable<void> VpnState::_checkConnectedExit(std::shared_ptr<CoreAdapter> core, std::int64_t generation) {
  auto self = shared_from_this();
  auto stillConnected = [this, generation] {
    return !_disposed && !sessionBusy && attempt == generation && phase == ConnectionPhase::connected &&
           !_disconnecting;
  };
  if (!_activeProfile || !stillConnected() || _exitCheckAttempt == generation) co_return;
  _exitCheckAttempt = generation;
  const ProxyProfile profile = *_activeProfile;

  bool failed = false;
  try {
    co_await core->verifyConnectedExit(profile);
  } catch (...) {
    failed = true;
  }
  if (_exitCheckAttempt == generation) _exitCheckAttempt.reset();
  if (!stillConnected()) co_return;
  _exitCheckFailures = failed ? _exitCheckFailures + 1 : 0;
  if (_exitCheckFailures >= kExitCheckFailureLimit) {
    co_await _disconnectAndReconnect(generation, "连续两次无法验证 VPN 出口");
  }
}

}  // namespace velt
