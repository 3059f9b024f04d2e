#pragma once
// The client of the controller's /v1 API: JSON over HTTPS to one fixed root
// address, never through a proxy. One instance serves one signed-in
// session; the application state creates one per sign-in attempt and closes
// it when the session ends or is replaced.
//
// Every operation throws ApiFailure with a finished message (transport
// problems, statuses, size and semantic checks) or the records' FormatError
// for fields a successful answer lacks. Operations keep the instance alive
// while they run (it must be owned through shared_ptr); `close()` aborts
// every connection at once. Cancelling an operation's coroutine ends it with
// asio::error::operation_aborted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/url.hpp>

#include "app/api/api_failure.h"
#include "app/api/grant_cancellation.h"
#include "app/api/http_client.h"
#include "app/loop/clock.h"
#include "app/model/models.h"
#include "app/model/proxy_profile.h"

namespace velt {

enum class SubscriptionFormat { shadowrocket, singBox };

// Where the client finds its controller and how long it waits. The defaults
// are the build's settings and the production limits; tests shorten them.
struct ControllerSettings {
  // The build's controller address, key and extra trust anchor (the CA
  // embedded when the build was configured; none in production).
  ControllerSettings();

  std::string endpoint;         // root address text, checked at construction
  std::string verificationKey;  // Ed25519 key, 43 characters of base64url
  // Extra trust anchors (PEM) on top of the system store: empty in
  // production, the test or demo CA otherwise.
  std::string extraTrustPem;
  Clock* clock;
  Duration openLimit = std::chrono::seconds(10);  // connection and TLS
  Duration headLimit = std::chrono::seconds(15);  // request out, head in
  Duration idleLimit = std::chrono::seconds(10);  // each body read
  // Makes every connection in place of the network; empty in the program,
  // an in-memory peer in the fuzz targets.
  HttpClient::ConnectionFactory connect;
};

class ControllerApi : public std::enable_shared_from_this<ControllerApi> {
 public:
  // Answers larger than this are refused, whatever their status.
  static constexpr std::size_t maxAnswerBytes = 2 * 1024 * 1024;

  // Throws the ApiFailure of the endpoint check.
  explicit ControllerApi(ControllerSettings settings = {});
  ~ControllerApi();
  ControllerApi(const ControllerApi&) = delete;
  ControllerApi& operator=(const ControllerApi&) = delete;

  const boost::urls::url& endpoint() const noexcept { return _endpoint; }
  const std::string& verificationKeyText() const noexcept { return _verificationKeyText; }
  bool closed() const noexcept { return _closed; }
  const std::optional<Session>& session() const noexcept { return _session; }
  Clock& clock() const noexcept { return *_settings.clock; }

  // Signs in and keeps the session. `username` is sent unchanged. An answer
  // whose session has already expired leaves no session and fails with
  // "管理端返回了已经过期的会话".
  asio::awaitable<void> login(std::string username, std::string password, std::string deviceId, std::string deviceName);

  // Cancels grants in flight, revokes the token when a valid session is
  // held, and always ends signed out; a failure of the call is raised after.
  asio::awaitable<void> logout();

  // Final: cancels grants in flight and aborts every open connection of the
  // shared client. Keeps the session. Later grants fail with
  // "管理端 HTTP 连接异常".
  void close();

  asio::awaitable<std::vector<NodeEntry>> catalog();
  asio::awaitable<Usage> usage();
  // Fails with "管理端未确认密码已更新" unless the answer's `ok` is JSON true.
  asio::awaitable<void> changePassword(std::string current, std::string next);
  // The account's subscription link for `format`, checked and serialised.
  asio::awaitable<std::string> subscriptionLink(SubscriptionFormat format);

  // Limits of a grant: the whole request, however many pending answers it
  // waits out, ends within grantLimit; a node still installing this
  // device's credentials is asked again every pendingRetry.
  static constexpr Duration grantLimit = std::chrono::seconds(40);
  static constexpr Duration pendingRetry = std::chrono::seconds(2);
  // Longest signed payload taken, once decoded.
  static constexpr std::size_t maxPayloadBytes = 32 * 1024;

