#pragma once
// The GTK application of the launcher: builds the main window, places the
// embedding's view in it and shows the window on the view's first frame.

#include <gtk/gtk.h>

// Reverse-domain identifier; also the program name.
#define VELT_APPLICATION_ID "net.qinghevpn.velt"
#define VELT_APPLICATION_TITLE "青禾专用VPN"

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// Sets the program name to the application id and creates the application
// (non-unique: every start is its own instance).
MyApplication* my_application_new();
