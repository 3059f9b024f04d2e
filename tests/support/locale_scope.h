#pragma once
// A user's locale, as GTK's start sets it for the whole C library, for the
// span of a test. The tests' de_DE.UTF-8 and tr_TR.UTF-8 are compiled from
// the system's locale sources into the build tree (target
// velt_test_locales), so no system locale has to be installed.

#include <optional>
#include <string>

namespace velt::test {

class ScopedLocale {
 public:
  // Switches every category to `name` ("de_DE.UTF-8"); throws when the
  // locale cannot be loaded. The previous locale comes back with the object.
  explicit ScopedLocale(const std::string& name);
  ~ScopedLocale();
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  void restorePath();

  std::string _previous;
  std::optional<std::string> _previousPath;
};

// The locales whose number and case rules differ from C's in the ways that
// matter here: a decimal comma, and Turkish dotted and dotless i.
inline constexpr const char* kUserLocales[] = {"de_DE.UTF-8", "tr_TR.UTF-8"};

}  // namespace velt::test
