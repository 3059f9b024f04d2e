#pragma once
// The remembered sign-in. The program keeps no session across runs: every
// start shows the login screen, so there is nothing to store and clearing
// always succeeds at once. The type stays so the session end has one place
// that forgets a sign-in, should one ever be kept.

#include <boost/asio/awaitable.hpp>

namespace velt {

namespace asio = boost::asio;

class RememberedSessionStore {
 public:
  // Forgets the remembered session. Completes at once; never fails.
  asio::awaitable<void> clear() const;
};

}  // namespace velt
