#pragma once
// The country flags of the catalog, decoded and scaled once per code and
// shared by every card.

#include <string>

#include <gdkmm/pixbuf.h>

namespace velt::ui {

// The flag box of a card, in logical pixels.
inline constexpr int flagWidth = 42;
inline constexpr int flagHeight = 28;

// "assets/flags/<code>.png" fitted into the flag box; empty when the file
// cannot be read (the card then shows the globe).
Glib::RefPtr<Gdk::Pixbuf> flagImage(const std::string& code);

}  // namespace velt::ui
