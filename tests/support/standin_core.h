#pragma once
// The stand-in core that the build places as `xray` next to the test
// programs. The program pins only the digest its build settings give, so
// tests that run the stand-in pin its digest themselves
// (XraySettings::pinnedSha256).

#include <filesystem>
#include <string>

#include "app/core/desktop_xray.h"

namespace velt::test {

// 64 lower-case hexadecimal digits, taken from the built stand-in.
extern const char* const standinXraySha256;

// Settings of a supervisor that runs the stand-in: its digest pinned, the
// route read through the `ip` script and the `net/` tree in `scratch`, the
// test hosts' CA (`trustedCaPem`) trusted, no desktop proxy, and the
// cores' ports from this process's own band (loopback_port.h).
XraySettings standinXraySettings(const std::filesystem::path& scratch, const std::string& trustedCaPem);

}  // namespace velt::test
