#pragma once
// The image models that can draw a keyframe: the built-in OpenAI, xAI and Gemini models, then
// the DezeZeriv models.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vb {

struct NativeImageModel {
  std::string id;        // sent to the provider; DezeZeriv models carry the "dezezeriv/" prefix
  std::string label;     // shown in model pickers
  std::string provider;  // "openai", "xai", "gemini" or "dezezeriv"

  // The six built-in models, then every model of `dezeZeriv`: 21 in all. Built once, on first
  // use (thread-safe), and never changed.
  static const std::vector<NativeImageModel>& all();
  // The fifteen DezeZeriv image models, in catalogue order.
  static const std::vector<NativeImageModel>& dezeZeriv();
  // The xAI model, the only one limited to five references.
  static constexpr const char* grok = "grok-imagine-image-2.0";

  // The first model of `all` whose id equals `id` exactly.
  static std::optional<NativeImageModel> named(const std::string& id);

  // "xAI", "OpenAI", "Gemini" or "DezeZeriv"; any other provider text as it stands.
  std::string providerName() const;

  bool operator==(const NativeImageModel&) const = default;
};

}  // namespace vb

template <>
struct std::hash<vb::NativeImageModel> {
  std::size_t operator()(const vb::NativeImageModel& model) const noexcept {
    std::hash<std::string> text;
    std::size_t seed = text(model.id);
    seed ^= text(model.label) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= text(model.provider) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};
