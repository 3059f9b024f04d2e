#pragma once
// Drives the one loop from a test: runs a coroutine to completion, or
// iterates until a condition holds, with a real-time guard so a broken test
// fails instead of hanging.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>

#include "app/loop/async.h"
#include "app/loop/main_loop.h"

namespace velt::test {

class TestLoop {
 public:
  TestLoop() = default;

  MainLoop& loop() { return _loop; }

  // Iterates the loop until `done()` holds. Throws after `guard` of real
  // time, which only a broken test reaches.
  void runUntil(const std::function<bool()>& done, std::chrono::milliseconds guard = std::chrono::seconds(20));

  void runUntilIdle() { _loop.runUntilIdle(); }

  // Runs `op` on the loop to completion and gives its result or failure.
  template <typename T>
  T run(asio::awaitable<T> op, std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Value> value;
    std::exception_ptr error;
    bool finished = false;
    asio::co_spawn(_loop.executor(), std::move(op), [&](std::exception_ptr e, auto... result) {
      error = e;
      if constexpr (std::is_void_v<T>) {
        value.emplace(true);
      } else {
        if (!e) value.emplace(std::move(result)...);
      }
      finished = true;
    });
    runUntil([&] { return finished; }, guard);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

 private:
  MainLoop _loop;
};

}  // namespace velt::test
