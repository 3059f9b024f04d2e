#pragma once
// Runs an operation that must fail and gives the failure it raised.

#include <gtest/gtest.h>

#include "tests/support/test_loop.h"

namespace velt::test {

// The `Failure` that `op` raised; any other outcome fails the test (another
// exception propagates).
template <typename Failure, typename T>
Failure failureOf(TestLoop& loop, asio::awaitable<T> op) {
  try {
    loop.run(std::move(op));
  } catch (const Failure& failure) {
    return failure;
  }
  ADD_FAILURE() << "no failure";
  return Failure("none");
}

}  // namespace velt::test
