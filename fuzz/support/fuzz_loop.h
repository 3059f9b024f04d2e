#pragma once
// The one loop of the program, made once per fuzzing process, and a driver
// that runs a coroutine on it to completion.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "app/loop/async.h"
#include "app/loop/main_loop.h"

namespace velt::fuzz {

MainLoop& fuzzLoop();

// Runs `op` to completion and gives its result or rethrows its failure. A
// coroutine that never ends hangs here; libFuzzer's -timeout reports it.
template <typename T>
T runOnLoop(asio::awaitable<T> op) {
  auto& loop = fuzzLoop();
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Value> value;
  std::exception_ptr error;
  bool finished = false;
  asio::co_spawn(loop.executor(), std::move(op), [&](std::exception_ptr e, auto... result) {
    error = e;
    if constexpr (std::is_void_v<T>) {
      value.emplace(true);
    } else {
      if (!e) value.emplace(std::move(result)...);
    }
    finished = true;
  });
  while (!finished) loop.iterate(true);
  // Let the loop finish what the operation left behind (closed sockets,
  // cancelled timers) before the next input.
  loop.runUntilIdle();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace velt::fuzz
