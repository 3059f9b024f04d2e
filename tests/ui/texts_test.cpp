// The text rules of the screens, without a window.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "app/ui/password_dialog.h"
#include "app/ui/settings_page.h"
#include "app/ui/texts.h"
#include "app/ui/usage_page.h"
#include "tests/support/locale_scope.h"

namespace velt::ui {
namespace {

// 64-bit so that tib * kib * kib (2^60, about 1.15e18) fits in the cases below.
constexpr std::int64_t kib = 1024;
constexpr std::int64_t tib = kib * kib * kib * kib;

// Amounts below 1024 stay in plain bytes, negative ones included. 1048575 is one byte short of a
// MiB, so KiB is chosen first and the value then rounds to 1024.00. PiB is the top unit, so 2^60
// reads 1024.00 PiB.
TEST(ByteText, ChoosesTheUnitBeforeRounding) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048575, "1024.00 KiB"},
      {3 * kib * kib * kib / 2, "1.50 GiB"},
      {tib * kib, "1.00 PiB"},
      {tib * kib * kib, "1024.00 PiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(byteText(c.bytes), c.text) << c.bytes;
}

// The binary flag picks base 1024 over 1000 but keeps the TB and GB labels: a tib is 1 TB in
// binary and 1.0995e12 rounds to 1.10 TB in decimal. The compact form drops trailing zeros, and
// anything under 0.01 GB reads "<0.01 GB" in both forms. 999,995,000,000 stays in GB and rounds to
// 1000.00.
TEST(NodeTrafficText, UnitsBasesSmallAmountsAndCompactForm) {
  const struct {
    std::int64_t bytes;
    bool binary;
    Compact compact;
    const char* text;
  } cases[] = {
      {1'500'000'000'000, false, Compact::no, "1.50 TB"},
      {2'000'000'000'000, false, Compact::yes, "2 TB"},
      {tib, true, Compact::yes, "1 TB"},
      {tib, false, Compact::no, "1.10 TB"},
      {4'000'000, false, Compact::no, "<0.01 GB"},
      {4'000'000, false, Compact::yes, "<0.01 GB"},
      {0, false, Compact::no, "0.00 GB"},
      {0, false, Compact::yes, "0 GB"},
      // The unit is chosen before rounding.
      {999'995'000'000, false, Compact::no, "1000.00 GB"},
      {2'500'000'000, false, Compact::yes, "2.5 GB"},
      {300'000'000'000, false, Compact::yes, "300 GB"},
      {10'500'000'000, false, Compact::yes, "10.5 GB"},
      {3 * kib * kib * kib / 2, true, Compact::no, "1.50 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(nodeTrafficText(c.bytes, c.binary, c.compact), c.text) << c.bytes;
}

// Builds a ServerTraffic from exactly the fields these cases vary.
ServerTraffic traffic(ServerTrafficStatus status, std::optional<std::int64_t> used, std::optional<std::int64_t> quota,
                      bool binary = false) {
  ServerTraffic t;
  t.status = status;
  t.usedBytes = used;
  t.quotaBytes = quota;
  t.binaryUnits = binary;
  return t;
}

// Used is shown in full and the quota in compact form. The bar is used over quota, so 1.5 TB / 2
// TB gives 0.75 and 3 GB over 1 GB is held at 1.0. An unknown used amount or an absent sample
// shows no bar.
TEST(ServerTrafficRow, AmountsSuffixAndBar) {
  auto current = serverTrafficTexts(traffic(ServerTrafficStatus::current, 1'500'000'000'000, 2'000'000'000'000));
  EXPECT_EQ(current.amounts, "1.50 TB / 2 TB");
  ASSERT_TRUE(current.barFraction);
  EXPECT_DOUBLE_EQ(*current.barFraction, 0.75);

  auto binary = serverTrafficTexts(traffic(ServerTrafficStatus::current, tib / 2, tib, true));
  EXPECT_EQ(binary.amounts, "512.00 GB / 1 TB");

  auto stale = serverTrafficTexts(traffic(ServerTrafficStatus::stale, 4'000'000, 800'000'000'000));
  EXPECT_EQ(stale.amounts, "<0.01 GB / 800 GB · 旧样本");

  auto several = serverTrafficTexts(traffic(ServerTrafficStatus::multipleInterfaces, std::nullopt, 800'000'000'000));
  EXPECT_EQ(several.amounts, "未知 / 800 GB");
  EXPECT_FALSE(several.barFraction);

  auto over = serverTrafficTexts(traffic(ServerTrafficStatus::current, 3'000'000'000, 1'000'000'000));
  EXPECT_DOUBLE_EQ(over.barFraction.value_or(0), 1.0);

  auto absent = serverTrafficTexts(std::nullopt);
  EXPECT_EQ(absent.amounts, "未知 / 额度未知");
  EXPECT_FALSE(absent.barFraction);
}

// A missing quota is unknown, while a quota of zero means unlimited.
TEST(AccountUsageText, QuotaUnknownUnlimitedOrAmount) {
  Usage usage;
  usage.usedBytes = 1536;
  EXPECT_EQ(accountUsageText(usage), "已用 1.50 KiB / 额度未知");
  usage.quotaBytes = 0;
  EXPECT_EQ(accountUsageText(usage), "已用 1.50 KiB / 不限额");
  usage.quotaBytes = 1024 * kib * kib;
  EXPECT_EQ(accountUsageText(usage), "已用 1.50 KiB / 1.00 GiB");
}

// Lookups ignore case. A region such as texas is prefixed with its country, unknown names come
// back unchanged, and an empty name gets a placeholder. Specialty and cold both map to the same
// tier.
TEST(CountryAndTierNames, LookUpCaseInsensitivelyAndKeepTheUnknown) {
  EXPECT_EQ(countryName("jp"), "日本");
  EXPECT_EQ(countryName("United States"), "美国");
  EXPECT_EQ(countryName("texas"), "美国 · Texas");
  EXPECT_EQ(countryName("Hong Kong"), "香港");
  EXPECT_EQ(countryName("Atlantis"), "Atlantis");
  EXPECT_EQ(countryName(""), "国家未知");
  EXPECT_EQ(tierName("PRIMARY"), "主力");
  EXPECT_EQ(tierName("standard"), "一般");
  EXPECT_EQ(tierName("Specialty"), "冷门");
  EXPECT_EQ(tierName("cold"), "冷门");
  EXPECT_EQ(tierName("Gold"), "Gold");
  EXPECT_EQ(tierName(""), "等级未知");
}

// GTK's start puts the C library in the user's locale; no text of ours
// may follow it (a decimal comma, a Turkish dotless i).
TEST(Texts, ReadTheSameInTheUsersLocale) {
  // ScopedLocale sets each user locale for one pass only, which checks the decimal point and case
  // folding under that locale.
  for (const char* name : test::kUserLocales) {
    test::ScopedLocale locale(name);
    EXPECT_EQ(byteText(1536), "1.50 KiB") << name;
    EXPECT_EQ(nodeTrafficText(2'500'000'000, false, Compact::yes), "2.5 GB") << name;
    EXPECT_EQ(countryName("Singapore"), "新加坡") << name;
    EXPECT_EQ(countryName("united kingdom"), "英国") << name;
    EXPECT_EQ(tierName("PRIMARY"), "主力") << name;
    EXPECT_EQ(tierName("SPECIALTY"), "冷门") << name;
  }
}

// The TZ value is saved and restored with tzset so that later tests see the process zone
// unchanged.
TEST(TimeText, LocalTimeWithoutFraction) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  const Instant instant = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours{16} +
                          std::chrono::minutes{4} + std::chrono::seconds{5} + std::chrono::microseconds{999'999};
  // 16:04:05.999999 UTC plus eight hours crosses midnight into the next day, and the fraction is
  // dropped, not rounded up to :06.
  EXPECT_EQ(timeText(instant), "2026-01-03 00:04:05");
  EXPECT_EQ(timeText(std::nullopt), "未知");
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

// The rules apply in this order: empty current, length of 12–256 bytes, same as current, then
// confirmation. Nothing is trimmed, so a trailing space counts as a mismatch and all-space
// passwords pass. Each of these characters is three UTF-8 bytes.
TEST(PasswordForm, RulesInOrderOnUntrimmedBytes) {
  const std::string current = "old-password-1";
  const std::string twelve(12, 'a');
  const struct {
    std::string current, next, confirmation;
    const char* error;
  } cases[] = {
      {"", twelve, twelve, "请输入当前密码"},
      {current, std::string(11, 'a'), std::string(11, 'a'), "新密码长度须为 12–256 个 UTF-8 字节"},
      {current, twelve, twelve, ""},
      {current, std::string(256, 'a'), std::string(256, 'a'), ""},
      {current, std::string(257, 'a'), std::string(257, 'a'), "新密码长度须为 12–256 个 UTF-8 字节"},
      // Four Chinese characters are twelve bytes; three are nine.
      {current, "青禾专用", "青禾专用", ""},
      {current, "青禾专", "青禾专", "新密码长度须为 12–256 个 UTF-8 字节"},
      // Equality with the current password is checked before the
      // confirmation.
      {current, current, "something else", "新密码不能与当前密码相同"},
      {current, twelve, twelve + " ", "两次输入的新密码不一致"},
      {" ", "            ", "            ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passwordFormError(c.current, c.next, c.confirmation), c.error) << c.next;
  }
}

TEST(SubscriptionMessages, NameTheFormat) {
  EXPECT_EQ(subscriptionCopiedText(SubscriptionFormat::shadowrocket), "Shadowrocket 订阅链接已复制");
  EXPECT_EQ(subscriptionCopiedText(SubscriptionFormat::singBox), "sing-box 订阅链接已复制");
}

// Fractions of a second are truncated, so 59.999 s reads 59. Hours have no cap at 24 and no
// two-digit limit. For negative durations the hours keep the sign while minutes and seconds use
// the magnitude: -30 s has zero hours and reads 00:00:30, and -1.5 h reads -1:30:00.
TEST(DurationText, HoursMinutesSeconds) {
  using namespace std::chrono;
  const struct {
    Duration duration;
    const char* text;
  } cases[] = {
      {seconds(0), "00:00:00"},
      {minutes(95) + seconds(7), "01:35:07"},
      {milliseconds(59'999), "00:00:59"},
      {hours(100), "100:00:00"},
      {hours(1234) + minutes(5), "1234:05:00"},
      // Clock set back: hours truncate towards zero, the rest stays
      // non-negative.
      {seconds(-30), "00:00:30"},
      {-(hours(1) + minutes(30)), "-1:30:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.duration), c.text) << c.duration.count();
}

}  // namespace
}  // namespace velt::ui
