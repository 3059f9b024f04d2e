#include "app/api/json_text.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "app/model/models.h"

namespace velt {

bool isStrictUtf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    // The narrowest allowed second byte keeps out overlong forms,
    // surrogates and code points above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

json::value parseJsonText(std::string_view bytes) {
  if (!isStrictUtf8(bytes)) throw FormatError("数据不是有效的 UTF-8 文本");
  boost::system::error_code ec;
  // The document is read and dropped whole: one arena spares a catalog of
  // thousands of nodes tens of thousands of allocations and as many frees,
  // and gives its memory back at once.
  auto value = json::parse(bytes, ec, json::make_shared_resource<json::monotonic_resource>());
  if (ec) throw FormatError("数据不是有效的 JSON 文本");
  return value;
}

json::object parseJsonObject(std::string_view bytes) {
  auto value = parseJsonText(bytes);
  objectOf(value);
  return std::move(value.as_object());
}

}  // namespace velt
