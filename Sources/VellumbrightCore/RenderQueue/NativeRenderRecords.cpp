#include "VellumbrightCore/RenderQueue/NativeRenderRecords.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

namespace {

using nlohmann::json;

// Reads one exchanged record strictly, naming the record and the key in every failure.
class Strict {
 public:
  Strict(const json& object, std::string_view record) : object_(object), record_(record) {
    if (!object_.is_object()) fail("it is not a JSON object.");
  }

  std::string text(const char* key) const { return readText(key, required(key)); }
  std::optional<std::string> optionalText(const char* key) const {
    const json* value = optional(key);
    return value ? std::optional(readText(key, *value)) : std::nullopt;
  }

  bool flag(const char* key) const { return readFlag(key, required(key)); }
  std::optional<bool> optionalFlag(const char* key) const {
    const json* value = optional(key);
    return value ? std::optional(readFlag(key, *value)) : std::nullopt;
  }

  double number(const char* key) const {
    const json& value = required(key);
    // A Boolean is no number here, and neither is a NaN or an infinity (JSON has no form for them).
    if (!value.is_number() || !std::isfinite(value.get<double>())) fail(quoted(key) + " is not a number.");
    return value.get<double>();
  }

  // A whole number from 0 to 4294967295; 7.0 counts as 7, 1.5 does not count.
  std::optional<std::uint32_t> optionalUInt32(const char* key) const {
    const json* value = optional(key);
    if (!value) return std::nullopt;
    constexpr auto top = std::numeric_limits<std::uint32_t>::max();
    if (value->is_number_unsigned()) {
      if (value->get<std::uint64_t>() <= top) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
    } else if (value->is_number_integer()) {
      const auto whole = value->get<std::int64_t>();
      if (whole >= 0 && whole <= static_cast<std::int64_t>(top)) return static_cast<std::uint32_t>(whole);
    } else if (value->is_number_float()) {
      const double real = value->get<double>();
      if (std::isfinite(real) && std::trunc(real) == real && real >= 0 && real <= top)
        return static_cast<std::uint32_t>(real);
    }
    fail(quoted(key) + " is not a whole number from 0 to 4294967295.");
  }

  std::optional<std::vector<std::string>> optionalTexts(const char* key) const {
    const json* value = optional(key);
    if (!value) return std::nullopt;
    if (!value->is_array()) fail(quoted(key) + " is not a list of texts.");
    std::vector<std::string> list;
    list.reserve(value->size());
    for (const json& element : *value) {
      if (!element.is_string()) fail(quoted(key) + " is not a list of texts.");
      list.push_back(element.get<std::string>());
    }
    return list;
  }

  std::optional<std::map<std::string, std::string>> optionalTextMap(const char* key) const {
    const json* value = optional(key);
    if (!value) return std::nullopt;
    if (!value->is_object()) fail(quoted(key) + " is not a map of texts.");
    std::map<std::string, std::string> map;
    for (const auto& [name, element] : value->items()) {
      if (!element.is_string()) fail(quoted(key) + " is not a map of texts.");
      map.emplace(name, element.get<std::string>());
    }
    return map;
  }

 private:
  [[noreturn]] void fail(const std::string& reason) const {
    throw NativeFailure("Can't read the " + std::string(record_) + ": " + reason);
  }

  static std::string quoted(const char* key) { return "\"" + std::string(key) + "\""; }

  const json& required(const char* key) const {
    auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) fail(quoted(key) + " is missing.");
    return *found;
  }

  // Missing and null both mean absent.
  const json* optional(const char* key) const {
    auto found = object_.find(key);
    return found == object_.end() || found->is_null() ? nullptr : &*found;
  }

  std::string readText(const char* key, const json& value) const {
    if (!value.is_string()) fail(quoted(key) + " is not text.");
    return value.get<std::string>();
  }

  bool readFlag(const char* key, const json& value) const {
    if (!value.is_boolean()) fail(quoted(key) + " is not true or false.");
    return value.get<bool>();
  }

