#pragma once
// The stand-in core that the build places as `xray` next to the test
// programs. The program pins only the digest its build settings give, so
// tests that run the stand-in pin its digest themselves
// (XraySettings::pinnedSha256).

namespace velt::test {

// 64 lower-case hexadecimal digits, taken from the built stand-in.
extern const char* const standinXraySha256;

}  // namespace velt::test
