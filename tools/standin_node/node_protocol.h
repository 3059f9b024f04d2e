#pragma once
// The transport between the stand-in core and the stand-in nodes. The real
// core speaks VLESS over REALITY; our two stand-ins only need to agree with
// each other, so the exchange is two lines each way and then raw bytes.
// First the handshake, which stands for REALITY's (the core dials again
// when it fails, as the real one does):
//
//   core -> node:  "REALITY <public key>\n", the key as the document has it
//   node -> core:  "OK\n", or "ERR <reason>\n" followed by the node closing
//
// then the request:
//
//   core -> node:  "<user id> <destination host> <destination port>\n"
//   node -> core:  "OK\n" once the onward connection stands, or
//                  "ERR <reason>\n" followed by the node closing.
//
// Header-only and free of the application's loop, so both plain-asio tools
// and the in-process test node use it.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velt::standin {

// A request line is short; anything longer is somebody else talking.
inline constexpr std::size_t kMaxLine = 1024;

struct NodeRequest {
  std::string userId;
  std::string host;
  std::uint16_t port = 0;
};

inline std::string encodeRequest(const NodeRequest& request) {
  return request.userId + " " + request.host + " " + std::to_string(request.port) + "\n";
}

// Parses one line without its line feed; none when it is not a request.
inline std::optional<NodeRequest> decodeRequest(std::string_view line) {
  auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  NodeRequest request{std::string(line.substr(0, first)), std::string(line.substr(first + 1, second - first - 1))};
  auto portText = line.substr(second + 1);
  unsigned port = 0;
  auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (error != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  if (request.userId.empty() || request.host.empty()) return std::nullopt;
  request.port = static_cast<std::uint16_t>(port);
  return request;
}

inline constexpr std::string_view kHandshakePrefix = "REALITY ";

inline std::string encodeHandshake(std::string_view publicKey) {
  return std::string(kHandshakePrefix) + std::string(publicKey) + "\n";
}

// The key of a handshake line without its line feed; none when it is not
// a handshake.
inline std::optional<std::string> decodeHandshake(std::string_view line) {
  if (!line.starts_with(kHandshakePrefix)) return std::nullopt;
  auto key = line.substr(kHandshakePrefix.size());
  if (key.empty() || key.find(' ') != std::string_view::npos) return std::nullopt;
  return std::string(key);
}

inline constexpr std::string_view kAccepted = "OK\n";

}  // namespace velt::standin
