#include "app/model/unicode_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velt {
namespace {

TEST(UnicodeText, TrimsEveryUnicodeSpaceAtBothEndsAndNothingInside) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  节点 一  ", "节点 一"},
      // NEL, NBSP, ogham space, en quad, hair space, line and paragraph
      // separators, narrow NBSP, medium mathematical space, ideographic
      // space, byte order mark.
      {"\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000\uFEFF名\uFEFF\u3000", "名"},
      // Inside the text, spaces stay.
      {"a\u3000b", "a\u3000b"},
      // Zero-width space and U+200B..U+200D are not white space.
      {"\u200Bx\u200D", "\u200Bx\u200D"},
      // A space's lead byte alone is no space.
      {"x\xE3\x80", "x\xE3\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimWhitespace(c.text), c.trimmed) << c.text;
  }
}

TEST(UnicodeText, CutsByCodePointsNeverInsideOne) {
  const std::string mixed = "a东京🇯🇵b";  // 1, 3, 3, 4, 4, 1 bytes
  EXPECT_EQ(firstCodePoints(mixed, 0), "");
  EXPECT_EQ(firstCodePoints(mixed, 1), "a");
  EXPECT_EQ(firstCodePoints(mixed, 2), "a东");
  EXPECT_EQ(firstCodePoints(mixed, 4), "a东京\U0001F1EF");
  EXPECT_EQ(firstCodePoints(mixed, 6), mixed);
  EXPECT_EQ(firstCodePoints(mixed, 100), mixed);
}

TEST(UnicodeText, MalformedBytesBecomeReplacementCharacters) {
  const std::string replacement = "\uFFFD";
  struct Case {
    std::string text;
    std::string wellFormed;
  };
  const std::vector<Case> cases = {
      {"名字", "名字"},
      {"a\xFF" "b", "a" + replacement + "b"},
      // A lead byte without its continuation, at the end and mid-text.
      {"x\xE4\xB8", "x" + replacement + replacement},
      {"\xE4" "b", replacement + "b"},
      // A stray continuation byte.
      {"\x80", replacement},
  };
  for (const auto& c : cases) {
    const auto result = wellFormedUtf8(c.text);
    EXPECT_EQ(result, c.wellFormed) << c.text;
    // What comes out is cut safely.
    EXPECT_EQ(firstCodePoints(result, 100), result);
  }
}

}  // namespace
}  // namespace velt
