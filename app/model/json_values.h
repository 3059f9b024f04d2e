#pragma once
// Value tests shared by the field readers and the records; not part of the
// records' interface.

#include <cstdint>
#include <limits>
#include <optional>

#include <boost/json/value.hpp>

namespace velt::detail {

// The value when it is a JSON integer of zero or more that fits a byte
// count. A number written with a fraction or exponent is decoded as a
// double and is never an integer, even when its value is whole.
inline std::optional<std::int64_t> nonNegativeInteger(const boost::json::value* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (const auto* signedValue = value->if_int64(); signedValue != nullptr && *signedValue >= 0) {
    return *signedValue;
  }
  if (const auto* unsignedValue = value->if_uint64();
      unsignedValue != nullptr && *unsignedValue <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    return static_cast<std::int64_t>(*unsignedValue);
  }
  return std::nullopt;
}

}  // namespace velt::detail
