#include "app/start/exit_signals.h"

#include <csignal>
#include <cstddef>
#include <utility>

#include <glib-unix.h>

namespace velt::ui {

ExitSignals::ExitSignals(std::function<void()> onSignal) : _onSignal(std::move(onSignal)) {
  constexpr std::array signals{SIGTERM, SIGINT, SIGHUP};
  for (std::size_t i = 0; i < signals.size(); ++i) {
    _sources[i] = g_unix_signal_add(
        signals[i],
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          // Kept, so a second signal is answered here too rather than by
          // the default action.
          return G_SOURCE_CONTINUE;
        },
        &_onSignal);
  }
}

ExitSignals::~ExitSignals() {
  // GLib restores the default action once a signal's last source is gone.
  for (guint source : _sources) {
    if (source != 0) g_source_remove(source);
  }
}

}  // namespace velt::ui
