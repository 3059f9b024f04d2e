#pragma once
// One direction of a connection the stand-in core or a stand-in node
// carries, shared by both so they end streams and failures alike.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velt::standin {

// Carries bytes from `from` to `to` until `from` ends: at its end of stream
// it shuts down the sending side of `to`, on any failure it closes both (so
// the other direction ends too). With `rateLimit` (bytes a second; 0 for
// none) each write waits until the bytes so far are due. Ends early when
// either socket is closed.
boost::asio::awaitable<void> relay(std::shared_ptr<boost::asio::ip::tcp::socket> from,
                                   std::shared_ptr<boost::asio::ip::tcp::socket> to, std::uint64_t rateLimit = 0);

}  // namespace velt::standin
