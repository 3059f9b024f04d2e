// Makes GDK report what GTK 3 reports on a Wayland display without a seat,
// and what only looks like it, after the launcher's seatless preparation,
// for the Wayland tests to see which of it gets printed.
//
//   seatless_log_probe
//     Starts GTK on the display its environment names, says on which
//     ("display TYPE", with " without a seat" where it has none), asks GDK
//     for the seat's keyboard and pointer and the window under a pointer,
//     all of a missing seat, then logs the same text in GTK's own domain
//     and asks GDK for a missing window's width. Its standard error joins
//     its standard output.

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>

#include "seatless_display.h"

int main() {
  ::dup2(STDOUT_FILENO, STDERR_FILENO);
  velt_seatless_display_prepare();
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  GdkDisplay* display = gdk_display_get_default();
  std::printf("display %s%s\n", G_OBJECT_TYPE_NAME(display),
              gdk_display_get_default_seat(display) ? "" : " without a seat");
  std::fflush(stdout);
  GdkSeat* missingSeat = nullptr;
  gdk_seat_get_keyboard(missingSeat);
  gdk_seat_get_pointer(missingSeat);
  double x = 0;
  double y = 0;
  gdk_device_get_window_at_position_double(gdk_seat_get_pointer(missingSeat), &x, &y);
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed");
  gdk_window_get_width(nullptr);
  return 0;
}
