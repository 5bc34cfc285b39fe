#pragma once
// One style picture of a chapter, as the keyframe and storyboard editors list it.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

struct NativeStyleReference {
  std::string id;
  std::string name;
  std::optional<std::filesystem::path> file;  // absent when the picture does not resolve

  bool operator==(const NativeStyleReference&) const = default;

  // Finds the file of a media name in the chapter's media folder; none when it does not resolve.
  using Resolve = std::function<std::optional<std::filesystem::path>(const std::string& mediaName)>;

  // The style pictures among a chapter's "references" (a value that is not a list holds none):
  // the entries whose "kind" is the text "style" and that have a text "id", in stored order. An
  // entry without a text "name" is called "Style"; a "file" that `resolve` cannot place is absent.
  static std::vector<NativeStyleReference> styles(const Document& references, const Resolve& resolve);
};

}  // namespace vb

template <>
struct std::hash<vb::NativeStyleReference> {
  std::size_t operator()(const vb::NativeStyleReference& style) const noexcept {
    std::hash<std::string> text;
    std::size_t seed = text(style.id);
    seed ^= text(style.name) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    const std::size_t file = style.file ? std::filesystem::hash_value(*style.file) + 1 : 0;
    seed ^= file + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};
