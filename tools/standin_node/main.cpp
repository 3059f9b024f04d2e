// velt-standin-node: a stand-in proxy node as a program, for the demo.
//
//   velt-standin-node --user-id UUID --source 127.0.0.X [--port N]
//                     [--delay-ms MS] [--rate BYTES_PER_SECOND]
//                     [--map HOST:PORT=ADDRESS:PORT]...
//
// Listens on 127.0.0.1:N (0: any free port; the port chosen is printed on
// standard output), accepts the stand-in core's connections for UUID and
// carries them onward from the source address 127.0.0.X. Each --map sends
// a destination to a local test host. --delay-ms holds every connection
// that long before it is carried (a farther node); --rate limits what each
// connection carries back. Runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "tools/standin_node/standin_node.h"

namespace {

[[noreturn]] void usage(const std::string& message) {
  std::fprintf(stderr,
               "velt-standin-node: %s\n"
               "usage: velt-standin-node --user-id UUID --source 127.0.0.X [--port N] "
               "[--delay-ms MS] [--rate BYTES_PER_SECOND] [--map HOST:PORT=ADDRESS:PORT]...\n",
               message.c_str());
  std::exit(2);
}

std::uint16_t portNumber(const std::string& text) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 65535) usage("not a port: " + text);
  return static_cast<std::uint16_t>(value);
}

std::uint64_t count(const std::string& text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || value > 1'000'000'000'000ULL) usage("not a count: " + text);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  velt::standin::NodeOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage("missing value for " + name);
    const std::string value = argv[++i];
    if (name == "--user-id") {
      options.userId = value;
    } else if (name == "--source") {
      options.sourceAddress = value;
    } else if (name == "--port") {
      options.port = portNumber(value);
    } else if (name == "--delay-ms") {
      options.delay = std::chrono::milliseconds(count(value));
    } else if (name == "--rate") {
      options.rateLimit = count(value);
    } else if (name == "--map") {
      auto equals = value.find('=');
      auto colon = value.rfind(':');
      if (equals == std::string::npos || colon == std::string::npos || colon < equals) usage("malformed --map");
      boost::system::error_code error;
      auto address = boost::asio::ip::make_address(value.substr(equals + 1, colon - equals - 1), error);
      if (error) usage("malformed --map address");
      options.destinations[value.substr(0, equals)] = {address, portNumber(value.substr(colon + 1))};
    } else {
      usage("unknown option " + name);
    }
  }
  if (options.userId.empty()) usage("--user-id is required");

  boost::asio::io_context io(1);
  try {
    velt::standin::StandinNode node(io.get_executor(), options);
    std::printf("%u\n", static_cast<unsigned>(node.port()));
    std::fflush(stdout);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    io.run();
  } catch (const std::exception& e) {
    usage(e.what());
  }
  return 0;
}