  const json& object_;
  std::string_view record_;
};

template <class T>
void putIfPresent(json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// Feeds fields in declaration order; an optional field adds a presence mark before its value.
class Hasher {
 public:
  std::size_t value() const { return seed_; }

  void add(std::size_t hash) { seed_ ^= hash + 0x9e3779b97f4a7c15ULL + (seed_ << 6) + (seed_ >> 2); }
  void add(bool flag) { add(std::hash<bool>{}(flag)); }
  void add(std::uint32_t number) { add(std::hash<std::uint32_t>{}(number)); }
  // -0.0 == 0.0, so both must hash alike.
  void add(double number) { add(std::hash<double>{}(number == 0.0 ? 0.0 : number)); }
  void add(const std::string& text) { add(std::hash<std::string>{}(text)); }
  void add(const std::filesystem::path& path) { add(std::filesystem::hash_value(path)); }
  void add(const std::vector<std::string>& list) {
    add(list.size());
    for (const std::string& element : list) add(element);
  }
  // Entries combine by a sum, so the order they come in does not count.
  void add(const std::map<std::string, std::string>& map) {
    std::size_t entries = 0;
    for (const auto& [key, value] : map) {
      Hasher entry;
      entry.add(key);
      entry.add(value);
      entries += entry.value();
    }
    add(map.size());
    add(entries);
  }
  template <class T>
  void add(const std::optional<T>& value) {
    add(static_cast<std::size_t>(value ? 1 : 0));
    if (value) add(*value);
  }

 private:
  std::size_t seed_ = 0;
};

}  // namespace

const std::vector<std::string>& NativeRenderOptions::aspects() {
  static const std::vector<std::string> list{"16:9", "9:16", "1:1", "2:3", "3:2", "3:4", "4:3", "21:9"};
  return list;
}

void to_json(json& object, const NativeRenderOptions& options) {
  object = json::object();
  object["megapixels"] = options.megapixels;
  object["aspect"] = options.aspect;
  object["refImageSize"] = options.refImageSize;
  putIfPresent(object, "seed", options.seed);
  object["lightning"] = options.lightning;
  object["freeVram"] = options.freeVram;
  object["includeObjects"] = options.includeObjects;
  putIfPresent(object, "includeStyleReferences", options.includeStyleReferences);
  putIfPresent(object, "includeSoundEffects", options.includeSoundEffects);
  putIfPresent(object, "removeRenderedMusic", options.removeRenderedMusic);
  putIfPresent(object, "suppressLinkedSceneSubjects", options.suppressLinkedSceneSubjects);
  putIfPresent(object, "useStageVideo", options.useStageVideo);
  putIfPresent(object, "cloudModel", options.cloudModel);
  putIfPresent(object, "cloudResolution", options.cloudResolution);
}

void from_json(const json& object, NativeRenderOptions& options) {
  const Strict fields(object, "render options");
  NativeRenderOptions decoded;
  // The keys every peer writes come first, so a missing one is named before a mistyped extra.
  decoded.megapixels = fields.number("megapixels");
  decoded.aspect = fields.text("aspect");
  decoded.refImageSize = fields.text("refImageSize");
  decoded.lightning = fields.flag("lightning");
  decoded.freeVram = fields.flag("freeVram");
  decoded.includeObjects = fields.flag("includeObjects");
  decoded.seed = fields.optionalUInt32("seed");
  decoded.includeStyleReferences = fields.optionalFlag("includeStyleReferences");
  decoded.includeSoundEffects = fields.optionalFlag("includeSoundEffects");
  decoded.removeRenderedMusic = fields.optionalFlag("removeRenderedMusic");
  decoded.suppressLinkedSceneSubjects = fields.optionalFlag("suppressLinkedSceneSubjects");
  decoded.useStageVideo = fields.optionalFlag("useStageVideo");
  decoded.cloudModel = fields.optionalText("cloudModel");
  decoded.cloudResolution = fields.optionalText("cloudResolution");
  options = std::move(decoded);
}

