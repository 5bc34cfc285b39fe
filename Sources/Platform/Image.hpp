#pragma once
// Image services over libvips.
#include <optional>
#include <string>
#include <string_view>

namespace vb::platform {

struct Image {
  // The container format of encoded image bytes, named by libvips's loader: "png", "jpeg",
  // "webp", "gif", "tiff", "heif", ... Only when the bytes open as an image: none for other
  // bytes (text, nothing, a broken header).
  static std::optional<std::string> format(std::string_view bytes);
};

}  // namespace vb::platform
