// xray (stand-in): behaves like the real core wherever the client relies on
// it, for tests and the demo. Never shipped.
//
//   xray version                    prints the version lines
//   xray run -test -config stdin:   checks the document on standard input:
//                                   the version lines, then "Configuration
//                                   OK." and exit 0, or "Failed to start:"
//                                   with the reason and exit 23
//   xray run -config stdin:         the version lines, then serves the
//                                   document's inbounds until SIGTERM or
//                                   SIGINT; exit 23 for a document it
//                                   refuses, 255 when an inbound cannot
//                                   listen
//
// It refuses every key it does not know, which the real core ignores: a
// misspelt key of ours fails here instead of being silently dropped.
//
// Switches, read from the environment (the client passes its own on):
//   VELT_STANDIN_EXIT_AT_ONCE=1     run: read the document, then exit 1
//                                   without opening anything
//   VELT_STANDIN_EXIT_AFTER=S       run: exit 1 after S seconds (fractions
//                                   allowed)
//   VELT_STANDIN_IGNORE_TERM=1      ignore SIGTERM (the kill signal still
//                                   works)
//   VELT_STANDIN_PORTS_LATE=S       run: open the inbounds only after S seconds
//   VELT_STANDIN_STOP_SLOWLY=S      run: on SIGTERM or SIGINT, close the
//                                   inbounds but exit only S seconds later
//   VELT_STANDIN_REFUSE_TEST=1      test: refuse every document
//   VELT_STANDIN_HANG_TEST=1        test: never answer
//   VELT_STANDIN_RECORD=DIR         write the arguments, the environment, the
//                                   document and the process id to DIR/test.*
//                                   or DIR/run.* (.args, .env, .config, .pid),
//                                   and run.signal when the terminate or
//                                   interrupt signal arrives
//
// SIGUSR1, in either mode and at any moment, makes it exit at once with
// status 1: a core that fails on its own, at the moment a test chooses.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tools/xray_standin/core_config.h"
#include "tools/xray_standin/core_server.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using velt::standin::ConfigError;
using velt::standin::CoreServer;

constexpr int kConfigFailure = 23;
// os.Exit(-1) in the real core.
constexpr int kStartFailure = 255;

// The real core's two lines, for the release whose edges this stand-in
// copies.
void printVersion() {
  std::printf("Xray 26.7.28 (Xray, Penetrates Everything.) stand-in (c++20 linux)\n"
              "A unified platform for anti-censorship.\n");
  std::fflush(stdout);
}

void failToStart(const std::string& reason) {
  std::printf("Failed to start: %s\n", reason.c_str());
  std::fflush(stdout);
}

bool flag(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string(value) == "1";
}

std::optional<std::chrono::milliseconds> seconds(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  char* end = nullptr;
  double number = std::strtod(value, &end);
  if (*end != '\0' || number < 0) {
    std::fprintf(stderr, "xray: %s is not a number of seconds\n", name);
    std::exit(2);
  }
  return std::chrono::milliseconds(static_cast<long long>(number * 1000));
}

void record(const std::string& mode, int argc, char** argv, const std::string& document) {
  const char* dir = std::getenv("VELT_STANDIN_RECORD");
  if (!dir || !*dir) return;
  const std::string base = std::string(dir) + "/" + mode;
  {
    std::ofstream out(base + ".args", std::ios::binary);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\0';
  }
  {
    std::ofstream out(base + ".env", std::ios::binary);
    for (char** entry = environ; entry && *entry; ++entry) out << *entry << '\0';
  }
  std::ofstream(base + ".config", std::ios::binary) << document;
  // Last, so a reader that sees the pid sees everything else too.
  std::ofstream(base + ".pid.tmp") << ::getpid();
  std::rename((base + ".pid.tmp").c_str(), (base + ".pid").c_str());
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: xray version | xray run [-test] -config stdin:\n");
  std::exit(2);
}

int serve(const velt::standin::CoreConfig& config) {
  asio::io_context io(1);
  CoreServer server(io.get_executor(), config);

  // With SIGTERM ignored the signal set must not take it over again.
  asio::signal_set signals(io, SIGINT);
  if (!flag("VELT_STANDIN_IGNORE_TERM")) signals.add(SIGTERM);
  asio::steady_timer stopTimer(io);
  signals.async_wait([&](const boost::system::error_code& error, int number) {
    if (error) return;
    if (const char* dir = std::getenv("VELT_STANDIN_RECORD"); dir && *dir) {
      std::ofstream(std::string(dir) + "/run.signal") << number;
    }
    if (auto linger = seconds("VELT_STANDIN_STOP_SLOWLY")) {
      // As a real core winding down its connections.
      server.close();
      stopTimer.expires_after(*linger);
      stopTimer.async_wait([&](const boost::system::error_code&) { io.stop(); });
      return;
    }
    io.stop();
  });

  int status = 0;
  asio::steady_timer exitTimer(io);
  if (auto after = seconds("VELT_STANDIN_EXIT_AFTER")) {
    exitTimer.expires_after(*after);
    exitTimer.async_wait([&](const boost::system::error_code& error) {
      if (error) return;
      std::fprintf(stderr, "xray: exiting as told\n");
      status = 1;
      io.stop();
    });
  }

  auto open = [&] {
    try {
      server.open();
    } catch (const std::exception& e) {
      failToStart(e.what());
      status = kStartFailure;
      io.stop();
    }
  };
  asio::steady_timer lateTimer(io);
  if (auto late = seconds("VELT_STANDIN_PORTS_LATE")) {
    lateTimer.expires_after(*late);
    lateTimer.async_wait([&](const boost::system::error_code& error) {
      if (!error) open();
    });
  } else {
    open();
  }
  io.run();
  server.close();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGUSR1, [](int) { ::_exit(1); });
  if (flag("VELT_STANDIN_IGNORE_TERM")) std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments == std::vector<std::string>{"version"}) {
    printVersion();
    return 0;
  }
  const bool test = arguments == std::vector<std::string>{"run", "-test", "-config", "stdin:"};
  if (!test && arguments != std::vector<std::string>{"run", "-config", "stdin:"}) usage();

  const std::string document{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  record(test ? "test" : "run", argc, argv, document);

  if (test && flag("VELT_STANDIN_HANG_TEST")) {
    for (;;) ::pause();
  }
  printVersion();
  velt::standin::CoreConfig config;
  try {
    if (test && flag("VELT_STANDIN_REFUSE_TEST")) throw ConfigError("refused as told");
    config = velt::standin::parseConfig(document);
  } catch (const ConfigError& e) {
    failToStart(e.what());
    return kConfigFailure;
  }
  if (test) {
    std::printf("Configuration OK.\n");
    return 0;
  }
  if (flag("VELT_STANDIN_EXIT_AT_ONCE")) return 1;
  return serve(config);
}
