#include "app/core/sleep_monitor.h"

#include <memory>

#include <gio/gio.h>

namespace velt {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";

}  // namespace

struct SleepMonitor::Link {
  using Weak = std::weak_ptr<Link>;

  explicit Link(Broadcast<SleepTransition>& transitions) : transitions(transitions) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  ~Link() {
    g_cancellable_cancel(cancellable);
    if (connection) {
      if (subscription) g_dbus_connection_signal_unsubscribe(connection, subscription);
      // Closing is asynchronous too; nobody needs to hear that it ended.
      g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_object_unref(cancellable);
  }

  static void connected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
    GError* error = nullptr;
    GDBusConnection* made = g_dbus_connection_new_for_address_finish(result, &error);
    auto link = weak->lock();
    if (!made) {
      g_error_free(error);
      if (link) link->ready.set();
      return;
    }
    if (!link) {
      g_dbus_connection_close(made, nullptr, nullptr, nullptr);
      g_object_unref(made);
      return;
    }
    link->connection = made;
    // Naming logind as the sender lets the bus drop the same signal from
    // anyone else: only logind can put the program through a wake.
    link->subscription = g_dbus_connection_signal_subscribe(
        made, kLogindName, kManagerInterface, "PrepareForSleep", kLogindPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        signalled, new Weak(link), [](gpointer weakLink) { delete static_cast<Weak*>(weakLink); });
    // The bus takes one connection's messages in order, so once it answers
    // a call sent after the subscription's match rule, the rule applies.
    g_dbus_connection_call(made, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                           nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, link->cancellable, confirmed,
                           new Weak(link));
  }

  static void confirmed(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
      g_variant_unref(reply);
    } else {
      g_error_free(error);
    }
    auto link = weak->lock();
    if (!link) return;
    link->listening = reply != nullptr;
    link->ready.set();
  }

  static void signalled(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    auto link = static_cast<Weak*>(data)->lock();
    if (!link || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = FALSE;
    g_variant_get(parameters, "(b)", &sleeping);
    // Delivered as steps of the loop, never inside GDBus's dispatch.
    try {
      link->transitions.send(sleeping ? SleepTransition::sleeping : SleepTransition::woken);
    } catch (...) {
      // Only allocation can fail here; a lost report is not worth a crash.
    }
  }

  Broadcast<SleepTransition>& transitions;
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* connection = nullptr;
  unsigned subscription = 0;
  Event ready;
  bool listening = false;
};

SleepMonitor::SleepMonitor(Broadcast<SleepTransition>& transitions) : _link(std::make_shared<Link>(transitions)) {
  // For the system bus this only reads the environment; the connection
  // and its authentication run in GDBus's own worker.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) {
    g_error_free(error);
    _link->ready.set();
    return;
  }
  // A connection of our own rather than GLib's shared one, which ends the
  // whole process when the bus goes away.
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, _link->cancellable, Link::connected, new Link::Weak(_link));
  g_free(address);
}

SleepMonitor::~SleepMonitor() = default;

asio::awaitable<bool> SleepMonitor::listening() {
  auto link = _link;
  co_await link->ready.wait();
  co_return link->listening;
}

}  // namespace velt
