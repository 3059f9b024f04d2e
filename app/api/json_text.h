#pragma once
// Controller answers arrive as bytes; these turn them into JSON only when
// they are strict UTF-8 and valid JSON text. Shared by the request layer
// and the grant checks.

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace velt {

namespace json = boost::json;

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut-off sequences.
bool isStrictUtf8(std::string_view bytes) noexcept;

// Decodes `bytes` as strict UTF-8 and parses them as one JSON value, kept
// in an arena of its own that goes with the value. Throws FormatError.
json::value parseJsonText(std::string_view bytes);

// As parseJsonText, and the value must be an object (FormatError
// "数据不是 JSON 对象" otherwise).
json::object parseJsonObject(std::string_view bytes);

}  // namespace velt
