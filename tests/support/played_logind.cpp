/*
 * Plays logind on a given bus. It connects as a message-bus client and, unless told not to, claims
 * org.freedesktop.login1 without queueing. It then emits the manager's PrepareForSleep signal and
 * flushes it, so it has reached the bus before the call returns. GIO errors become
 * std::runtime_error.
 */
#include "tests/support/played_logind.h"

#include <stdexcept>

#include <gio/gio.h>

namespace velt::test {

namespace {

// Takes ownership of the GError: the message is copied out before the error is freed, then thrown.
[[noreturn]] void fail(GError* error) {
  std::string message = error->message;
  g_error_free(error);
  throw std::runtime_error(message);
}

}  // namespace

PlayedLogind::PlayedLogind(const std::string& address, Name name) {
  GError* error = nullptr;
  _connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!_connection) fail(error);
  // A client that owns no name sends its signals from its unique name only, unlike the login1
  // owner.
  if (name == Name::notOwned) return;
  // 4: DBUS_NAME_FLAG_DO_NOT_QUEUE.
  GVariant* reply = g_dbus_connection_call_sync(_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    // A throwing constructor runs no destructor, so the connection is released here before
    // failing.
    g_object_unref(_connection);
    fail(error);
  }
  g_variant_unref(reply);
}

PlayedLogind::~PlayedLogind() {
  g_dbus_connection_close_sync(_connection, nullptr, nullptr);
  g_object_unref(_connection);
}

void PlayedLogind::prepareForSleep(bool sleeping) { prepareForSleep(g_variant_new("(b)", sleeping ? TRUE : FALSE)); }

void PlayedLogind::prepareForSleep(GVariant* parameters) {
  // A null destination broadcasts the signal to every client listening for it.
  g_dbus_connection_emit_signal(_connection, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "PrepareForSleep", parameters, nullptr);
  // Flushing makes the emit synchronous, so the signal is on the bus before the test goes on.
  g_dbus_connection_flush_sync(_connection, nullptr, nullptr);
}

}  // namespace velt::test
