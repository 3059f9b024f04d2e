#include "app/ui/flag_images.h"

#include <map>

#include "app/start/theme.h"

namespace velt::ui {

GdkPixbuf* flagImage(const std::string& code) {
  // A failed load is cached too, so a missing file is not retried on every
  // card.
  static std::map<std::string, GdkPixbuf*> cache;
  if (auto it = cache.find(code); it != cache.end()) return it->second;
  GdkPixbuf* image = gdk_pixbuf_new_from_file_at_scale(assetPath("assets/flags/" + code + ".png").c_str(), flagWidth,
                                                       flagHeight, TRUE, nullptr);
  cache.emplace(code, image);
  return image;
}

}  // namespace velt::ui
