#include "tests/support/controller_fixture.h"

#include <boost/asio/ip/tcp.hpp>

namespace velt::test {

namespace {

tools::ReferenceController::Options onClock(Clock& clock) {
  tools::ReferenceController::Options options;
  options.clock = &clock;
  return options;
}

}  // namespace

ControllerFixture::ControllerFixture() : ControllerFixture(tools::ReferenceController::Options{}) {}

ControllerFixture::ControllerFixture(Clock& clock) : ControllerFixture(onClock(clock)) {}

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

asio::awaitable<void> ControllerFixture::signIn(std::shared_ptr<ControllerApi> api) {
  co_await api->login(tools::demoUsername, tools::demoPassword, testDeviceId, "test desktop");
}

std::string closedPortUrl() {
  // Bound and closed again: nothing listens there for the moment.
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "https://127.0.0.1:" + std::to_string(port);
}

}  // namespace velt::test