  // Requests a signed grant for `nodeId` on behalf of `deviceId` and
  // verifies it before anything uses it: Ed25519 signature over the payload
  // with the built-in key, the unsigned copy, the profile, the expiry and
  // the node's revision order. `allowAlternatePath` asks for a path the
  // catalog does not offer directly. Runs on a connection of its own and
  // ends within grantLimit ("等待节点安装设备凭据超时，请稍后重试").
  //
  // Throws ApiFailure with a finished message, or the records' FormatError
  // for a malformed answer or profile. `cancellation->cancel()` ends it at
  // once with "已取消连接授权" and closes its connection, as do `close()` and
  // `logout()`. A handle serves one grant at a time: using one that is still
  // attached throws std::logic_error; `cancellation` is never null. A failed
  // grant records nothing.
  asio::awaitable<ProxyProfile> grant(std::string nodeId, std::string deviceId, bool allowAlternatePath,
                                      std::shared_ptr<GrantCancellation> cancellation);

  // Structural equality of two JSON values: objects regardless of member
  // order, arrays position by position, numbers by numeric value whatever
  // their representation (443 equals 443.0), everything else by value.
  static bool _equalJson(const json::value& a, const json::value& b);

  // Reads a grant answer and checks it with the raw 32-byte `key`: the
  // signature over the payload bytes, the unsigned copy, the profile itself
  // (read for `nodeId` and `deviceId` at `now`) and the answer's expiry. The
  // revision order is the caller's, since it depends on what the session
  // accepted. Throws ApiFailure or FormatError.
  static ProxyProfile _verifiedProfile(const json::object& answer, std::string_view nodeId,
                                       std::string_view deviceId, std::string_view key, Instant now);

  // A revision text that is a decimal integer within 64 bits, or none; only
  // such revisions are ordered.
  static std::optional<std::int64_t> _integerRevision(std::string_view text);

  // One controller call with every step of the request rules: time limits,
  // bearer token, size limit, status and failure messages. `client`
  // defaults to the shared client; a grant brings its own so cancelling it
  // can force-close just that connection.
  struct RequestOptions {
    bool auth = true;
    std::optional<json::object> body;
    std::shared_ptr<HttpClient> client;
  };
  asio::awaitable<json::object> _request(HttpMethod method, std::string path, RequestOptions options);
  asio::awaitable<json::object> _request(HttpMethod method, std::string path) {
    return _request(method, std::move(path), RequestOptions{});
  }

  // A new client that never uses a proxy (environment and desktop proxy
  // settings are ignored).
  std::shared_ptr<HttpClient> _directClient() const;

  // The checked root address; throws ApiFailure.
  static boost::urls::url _parseEndpoint(std::string_view text);

  // Whether a 409 body on the grants path is the controller's "credentials
  // still being installed" marker.
  static bool _isCredentialPending(std::string_view body);

 private:
  // Runs every action in grantCancels, in insertion order.
  void _cancelGrants();

  // The built-in verification key as 32 raw bytes, decoded on first use and
  // cached until logout. Throws ApiFailure for an empty or wrong-sized key
  // and FormatError "无效的 Base64URL 内容" for one that is not base64url.
  std::string _loadVerificationKey();

  // The one-shot stop of one grant (defined with the grants).
  struct GrantStop;

  // The request-and-verify loop of one grant on its own `client`. Ends
  // with the stop's failure once `stop` has fired.
  asio::awaitable<ProxyProfile> _grantProfile(std::string nodeId, std::string deviceId,
                                              std::shared_ptr<HttpClient> client, std::shared_ptr<GrantStop> stop,
                                              bool allowAlternatePath);

  ControllerSettings _settings;
  boost::urls::url _endpoint;
  std::string _verificationKeyText;
  std::shared_ptr<HttpClient> _httpClient;
  bool _closed = false;
  std::optional<Session> _session;

  // Grant state. Each grant in flight adds its cancel action and removes it
  // (by iterator) in its own clean-up; the actions only fire signals and
  // close clients, never touch the list.
  std::list<std::function<void()>> _grantCancels;
  std::optional<std::string> _verificationKey;  // decoded 32 bytes, cached
  std::map<std::string, std::int64_t> _acceptedRevisions;
};

}  // namespace velt
