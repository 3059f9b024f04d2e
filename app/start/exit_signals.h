#pragma once
// SIGTERM, SIGINT and SIGHUP caught on the loop: GLib's handler only notes
// the signal, and `onSignal` runs in the loop's dispatch like any other
// callback. While this object lives the signals no longer end the program
// by themselves; destroying it gives them their default action back.

#include <array>
#include <functional>

#include <glib.h>

namespace velt::ui {

class ExitSignals {
 public:
  explicit ExitSignals(std::function<void()> onSignal);
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

 private:
  std::function<void()> _onSignal;
  std::array<guint, 3> _sources{};
};

}  // namespace velt::ui
