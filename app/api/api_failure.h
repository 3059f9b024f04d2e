#pragma once
// The controller client's failure: a finished user-visible message and, when
// an HTTP answer caused it, its status.

#include <optional>
#include <stdexcept>
#include <string>

namespace velt {

class ApiFailure : public std::runtime_error {
 public:
  explicit ApiFailure(const std::string& message, std::optional<int> status = std::nullopt)
      : std::runtime_error(message), _status(status) {}

  std::string message() const { return what(); }
  std::optional<int> status() const noexcept { return _status; }

 private:
  std::optional<int> _status;
};

namespace detail {

// A grant the node cannot serve yet because it is still installing this
// device's credentials. Consumed by the grant loop, never seen by callers.
class CredentialPending : public ApiFailure {
 public:
  CredentialPending() : ApiFailure("节点正在准备连接权限，请稍后重试", 409) {}
};

}  // namespace detail
}  // namespace velt
