#include "Platform/Image.hpp"

#include <mutex>
#include <stdexcept>

#include <vips/vips.h>

namespace vb::platform {
namespace {

void startVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("vellumbright") != 0) {
      std::string reason = vips_error_buffer();
      vips_error_clear();
      throw std::runtime_error("The image library could not start: " + reason);
    }
  });
}

// "VipsForeignLoadPngBuffer" has the nickname "pngload_buffer": the format is what precedes "load".
std::optional<std::string> formatOfLoader(const char* loader) {
  const char* nickname = vips_nickname_find(g_type_from_name(loader));
  if (!nickname) return std::nullopt;
  std::string_view name(nickname);
  const auto cut = name.find("load");
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  return std::string(name.substr(0, cut));
}

}  // namespace

std::optional<ImageHeader> Image::header(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  startVips();
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (!loader) {
    vips_error_clear();
    return std::nullopt;
  }
  auto format = formatOfLoader(loader);
  if (!format) return std::nullopt;
  // The signature alone is not enough: the header must open as an image with pixels. Opening
  // reads the header only.
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!image) {
    vips_error_clear();
    return std::nullopt;
  }
  ImageHeader header{*format, vips_image_get_width(image), vips_image_get_height(image)};
  g_object_unref(image);
  if (header.width <= 0 || header.height <= 0) return std::nullopt;
  return header;
}

std::optional<std::string> Image::format(std::string_view bytes) {
  auto found = header(bytes);
  if (!found) return std::nullopt;
  return std::move(found->format);
}

}  // namespace vb::platform
