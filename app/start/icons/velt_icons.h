#pragma once
// The icon resources compiled into the library (see CMakeLists.txt).

#include <gio/gio.h>

extern "C" {
void velt_icons_register_resource(void);
}
