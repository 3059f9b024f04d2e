#pragma once
// Small UTF-8 text helpers for names that come from the machine or the
// user: white space trimming by the Unicode rules and cutting by code
// points.

#include <cstddef>
#include <string>
#include <string_view>

namespace velt {

// `text` without leading and trailing white space: ASCII space and controls
// \t \n \v \f \r, NEL, NBSP, the Unicode spaces (U+1680, U+2000–U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) and the byte order mark.
std::string trimWhitespace(std::string_view text);

// `text` as well-formed UTF-8: every byte that does not start or continue a
// valid sequence becomes U+FFFD.
std::string wellFormedUtf8(std::string_view text);

// The first `count` code points of well-formed UTF-8 `text`; never splits a
// code point.
std::string firstCodePoints(std::string_view text, std::size_t count);

}  // namespace velt
