// Boost's assertions stay on in the fuzz build, with one exception: Beast
// 1.81 asserts that a chunked body's last-chunk header is re-read with at
// least 5 bytes, which a peer sending "0\r\n", "\r" and "\n" apart breaks.
// The assertion is wrong (upstream removed it; the parser just asks for
// more input, as it does in release builds), so it must not end a run.

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  const char* name = std::strrchr(file, '/');
  if (std::strcmp(expr, "n >= 5") == 0 && name != nullptr && std::strcmp(name, "/basic_parser.ipp") == 0) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
