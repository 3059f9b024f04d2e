#pragma once
// The result of measuring one node through a core of its own.

#include <optional>
#include <string>

namespace velt {

struct NodeMeasurement {
  // The better of two 204 attempts in milliseconds, at least 1; 0 when the
  // latency test failed.
  int latencyMs = 0;
  // Megabits per second; none when the download test failed.
  std::optional<double> downloadMbps;
  std::optional<std::string> downloadError;
  std::optional<std::string> latencyError;
};

// The shorter measurement of the automatic connection, or the full one the
// user starts.
enum class MeasurementPace { full, quick };

}  // namespace velt
