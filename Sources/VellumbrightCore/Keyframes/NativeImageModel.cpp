/*
 * Holds the fixed catalogue of image models and looks models up in it. `dezeZeriv` builds its own
 * list from pairs of id suffix and name, and `all` puts a copy of that list after the built-in
 * models. `named` searches the combined list. Both lists live in function-local statics, so
 * references to them stay valid while the program runs normally.
 */
#include "VellumbrightCore/Keyframes/NativeImageModel.hpp"

#include <utility>

namespace vb {

const std::vector<NativeImageModel>& NativeImageModel::dezeZeriv() {
  static const std::vector<NativeImageModel> models = [] {
    const std::pair<const char*, const char*> pairs[] = {
        {"nano-banana-2", "Nano Banana 2"},
        {"imagen-standard", "Nano Banana Pro"},
        {"nano-banana", "Nano Banana"},
        {"imagen-ultra", "Image Ultra"},
        {"gpt-image-2-5-flare", "GPT Image 2.5 Flare"},
        {"gpt-image-2-5-sunburst", "GPT Image 2.5 Sunburst"},
        {"gpt-image-2", "GPT Image 2"},
        {"grok-imagine-image", "Grok Imagine Image"},
        {"seedream", "Seedream 4.5 \u00B7 text only"},
        {"flux-1", "Flux Pro \u00B7 text only"},
        {"flux-dev", "Flux Dev \u00B7 text only"},
        {"flux-2-flash", "FLUX.2 Flash \u00B7 text only"},
        {"z-image-turbo", "Z-Image Turbo \u00B7 text only"},
        {"flux-schnell", "Flux Schnell \u00B7 text only"},
        {"vertex-imagen", "Imagen \u00B7 text only"},
    };
    std::vector<NativeImageModel> list;
    for (const auto& [suffix, name] : pairs) {
      // The pair "nano-banana-2" and "Nano Banana 2" becomes the id "dezezeriv/nano-banana-2" with
      // the label "Nano Banana 2 · DezeZeriv". The prefix keeps these ids apart from the built-in
      // ones.
      list.push_back({std::string("dezezeriv/") + suffix, std::string(name) + " \u00B7 DezeZeriv", "dezezeriv"});
    }
    return list;
  }();
  return models;
}

const std::vector<NativeImageModel>& NativeImageModel::all() {
  static const std::vector<NativeImageModel> models = [] {
    std::vector<NativeImageModel> list = {
        {"gpt-image-2.5-flare", "GPT Image 2.5 Flare \u00B7 fast drafts", "openai"},
        {"gpt-image-2.5-sunburst", "GPT Image 2.5 Sunburst \u00B7 precise editing", "openai"},
        {"gpt-image-1-mini", "GPT Image 1 Mini \u00B7 legacy budget model", "openai"},
        {"grok-imagine-image-2.0", "Grok Imagine Image 2.0 \u00B7 xAI", "xai"},
        {"gemini-3.1-flash-image", "Gemini 3.1 Flash Image \u00B7 1K / 2K / 4K", "gemini"},
        {"gemini-3.1-flash-lite-image", "Gemini 3.1 Flash Lite Image \u00B7 1K", "gemini"},
    };
    // The first call to `all` also builds the DezeZeriv list if nothing has asked for it yet. This
    // nesting works in one direction: `dezeZeriv` must not call `all`.
    const auto& more = dezeZeriv();
    list.insert(list.end(), more.begin(), more.end());
    return list;
  }();
  return models;
}

std::optional<NativeImageModel> NativeImageModel::named(const std::string& id) {
  for (const NativeImageModel& model : all()) {
    // The caller gets a copy. The comparison is case-sensitive and includes the prefix, so
    // "flux-dev" alone finds nothing while "dezezeriv/flux-dev" does.
    if (model.id == id) return model;
  }
  return std::nullopt;
}

std::string NativeImageModel::providerName() const {
  if (provider == "xai") return "xAI";
  if (provider == "openai") return "OpenAI";
  if (provider == "gemini") return "Gemini";
  if (provider == "dezezeriv") return "DezeZeriv";
  return provider;
}

}  // namespace vb
