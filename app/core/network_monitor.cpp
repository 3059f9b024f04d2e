#include "app/core/network_monitor.h"

#include <gio/gio.h>

namespace velt {

namespace {

// GIO's netlink monitor, or null. GIO registers its built-in monitors when
// it first loads its modules, which getting the default VFS does (the
// program's file I/O has done it long before).
GNetworkMonitor* netlinkMonitor() {
  g_vfs_get_default();
  GIOExtensionPoint* point = g_io_extension_point_lookup(G_NETWORK_MONITOR_EXTENSION_POINT_NAME);
  GIOExtension* extension = point ? g_io_extension_point_get_extension_by_name(point, "netlink") : nullptr;
  if (!extension) return nullptr;
  GError* error = nullptr;
  auto* monitor = static_cast<GNetworkMonitor*>(g_initable_new(g_io_extension_get_type(extension), nullptr, &error, nullptr));
  if (!monitor) g_error_free(error);
  return monitor;
}

}  // namespace

NetworkMonitor::NetworkMonitor(Broadcast<NetworkChange>& changes, GNetworkMonitor* monitor)
    : _changes(changes), _monitor(monitor ? G_NETWORK_MONITOR(g_object_ref(monitor)) : netlinkMonitor()) {
  if (_monitor) _handler = g_signal_connect(_monitor, "network-changed", G_CALLBACK(_changed), this);
}

NetworkMonitor::~NetworkMonitor() {
  if (!_monitor) return;
  g_signal_handler_disconnect(_monitor, _handler);
  g_object_unref(_monitor);
}

void NetworkMonitor::_changed(GNetworkMonitor*, int, void* self) {
  // Delivered as steps of the loop, never inside GLib's emission.
  try {
    static_cast<NetworkMonitor*>(self)->_changes.send(NetworkChange{});
  } catch (...) {
    // Only allocation can fail here; a lost report is not worth a crash.
  }
}

}  // namespace velt
