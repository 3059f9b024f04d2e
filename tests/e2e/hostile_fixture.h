#pragma once
// One hostile controller answer, end to end through the application state:
// the state signs in (and connects, for a renewal) against the reference
// controller, the case scripts the bad answer, and the operation runs on
// the virtual clock, moved from one wait to the next, until the state has
// settled. Each case is a test of its own, so a failure in one leaves the
// others alone, and its peak memory is its own.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <boost/json/serialize.hpp>

#include "tests/app_state/connection_fixture.h"
#include "tools/certificates/test_certificates.h"

namespace velt::test {

// What the state does with the answer.
enum class Operation {
  login,         // signs in
  catalog,       // a refresh, the catalog answer scripted
  usage,         // a refresh, the usage answer scripted
  poll,          // the catalog poll 60 s after the last load
  grant,         // connects to a node
  renewal,       // renews the lease of a standing connection
  reconnect,     // reconnects after the core of a standing connection died
  password,      // changes the password
  subscription,  // copies the subscription link
  singBoxLink,   // copies the sing-box subscription link
  logout,        // signs out, revoking the token
};

// How the state reads once the operation has settled.
enum class Ends {
  refused,       // the operation failed with the message and changed nothing else
  accepted,      // the operation succeeded in spite of how the answer came
  retried,       // tried again later, without a notice: the renewal was not
                 // applied and the lease stands (next attempt in 20 s); the
                 // poll follows in 60 s; the reconnect takes its next
                 // back-off step (3 s)
  disconnected,  // the connection was taken down with the message, no reconnect
  sessionEnded,  // the session ended with the message
};

class HostileAnswer;

struct HostileCase {
  const char* name;
  Operation operation;
  // Scripts the controller, once the state is signed in (before the sign-in
  // for a login case) and, for a renewal, connected.
  std::function<void(HostileAnswer&)> arrange;
  Ends ends;
  std::string message;  // the notice (or the failure thrown, for the password)
  // Virtual time from the request to the state's settled end: the time
  // limit that ends it, or 0 when the answer itself does.
  Duration endsAt{};
  // What else the case must leave true.
  std::function<void(HostileAnswer&)> check;
  // Bound of the process's peak resident growth while the operation runs.
  long peakMiB = 24;
};

// Peak resident memory since the last reset, against the resident memory
// at that reset.
class PeakMemory {
 public:
  PeakMemory() { reset(); }
  // Clears the kernel's high-water mark of this process.
  void reset() {
    std::ofstream("/proc/self/clear_refs") << "5";
    _base = field("VmRSS:");
  }
  // Kibibytes above the resident memory at the reset.
  long growthKiB() const { return field("VmHWM:") - _base; }

 private:
  static long field(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
      long value = 0;
      if (key == name && status >> value) return value;
      status.ignore(4096, '\n');
    }
    return 0;
  }
  long _base = 0;
};

class HostileAnswer : public ConnectionTest, public ::testing::WithParamInterface<HostileCase> {
 public:
  HostileAnswer() { directToController = true; }

  static constexpr const char* tokyoNode = tokyo;

  VpnState& vpn() { return *state; }
  tools::ReferenceController& controller() { return server.controller(); }
  tools::GrantControls& grants() { return controller().grants(); }
  json::object& tokyoProfile() { return controller().fixture().profiles.at(tokyo); }

  // Serves later connections a certificate from the trusted CA with
  // `names` and `validity`, or from a CA the client does not know.
  void serveCertificate(std::vector<std::string> names, tools::Validity validity = {}) {
    controller().useCertificates(tools::issueCertificate(controller().certificates(), names, validity));
  }
  void serveUntrustedCertificate() { controller().useCertificates(tools::makeCertificates({"localhost", "127.0.0.1"})); }

  // Connects to the node (Tokyo by default) and disconnects again, so the
  // client has accepted the grant it was given.
  void connectOnce(const std::string& id = tokyo) {
    connectTo(id);
    loop.run(state->disconnect());
  }

  // A grant answer over exactly `payload`, signed with the controller's key.
  std::string signedAnswer(const std::string& payload, json::value manifest) {
    return json::serialize(json::object{{"signed_payload", tools::encodeUrlBase64(payload)},
                                        {"signature", tools::encodeUrlBase64(controller().signingKey().sign(payload))},
                                        {"manifest", std::move(manifest)},
                                        {"expires_at", "2026-12-01T00:10:00Z"}});
  }

  // Signs out and in again: the session then comes from the controller as
  // it is now (its clock moved, say).
  void signInAgain() {
    loop.run(state->logout());
    loop.run(state->login(tools::demoUsername, tools::demoPassword));
    ASSERT_TRUE(state->signedIn()) << state->notice.value_or("");
  }

  // Lets virtual time pass with the state signed in.
  void wait(Duration duration) { clock.advance(duration); }

 protected:
  // Runs the case and checks how the state ends.
  void runCase(const HostileCase& c);

 private:
  // Moves the virtual clock from one wait to the next until `done` holds
  // or `limit` has passed since the call; gives the virtual time taken.
  Duration driveUntil(const std::function<bool()>& done, Duration limit);
  // Runs the loop until the process's sockets hold nothing on its way.
  void settle();
  // For a timer's operation: moves time until it has sent its request.
  void driveUntilSent(const std::string& path, int before);

  int posts(const std::string& path) { return requests("POST", path); }
};

}  // namespace velt::test
