// The shared field readers at their edges: base64url text, times with and
// without zone, counts, texts, and the strict UTF-8 test of answers. The
// first byte picks the reader, the rest is its input.

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/api/json_text.h"
#include "app/model/field_readers.h"
#include "app/model/unicode_text.h"
#include "fuzz/support/contract.h"
#include "fuzz/support/json_rules.h"

namespace velt::fuzz {
namespace {

bool urlAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void checkBase64(std::string_view text) {
  const auto firstPad = text.find('=');
  const auto data = text.substr(0, firstPad == std::string_view::npos ? text.size() : firstPad);
  const auto padding = text.substr(data.size());
  bool accepted = !data.empty() && padding.size() <= 2 && padding.find_first_not_of('=') == std::string_view::npos;
  for (char c : data) accepted = accepted && urlAlphabet(c);
  accepted = accepted && data.size() % 4 != 1 && padding.size() <= (4 - data.size() % 4) % 4;
  try {
    const auto bytes = decodeUrlBase64(text);
    expect(accepted, "base64url the rules refuse was decoded", text);
    expect(bytes.size() == data.size() * 3 / 4, "every full sextet group gives its bytes");
    const auto again = encodeUrlBase64(bytes);
    expect(again.size() == data.size() && again.substr(0, again.size() - 1) == data.substr(0, data.size() - 1),
           "decoding round-trips", again);
    expect(decodeUrlBase64(again) == bytes, "the canonical text decodes the same");
  } catch (const FormatError& error) {
    expect(!accepted, "base64url the rules accept was refused", text);
    expectEqual(error.what(), "无效的 Base64URL 内容", "the base64url message");
  }
}

void checkTimes(std::string_view text) {
  const json::object object{{"t", text}};
  const auto precheck = timestampPrecheck(object, "t");
  std::optional<Instant> zoned;
  try {
    zoned = timestamp(object, "t");
    expect(!precheck, "a time the rules refuse was read", *precheck);
    if (writableYear(*zoned)) {
      expect(timestamp(json::object{{"t", isoText(*zoned)}}, "t") == *zoned, "the instant round-trips",
             isoText(*zoned));
    }
  } catch (const FormatError& error) {
    expectEqual(error.what(), precheck.value_or("时间不合法：t"), "the time message");
  }
  const json::value value(text);
  const auto local = optionalTime(&value);
  // Any zoned time `timestamp` reads is the same instant for the lenient
  // reader; a local time is not comparable here.
  if (zoned) expect(local == zoned, "both time readers agree on a zoned time");
  if (!local) expect(!zoned, "the lenient reader reads every zoned time");
}

void checkFields(std::string_view text) {
  const auto parsed = parseLeniently(text);
  if (!parsed) return;
  const json::object object{{"k", *parsed}};
  const auto* value = member(object, "k");
  const auto count = countOf(value);
  try {
    expect(number(object, "k") == count, "a count as sent");
  } catch (const FormatError& error) {
    expect(!count, "a count was refused", error.what());
    expectEqual(error.what(), "数值不合法：k", "the count message");
  }
  try {
    expect(number(object, "k", Optional::yes) == (value->is_null() ? 0 : count), "an optional count as sent");
  } catch (const FormatError& error) {
    expect(!optionalCountOk(value), "an optional count was refused", error.what());
  }
  try {
    expectEqual(field(object, "k"), value->get_string(), "a text as sent");
  } catch (const FormatError& error) {
    expect(!requiredTextOk(value), "a text was refused", error.what());
    expectEqual(error.what(), "数据缺少有效字段：k", "the text message");
  }
  try {
    field(object, "k", Optional::yes);
    expect(optionalTextOk(value), "an optional non-text was accepted");
  } catch (const FormatError&) {
    expect(!optionalTextOk(value), "an optional text was refused");
  }
}

void checkUtf8(std::string_view bytes) {
  // GLib's validator refuses NUL bytes, which are valid UTF-8.
  std::string withoutNul(bytes);
  for (char& c : withoutNul) c = c == '\0' ? 'a' : c;
  const bool valid = g_utf8_validate_len(withoutNul.data(), withoutNul.size(), nullptr);
  expect(isStrictUtf8(bytes) == valid, "strict UTF-8 as GLib sees it");
  expect((wellFormedUtf8(bytes) == bytes) == valid, "the repairing reader changes exactly the invalid texts");
  try {
    parseJsonText(bytes);
    expect(valid, "invalid UTF-8 was parsed");
  } catch (const FormatError& error) {
    expect(oneOf(error.what(), {"数据不是有效的 UTF-8 文本", "数据不是有效的 JSON 文本"}), "a decoding message",
           error.what());
    if (!valid) expectEqual(error.what(), "数据不是有效的 UTF-8 文本", "invalid UTF-8 is told as such");
  }
}

}  // namespace
}  // namespace velt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt::fuzz;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      checkBase64(input);
      break;
    case 1:
      checkTimes(input);
      break;
    case 2:
      checkFields(input);
      break;
    default:
      checkUtf8(input);
      break;
  }
  return 0;
}
