#pragma once
// Small helpers for the record tests: JSON objects from text and the message
// of an expected format error.

#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "app/model/models.h"

namespace velt::testing {

inline json::object parseObject(std::string_view text) { return json::parse(text).as_object(); }

// `base` with the members of `patch` set over it and the key `removed`, if
// any, taken away.
inline json::object patched(json::object base, std::string_view patch, std::string_view removed = {}) {
  for (const auto& [key, value] : parseObject(patch)) {
    base[key] = value;
  }
  if (!removed.empty()) {
    base.erase(removed);
  }
  return base;
}

// The message of the FormatError `read` throws, or "" when it throws none.
template <class Read>
std::string formatErrorOf(Read&& read) {
  try {
    read();
  } catch (const FormatError& error) {
    return error.what();
  }
  return "";
}

}  // namespace velt::testing
