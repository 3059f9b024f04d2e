#pragma once
// An operation running on the loop while the test goes on (moves a virtual
// clock, scripts a server, reads the state), and how it ended. TestLoop::run
// is for an operation the test simply waits for.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "app/loop/async.h"

namespace velt::test {

template <typename T = void>
class Background {
 public:
  explicit Background(asio::awaitable<T> op) {
    asio::co_spawn(loopExecutor(), std::move(op), [outcome = _outcome](std::exception_ptr error, auto... value) {
      outcome->error = error;
      if constexpr (!std::is_void_v<T>) {
        if (!error) outcome->value.emplace(std::move(value)...);
      }
      outcome->done = true;
    });
  }

  bool done() const { return _outcome->done; }
  std::exception_ptr error() const { return _outcome->error; }

  // The result, once the operation ended without failure.
  template <typename U = T>
    requires(!std::is_void_v<U>)
  const std::optional<U>& value() const {
    return _outcome->value;
  }

  // The failure's message; "" while running or after a success.
  std::string failureText() const {
    if (!_outcome->error) return "";
    try {
      std::rethrow_exception(_outcome->error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "(not a std::exception)";
    }
  }

  // The failure of type E the operation ended with; any other outcome
  // fails the test.
  template <typename E>
  std::optional<E> failure() const {
    if (!_outcome->done) {
      ADD_FAILURE() << "the operation has not ended";
      return std::nullopt;
    }
    if (!_outcome->error) {
      ADD_FAILURE() << "the operation succeeded";
      return std::nullopt;
    }
    try {
      std::rethrow_exception(_outcome->error);
    } catch (const E& failure) {
      return failure;
    } catch (...) {
      ADD_FAILURE() << "failed with another error: " << failureText();
    }
    return std::nullopt;
  }

 private:
  struct Outcome {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  };
  std::shared_ptr<Outcome> _outcome = std::make_shared<Outcome>();
};

template <typename T>
Background(asio::awaitable<T>) -> Background<T>;

}  // namespace velt::test
