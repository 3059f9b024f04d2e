/*
 * Switches the whole C library to a locale built into the test tree for the object's lifetime. It
 * points LOCPATH there, then puts back both the earlier locale and the earlier LOCPATH when the
 * object is destroyed.
 */
#include "tests/support/locale_scope.h"

#include <clocale>
#include <cstdlib>
#include <stdexcept>

namespace velt::test {

// The query result is copied at once, since a later setlocale call may overwrite the string it
// points to.
ScopedLocale::ScopedLocale(const std::string& name) : _previous(std::setlocale(LC_ALL, nullptr)) {
  if (const char* path = std::getenv("LOCPATH")) _previousPath = path;
  // The C library reads LOCPATH on every setlocale call.
  ::setenv("LOCPATH", VELT_TEST_LOCALES_DIR, 1);
  if (!std::setlocale(LC_ALL, name.c_str())) {
    // No destructor runs after this throw, so the path is put back here; the locale itself is
    // unchanged by the failed call.
    restorePath();
    throw std::runtime_error("locale " + name + " is missing from " VELT_TEST_LOCALES_DIR
                             " (built by the target velt_test_locales)");
  }
}

ScopedLocale::~ScopedLocale() {
  std::setlocale(LC_ALL, _previous.c_str());
  restorePath();
}

void ScopedLocale::restorePath() {
  if (_previousPath) {
    ::setenv("LOCPATH", _previousPath->c_str(), 1);
  } else {
    ::unsetenv("LOCPATH");
  }
}

}  // namespace velt::test
