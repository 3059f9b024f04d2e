#include "seatless_display.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstring>

namespace {

// GTK 3 asking a Wayland display without a seat for the seat's keyboard or
// pointer, and handing the missing pointer on (a tooltip's look for the
// window under it).
constexpr const char* seatlessAssertions[] = {
    "gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed",
    "gdk_seat_get_pointer: assertion 'GDK_IS_SEAT (seat)' failed",
    "gdk_device_get_window_at_position_double: assertion 'GDK_IS_DEVICE (device)' failed",
};

bool seatlessWayland() {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_WAYLAND_DISPLAY(display) && !gdk_display_get_default_seat(display);
#else
  return false;
#endif
}

void printUnlessSeatless(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  if (message && seatlessWayland()) {
    for (const char* assertion : seatlessAssertions) {
      if (std::strcmp(message, assertion) == 0) return;
    }
  }
  g_log_default_handler(domain, level, message, data);
}

}  // namespace

void velt_seatless_display_prepare(void) {
  g_log_set_handler("Gdk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                    printUnlessSeatless, nullptr);
}
