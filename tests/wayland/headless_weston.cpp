/*
 * Starts weston on its headless backend in a runtime directory of its own, and holds the test loop
 * until weston reports readiness on a datagram socket bound inside that directory. The constructor
 * binds the socket, launches weston with NOTIFY_SOCKET pointing at it, and spawns a receiver that
 * sets a flag on READY=1. The destructor asks weston to end and kills it if it has not ended
 * within ten seconds. clientEnvironment and log read from the same directory.
 */
#include "tests/wayland/headless_weston.h"

#include <array>
#include <chrono>
#include <stdexcept>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/loop/async.h"

namespace velt::test {

namespace {

// weston creates its socket under this name and clientEnvironment gives clients the same name as
// WAYLAND_DISPLAY, so the two always agree.
constexpr const char* displayName = "wayland-velt";

}  // namespace

HeadlessWeston::HeadlessWeston(TestLoop& loop) : _loop(loop) {
  using Datagram = asio::local::datagram_protocol;
  // The socket is bound before weston starts, so a READY=1 sent early waits in the socket's queue
  // and is not lost.
  const auto notifyPath = _runtime.path() / "ready";
  // Shared with the wait below, which may outlast a constructor that throws.
  struct Readiness {
    explicit Readiness(const std::string& path) : socket(loopExecutor(), Datagram::endpoint(path)) {}
    Datagram::socket socket;
    bool ready = false;
  };
  auto readiness = std::make_shared<Readiness>(notifyPath.string());

  ChildOptions options;
  options.program = "weston";
  options.arguments = {"--backend=headless-backend.so",
                       "--socket=" + std::string(displayName),
                       "--width=1280",
                       "--height=720",
                       "--idle-time=0",
                       "--no-config",
                       "--modules=systemd-notify.so",
                       "--log=" + (_runtime.path() / "weston.log").string()};
  Environment environment;
  // Drops the inherited variables that would point weston at another runtime directory, notify
  // socket or compositor, then sets the first two to this instance's.
  for (auto& variable : currentEnvironment()) {
    if (variable.name != "XDG_RUNTIME_DIR" && variable.name != "NOTIFY_SOCKET" && variable.name != "WAYLAND_DISPLAY" &&
        variable.name != "WAYLAND_SOCKET") {
      environment.push_back(variable);
    }
  }
  environment.push_back({"XDG_RUNTIME_DIR", _runtime.path().string()});
  environment.push_back({"NOTIFY_SOCKET", notifyPath.string()});
  options.environment = std::move(environment);
  try {
    _weston = ChildProcess::start(std::move(options));
  } catch (const boost::system::system_error& error) {
    throw std::runtime_error(std::string("weston does not start (scripts/setup installs it): ") + error.what());
  }

  spawn([](std::shared_ptr<Readiness> readiness) -> asio::awaitable<void> {
    std::array<char, 512> buffer;
    for (;;) {
      auto [error, size] =
          co_await readiness->socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      // Closing the socket below ends the receive with an error, and the coroutine then stops
      // without setting ready.
      if (error) co_return;
      // A notification may carry several fields, so READY=1 is searched for anywhere in the
      // datagram; other datagrams are skipped.
      if (std::string_view(buffer.data(), size).find("READY=1") != std::string_view::npos) break;
    }
    readiness->ready = true;
  }(readiness));
  try {
    // Returns at readiness or at weston's exit, whichever comes first; after 30 s it throws
    // instead.
    _loop.runUntil([&] { return readiness->ready || _weston->exited(); }, std::chrono::seconds(30));
  } catch (const std::exception&) {
    readiness->socket.close();
    throw std::runtime_error("weston was not ready within 30 s:\n" + log());
  }
  // Closed on both outcomes so the pending receive ends.
  readiness->socket.close();
  if (!readiness->ready) throw std::runtime_error("weston ended before it was ready:\n" + log());
}

HeadlessWeston::~HeadlessWeston() {
  // Waits at most ten seconds on the loop; a timeout or a failed wait leads to a kill.
  _weston->terminate();
  try {
    _loop.run(_weston->wait(), std::chrono::seconds(10));
  } catch (const std::exception&) {
    _weston->kill();
  }
}

// Entries without a value name variables a client must not have, so no inherited WAYLAND_SOCKET or
// X DISPLAY can send it elsewhere.
std::map<std::string, std::optional<std::string>> HeadlessWeston::clientEnvironment() const {
  return {{"XDG_RUNTIME_DIR", _runtime.path().string()},
          {"WAYLAND_DISPLAY", displayName},
          {"WAYLAND_SOCKET", std::nullopt},
          {"GDK_BACKEND", "wayland"},
          {"DISPLAY", std::nullopt}};
}

std::string HeadlessWeston::log() const { return _runtime.read("weston.log"); }

}  // namespace velt::test
