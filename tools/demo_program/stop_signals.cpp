#include "tools/demo_program/stop_signals.h"

#include <glib-unix.h>

#include <csignal>

namespace velt::tools {

namespace {

// Once only: a second signal, with its source gone, ends the program the
// default way should the clean-up hang.
gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

void removeIfAttached(guint id) {
  if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(source);
}

}  // namespace

GlibStopSignals::GlibStopSignals()
    : _loop(g_main_loop_new(nullptr, FALSE)),
      _interrupt(g_unix_signal_add(SIGINT, quit, _loop)),
      _terminate(g_unix_signal_add(SIGTERM, quit, _loop)) {}

GlibStopSignals::~GlibStopSignals() {
  // The one that did not fire must not reach the loop once it is gone.
  removeIfAttached(_interrupt);
  removeIfAttached(_terminate);
  g_main_loop_unref(_loop);
}

void GlibStopSignals::run() { g_main_loop_run(_loop); }

AsioStopSignals::AsioStopSignals(boost::asio::io_context& io) : _io(io), _signals(io, SIGINT, SIGTERM) {}

void AsioStopSignals::run() {
  _signals.async_wait([this](const boost::system::error_code&, int) { _io.stop(); });
  _io.run();
}

}  // namespace velt::tools