void to_json(json& object, const NativeRenderItem& item) {
  object = json::object();
  object["takeID"] = item.takeID;
  putIfPresent(object, "prompt", item.prompt);
  putIfPresent(object, "useAudio", item.useAudio);
  object["includeKeyframe"] = item.includeKeyframe;
  putIfPresent(object, "keyframeID", item.keyframeID);
  putIfPresent(object, "includeEndKeyframe", item.includeEndKeyframe);
  putIfPresent(object, "endKeyframeID", item.endKeyframeID);
  putIfPresent(object, "subjectReferenceIDs", item.subjectReferenceIDs);
  putIfPresent(object, "styleReferenceIDs", item.styleReferenceIDs);
  putIfPresent(object, "soundEffectsPrompt", item.soundEffectsPrompt);
  putIfPresent(object, "stageVideo", item.stageVideo);
  putIfPresent(object, "stageLegend", item.stageLegend);
}

void from_json(const json& object, NativeRenderItem& item) {
  const Strict fields(object, "render request");
  NativeRenderItem decoded;
  decoded.takeID = fields.text("takeID");
  decoded.includeKeyframe = fields.flag("includeKeyframe");
  decoded.prompt = fields.optionalText("prompt");
  decoded.useAudio = fields.optionalFlag("useAudio");
  decoded.keyframeID = fields.optionalText("keyframeID");
  decoded.includeEndKeyframe = fields.optionalFlag("includeEndKeyframe");
  decoded.endKeyframeID = fields.optionalText("endKeyframeID");
  decoded.subjectReferenceIDs = fields.optionalTexts("subjectReferenceIDs");
  decoded.styleReferenceIDs = fields.optionalTexts("styleReferenceIDs");
  decoded.soundEffectsPrompt = fields.optionalText("soundEffectsPrompt");
  decoded.stageVideo = fields.optionalText("stageVideo");
  decoded.stageLegend = fields.optionalTextMap("stageLegend");
  item = std::move(decoded);
}

}  // namespace vb

std::size_t std::hash<vb::NativeRenderOptions>::operator()(const vb::NativeRenderOptions& options) const noexcept {
  vb::Hasher hasher;
  hasher.add(options.megapixels);
  hasher.add(options.aspect);
  hasher.add(options.refImageSize);
  hasher.add(options.seed);
  hasher.add(options.lightning);
  hasher.add(options.freeVram);
  hasher.add(options.includeObjects);
  hasher.add(options.includeStyleReferences);
  hasher.add(options.includeSoundEffects);
  hasher.add(options.removeRenderedMusic);
  hasher.add(options.suppressLinkedSceneSubjects);
  hasher.add(options.useStageVideo);
  hasher.add(options.cloudModel);
  hasher.add(options.cloudResolution);
  return hasher.value();
}

std::size_t std::hash<vb::NativeRenderItem>::operator()(const vb::NativeRenderItem& item) const noexcept {
  vb::Hasher hasher;
  hasher.add(item.takeID);
  hasher.add(item.prompt);
  hasher.add(item.useAudio);
  hasher.add(item.includeKeyframe);
  hasher.add(item.keyframeID);
  hasher.add(item.includeEndKeyframe);
  hasher.add(item.endKeyframeID);
  hasher.add(item.subjectReferenceIDs);
  hasher.add(item.styleReferenceIDs);
  hasher.add(item.soundEffectsPrompt);
  hasher.add(item.stageVideo);
  hasher.add(item.stageLegend);
  return hasher.value();
}

std::size_t std::hash<vb::NativeRenderImage>::operator()(const vb::NativeRenderImage& image) const noexcept {
  vb::Hasher hasher;
  hasher.add(image.id());
  hasher.add(image.kind());
  hasher.add(image.name());
  hasher.add(image.file());
  return hasher.value();
}
