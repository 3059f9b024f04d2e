// The answer path of the controller client: status, head, chunked and
// length-delimited bodies, the 2 MiB limit and the JSON object, through the
// real request code over TLS on an in-memory socket pair. The in-memory
// controller reads the request, then sends the answer. The first input
// byte picks the request path, whether the peer ends with TLS's closing
// message, and whether the rest is sent as it is (raw) or describes a
// well-formed answer whose outcome the target knows in advance
// (structured).

#include <signal.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/api/controller_api.h"
#include "app/api/json_text.h"
#include "fuzz/support/contract.h"
#include "fuzz/support/fuzz_loop.h"
#include "fuzz/support/json_rules.h"
#include "tools/certificates/test_certificates.h"

namespace velt::fuzz {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t answerLimit = 2 * 1024 * 1024;

struct Request {
  HttpMethod method;
  const char* path;
  bool auth;
};

constexpr Request requests[] = {
    {HttpMethod::get, "/v1/catalog", true},           {HttpMethod::post, "/v1/auth/login", false},
    {HttpMethod::post, "/v1/me/password", true},      {HttpMethod::post, "/v1/connect/grants", true},
    {HttpMethod::post, "/v1/me/subscription", true},  {HttpMethod::get, "/v1/me/usage", true},
    {HttpMethod::post, "/v1/auth/logout", true},      {HttpMethod::get, "/v1/catalog", true},
};

// What the in-memory controller sends on the next connection.
struct Answer {
  std::string bytes;
  std::size_t pieceSize = 1 << 20;
  bool closeNotify = true;
};

struct Peer {
  tools::Certificates certificates = tools::makeCertificates({"controller.test"});
  ssl::context tls{ssl::context::tls_server};
  std::shared_ptr<ControllerApi> api;
  Answer next;
  bool serving = false;

  Peer() {
    tls.use_certificate_chain(asio::buffer(certificates.certPem));
    tls.use_private_key(asio::buffer(certificates.keyPem), ssl::context::pem);
  }
};

Peer& peer();

// The controller's side of one connection: TLS, then the answer in pieces,
// then the closing message or a bare close.
asio::awaitable<void> serve(int fd, Answer answer) {
  ssl::stream<tcp::socket> stream(co_await asio::this_coro::executor, peer().tls);
  stream.next_layer().assign(tcp::v4(), fd);
  auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::server, awaitTuple);
  // The request is read whole first, as a server does: closing a socket
  // with unread data resets the connection instead of ending it.
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [readError, read] = handshakeError ? std::tuple{handshakeError, std::size_t{0}}
                                          : co_await http::async_read(stream, buffer, request, awaitTuple);
  if (!handshakeError && !readError) {
    for (std::size_t at = 0; at < answer.bytes.size(); at += answer.pieceSize) {
      const auto piece = std::string_view(answer.bytes).substr(at, answer.pieceSize);
      auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(piece), awaitTuple);
      if (writeError) break;
    }
    if (answer.closeNotify) co_await stream.async_shutdown(awaitTuple);
  }
  boost::system::error_code ignored;
  stream.next_layer().close(ignored);
  peer().serving = false;
}

// Connects the client's socket to a fresh in-memory controller.
asio::awaitable<void> connectInMemory(tcp::socket& socket, boost::urls::url_view) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) broken("socketpair failed");
  socket.assign(tcp::v4(), fds[0]);
  peer().serving = true;
  asio::co_spawn(co_await asio::this_coro::executor, serve(fds[1], std::move(peer().next)), asio::detached);
}

Peer& peer() {
  static Peer* instance = [] {
    auto* made = new Peer();
    ControllerSettings settings;
    settings.endpoint = "https://controller.test";
    settings.extraTrustPem = made->certificates.caPem;
    settings.connect = connectInMemory;
    made->api = std::make_shared<ControllerApi>(std::move(settings));
    return made;
  }();
  return *instance;
}

