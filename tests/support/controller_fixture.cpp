/*
 * Builds the reference controller fixture and everything a client needs to reach it: settings with
 * the controller's root URL, CA certificate and verification key; a connection factory that dials
 * its loopback port directly; and a demo sign-in. Every constructor leads to the one taking
 * Options, which keeps the options' clock for the settings before the options are moved into the
 * controller.
 */
#include "tests/support/controller_fixture.h"

#include <boost/asio/use_awaitable.hpp>

#include "tests/support/loopback_port.h"

namespace velt::test {

namespace {

// Default options with only the clock replaced.
tools::ReferenceController::Options onClock(Clock& clock) {
  tools::ReferenceController::Options options;
  options.clock = &clock;
  return options;
}

}  // namespace

ControllerFixture::ControllerFixture() : ControllerFixture(tools::ReferenceController::Options{}) {}

ControllerFixture::ControllerFixture(Clock& clock) : ControllerFixture(onClock(clock)) {}

// _clock is read from the options before they are moved into _controller. This works because
// _clock is declared first and members are initialised in declaration order.
ControllerFixture::ControllerFixture(tools::ReferenceController::Options options)
    : _clock(options.clock), _controller(std::move(options)) {}

ControllerSettings ControllerFixture::settings() const {
  ControllerSettings settings;
  settings.endpoint = _controller.rootUrl();
  settings.extraTrustPem = _controller.certificates().caPem;
  settings.verificationKey = _controller.verifyKey();
  settings.clock = _clock;
  return settings;
}

namespace {

asio::awaitable<void> connectLoopback(asio::ip::tcp::socket& socket, std::uint16_t port) {
  co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                asio::use_awaitable);
}

}  // namespace

HttpClient::ConnectionFactory ControllerFixture::directConnection() const {
  return [port = _controller.port()](asio::ip::tcp::socket& socket, boost::urls::url_view) {
    return connectLoopback(socket, port);
  };
}

asio::awaitable<void> ControllerFixture::signIn(std::shared_ptr<ControllerApi> api) {
  // Signs in with the fixture's fixed well-formed device id and the demo account.
  co_await api->login(tools::demoUsername, tools::demoPassword, testDeviceId, "test desktop");
}

// Uses a loopback port from unsharedLoopbackPort, with nothing expected to listen on it.
std::string closedPortUrl() { return "https://127.0.0.1:" + std::to_string(unsharedLoopbackPort()); }

}  // namespace velt::test
