// velt-controller: the reference controller as a program for the demo.
//
//   velt-controller --port N --cert-dir DIR [--signing-key FILE] [--demo-nodes]
//                   [--catalog-nodes COUNT | --catalog-bytes BYTES] [--measurable-nodes COUNT]
//   velt-controller --print-verify-key --signing-key FILE
//   velt-controller --make-certificates --cert-dir DIR
//
// Serves the demo fixture over HTTPS on 127.0.0.1:N (0: any free port) with
// a certificate for localhost from a CA kept in DIR. The CA and certificate
// are made on the first run and reused after; clients trust DIR/ca.pem.
// Runs until SIGINT or SIGTERM.
//
// Grants are signed with the Ed25519 key in FILE (PKCS #8 PEM), made there
// on first use; without --signing-key a throw-away key signs them, which no
// build of the client trusts. --print-verify-key prints the key's public
// half as the client is built with it (43 characters of base64url, the
// value of VELT_VERIFY_KEY) and exits, making FILE first when it is missing.
// --make-certificates makes the CA and certificate in DIR when they are
// missing and exits, so that a build can embed DIR/ca.pem before the
// controller first runs.
//
// With --demo-nodes it also runs what a grant leads to: the trace, 204 and
// download hosts (certificates from the same CA) and one stand-in node per
// grantable demo node, listening on the profile's port and leaving from the
// profile's expected exit address, so the demo connects for real. The
// nodes differ (demoNodeConditions): each adds its own delay and limits its
// own rate, and one exit reports another country than promised.
//
// With --catalog-nodes the catalog lists COUNT nodes, copies of the demo
// nodes under ids and names of their own (for measuring a large catalog;
// only the originals can be granted). With --catalog-bytes it lists as many
// such copies as fit in a catalog answer of BYTES; 2097152, the client's
// answer limit, gives the largest catalog the client takes.
//
// With --measurable-nodes the catalog is COUNT nodes that can all be
// granted, each a stand-in node leaving from an exit of its own (with
// --demo-nodes, which runs them), for measuring a whole large catalog.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "app/loop/main_loop.h"
#include "tools/controller/large_catalog.h"
#include "tools/controller/measurable_fixture.h"
#include "tools/controller/reference_controller.h"
#include "tools/demo_program/program_arguments.h"
#include "tools/demo_program/stop_signals.h"
#include "tools/standin_node/standin_node.h"
#include "tools/test_hosts/test_hosts.h"
#include "velt/build_settings.h"