std::string headAndBody(const std::string& head, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + head + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends `answer` for `request` and gives the outcome: the object, or the
// failure's message with its status.
struct Outcome {
  std::optional<json::object> object;
  std::string message;
  std::optional<int> status;
  bool pending = false;
};

Outcome exchange(const Request& request, Answer answer) {
  auto& p = peer();
  p.next = std::move(answer);
  ControllerApi::RequestOptions options{.auth = request.auth};
  if (request.method == HttpMethod::post) options.body = json::object{{"fuzz", true}};
  Outcome outcome;
  try {
    outcome.object = runOnLoop(p.api->_request(request.method, request.path, std::move(options)));
  } catch (const detail::CredentialPending& failure) {
    outcome.pending = true;
    outcome.message = failure.what();
    outcome.status = failure.status();
  } catch (const ApiFailure& failure) {
    outcome.message = failure.what();
    outcome.status = failure.status();
  }
  // The peer has seen the client close by now, or will at once.
  while (p.serving) fuzzLoop().iterate(true);
  return outcome;
}

void signIn() {
  auto& p = peer();
  p.next = {.bytes = headAndBody("", R"({"token":"t","username":"u","expires_at":"2999-01-01T00:00:00Z"})")};
  runOnLoop(p.api->login("u", "p", "0123456789abcdef0123456789abcdef", "fuzz"));
  while (p.serving) fuzzLoop().iterate(true);
}

// The status table, written out.
std::string statusMessage(int status, std::string_view path, bool auth) {
  if (status == 401) return auth ? "会话已过期，请重新登录" : "登录失败，请检查账号和密码";
  if (status == 403) return path == "/v1/me/password" ? "当前密码不正确" : "当前账号无此权限，或节点当前不可连接";
  if (status == 400 && path == "/v1/me/password") return "新密码不符合要求，或与当前密码相同";
  if (status == 404) return "管理端未提供该功能，或资源已不存在";
  if (status == 409) {
    return path == "/v1/connect/grants" ? "节点正在准备连接权限，请稍后重试" : "当前状态已变更，请刷新后重试";
  }
  if (status == 429) return "操作太频繁，请稍后再试";
  return "管理端请求失败（HTTP " + std::to_string(status) + "）";
}

constexpr std::string_view protocolMessage = "管理端 HTTP 连接异常";
constexpr std::string_view formatMessage = "管理端返回的数据格式无效";
constexpr std::string_view sizeMessage = "管理端响应超过允许大小";

bool pendingMarker(std::string_view body) {
  if (!isStrictUtf8(body)) return false;
  const auto value = parseLeniently(body);
  if (!value || !value->is_object()) return false;
  const auto* error = member(value->get_object(), "error");
  return error && error->is_string() && error->get_string() == "正在等待节点安装设备凭据，请稍后重试";
}

// What a well-formed answer with `status` and `body` must give.
void expectOutcome(const Outcome& outcome, const Request& request, int status, const std::string& body) {
  if (body.size() > answerLimit) {
    expect(!outcome.object, "an answer over 2 MiB was taken");
    expectEqual(outcome.message, sizeMessage, "the size limit holds for every status");
    expect(!outcome.status, "the size failure has no status");
    return;
  }
  if (status >= 200 && status <= 299) {
    std::optional<json::value> value;
    if (body.empty()) value = json::object{};
    if (!body.empty() && isStrictUtf8(body)) value = parseLeniently(body);
    if (value && value->is_object()) {
      expect(outcome.object.has_value(), "a JSON object answer was refused", outcome.message);
      expect(*outcome.object == value->get_object(), "the object as sent");
    } else {
      expectEqual(outcome.message, formatMessage, "a success answer that is no JSON object");
      expect(!outcome.status, "a format failure has no status");
    }
    return;
  }
  expect(!outcome.object, "a failure status was taken as success");
  const bool pending = status == 409 && std::string_view(request.path) == "/v1/connect/grants" && pendingMarker(body);
  expect(outcome.pending == pending, "only the pending marker on the grants path is the pending failure");
  expectEqual(outcome.message, statusMessage(status, request.path, request.auth), "the status message");
  expect(outcome.status == status, "the failure carries the status");
}

// Only printable ASCII, so the head stays well-formed.
std::string headText(FuzzedDataProvider& input, std::size_t length) {
  std::string text = input.ConsumeRandomLengthString(length);
  for (char& c : text) c = static_cast<char>(0x21 + static_cast<unsigned char>(c) % 0x5E);
  return text;
}

void structured(const Request& request, bool closeNotify, std::uint8_t padding, FuzzedDataProvider& input) {
  int status = input.ConsumeIntegralInRange(200, 599);
  // Their bodies are empty by definition; a 1xx is not a final answer.
  if (status == 204 || status == 304) status = 200;
  const auto reason = headText(input, 12);
  const int framing = input.ConsumeIntegralInRange(0, 2);  // length, chunked, until close
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  const int headers = input.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < headers; ++i) {
    static constexpr const char* names[] = {"content-type", "x-fuzz", "server", "cache-control", "vary"};
    head += std::string(names[input.ConsumeIntegralInRange(0, 4)]) + ": " + headText(input, 24) + "\r\n";
  }
  std::size_t pieceSize = input.ConsumeIntegralInRange<std::size_t>(1, 300);
  std::vector<std::size_t> chunkSizes;
  for (int i = input.ConsumeIntegralInRange(0, 4); i > 0; --i) chunkSizes.push_back(input.ConsumeIntegralInRange(1, 64));
  const bool upperHex = input.ConsumeBool();
  const bool extension = input.ConsumeBool();
  const bool trailer = input.ConsumeBool();
  std::string body = input.ConsumeRemainingBytesAsString();

  // Sizes at and just past the limit, and a head past the parser's.
  if (padding == 1 || padding == 2) body = "{}" + std::string(answerLimit - 2 + (padding == 2), ' ');
  if (padding == 3) head += "x-pad: " + std::string(70 * 1024, 'a') + "\r\n";
  if (padding != 0) {
    pieceSize = 16 * 1024;
    chunkSizes.clear();
  }

  std::string bytes = head;
  if (framing == 0) {
    bytes += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  } else if (framing == 1) {
    bytes += "transfer-encoding: chunked\r\n\r\n";
    std::size_t at = 0;
    std::size_t next = 0;
    while (at < body.size()) {
      const std::size_t size =
          std::min(body.size() - at, chunkSizes.empty() ? body.size() : chunkSizes[next++ % chunkSizes.size()]);
      char hex[32];
      std::snprintf(hex, sizeof hex, upperHex ? "%zX" : "%zx", size);
      bytes += hex;
      if (extension) bytes += ";part=1";
      bytes += "\r\n" + body.substr(at, size) + "\r\n";
      at += size;
    }
    bytes += "0\r\n";
    if (trailer) bytes += "x-trailer: done\r\n";
    bytes += "\r\n";
  } else {
    bytes += "\r\n" + body;
  }
  const auto outcome = exchange(request, {.bytes = std::move(bytes), .pieceSize = pieceSize, .closeNotify = closeNotify});
  if (padding == 3) {
    expect(!outcome.object, "a head past 64 KiB was taken");
    expectEqual(outcome.message, protocolMessage, "a head past the parser's limit");
    return;
  }
  expectOutcome(outcome, request, status, body);
}

