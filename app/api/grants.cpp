// Connection grants: the signed profile the controller issues for one node
// and this device, and every check it passes before the client uses it.

#include <charconv>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include "app/api/controller_api.h"
#include "app/api/ed25519.h"
#include "app/api/json_text.h"
#include "app/loop/async.h"

namespace velt {

namespace {

constexpr std::string_view grantsPath = "/v1/connect/grants";
constexpr std::string_view closedMessage = "管理端 HTTP 连接异常";
constexpr std::string_view cancelledMessage = "已取消连接授权";
constexpr std::string_view timedOutMessage = "等待节点安装设备凭据超时，请稍后重试";
constexpr std::string_view signatureMessage = "连接授权签名验证失败";

// Waits `duration` on `clock`, or less when `stop` is set meanwhile; the
// caller looks at `stop` afterwards. Cancelling the caller ends the wait
// with asio::error::operation_aborted.
asio::awaitable<void> sleepUnlessStopped(Clock& clock, Duration duration, Event& stop) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, stop.wait(), asio::deferred),
                                                       asio::co_spawn(ex, clock.sleep(duration), asio::deferred));
  auto [order, stopError, sleepError] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)stopError;
  if (stop.isSet()) co_return;
  if (sleepError) std::rethrow_exception(sleepError);
}

// Numbers compare by value. An integer and a double are equal only when the
// double is exactly that integer: converting the integer to double instead
// would round large values and make distinct numbers compare equal.
bool equalNumbers(const json::value& a, const json::value& b) {
  if (a.is_double() && b.is_double()) return a.get_double() == b.get_double();
  if (a.is_double() || b.is_double()) {
    const double fraction = a.is_double() ? a.get_double() : b.get_double();
    const json::value& integer = a.is_double() ? b : a;
    if (!std::isfinite(fraction) || std::trunc(fraction) != fraction) return false;
    if (integer.is_int64()) {
      return fraction >= -0x1p63 && fraction < 0x1p63 && static_cast<std::int64_t>(fraction) == integer.get_int64();
    }
    return fraction >= 0 && fraction < 0x1p64 && static_cast<std::uint64_t>(fraction) == integer.get_uint64();
  }
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  const std::int64_t signedValue = a.is_int64() ? a.get_int64() : b.get_int64();
  const std::uint64_t unsignedValue = a.is_uint64() ? a.get_uint64() : b.get_uint64();
  return signedValue >= 0 && static_cast<std::uint64_t>(signedValue) == unsignedValue;
}

bool isNumber(const json::value& value) { return value.is_int64() || value.is_uint64() || value.is_double(); }

}  // namespace

std::optional<std::int64_t> ControllerApi::_integerRevision(std::string_view text) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stopped, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || stopped != end) return std::nullopt;
  return value;
}

ProxyProfile ControllerApi::_verifiedProfile(const json::object& answer, std::string_view nodeId,
                                             std::string_view deviceId, std::string_view key, Instant now) {
  const auto payloadText = field(answer, "signed_payload");
  const auto signatureText = field(answer, "signature");
  const auto payload = decodeUrlBase64(payloadText);
  const auto signature = decodeUrlBase64(signatureText);
  if (payload.size() > maxPayloadBytes || signature.size() != ed25519SignatureBytes) {
    throw ApiFailure(std::string(signatureMessage));
  }
  if (!verifyEd25519(key, payload, signature)) throw ApiFailure(std::string(signatureMessage));

  const auto signedObject = parseJsonObject(payload);
  const auto* manifest = answer.if_contains("manifest");
  if (manifest == nullptr || !manifest->is_object()) throw FormatError("数据不是 JSON 对象");
  // The copy is what a reader of the answer sees unsigned; any difference
  // from the signed content means the answer was altered on the way.
  if (!_equalJson(signedObject, *manifest)) throw ApiFailure("连接授权副本与已签名内容不一致");

  auto profile = ProxyProfile::fromJson(signedObject, nodeId, deviceId, now);
  if (timestamp(answer, "expires_at") != profile.expiresAt) throw ApiFailure("连接授权有效期不一致");
  return profile;
}

// Fired once, by cancellation or by the time limit; the first reason wins.
struct ControllerApi::GrantStop {
  explicit GrantStop(std::shared_ptr<HttpClient> client) : client(std::move(client)) {}

  // Keeps `reason`, wakes everything waiting on the signal and aborts the
  // grant's connection at once. Later calls do nothing.
  void fire(std::string_view reason) {
    if (fired.isSet()) return;
    failure.emplace(std::string(reason));
    fired.set();
    client->close();
  }

  std::shared_ptr<HttpClient> client;
  Event fired;
  std::optional<ApiFailure> failure;
};

