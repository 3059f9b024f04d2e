/*
 * Checks the JSON field readers: required and optional texts, non-negative integers, zoned
 * timestamps, optional zoned or local times, item lists and URL-safe Base64. Each test runs a
 * table of cases through one reader and compares either the value it returns or, through
 * formatErrorOf, the message of the failure it raises. The local-time tests run under the
 * OptionalTime fixture, which puts a daylight-saving zone in force and restores the caller's zone
 * afterwards.
 */
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/model/field_readers.h"
#include "tests/model/record_fixtures.h"

namespace velt {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::formatErrorOf;
using testing::parseObject;

// Midnight UTC of the date via sys_days, plus the time of day; for example, at(2024y / 3 / 1, 10h)
// is 10:00 UTC on 1 March 2024.
Instant at(year_month_day date, microseconds timeOfDay = 0us) { return Instant{sys_days{date}} + timeOfDay; }

TEST(Field, ReadsRequiredAndOptionalTexts) {
  struct Case {
    const char* object;
    Optional optional;
    const char* value;  // nullptr when the read must fail
  };
  // A required text refuses an empty string, a missing key, null and any non-string, but keeps " "
  // as given. An optional text reads missing, null or empty as "", and still refuses a value of
  // the wrong type.
  const Case cases[] = {
      {R"({"k":"Tokyo"})", Optional::no, "Tokyo"},
      {R"({"k":" "})", Optional::no, " "},
      {R"({"k":""})", Optional::no, nullptr},
      {R"({})", Optional::no, nullptr},
      {R"({"k":null})", Optional::no, nullptr},
      {R"({"k":5})", Optional::no, nullptr},
      {R"({"k":"Tokyo"})", Optional::yes, "Tokyo"},
      {R"({"k":""})", Optional::yes, ""},
      {R"({})", Optional::yes, ""},
      {R"({"k":null})", Optional::yes, ""},
      {R"({"k":5})", Optional::yes, nullptr},
      {R"({"k":false})", Optional::yes, nullptr},
      {R"({"k":["a"]})", Optional::yes, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    const json::object object = parseObject(c.object);
    if (c.value != nullptr) {
      EXPECT_EQ(field(object, "k", c.optional), c.value);
    } else {
      // Every refusal gives the same message, ending in the key's name.
      EXPECT_EQ(formatErrorOf([&] { field(object, "k", c.optional); }), "数据缺少有效字段：k");
    }
  }
}

TEST(Number, AcceptsOnlyNonNegativeIntegers) {
  struct Case {
    const char* object;
    Optional optional;
    std::optional<std::int64_t> value;  // none when the read must fail
  };
  // INT64_MAX is the largest value accepted, and one past it is refused; -0 reads as 0. A literal
  // with a fraction or an exponent is refused even when its value is whole (5.0, 1e2). When
  // optional, a missing key or null reads as 0.
  const Case cases[] = {
      {R"({"k":0})", Optional::no, 0},
      {R"({"k":-0})", Optional::no, 0},
      {R"({"k":1073741824})", Optional::no, 1073741824},
      {R"({"k":9223372036854775807})", Optional::no, INT64_MAX},
      {R"({"k":9223372036854775808})", Optional::no, std::nullopt},
      {R"({"k":-1})", Optional::no, std::nullopt},
      {R"({"k":5.0})", Optional::no, std::nullopt},
      {R"({"k":1e2})", Optional::no, std::nullopt},
      {R"({"k":0.5})", Optional::no, std::nullopt},
      {R"({"k":"5"})", Optional::no, std::nullopt},
      {R"({"k":true})", Optional::no, std::nullopt},
      {R"({"k":null})", Optional::no, std::nullopt},
      {R"({})", Optional::no, std::nullopt},
      {R"({})", Optional::yes, 0},
      {R"({"k":null})", Optional::yes, 0},
      {R"({"k":12})", Optional::yes, 12},
      {R"({"k":-1})", Optional::yes, std::nullopt},
      {R"({"k":"12"})", Optional::yes, std::nullopt},
      {R"({"k":12.0})", Optional::yes, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    const json::object object = parseObject(c.object);
    if (c.value) {
      EXPECT_EQ(number(object, "k", c.optional), *c.value);
    } else {
      EXPECT_EQ(formatErrorOf([&] { number(object, "k", c.optional); }), "数值不合法：k");
    }
  }
}

// The value here is stored as uint64 in code rather than parsed, and it reads the same way.
TEST(Number, AcceptsUnsignedValuesBuiltInCode) {
  json::object object;
  object["k"] = std::uint64_t{42};
  EXPECT_EQ(number(object, "k"), 42);
}

TEST(Timestamp, ConvertsZonedTimesToUtc) {
  struct Case {
    const char* text;
    Instant expected;
  };
  // The offset is subtracted to reach UTC: 10:00+08:00 gives 02:00, and 01:30+08:00 on 1 March
  // steps back to 17:30 on the leap day. Digits past microseconds are cut, not rounded: .1234569
  // keeps 123456us. An hour without minutes and a space instead of T are both accepted.
  const Case cases[] = {
      {"2024-03-01T10:00:00Z", at(2024y / 3 / 1, 10h)},
      {"2024-03-01 10:00:00Z", at(2024y / 3 / 1, 10h)},
      {"2024-03-01T10Z", at(2024y / 3 / 1, 10h)},
      {"2024-03-01T10:15Z", at(2024y / 3 / 1, 10h + 15min)},
      {"2024-03-01T10:00:00+08:00", at(2024y / 3 / 1, 2h)},
      {"2024-03-01T01:30:00+08:00", at(2024y / 2 / 29, 17h + 30min)},
      {"2024-12-31T22:00:00-05:30", at(2025y / 1 / 1, 3h + 30min)},
      {"2024-03-01T10:15:30.5Z", at(2024y / 3 / 1, 10h + 15min + 30s + 500ms)},
      {"2024-03-01T10:15:30.1234569Z", at(2024y / 3 / 1, 10h + 15min + 30s + 123456us)},
      {"2024-02-29T23:59:59+00:00", at(2024y / 2 / 29, 23h + 59min + 59s)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json::object object;
    object["at"] = c.text;
    EXPECT_EQ(timestamp(object, "at"), c.expected);
  }
}

TEST(Timestamp, RefusesWithTheFirstFailingRule) {
  struct Case {
    const char* value;  // JSON
    const char* message;
  };
  // The rules apply in order. A non-string or an empty string counts as missing. A string without
  // a Z or ±HH:MM suffix has no zone; that includes z, +0800 and +08. Only after that is the date
  // or time checked for validity.
  const Case cases[] = {
      {"null", "数据缺少有效字段："},
      {R"("")", "数据缺少有效字段："},
      {"1709287200", "数据缺少有效字段："},
      {R"("2024-03-01T10:00:00")", "时间缺少明确时区："},
      {R"("2024-03-01T10:00:00z")", "时间缺少明确时区："},
      {R"("2024-03-01T10:00:00+0800")", "时间缺少明确时区："},
      {R"("2024-03-01T10:00:00+08")", "时间缺少明确时区："},
      {R"("2024-03-01")", "时间缺少明确时区："},
      {R"("tomorrowZ")", "时间不合法："},
      {R"("2024-03-01Z")", "时间不合法："},
      {R"("2024-02-30T10:00:00Z")", "时间不合法："},
      {R"("2023-02-29T10:00:00Z")", "时间不合法："},
      {R"("2024-13-01T10:00:00Z")", "时间不合法："},
      {R"("2024-00-01T10:00:00Z")", "时间不合法："},
      {R"("2024-03-01T24:00:00Z")", "时间不合法："},
      {R"("2024-03-01T10:60:00Z")", "时间不合法："},
      {R"("2024-03-01T10:00:60Z")", "时间不合法："},
      {R"("2024-03-01T10:00:00.Z")", "时间不合法："},
      {R"("2024-03-01t10:00:00Z")", "时间不合法："},
      {R"("2024-3-01T10:00:00Z")", "时间不合法："},
      {R"("2024-03-01T1000Z")", "时间不合法："},
      {R"("2024-03-01T10:00:00+24:00")", "时间不合法："},
      {R"("2024-03-01T10:00:00+08:60")", "时间不合法："},
      {R"("2024-03-01T10:00:00+08:00Z")", "时间不合法："},
      {R"(" 2024-03-01T10:00:00Z")", "时间不合法："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is wrapped as {"at":value}, so each case goes through the JSON parser.
    const json::object object = parseObject(std::string{R"({"at":)"} + c.value + "}");
    EXPECT_EQ(formatErrorOf([&] { timestamp(object, "at"); }), std::string{c.message} + "at");
  }
  // A missing key gives the same message as null.
  EXPECT_EQ(formatErrorOf([] { timestamp(json::object{}, "at"); }), "数据缺少有效字段：at");
}

// Local times are read under a zone with daylight saving, so a conversion
// that ignores the season is caught.
class OptionalTime : public ::testing::Test {
 protected:
  // The C library reads TZ only when tzset is called, so SetUp and TearDown both call it after
  // changing the variable.
  void SetUp() override {
    if (const char* zone = std::getenv("TZ")) {
      // An empty optional records that TZ was unset, so TearDown unsets it rather than setting it
      // to an empty string.
      _savedZone = zone;
    }
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (_savedZone) {
      ::setenv("TZ", _savedZone->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> _savedZone;
};

TEST_F(OptionalTime, ReadsZonedAndLocalDatesAndTimes) {
  struct Case {
    const char* text;
    Instant expected;
  };
  // Under this zone, noon in January is 11:00 UTC and noon in July is 10:00 UTC. A bare date means
  // local midnight, so 2024-07-15 becomes 22:00 UTC on the 14th. Zoned texts ignore TZ.
  const Case cases[] = {
      {"2024-03-01T10:00:00Z", at(2024y / 3 / 1, 10h)},
      {"2024-03-01T10:00:00+08:00", at(2024y / 3 / 1, 2h)},
      {"2024-01-15T12:00:00", at(2024y / 1 / 15, 11h)},
      {"2024-07-15T12:00:00", at(2024y / 7 / 15, 10h)},
      {"2024-07-15 12:30", at(2024y / 7 / 15, 10h + 30min)},
      {"2024-07-15T12:00:00.25", at(2024y / 7 / 15, 10h + 250ms)},
      {"2024-07-15", at(2024y / 7 / 14, 22h)},
      {"2024-01-15", at(2024y / 1 / 14, 23h)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json::value value = c.text;
    EXPECT_EQ(optionalTime(&value), c.expected);
  }
}

TEST_F(OptionalTime, GivesNoneForAnythingElse) {
  // Non-strings, objects, empty or invalid texts, a lowercase z and a "UTC" suffix all give
  // nullopt instead of a failure.
  const char* const values[] = {
      "null",
      "17",
      "true",
      R"({"at":"2024-03-01T10:00:00Z"})",
      R"("")",
      R"("yesterday")",
      R"("2024-02-30")",
      R"("2024-03-01T25:00")",
      R"("2024-03-01T10:00:00z")",
      R"("2024-03-01T10:00:00 UTC")",
  };
  for (const char* text : values) {
    SCOPED_TRACE(text);
    const json::value value = json::parse(text);
    EXPECT_EQ(optionalTime(&value), std::nullopt);
  }
  // A null pointer also gives nullopt.
  EXPECT_EQ(optionalTime(nullptr), std::nullopt);
}

TEST(Items, ListsTheObjectsInOrder) {
  const json::object object = parseObject(R"({"items":[{"id":"a"},{"id":"b"}]})");
  const auto list = items(object);
  ASSERT_EQ(list.size(), 2u);
  // Comparing addresses shows that items points into the given object rather than copying the
  // elements.
  EXPECT_EQ(list[0], &object.at("items").as_array()[0].as_object());
  EXPECT_EQ(list[1], &object.at("items").as_array()[1].as_object());
  EXPECT_TRUE(items(parseObject(R"({"items":[]})")).empty());
}

TEST(Items, RefusesAMissingListOrAnElementThatIsNoObject) {
  // A missing list, null or a non-array share one message; an element that is no object gets
  // another.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "数据缺少列表"},
      {R"({"items":null})", "数据缺少列表"},
      {R"({"items":{"id":"a"}})", "数据缺少列表"},
      {R"({"items":[{"id":"a"},"b"]})", "数据不是 JSON 对象"},
      {R"({"items":[[]]})", "数据不是 JSON 对象"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const json::object object = parseObject(text);
    EXPECT_EQ(formatErrorOf([&] { items(object); }), message);
  }
  EXPECT_EQ(formatErrorOf([] { objectOf(json::value{json::array{}}); }), "数据不是 JSON 对象");
}

TEST(DecodeUrlBase64, DecodesPaddedAndUnpaddedText) {
  // Padding is optional, but when present it must be correct. "-" and "_" take the places of '+'
  // and '/', so "-_8" decodes to the bytes FB FF. Forty-three unpadded characters carry 32 bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"YQ", "a"},
      {"YQ=", "a"},
      {"YQ==", "a"},
      {"YWI", "ab"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YWJjZA", "abcd"},
      {"-_8", "\xFB\xFF"},
      {"AAAA", std::string(3, '\0')},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", std::string(32, '\0')},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decodeUrlBase64(text), bytes);
  }
}

TEST(DecodeUrlBase64, RefusesOtherAlphabetsAndImpossibleLengths) {
  // Refused inputs: empty text, padding alone, too much padding, a length that leaves one stray
  // character, the standard alphabet's '+' and '/', padding inside the text, whitespace,
  // percent-encoding and non-ASCII bytes.
  const char* const texts[] = {
      "",      "=",     "==",    "YQ===", "YWJj=", "YWI==", "YWJjZ", "a+b/",
      "YW/j",  "Y=Q",   "Y=Q=",  " YQ",   "YQ\n",  "YQ%3D", "YW\xC3\x84",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(formatErrorOf([&] { decodeUrlBase64(text); }), "无效的 Base64URL 内容");
  }
}

}  // namespace
}  // namespace velt
