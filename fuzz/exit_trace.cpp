// The trace answer's body: strict UTF-8, the first "ip=" and "loc=" lines,
// and their comparison with the exit a grant promised. The first input
// byte picks what the grant expects (nothing, the exit found, another
// exit); the rest is the body. A refusal is one of the trace messages; an
// accepted exit is an address literal and a two-letter country that occur
// as whole lines of the body.

#include <arpa/inet.h>
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "app/core/core_failure.h"
#include "app/core/exit_probe.h"
#include "fuzz/support/contract.h"

namespace velt::fuzz {
namespace {

constexpr std::string_view undecodable = "出口探测返回了无法解析的数据";
constexpr std::string_view noExit = "实际 HTTPS 可达，但没有取得有效出口数据";
constexpr std::string_view mismatch = "实际出口与已签名授权中的预期出口不符，已停止连接";

bool validUtf8(std::string_view bytes) {
  std::string withoutNul(bytes);
  for (char& c : withoutNul) c = c == '\0' ? 'a' : c;
  return g_utf8_validate_len(withoutNul.data(), withoutNul.size(), nullptr);
}

// Lines as the trace format's patterns split them: at LF, CR, U+2028 and
// U+2029.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = 0;
    if (text[i] == '\n' || text[i] == '\r') {
      end = 1;
    } else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {
      end = 3;
    }
    if (end != 0) {
      lines.push_back(text.substr(start, i - start));
      start = i + end;
      i += end;
    } else {
      ++i;
    }
  }
  lines.push_back(text.substr(start));
  return lines;
}

// White space as \s knows it in the patterns, in UTF-8.
bool hasSpace(std::string_view text) {
  static constexpr std::string_view spaces[] = {
      " ",        "\t",           "\n",           "\v",           "\f",           "\r",           "\xC2\xA0",
      "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
      "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF"};
  for (auto space : spaces) {
    if (text.find(space) != std::string_view::npos) return true;
  }
  return false;
}

// A plain address literal: nothing after a NUL, no zone.
std::optional<std::array<unsigned char, 16>> addressOf(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || text.find('%') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, copy.c_str(), bytes.data()) == 1) {
    bytes[15] = 4;  // tells the families apart
    return bytes;
  }
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) return bytes;
  return std::nullopt;
}

struct Found {
  std::optional<std::string_view> ip;
  std::optional<std::string_view> country;
};

Found traceOf(std::string_view body) {
  Found found;
  for (auto line : linesOf(body)) {
    if (!found.ip && line.starts_with("ip=") && line.size() > 3 && !hasSpace(line.substr(3))) found.ip = line.substr(3);
    const auto loc = line.substr(std::min<std::size_t>(4, line.size()));
    if (!found.country && line.starts_with("loc=") && loc.size() == 2 && loc[0] >= 'A' && loc[0] <= 'Z' &&
        loc[1] >= 'A' && loc[1] <= 'Z') {
      found.country = loc;
    }
  }
  return found;
}

}  // namespace
}  // namespace velt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt;
  using namespace velt::fuzz;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int expectIp = data[0] % 3;         // none, the exit found, another
  const int expectCountry = data[0] / 3 % 3;  // none, the country found, another

  const bool valid = validUtf8(body);
  const auto found = valid ? traceOf(body) : Found{};
  const bool zoned = found.ip && found.ip->find('%') != std::string_view::npos;
  const auto address = found.ip ? addressOf(*found.ip) : std::nullopt;

  ProxyProfile profile;
  if (expectIp == 1 && address) {
    // The same address in its canonical text, which may differ from the
    // trace host's.
    profile.expectedEgressIp = boost::asio::ip::make_address(std::string(*found.ip)).to_string();
  } else if (expectIp == 2) {
    profile.expectedEgressIp = "2001:db8::7";
  }
  if (expectCountry == 1 && found.country) {
    profile.expectedCountryCode = std::string(*found.country);
  } else if (expectCountry == 2) {
    profile.expectedCountryCode = "ZZ";
  }

  try {
    const auto evidence = traceEvidence(body, profile, 8080);
    expect(valid, "an undecodable body was accepted");
    if (zoned) return 0;  // a zone is nothing the trace format promises or rules out
    expect(found.ip && address && found.country, "a body without a usable exit was accepted", evidence.exitIp);
    expectEqual(evidence.exitIp, *found.ip, "the first ip line, as written");
    expectEqual(evidence.exitCountry, *found.country, "the first loc line, as written");
    expect(evidence.verified == (profile.expectedEgressIp || profile.expectedCountryCode), "verified when compared");
    expect(evidence.localProxyPort == 8080, "the local proxy port is recorded");
    if (profile.expectedEgressIp) {
      expect(addressOf(*profile.expectedEgressIp) == address, "only the promised address passes");
    }
    if (profile.expectedCountryCode) expect(*profile.expectedCountryCode == *found.country, "only the promised country");
  } catch (const CoreFailure& failure) {
    const std::string message = failure.what();
    expect(failure.retryable(), "trace failures are retryable");
    if (!valid) return expectEqual(message, undecodable, "undecodable body"), 0;
    if (zoned) return 0;
    if (!found.ip || !address || !found.country) return expectEqual(message, noExit, "no usable exit"), 0;
    expectEqual(message, mismatch, "a usable exit can only fail the comparison");
    const bool ipDiffers = profile.expectedEgressIp && addressOf(*profile.expectedEgressIp) != address;
    const bool countryDiffers = profile.expectedCountryCode && *profile.expectedCountryCode != *found.country;
    expect(ipDiffers || countryDiffers, "refused although the exit is the promised one");
  }
  return 0;
}
