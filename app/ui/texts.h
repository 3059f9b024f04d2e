#pragma once
// Text helpers of the screens. Plain functions of their inputs, without
// GTK, so their rules are tested directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/loop/clock.h"

namespace velt::ui {

// Binary units from B to PiB: "512 B" below 1024 bytes (zero and negative
// counts too), else two decimals after the unit is chosen ("1024.00 KiB"
// for 1 048 575 bytes).
std::string byteText(std::int64_t bytes);

enum class Compact { no, yes };

// A node's traffic in "GB" or "TB" with base 1024 (`binary`) or 1000. The
// unit is chosen before rounding; amounts below 0.01 read "<0.01 GB".
// Compact drops the zeros of the fraction and a bare decimal point.
std::string nodeTrafficText(std::int64_t bytes, bool binary, Compact compact = Compact::no);

// "未知" without an instant, else local time "YYYY-MM-DD HH:MM:SS".
std::string timeText(std::optional<Instant> instant);

// The Chinese name of a country code or English name (case-insensitive);
// unknown texts come back unchanged, an empty one reads "国家未知".
std::string countryName(std::string_view country);

// Hours (truncated, at least two digits), minutes and seconds of
// `duration` joined by ":" ("01:35:07"); the minutes and seconds are the
// non-negative remainders of the totals.
std::string durationText(Duration duration);

// "主力", "一般" or "冷门" for the known tiers, else the tier itself;
// empty reads "等级未知".
std::string tierName(std::string_view tier);

}  // namespace velt::ui
