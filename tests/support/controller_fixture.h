#pragma once
// A reference controller on loopback with fresh certificates, and client
// settings that point at it with its CA trusted. Construct it after the
// TestLoop: the controller listens on the loop at once.

#include <memory>

#include <gtest/gtest.h>

#include "app/api/controller_api.h"
#include "tests/support/test_loop.h"
#include "tools/controller/reference_controller.h"

namespace velt::test {

// A device id of the right form (32 lower-case hex digits).
inline constexpr const char* testDeviceId = "0123456789abcdef0123456789abcdef";

class ControllerFixture {
 public:
  // The demo fixture, the system clock.
  ControllerFixture();
  // `clock` drives both the controller (session expiry, head delays) and
  // the settings (session validity, time limits).
  explicit ControllerFixture(Clock& clock);
  explicit ControllerFixture(tools::ReferenceController::Options options);

  tools::ReferenceController& controller() { return _controller; }

  // Pointing at the controller, trusting its CA and its grant signing key,
  // on its clock, with the production time limits.
  ControllerSettings settings() const;

  // Connects straight to the controller's loopback port instead of
  // resolving "localhost" first: name resolution runs on a thread of its
  // own, in real time, while with this every step of a request happens on
  // the loop, so a test on the virtual clock sees a request through before
  // it moves time on. The host name still goes to TLS as it is.
  HttpClient::ConnectionFactory directConnection() const;

  // A client with settings().
  std::shared_ptr<ControllerApi> api() const { return std::make_shared<ControllerApi>(settings()); }

  // Signs `api` in with the demo account.
  static asio::awaitable<void> signIn(std::shared_ptr<ControllerApi> api);

 private:
  Clock* _clock;
  tools::ReferenceController _controller;
};

// An https root address on loopback where nothing listens.
std::string closedPortUrl();

// Runs `op` and gives the ApiFailure it raised; any other outcome fails the
// test (another exception propagates).
template <typename T>
ApiFailure apiFailureOf(TestLoop& loop, asio::awaitable<T> op) {
  try {
    loop.run(std::move(op));
  } catch (const ApiFailure& failure) {
    return failure;
  }
  ADD_FAILURE() << "the operation succeeded";
  return ApiFailure("(succeeded)");
}

}  // namespace velt::test
