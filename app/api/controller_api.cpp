/*
 * Talks to the controller over HTTPS. The constructor checks the root address and builds one
 * shared client that never uses a proxy. Each public operation wraps a lambda coroutine that holds
 * a shared_ptr to the instance and funnels its call through _request. _request resolves the path
 * against the root, adds the JSON and bearer headers, bounds every phase with the clock's
 * timeouts, caps the answer size and turns statuses and transport errors into ApiFailure. login
 * sets the _session that authenticated calls need; logout clears it together with the cached key
 * and the accepted revisions; close marks the instance closed and aborts the shared client.
 */
#include "app/api/controller_api.h"

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "app/api/json_text.h"
#include "app/loop/async.h"
#include "velt/build_settings.h"

namespace velt {

namespace urls = boost::urls;
using namespace std::chrono_literals;

namespace {

// statusMessage and the credential-pending check compare request paths with these exact texts, so
// a path written differently, for example with a trailing slash, gets only the generic messages.
constexpr std::string_view grantsPath = "/v1/connect/grants";
constexpr std::string_view passwordPath = "/v1/me/password";
constexpr std::string_view exampleRoot = "https://controller.example.com:8443";
constexpr std::string_view sessionExpired = "会话已过期，请重新登录";

// The records of a catalog are made this many at a time, the loop running
// between: a catalog of thousands of nodes takes several milliseconds, and
// a frame due meanwhile should not wait for all of them.
constexpr std::size_t recordsPerStep = 500;

// Returns a view into `text`, which must outlive it; all-whitespace input gives an empty view. For
// "  a b \n", first is 2 and the last non-space is 4, giving "a b" (length 3).
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// `lower` must already be lower case; only ASCII A–Z are folded, so "HTTPS" matches "https" while
// other bytes must match exactly.
bool equalsLowerCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// `auth` separates an expired session (401 on a signed-in call) from a failed login. 400 has its
// own message only on the password path; elsewhere it falls through to the generic text, so a 400
// or 502 reads "…（HTTP 400）" or "…（HTTP 502）".
std::string statusMessage(int status, std::string_view path, bool auth) {
  switch (status) {
    case 401:
      return auth ? std::string(sessionExpired) : "登录失败，请检查账号和密码";
    case 403:
      return path == passwordPath ? "当前密码不正确" : "当前账号无此权限，或节点当前不可连接";
    case 400:
      if (path == passwordPath) return "新密码不符合要求，或与当前密码相同";
      break;
    case 404:
      return "管理端未提供该功能，或资源已不存在";
    case 409:
      return path == grantsPath ? "节点正在准备连接权限，请稍后重试" : "当前状态已变更，请刷新后重试";
    case 429:
      return "操作太频繁，请稍后再试";
    default:
      break;
  }
  return "管理端请求失败（HTTP " + std::to_string(status) + "）";
}

// Path length must be exactly 5 + 64 = 69. Upper-case hex digits are refused, so "/sub/" followed
// by "ABCD…" fails.
bool isSubscriptionPath(std::string_view path) {
  constexpr std::string_view prefix = "/sub/";
  if (path.size() != prefix.size() + 64 || path.substr(0, prefix.size()) != prefix) return false;
  for (char c : path.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An https link with a host and nothing but /sub/ and 64 lower-case hex
// digits after it (a port is fine); none otherwise.
std::optional<urls::url> parseSubscriptionLink(std::string_view text) {
  // parse_uri needs a scheme, so relative or bare-host text gives none.
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto& link = *parsed;
  // With userinfo, query and fragment all refused, the link holds only scheme, host, optional port
  // and the checked path.
  if (!equalsLowerCase(link.scheme(), "https") || !link.has_authority() || link.encoded_host().empty() ||
      link.has_userinfo() || link.has_query() || link.has_fragment() || !isSubscriptionPath(link.encoded_path())) {
    return std::nullopt;
  }
  urls::url result(link);
  // Serialised again the way a parsed address reads: scheme and host in
  // lower case.
  result.normalize_scheme();
  // Lower-cases the host. The path is left untouched, as it already passed the hex check.
  result.normalize_authority();
  return result;
}

}  // namespace

// connect stays empty, so connections go to the network; the clock is the process-wide system
// clock.
ControllerSettings::ControllerSettings()
    : endpoint(build::controllerUrl),
      verificationKey(build::verifyKey),
      extraTrustPem(build::controllerExtraCaPem),
      clock(&systemClock()) {}

// _endpoint and _verificationKeyText read _settings, which works because _settings is declared
// before them. If the endpoint check throws, no client is created.
ControllerApi::ControllerApi(ControllerSettings settings)
    : _settings(std::move(settings)),
      _endpoint(_parseEndpoint(_settings.endpoint)),
      _verificationKeyText(trim(_settings.verificationKey)),
      _httpClient(_directClient()) {}

ControllerApi::~ControllerApi() = default;

urls::url ControllerApi::_parseEndpoint(std::string_view text) {
  auto parsed = urls::parse_uri(trim(text));
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo() ||
      parsed->has_query() || parsed->has_fragment() ||
      !(parsed->encoded_path().empty() || parsed->encoded_path() == "/")) {
    throw ApiFailure("请输入管理端根地址，例如 " + std::string(exampleRoot));
  }
  if (!equalsLowerCase(parsed->scheme(), "https")) throw ApiFailure("管理端必须使用 HTTPS；明文只允许本机调试");
  urls::url endpoint(*parsed);
  endpoint.normalize_scheme();
  return endpoint;
}

// Connect and idle limits are fixed here, apart from the settings' limits. Each call makes a fresh
// client: the constructor for shared use, and grants for a connection of their own.
std::shared_ptr<HttpClient> ControllerApi::_directClient() const {
  HttpClient::Options options;
  options.clock = _settings.clock;
  options.connectLimit = 9s;
  options.idleLimit = 12s;
  options.extraTrustPem = _settings.extraTrustPem;
  options.proxy = "DIRECT";
  options.connect = _settings.connect;
  try {
    return std::make_shared<HttpClient>(std::move(options));
  } catch (const HttpError&) {
    // Trust anchors that cannot be loaded fail like a refused certificate.
    throw ApiFailure("管理端 TLS 验证失败，请核对证书和域名");
  }
}

// Any parse failure, non-object body or other error text gives false, and the 409 then becomes an
// ordinary failure.
bool ControllerApi::_isCredentialPending(std::string_view body) {
  try {
    const auto value = parseJsonText(body);
    const auto* object = value.if_object();
    if (object == nullptr) return false;
    const auto* error = object->if_contains("error");
    return error != nullptr && error->is_string() && error->get_string() == "正在等待节点安装设备凭据，请稍后重试";
  } catch (const FormatError&) {
    return false;
  }
}

// `path` must be a relative reference; resolving it against the root keeps every call on the one
// endpoint.
asio::awaitable<json::object> ControllerApi::_request(HttpMethod method, std::string path, RequestOptions options) {
  // The coroutine holds the instance from the call on, not from its start.
  return [](std::shared_ptr<ControllerApi> self, HttpMethod method, std::string path,
            RequestOptions options) -> asio::awaitable<json::object> {
    // A grant passes its own client, so closing that client aborts only the grant's connection.
    auto client = options.client ? options.client : self->_httpClient;
    auto& clock = self->clock();
    const auto& settings = self->_settings;
    try {
      urls::url target;
      urls::resolve(self->_endpoint, urls::parse_relative_ref(path).value(), target).value();

      auto request = co_await withTimeout(clock, settings.openLimit, client->open(method, target));
      // The client never follows redirects: a 3xx is a failure status below.
      request->setHeader("accept", "application/json");
      if (options.auth) {
        const auto& session = self->_session;
        // The request is already open, so it is aborted before any header goes out. Login has to
        // come first.
        if (!session || !session->valid(clock.now())) {
          request->abort();
          throw ApiFailure(std::string(sessionExpired), 401);
        }
        request->setHeader("authorization", "Bearer " + session->token);
      }
      std::string body;
      if (options.body) {
        request->setHeader("content-type", "application/json; charset=utf-8");
        body = json::serialize(*options.body);
      }
      // The head gets the whole head limit: the client's shorter idle limit
      // bounds only the writing.
      co_await withTimeout(clock, settings.headLimit, request->send(std::move(body), settings.headLimit));

      // Error answers are read too: the grant path inspects them, and the
      // size limit holds for every status.
      std::string bytes;
      // The idle limit applies to each chunk separately, so a slow but steady body is not bounded
      // overall. With the 2 MiB limit, exactly 2097152 bytes pass and one more byte fails.
      while (auto chunk = co_await withTimeout(clock, settings.idleLimit, request->readChunk())) {
        if (bytes.size() + chunk->size() > maxAnswerBytes) {
          request->abort();
          throw ApiFailure("管理端响应超过允许大小");
        }
        bytes += *chunk;
      }
      const int status = request->status();
      // Releases the request before parsing, so the connection is not held while the answer is
      // examined.
      request.reset();

      if (status >= 200 && status <= 299) {
        // An empty success body, such as a 204, reads as an empty object rather than a format
        // error.
        if (bytes.empty()) co_return json::object{};
        co_return parseJsonObject(bytes);
      }
      // Only this case becomes CredentialPending, which the grant loop catches to retry; every
      // other 409 gets statusMessage.
      if (status == 409 && path == grantsPath && _isCredentialPending(bytes)) throw detail::CredentialPending();
      throw ApiFailure(statusMessage(status, path, options.auth), status);
    } catch (const HttpError& error) {
      switch (error.kind()) {
        case ErrorKind::socket:
          throw ApiFailure("连接不到管理服务器，请检查地址和网络");
        case ErrorKind::tls:
          throw ApiFailure("管理端 TLS 验证失败，请核对证书和域名");
        case ErrorKind::protocol:
          break;
      }
      // Protocol errors and any kind not listed above end here.
      throw ApiFailure("管理端 HTTP 连接异常");
    } catch (const TimeoutError&) {
      throw ApiFailure("管理端请求超时，请稍后重试");
    } catch (const FormatError&) {
      // Covers a malformed success body from parseJsonObject. Field errors raised later by the
      // callers' record readers are not caught here.
      throw ApiFailure("管理端返回的数据格式无效");
    }
  }(shared_from_this(), method, std::move(path), std::move(options));
}

asio::awaitable<void> ControllerApi::login(std::string username, std::string password, std::string deviceId,
                                           std::string deviceName) {
  return [](std::shared_ptr<ControllerApi> self, json::object body) -> asio::awaitable<void> {
    // Named, not a temporary of the co_await: GCC 12 destroys such
    // temporaries twice.
    RequestOptions options{.auth = false, .body = std::move(body)};
    // Sent without a bearer token, so a 401 here gets the login-failure message.
    auto answer = co_await self->_request(HttpMethod::post, "/v1/auth/login", std::move(options));
    // If fromJson throws, the assignment never happens and any earlier session remains.
    self->_session = Session::fromJson(answer);
    if (!self->_session->valid(self->clock().now())) {
      self->_session.reset();
      throw ApiFailure("管理端返回了已经过期的会话");
    }
  }(shared_from_this(), json::object{{"username", std::move(username)},
                                     {"password", std::move(password)},
                                     {"device_id", std::move(deviceId)},
                                     {"device_name", std::move(deviceName)}});
}

asio::awaitable<void> ControllerApi::logout() {
  return [](std::shared_ptr<ControllerApi> self) -> asio::awaitable<void> {
    // Runs before the network call, so no grant keeps running through the sign-out.
    self->_cancelGrants();
    std::exception_ptr failure;
    // A missing or expired session skips the revoke call without counting as a failure.
    if (self->_session && self->_session->valid(self->clock().now())) {
      try {
        RequestOptions options{.body = json::object{}};
        co_await self->_request(HttpMethod::post, "/v1/auth/logout", std::move(options));
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // Signed out whatever the call did.
    self->_session.reset();
    self->_verificationKey.reset();
    self->_acceptedRevisions.clear();
    // Raised only after all state is cleared, so the caller sees the failure but is still signed
    // out.
    if (failure) std::rethrow_exception(failure);
  }(shared_from_this());
}

void ControllerApi::close() {
  // grant checks this flag and refuses to start once it is set; the session is kept.
  _closed = true;
  _cancelGrants();
  _httpClient->close();
}

void ControllerApi::_cancelGrants() {
  // Each action only fires a stop; entries are erased later by each grant's own clean-up, so the
  // list does not change during this loop.
  for (auto& cancel : _grantCancels) cancel();
}

asio::awaitable<std::vector<NodeEntry>> ControllerApi::catalog() {
  return [](std::shared_ptr<ControllerApi> self) -> asio::awaitable<std::vector<NodeEntry>> {
    const auto answer = co_await self->_request(HttpMethod::get, "/v1/catalog");
    const auto list = items(answer);
    std::vector<NodeEntry> nodes;
    nodes.reserve(list.size());
    for (std::size_t index = 0; index < list.size(); ++index) {
      // Nothing to check after the wait: the caller decides whether the
      // catalog of a client closed meanwhile still counts.
      if (index > 0 && index % recordsPerStep == 0) {
        // Posting to the coroutine's own executor lets other queued handlers run before building
        // continues.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      nodes.push_back(NodeEntry::fromJson(*list[index]));
    }
    co_return nodes;
  }(shared_from_this());
}

asio::awaitable<Usage> ControllerApi::usage() {
  return [](std::shared_ptr<ControllerApi> self) -> asio::awaitable<Usage> {
    co_return Usage::fromJson(co_await self->_request(HttpMethod::get, "/v1/me/usage"));
  }(shared_from_this());
}

asio::awaitable<void> ControllerApi::changePassword(std::string current, std::string next) {
  return [](std::shared_ptr<ControllerApi> self, json::object body) -> asio::awaitable<void> {
    RequestOptions options{.body = std::move(body)};
    const auto answer = co_await self->_request(HttpMethod::post, std::string(passwordPath), std::move(options));
    const auto* ok = answer.if_contains("ok");
    // Only JSON true confirms; 1 or "true" fail.
    if (ok == nullptr || !ok->is_bool() || !ok->get_bool()) throw ApiFailure("管理端未确认密码已更新");
  }(shared_from_this(), json::object{{"current_password", std::move(current)}, {"new_password", std::move(next)}});
}

asio::awaitable<std::string> ControllerApi::subscriptionLink(SubscriptionFormat format) {
  return [](std::shared_ptr<ControllerApi> self, SubscriptionFormat format,
            json::object body) -> asio::awaitable<std::string> {
    RequestOptions options{.body = std::move(body)};
    const auto answer = co_await self->_request(HttpMethod::post, "/v1/me/subscription", std::move(options));
    const auto text = field(answer, "url");
    auto link = parseSubscriptionLink(text);
    if (!link) throw ApiFailure("管理端返回了无效的订阅链接");
    // The shadowrocket link is the normalised one, not the raw text.
    if (format == SubscriptionFormat::shadowrocket) co_return std::string(link->buffer());

    const auto* singBox = answer.if_contains("sing_box_url");
    if (singBox == nullptr || singBox->is_null()) throw ApiFailure("管理端当前未提供 sing-box 订阅链接");
    if (!singBox->is_string() || singBox->get_string() != text + "?format=sing-box") {
      throw ApiFailure("管理端返回的 sing-box 订阅链接与账号订阅不一致");
    }
    link->set_encoded_query("format=sing-box");
    co_return std::string(link->buffer());
  }(shared_from_this(), format, json::object{{"allow_unverified_client", true}});
}

}  // namespace velt