namespace {

namespace fs = std::filesystem;
using velt::tools::Certificates;

struct Arguments {
  std::uint16_t port = 0;
  fs::path certDir;
  fs::path signingKey;
  bool printVerifyKey = false;
  bool makeCertificates = false;
  bool demoNodes = false;
  std::optional<std::size_t> catalogNodes;
  std::optional<std::size_t> catalogBytes;
  std::optional<std::size_t> measurableNodes;
};

constexpr velt::tools::Usage kUsage{
    .program = "velt-controller",
    .synopsis = "usage: velt-controller --port N --cert-dir DIR [--signing-key FILE] [--demo-nodes]\n"
                "                       [--catalog-nodes COUNT | --catalog-bytes BYTES] [--measurable-nodes COUNT]\n"
                "       velt-controller --print-verify-key --signing-key FILE\n"
                "       velt-controller --make-certificates --cert-dir DIR\n",
};

Arguments parse(int argc, char** argv) {
  Arguments arguments;
  velt::tools::readOptions(
      argc, argv, kUsage, {"--print-verify-key", "--make-certificates", "--demo-nodes"},
      [&](const std::string& name, const std::string& value) {
        if (name == "--print-verify-key") {
          arguments.printVerifyKey = true;
        } else if (name == "--make-certificates") {
          arguments.makeCertificates = true;
        } else if (name == "--demo-nodes") {
          arguments.demoNodes = true;
        } else if (name == "--port") {
          const auto port = velt::tools::unsignedNumber(value, 65535);
          if (!port) kUsage.fail("--port needs a number from 0 to 65535");
          arguments.port = static_cast<std::uint16_t>(*port);
        } else if (name == "--catalog-nodes") {
          const auto count = velt::tools::unsignedNumber(value, 100000);
          if (!count) kUsage.fail("--catalog-nodes needs a number from 0 to 100000");
          arguments.catalogNodes = *count;
        } else if (name == "--catalog-bytes") {
          const auto bytes = velt::tools::unsignedNumber(value, 64 * 1024 * 1024);
          if (!bytes) kUsage.fail("--catalog-bytes needs a number from 0 to 67108864");
          arguments.catalogBytes = *bytes;
        } else if (name == "--measurable-nodes") {
          const auto count = velt::tools::unsignedNumber(value, 5000);
          if (!count) kUsage.fail("--measurable-nodes needs a number from 0 to 5000");
          arguments.measurableNodes = *count;
        } else if (name == "--cert-dir") {
          arguments.certDir = value;
        } else if (name == "--signing-key") {
          if (value.empty()) kUsage.fail("--signing-key needs a file");
          arguments.signingKey = value;
        } else {
          kUsage.fail("unknown option " + name);
        }
      });
  if (arguments.catalogNodes && arguments.catalogBytes) {
    kUsage.fail("--catalog-nodes and --catalog-bytes exclude each other");
  }
  if (arguments.printVerifyKey) {
    if (arguments.signingKey.empty()) kUsage.fail("--print-verify-key needs --signing-key");
  } else if (arguments.certDir.empty()) {
    kUsage.fail("--cert-dir is required");
  }
  return arguments;
}

// The certificates of an earlier run, or new ones written for the next.
Certificates certificatesIn(const fs::path& dir) {
  const auto ca = velt::tools::readPemFile(dir / "ca.pem");
  const auto caKey = velt::tools::readPemFile(dir / "ca-key.pem");
  const auto cert = velt::tools::readPemFile(dir / "cert.pem");
  const auto key = velt::tools::readPemFile(dir / "key.pem");
  if (ca && caKey && cert && key) return Certificates{*ca, *caKey, *cert, *key};

  fs::create_directories(dir);
  auto made = velt::tools::makeCertificates({"localhost", "127.0.0.1", "::1"});
  using velt::tools::Secret;
  velt::tools::writePemFile(dir / "ca-key.pem", made.caKeyPem, Secret::yes);
  velt::tools::writePemFile(dir / "key.pem", made.keyPem, Secret::yes);
  velt::tools::writePemFile(dir / "cert.pem", made.certPem, Secret::no);
  velt::tools::writePemFile(dir / "ca.pem", made.caPem, Secret::no);
  return made;
}

// The key of an earlier run, or a new one kept for the next.
velt::tools::SigningKey signingKeyIn(const fs::path& file) {
  if (const auto pem = velt::tools::readPemFile(file)) return velt::tools::SigningKey::fromPem(*pem);
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  auto made = velt::tools::SigningKey::generate();
  velt::tools::writePemFile(file, made.privatePem(), velt::tools::Secret::yes);
  return made;
}

// The hosts a node test reaches and one stand-in node per grantable node of
// `fixture`.
struct DemoNodes {
  std::unique_ptr<velt::tools::TestHosts> hosts;
  std::vector<std::unique_ptr<velt::standin::StandinNode>> nodes;
};

DemoNodes startDemoNodes(const Certificates& ca, velt::tools::Fixture& fixture) {
  DemoNodes demo;
  velt::tools::TestHosts::Options options;
  options.certificates = velt::tools::issueCertificate(
      Certificates{.caPem = ca.caPem, .caKeyPem = ca.caKeyPem},
      {velt::build::traceHost, velt::build::latencyHost, velt::build::downloadHost});
  demo.hosts = std::make_unique<velt::tools::TestHosts>(std::move(options));
  std::printf("test hosts on 127.0.0.1:%u\n", demo.hosts->endpoint().port());
  const auto conditions = velt::tools::demoNodeConditions();
  for (auto& [id, profile] : fixture.profiles) {
    const auto found = conditions.find(id);
    const auto condition = found == conditions.end() ? velt::tools::DemoNodeConditions{} : found->second;
    const std::string exit(profile.at("expected_egress_ip").as_string());
    const std::string country(profile.at("expected_country_code").as_string());
    demo.hosts->setCountry(exit, condition.reportedCountry.value_or(country));
    velt::standin::NodeOptions node;
    node.userId = std::string(profile.at("uuid").as_string());
    node.sourceAddress = exit;
    node.destinations = demo.hosts->routes();
    node.port = static_cast<std::uint16_t>(profile.at("port").to_number<int>());
    node.delay = condition.delay;
    node.rateLimit = condition.rateLimit;
    demo.nodes.push_back(std::make_unique<velt::standin::StandinNode>(velt::loop::MainLoop::current()->executor(), node));
    // A node without a port of its own listens where the system put it.
    profile["port"] = demo.nodes.back()->port();
    if (fixture.profiles.size() > 20) continue;
    const std::string rate = node.rateLimit == 0 ? "unlimited" : std::to_string(node.rateLimit / 1024) + " KiB/s";
    std::printf("node %s on 127.0.0.1:%u leaving from %s: +%lld ms, %s, exit in %s\n", id.c_str(),
                demo.nodes.back()->port(),
                exit.c_str(), static_cast<long long>(node.delay.count()), rate.c_str(),
                condition.reportedCountry.value_or(country).c_str());
  }
  return demo;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  try {
    if (arguments.printVerifyKey) {
      std::printf("%s\n", signingKeyIn(arguments.signingKey).publicKeyText().c_str());
      return 0;
    }
    if (arguments.makeCertificates) {
      certificatesIn(arguments.certDir);
      return 0;
    }
    velt::loop::MainLoop loop;
    velt::tools::ReferenceController::Options options;
    options.port = arguments.port;
    options.certificates = certificatesIn(arguments.certDir);
    if (!arguments.signingKey.empty()) options.signingKey = signingKeyIn(arguments.signingKey);
    const Certificates ca = options.certificates;
    velt::tools::ReferenceController controller(std::move(options));
    if (arguments.measurableNodes) controller.fixture() = velt::tools::measurableFixture(*arguments.measurableNodes);
    DemoNodes demo;
    if (arguments.demoNodes) demo = startDemoNodes(ca, controller.fixture());
    if (arguments.measurableNodes && arguments.demoNodes) {
      std::printf("%zu measurable stand-in nodes\n", demo.nodes.size());
    }
    auto& nodes = controller.fixture().nodes;
    if (arguments.catalogNodes) nodes = velt::tools::manyNodes(nodes, *arguments.catalogNodes);
    if (arguments.catalogBytes) {
      nodes = velt::tools::largestCatalog(nodes, *arguments.catalogBytes);
      std::printf("catalog of %zu nodes, %zu bytes\n", nodes.size(), velt::tools::catalogAnswerBytes(nodes));
    }

    velt::tools::GlibStopSignals signals;
    std::printf("listening on %s\n", controller.rootUrl().c_str());
    std::fflush(stdout);
    signals.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velt-controller: %s\n", e.what());
    return 1;
  }
  return 0;
}