void raw(const Request& request, bool closeNotify, std::string_view rest) {
  if (rest.empty()) return;
  const std::size_t pieceSize = static_cast<unsigned char>(rest[0]) + 1;
  const std::string bytes(rest.substr(1));
  const auto outcome = exchange(request, {.bytes = bytes, .pieceSize = pieceSize, .closeNotify = closeNotify});
  if (outcome.object) {
    // Only a 2xx status line gets this far.
    expect(bytes.size() >= 12 && bytes.starts_with("HTTP/1.") && bytes[9] == '2', "a success needs a 2xx answer",
           bytes.substr(0, 12));
    return;
  }
  if (oneOf(outcome.message, {protocolMessage, formatMessage, sizeMessage})) {
    expect(!outcome.status, "transport and format failures carry no status");
    return;
  }
  expect(outcome.status.has_value(), "any other failure comes from a status", outcome.message);
  expectEqual(outcome.message, statusMessage(*outcome.status, request.path, request.auth), "the status message");
}

}  // namespace
}  // namespace velt::fuzz

// Every exchange allocates TLS buffers on both sides; a smaller quarantine
// and no fill of new blocks keep it at about a hundred answers a second.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16:max_malloc_fill_size=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A peer that goes away must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  velt::fuzz::signIn();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt::fuzz;
  if (size == 0) return 0;
  const auto& request = requests[data[0] % 8];
  const bool closeNotify = data[0] & 0x08;
  // Rare on purpose: 2 MiB answers are slow.
  const std::uint8_t padding = data[0] >> 5 == 7 ? 1 + size % 3 : 0;
  if (data[0] & 0x10) {
    FuzzedDataProvider input(data + 1, size - 1);
    structured(request, closeNotify, padding, input);
  } else {
    raw(request, closeNotify, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  }
  return 0;
}
