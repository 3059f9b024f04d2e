// The SOCKS5 replies of the latency client, read piece by piece as a
// socket delivers them. The first input byte picks the reply (method choice
// or connect reply); then each piece is a length byte and that many bytes.
// A reply is taken exactly at its length, whatever the pieces; a refusal is
// one of the SOCKS5 messages, at the piece where the model says so.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/probe_clients.h"
#include "fuzz/support/contract.h"

namespace velt::fuzz {
namespace {

using detail::SocksReply;

// What the bytes so far say, by the reply's layout.
struct Verdict {
  std::optional<std::string> failure;  // refused with this message
  std::optional<std::size_t> length;   // the whole reply's length, once known
};

Verdict judge(std::string_view bytes, SocksReply kind) {
  if (kind == SocksReply::methodChoice) return {.length = 2};
  if (bytes.size() < 4) return {};
  if (bytes.substr(0, 3) != std::string_view("\x05\x00\x00", 3)) return {.failure = "SOCKS5 connection refused"};
  switch (static_cast<unsigned char>(bytes[3])) {
    case 1:
      return {.length = 10};
    case 4:
      return {.length = 22};
    case 3:
      if (bytes.size() < 5) return {};
      return {.length = 7 + static_cast<unsigned char>(bytes[4])};
    default:
      return {.failure = "Invalid SOCKS5 address type"};
  }
}

}  // namespace
}  // namespace velt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt;
  using namespace velt::fuzz;
  if (size == 0) return 0;
  const auto kind = data[0] % 2 == 0 ? SocksReply::methodChoice : SocksReply::connectReply;
  std::string reply;
  std::string seen;
  std::size_t at = 1;
  while (at < size) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
    const std::string_view piece(reinterpret_cast<const char*>(data) + at + 1, length);
    at += 1 + length;
    seen += piece;
    const auto verdict = judge(seen, kind);
    std::optional<std::string> expected = verdict.failure;
    if (!expected && verdict.length && seen.size() > *verdict.length) expected = "Invalid SOCKS5 response";
    if (!expected && !verdict.length && seen.size() > 262) expected = "Invalid SOCKS5 response";
    try {
      const bool complete = detail::addSocksReplyPiece(reply, piece, kind);
      expect(!expected, "a reply the layout refuses was taken", expected.value_or(""));
      expectEqual(reply, seen, "the reply is every byte read");
      expect(complete == (verdict.length && seen.size() == *verdict.length), "complete exactly at its length");
      if (complete) return 0;  // nothing more is read
    } catch (const HttpError& error) {
      expect(expected.has_value(), "a reply the layout allows was refused", error.what());
      expectEqual(error.what(), *expected, "the SOCKS5 message");
      expect(error.kind() == ErrorKind::socket, "SOCKS5 failures are socket errors");
      return 0;
    }
  }
  return 0;  // the stream ends here; the reader reports it as an invalid response
}
