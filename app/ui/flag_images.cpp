#include "app/ui/flag_images.h"

#include <map>

#include "app/start/theme.h"

namespace velt::ui {

Glib::RefPtr<Gdk::Pixbuf> flagImage(const std::string& code) {
  // A failed load is cached too, so a missing file is not retried on every
  // card.
  static std::map<std::string, Glib::RefPtr<Gdk::Pixbuf>> cache;
  if (auto it = cache.find(code); it != cache.end()) return it->second;
  Glib::RefPtr<Gdk::Pixbuf> image;
  try {
    image = Gdk::Pixbuf::create_from_file(assetPath("assets/flags/" + code + ".png"), flagWidth, flagHeight, true);
  } catch (const Glib::Error&) {
  }
  cache.emplace(code, image);
  return image;
}

}  // namespace velt::ui
