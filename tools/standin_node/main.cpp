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

#include "tools/demo_program/program_arguments.h"
#include "tools/demo_program/stop_signals.h"
#include "tools/standin_node/standin_node.h"

namespace {

constexpr velt::tools::Usage kUsage{
    .program = "velt-standin-node",
    .synopsis = "usage: velt-standin-node --user-id UUID --source 127.0.0.X [--port N] "
                "[--delay-ms MS] [--rate BYTES_PER_SECOND] [--map HOST:PORT=ADDRESS:PORT]...\n",
};

std::uint16_t portNumber(const std::string& text) {
  const auto port = velt::tools::unsignedNumber(text, 65535);
  if (!port) kUsage.fail("not a port: " + text);
  return static_cast<std::uint16_t>(*port);
}

std::uint64_t count(const std::string& text) {
  const auto value = velt::tools::unsignedNumber(text, 1'000'000'000'000ULL);
  if (!value) kUsage.fail("not a count: " + text);
  return *value;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  velt::standin::NodeOptions options;
  velt::tools::readOptions(argc, argv, kUsage, {}, [&](const std::string& name, const std::string& value) {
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
      if (equals == std::string::npos || colon == std::string::npos || colon < equals) kUsage.fail("malformed --map");
      boost::system::error_code error;
      auto address = boost::asio::ip::make_address(value.substr(equals + 1, colon - equals - 1), error);
      if (error) kUsage.fail("malformed --map address");
      options.destinations[value.substr(0, equals)] = {address, portNumber(value.substr(colon + 1))};
    } else {
      kUsage.fail("unknown option " + name);
    }
  });
  if (options.userId.empty()) kUsage.fail("--user-id is required");

  boost::asio::io_context io(1);
  try {
    velt::tools::AsioStopSignals signals(io);
    velt::standin::StandinNode node(io.get_executor(), options);
    std::printf("%u\n", static_cast<unsigned>(node.port()));
    std::fflush(stdout);
    signals.run();
  } catch (const std::exception& e) {
    kUsage.fail(e.what());
  }
  return 0;
}
