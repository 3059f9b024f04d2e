#pragma once
// The identity of this installation towards the controller, and the name
// the controller shows for this machine.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

namespace velt {

namespace asio = boost::asio;

// The device identity: 32 lowercase hexadecimal digits kept in the file
// "device-id" of the storage directory (created with its parents when
// missing). A file whose trimmed text is not such an identity (missing,
// empty, uppercase, anything else) is replaced by a new one drawn from
// OpenSSL's secure random generator and written without a line end. Throws
// StorageError when the directory cannot be resolved, created, read or
// written; cancellation aborts the file operation in flight.
asio::awaitable<std::string> loadDeviceIdentity();

// The identity kept in the text of a "device-id" file: its trimmed text
// when that is 32 lowercase hexadecimal digits, none otherwise.
std::optional<std::string> storedDeviceIdentity(std::string_view contents);

// The host name lookup failed at the socket layer; the device name then
// falls back to "linux".
class HostNameError : public std::system_error {
 public:
  using std::system_error::system_error;
};

// The machine's host name (gethostname); throws HostNameError.
std::string systemHostName();

// The device name sent at sign-in: the host name with every control
// character (U+0000–U+001F, U+007F) replaced by a space, trimmed and cut to
// 40 code points; "linux" when that leaves nothing or the lookup failed with
// a HostNameError. Other failures of `hostName` reach the caller.
asio::awaitable<std::string> localDeviceName(std::function<std::string()> hostName = systemHostName);

}  // namespace velt