asio::awaitable<ProxyProfile> ControllerApi::grant(std::string nodeId, std::string deviceId, bool allowAlternatePath,
                                                   std::shared_ptr<GrantCancellation> cancellation) {
  return [](std::shared_ptr<ControllerApi> self, std::string nodeId, std::string deviceId, bool allowAlternatePath,
            std::shared_ptr<GrantCancellation> cancellation) -> asio::awaitable<ProxyProfile> {
    if (self->_closed) throw ApiFailure(std::string(closedMessage));
    if (cancellation->cancelled()) throw ApiFailure(std::string(cancelledMessage));
    if (cancellation->attached()) throw std::logic_error("Grant cancellation is already attached to a request");

    // A client of its own, so that stopping this grant aborts just its
    // connection, at once.
    auto client = self->_directClient();
    auto stop = std::make_shared<GrantStop>(client);
    const auto cancel =
        self->_grantCancels.insert(self->_grantCancels.end(), [stop] { stop->fire(cancelledMessage); });
    cancellation->attach(*cancel);
    OneShotTimer limit;
    limit.start(self->clock(), grantLimit, [stop] { stop->fire(timedOutMessage); });

    // Runs however the grant ends, also when its coroutine is destroyed
    // unfinished; the handle may then serve another grant.
    struct CleanUp {
      ~CleanUp() {
        limit.cancel();
        client->close();
        api._grantCancels.erase(cancel);
        cancellation.detach();
      }
      OneShotTimer& limit;
      HttpClient* client;
      ControllerApi& api;
      std::list<std::function<void()>>::iterator cancel;
      GrantCancellation& cancellation;
    };
    const CleanUp cleanUp{limit, client.get(), *self, cancel, *cancellation};

    auto ex = co_await asio::this_coro::executor;
    auto run = self->_grantProfile(std::move(nodeId), std::move(deviceId), client, stop, allowAlternatePath);
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, stop->fired.wait(), asio::deferred),
                                                         asio::co_spawn(ex, std::move(run), asio::deferred));
    auto [order, stopError, profileError, profile] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    if (order[0] == 1 && !profileError) co_return std::move(profile);
    // Once the signal has fired its failure is the outcome: whatever the
    // request ended with came from the forced close.
    if (stop->failure) throw *stop->failure;
    // Neither side finished on its own: the caller cancelled this coroutine.
    std::rethrow_exception(profileError ? profileError : stopError);
  }(shared_from_this(), std::move(nodeId), std::move(deviceId), allowAlternatePath, std::move(cancellation));
}

asio::awaitable<ProxyProfile> ControllerApi::_grantProfile(std::string nodeId, std::string deviceId,
                                                           std::shared_ptr<HttpClient> client,
                                                           std::shared_ptr<GrantStop> stop, bool allowAlternatePath) {
  return [](std::shared_ptr<ControllerApi> self, std::string nodeId, std::string deviceId,
            std::shared_ptr<HttpClient> client, std::shared_ptr<GrantStop> stop,
            bool allowAlternatePath) -> asio::awaitable<ProxyProfile> {
    // A key that cannot be used fails before anything is sent.
    const auto key = self->_loadVerificationKey();

    json::object body{{"node_id", nodeId}, {"capabilities", json::array{"xray"}}};
    if (allowAlternatePath) body["allow_alternate_path"] = true;

    while (!stop->fired.isSet()) {
      RequestOptions options{.body = body, .client = client};
      std::string path(grantsPath);
      json::object answer;
      bool pending = false;
      try {
        answer = co_await self->_request(HttpMethod::post, std::move(path), std::move(options));
      } catch (const detail::CredentialPending&) {
        pending = true;
      }
      if (pending) {
        co_await sleepUnlessStopped(self->clock(), pendingRetry, stop->fired);
        continue;
      }

      auto profile = _verifiedProfile(answer, nodeId, deviceId, key, self->clock().now());
      const auto revision = _integerRevision(profile.revision);
      auto& accepted = self->_acceptedRevisions;
      if (revision) {
        const auto last = accepted.find(nodeId);
        if (last != accepted.end() && *revision < last->second) throw ApiFailure("拒绝较旧的节点配置代次");
      }
      // A grant stopped while its answer was checked is not taken.
      if (stop->fired.isSet()) break;
      if (revision) accepted[nodeId] = *revision;
      co_return profile;
    }
    throw *stop->failure;
  }(shared_from_this(), std::move(nodeId), std::move(deviceId), std::move(client), std::move(stop), allowAlternatePath);
}

std::string ControllerApi::_loadVerificationKey() {
  if (_verificationKey) return *_verificationKey;
  if (_verificationKeyText.empty()) throw ApiFailure("缺少配置签名公钥，请固定公钥或明确启用管理端信任");
  auto key = decodeUrlBase64(_verificationKeyText);
  if (key.size() != ed25519PublicKeyBytes) throw ApiFailure("配置的 Ed25519 公钥无效");
  _verificationKey = key;
  return key;
}

bool ControllerApi::_equalJson(const json::value& a, const json::value& b) {
  if (isNumber(a) && isNumber(b)) return equalNumbers(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::object: {
      const auto& left = a.get_object();
      const auto& right = b.get_object();
      if (left.size() != right.size()) return false;
      for (const auto& member : left) {
        const auto* other = right.if_contains(member.key());
        if (other == nullptr || !_equalJson(member.value(), *other)) return false;
      }
      return true;
    }
    case json::kind::array: {
      const auto& left = a.get_array();
      const auto& right = b.get_array();
      if (left.size() != right.size()) return false;
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (!_equalJson(left[i], right[i])) return false;
      }
      return true;
    }
    case json::kind::string:
      return a.get_string() == b.get_string();
    case json::kind::bool_:
      return a.get_bool() == b.get_bool();
    default:
      return true;  // null; numbers were compared above
  }
}

}  // namespace velt
