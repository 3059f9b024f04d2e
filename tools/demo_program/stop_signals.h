#pragma once
// How the demo programs run until they are told to stop: SIGINT or SIGTERM
// ends the loop and main returns, so everything is closed in order. Make
// one before the program announces that it is ready, so that a signal sent
// as soon as the announcement is read already stops it cleanly.

#include <glib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace velt::tools {

// For a program on the default GLib main context.
class GlibStopSignals {
 public:
  GlibStopSignals();
  ~GlibStopSignals();
  GlibStopSignals(const GlibStopSignals&) = delete;
  GlibStopSignals& operator=(const GlibStopSignals&) = delete;

  // Runs the default main context until SIGINT or SIGTERM arrives.
  void run();

 private:
  GMainLoop* _loop;
  guint _interrupt;
  guint _terminate;
};

// For a program on its own asio io_context.
class AsioStopSignals {
 public:
  explicit AsioStopSignals(boost::asio::io_context& io);

  // Runs `io` until SIGINT or SIGTERM arrives, then stops it.
  void run();

 private:
  boost::asio::io_context& _io;
  boost::asio::signal_set _signals;
};

}  // namespace velt::tools
