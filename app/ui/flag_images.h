#pragma once
// The country flags of the catalog, decoded and scaled once per code and
// shared by every card.

#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace velt::ui {

// The flag box of a card, in logical pixels.
inline constexpr int flagWidth = 42;
inline constexpr int flagHeight = 28;

// "assets/flags/<code>.png" fitted into the flag box; null when the file
// cannot be read (the card then shows the globe). The image is kept for
// the life of the program: callers take no reference.
GdkPixbuf* flagImage(const std::string& code);

}  // namespace velt::ui
