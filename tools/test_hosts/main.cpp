// velt-test-hosts: the trace, latency and download hosts as a program for
// the demo.
//
//   velt-test-hosts --cert-dir DIR [--port N] [--proxies]
//
// Serves the three hosts over HTTPS on 127.0.0.1:N (0: any free port) with
// a certificate for their names issued by the CA in DIR (ca.pem and
// ca-key.pem; made there on the first run, so the controller's CA can be
// shared). With --proxies it also runs a CONNECT proxy and a SOCKS5 server
// that carry the three names to it. Prints one line per listener and runs
// until SIGINT or SIGTERM.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/loop/main_loop.h"
#include "tools/demo_program/program_arguments.h"
#include "tools/demo_program/stop_signals.h"
#include "tools/test_hosts/connect_proxy.h"
#include "tools/test_hosts/socks_server.h"
#include "tools/test_hosts/test_hosts.h"
#include "velt/build_settings.h"

namespace {

namespace fs = std::filesystem;
using velt::tools::Certificates;

struct Arguments {
  std::uint16_t port = 0;
  fs::path certDir;
  bool proxies = false;
};

constexpr velt::tools::Usage kUsage{
    .program = "velt-test-hosts",
    .synopsis = "usage: velt-test-hosts --cert-dir DIR [--port N] [--proxies]\n",
};

Arguments parse(int argc, char** argv) {
  Arguments arguments;
  velt::tools::readOptions(argc, argv, kUsage, {"--proxies"}, [&](const std::string& name, const std::string& value) {
    if (name == "--proxies") {
      arguments.proxies = true;
    } else if (name == "--port") {
      const auto port = velt::tools::unsignedNumber(value, 65535);
      if (!port) kUsage.fail("--port needs a number from 0 to 65535");
      arguments.port = static_cast<std::uint16_t>(*port);
    } else if (name == "--cert-dir") {
      arguments.certDir = value;
    } else {
      kUsage.fail("unknown option " + name);
    }
  });
  if (arguments.certDir.empty()) kUsage.fail("--cert-dir is required");
  return arguments;
}

// A certificate for the three names from the CA in `dir`, made there first
// when it has none.
Certificates certificatesFrom(const fs::path& dir) {
  const std::vector<std::string> names{velt::build::traceHost, velt::build::latencyHost, velt::build::downloadHost};
  const auto ca = velt::tools::readPemFile(dir / "ca.pem");
  const auto caKey = velt::tools::readPemFile(dir / "ca-key.pem");
  if (ca && caKey) return velt::tools::issueCertificate(Certificates{.caPem = *ca, .caKeyPem = *caKey}, names);

  fs::create_directories(dir);
  auto made = velt::tools::makeCertificates(names);
  using velt::tools::Secret;
  velt::tools::writePemFile(dir / "ca-key.pem", made.caKeyPem, Secret::yes);
  velt::tools::writePemFile(dir / "ca.pem", made.caPem, Secret::no);
  return made;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  try {
    velt::loop::MainLoop loop;
    velt::tools::GlibStopSignals signals;
    velt::tools::TestHosts hosts({.certificates = certificatesFrom(arguments.certDir), .port = arguments.port});
    std::printf("test hosts on 127.0.0.1:%u for %s, %s and %s\n", hosts.endpoint().port(), velt::build::traceHost,
                velt::build::latencyHost, velt::build::downloadHost);
    std::unique_ptr<velt::tools::ConnectProxy> proxy;
    std::unique_ptr<velt::tools::SocksServer> socks;
    if (arguments.proxies) {
      proxy = std::make_unique<velt::tools::ConnectProxy>(velt::tools::ConnectProxy::Options{.routes = hosts.routes()});
      socks = std::make_unique<velt::tools::SocksServer>(velt::tools::SocksServer::Options{.routes = hosts.routes()});
      std::printf("CONNECT proxy on 127.0.0.1:%u\nSOCKS5 server on 127.0.0.1:%u\n", proxy->port(), socks->port());
    }
    std::fflush(stdout);
    signals.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velt-test-hosts: %s\n", e.what());
    return 1;
  }
  return 0;
}
