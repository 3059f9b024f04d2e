#include <string>

#include <gtest/gtest.h>

#include "app/api/json_text.h"
#include "app/model/models.h"

namespace velt {
namespace {

TEST(StrictUtf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"青禾 ©", true},
      {"\xf0\x9f\x98\x80", true},   // U+1F600
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF, the last code point
      {"\xef\xbb\xbf", true},       // a byte-order mark is a character
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xf0\x80\x80\xaf", false},  // overlong, four bytes
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xe4\xb8", false},          // cut off
      {"a\x80", false},             // lone continuation byte
      {"\xe4\x41\xad", false},      // continuation missing
      {"\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isStrictUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(JsonText, OnlyObjectsAreObjects) {
  EXPECT_EQ(parseJsonObject(R"({"a":[1,2.5,"三"]})").at("a").as_array().size(), 3u);
  for (const std::string text : {"[]", "1", "null", "{", "{\"a\":\"\xed\xa0\x80\"}"}) {
    EXPECT_THROW(parseJsonObject(text), FormatError) << text;
  }
  try {
    parseJsonObject("[]");
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "数据不是 JSON 对象");
  }
}

}  // namespace
}  // namespace velt
