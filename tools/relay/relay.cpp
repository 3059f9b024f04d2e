/*
 * Copies one direction of a TCP stream in a coroutine, optionally paced to an average byte rate,
 * and ends the far side the way the source ended.
 */
#include "tools/relay/relay.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace velt::standin {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

void closeBoth(tcp::socket& a, tcp::socket& b) {
  boost::system::error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

}  // namespace

asio::awaitable<void> relay(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                            std::uint64_t rateLimit) {
  std::array<char, 16384> buffer;
  // Small reads under a limit, so the flow is even rather than bursts of
  // 16 KiB: about 50 writes a second.
  const std::size_t chunk =
      rateLimit == 0 ? buffer.size() : std::clamp<std::size_t>(rateLimit / 50, 512, buffer.size());
  asio::steady_timer pace(from->get_executor());
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  for (;;) {
    auto [error, n] = co_await from->async_read_some(asio::buffer(buffer.data(), chunk), tuple);
    // Bytes that came back together with an error are still forwarded before the error is looked
    // at.
    if (n > 0) {
      if (rateLimit != 0) {
        sent += n;
        // Deadlines count from start, not from the last write. At 100000 bytes a second the chunk
        // is 2000 bytes, and the first 2000 are due 20 ms after start. After a quiet spell the
        // deadlines lie in the past, so reads pass unpaced until the total catches up.
        pace.expires_at(start + std::chrono::microseconds(sent * 1'000'000 / rateLimit));
        co_await pace.async_wait(tuple);
      }
      auto [writeError, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), tuple);
      (void)written;
      if (writeError) {
        closeBoth(*from, *to);
        co_return;
      }
    }
    if (error == asio::error::eof) {
      boost::system::error_code ignored;
      // Only the sending half is shut, so the opposite relay can keep carrying replies.
      to->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (error) {
      closeBoth(*from, *to);
      co_return;
    }
  }
}

}  // namespace velt::standin
