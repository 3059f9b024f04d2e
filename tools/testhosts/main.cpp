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

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "app/loop/main_loop.h"
#include "tools/testhosts/connect_proxy.h"
#include "tools/testhosts/socks_server.h"
#include "tools/testhosts/test_hosts.h"
#include "velt/build_settings.h"

namespace {

namespace fs = std::filesystem;
using velt::tools::Certificates;

struct Arguments {
  std::uint16_t port = 0;
  fs::path certDir;
  bool proxies = false;
};

[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr, "velt-test-hosts: %s\nusage: velt-test-hosts --cert-dir DIR [--port N] [--proxies]\n", message);
  std::exit(2);
}

Arguments parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--proxies") {
      arguments.proxies = true;
      continue;
    }
    if (i + 1 >= argc) usage(("missing value for " + name).c_str());
    const std::string value = argv[++i];
    if (name == "--port") {
      char* end = nullptr;
      const unsigned long port = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port > 65535) usage("--port needs a number from 0 to 65535");
      arguments.port = static_cast<std::uint16_t>(port);
    } else if (name == "--cert-dir") {
      arguments.certDir = value;
    } else {
      usage(("unknown option " + name).c_str());
    }
  }
  if (arguments.certDir.empty()) usage("--cert-dir is required");
  return arguments;
}

std::optional<std::string> readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A certificate for the three names from the CA in `dir`, made there first
// when it has none.
Certificates certificatesFrom(const fs::path& dir) {
  const std::vector<std::string> names{velt::build::traceHost, velt::build::latencyHost, velt::build::downloadHost};
  const auto ca = readFile(dir / "ca.pem");
  const auto caKey = readFile(dir / "ca-key.pem");
  if (ca && caKey) return velt::tools::issueCertificate(Certificates{.caPem = *ca, .caKeyPem = *caKey}, names);

  fs::create_directories(dir);
  auto made = velt::tools::makeCertificates(names);
  using velt::tools::Secret;
  velt::tools::writePemFile(dir / "ca-key.pem", made.caKeyPem, Secret::yes);
  velt::tools::writePemFile(dir / "ca.pem", made.caPem, Secret::no);
  return made;
}

gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  try {
    velt::loop::MainLoop loop;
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

    GMainLoop* glibLoop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGINT, quit, glibLoop);
    g_unix_signal_add(SIGTERM, quit, glibLoop);
    g_main_loop_run(glibLoop);
    g_main_loop_unref(glibLoop);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velt-test-hosts: %s\n", e.what());
    return 1;
  }
  return 0;
}
