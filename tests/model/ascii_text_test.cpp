// The locale-free text rules, checked under the users' locales GTK's start
// puts the C library in.

#include "app/model/ascii_text.h"

#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/locale_scope.h"

namespace velt {
namespace {

TEST(AsciiText, CaseAndNumbersReadTheSameInEveryLocale) {
  for (const char* name : test::kUserLocales) {
    test::ScopedLocale locale(name);
    // The locale is really in force: the C library's own rules differ.
    char cLibrary[16];
    std::snprintf(cLibrary, sizeof cLibrary, "%.2f", 1.5);
    ASSERT_STREQ(cLibrary, "1,50") << name;

    EXPECT_EQ(asciiUpper("Singapore"), "SINGAPORE") << name;
    EXPECT_EQ(asciiLower("PRIMARY"), "primary") << name;
    // Only ASCII letters change; UTF-8 sequences pass through.
    EXPECT_EQ(asciiLower("İSTANBUL Ünİ"), "İstanbul Ünİ") << name;
    EXPECT_EQ(asciiUpper("ıi"), "ıI") << name;
    EXPECT_TRUE(equalsIgnoringAsciiCase("Trace.EXAMPLE", "trace.example")) << name;
    EXPECT_FALSE(equalsIgnoringAsciiCase("trace.example", "trace.exampl")) << name;
    EXPECT_EQ(trimAsciiSpace(" \t\n\v\f\rmanual\r\n"), "manual") << name;
    EXPECT_EQ(trimAsciiSpace("\u00A0x"), "\u00A0x") << name << ": no Unicode space is ASCII";

    const struct {
      double value;
      int decimals;
      const char* text;
    } numbers[] = {
        {1.5, 2, "1.50"},
        {12.345, 1, "12.3"},
        {1023.999, 2, "1024.00"},
        {0.0, 2, "0.00"},
        {-2.25, 1, "-2.2"},  // the binary value, rounded to nearest even at the tie
        {1e21, 0, "1000000000000000000000"},
        {std::numeric_limits<double>::infinity(), 2, "inf"},
    };
    for (const auto& n : numbers) EXPECT_EQ(fixedDecimal(n.value, n.decimals), n.text) << name << " " << n.text;
  }
}

}  // namespace
}  // namespace velt
