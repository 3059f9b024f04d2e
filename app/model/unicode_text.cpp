/*
 * Decodes UTF-8 one code point at a time through a strict shortest-form decoder that all three
 * helpers share: repairing bad bytes to U+FFFD, trimming white space at both ends, and cutting
 * after a number of code points. Trimming stops at the first byte that does not decode, so
 * malformed bytes at either edge are kept rather than trimmed away.
 */
#include "app/model/unicode_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace velt {

namespace {

constexpr std::array<char32_t, 25> kSpaces{0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                           0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                           0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// The byte order mark is tested apart from the table; both count as white space for trimming.
bool isSpace(char32_t c) { return c == 0xFEFF || std::find(kSpaces.begin(), kSpaces.end(), c) != kSpaces.end(); }

struct Decoded {
  char32_t codePoint;
  std::size_t length;
};

// The code point at the start of `text`, or none when the bytes there are
// not a valid, shortest-form UTF-8 sequence.
std::optional<Decoded> decodeFirst(std::string_view text) {
  // Reads the first byte unchecked; every caller here tests for empty text before calling.
  const auto lead = static_cast<std::uint8_t>(text[0]);
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) return Decoded{lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<std::uint8_t>(text[i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // Rejects overlong forms (the two bytes C0 80 decode to 0, below the minimum 0x80), values
  // beyond U+10FFFF and the UTF-16 surrogate range.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return Decoded{value, length};
}

}  // namespace

std::string wellFormedUtf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  while (!text.empty()) {
    if (auto decoded = decodeFirst(text)) {
      result.append(text.substr(0, decoded->length));
      text.remove_prefix(decoded->length);
    } else {
      // Only the one failing byte is replaced and skipped, so a truncated three-byte sequence of
      // two bytes becomes two replacement characters, since a stray continuation byte never
      // decodes either.
      result.append("\uFFFD");
      text.remove_prefix(1);
    }
  }
  return result;
}

std::string trimWhitespace(std::string_view text) {
  // Leading: decode forward. Trailing: walk back to each code point's lead
  // byte and decode from there.
  while (!text.empty()) {
    auto decoded = decodeFirst(text);
    if (!decoded || !isSpace(decoded->codePoint)) break;
    text.remove_prefix(decoded->length);
  }
  while (!text.empty()) {
    // Steps back over at most three continuation bytes to a candidate lead byte; the sequence
    // decoded there must end exactly at the text's end, otherwise the tail is malformed and
    // trimming stops.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    auto decoded = decodeFirst(text.substr(start));
    if (!decoded || start + decoded->length != text.size() || !isSpace(decoded->codePoint)) break;
    text.remove_suffix(decoded->length);
  }
  return std::string(text);
}

std::string firstCodePoints(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  // Counts code points by their lead bytes, skipping the continuation bytes after each; a count of
  // zero gives an empty string and a count past the end gives the whole text.
  for (std::size_t seen = 0; end < text.size(); ++seen) {
    if (seen == count) break;
    ++end;
    while (end < text.size() && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

}  // namespace velt
