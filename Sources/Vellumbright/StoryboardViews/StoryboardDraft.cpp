#include "Vellumbright/StoryboardViews/StoryboardDraft.hpp"

#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"
#include "VellumbrightCore/Keyframes/NativeImageModel.hpp"

namespace vb {

std::string storyboardAspectsKey(const std::string& chapterID) { return "native.storyboard.aspects." + chapterID; }

namespace {

// A stored empty text is a choice too, so only a missing or non-text value takes the default.
std::string textOr(const platform::UserDefaults& defaults, const std::string& key, const char* fallback) {
  return defaults.string(key).value_or(fallback);
}

// One value that is not text spoils the whole stored dictionary; aspects other than the two
// boards can hold are dropped one by one.
std::map<std::string, std::string> savedAspects(const platform::UserDefaults& defaults, const std::string& chapterID) {
  std::map<std::string, std::string> aspects;
  const std::optional<nlohmann::json> stored = defaults.value(storyboardAspectsKey(chapterID));
  if (!stored || !stored->is_object()) return aspects;
  for (const auto& [take, aspect] : stored->items()) {
    if (!aspect.is_string()) return {};
    const auto& text = aspect.get_ref<const std::string&>();
    if (text == "16:9" || text == "9:16") aspects.emplace(take, text);
  }
  return aspects;
}

}  // namespace

StoryboardDraft::StoryboardDraft(const std::string& chapterID, const platform::UserDefaults* given) {
  const platform::UserDefaults& defaults = given ? *given : platform::UserDefaults::standard();
  aspects = savedAspects(defaults, chapterID);
  approach = textOr(defaults, "native.storyboard.approach", "zovod");
  model = textOr(defaults, "native.storyboard.model", NativeImageModel::grok);
  quality = textOr(defaults, "native.storyboard.quality", "high");
  fallbackModel = textOr(defaults, "native.storyboard.fallbackModel", "");
  fallbackQuality = textOr(defaults, "native.storyboard.fallbackQuality", "high");
  pg13 = defaults.boolean("native.storyboard.pg13").value_or(false);
}

}  // namespace vb
