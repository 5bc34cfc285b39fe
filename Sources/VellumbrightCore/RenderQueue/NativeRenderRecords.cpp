/*
 * Turns render options and single-take render requests into JSON objects and back, and supplies
 * the std::hash specialisations for both and for NativeRenderImage. Encoding starts from a fresh
 * object; decoding fills a local record and moves it into the caller's once the last key has been
 * read. The hashes run on a small private Hasher that folds one field after another into a seed,
 * so the order of the calls is part of the result. A field added to a record belongs in its
 * encoder, its decoder and its hash.
 */
#include "VellumbrightCore/RenderQueue/NativeRenderRecords.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

namespace {

using nlohmann::json;

// Feeds fields in declaration order; an optional field adds a presence mark before its value.
class Hasher {
 public:
  std::size_t value() const { return seed_; }

  // The shifted copies of the seed make the result depend on order: the same two hashes fed the
  // other way round generally end in another value. This overload takes a finished hash or a count
  // as it is; the others reduce their value to such numbers and end up here.
  void add(std::size_t hash) { seed_ ^= hash + 0x9e3779b97f4a7c15ULL + (seed_ << 6) + (seed_ >> 2); }
  void add(bool flag) { add(std::hash<bool>{}(flag)); }
  void add(std::uint32_t number) { add(std::hash<std::uint32_t>{}(number)); }
  // -0.0 == 0.0, so both must hash alike.
  void add(double number) { add(std::hash<double>{}(number == 0.0 ? 0.0 : number)); }
  void add(const std::string& text) { add(std::hash<std::string>{}(text)); }
  void add(const std::filesystem::path& path) { add(std::filesystem::hash_value(path)); }
  void add(const std::vector<std::string>& list) {
    // The length goes in first so that neighbouring lists keep their border: {a},{b,c} and
    // {a,b},{c} hold the same texts but feed 1,a,2,b,c and 2,a,b,1,c.
    add(list.size());
    for (const std::string& element : list) add(element);
  }
  // Entries combine by a sum, so the order they come in does not count.
  void add(const std::map<std::string, std::string>& map) {
    std::size_t entries = 0;
    for (const auto& [key, value] : map) {
      // A Hasher of its own ties each key to its value before the sum, so swapping the values of
      // two keys still changes the entries. The sum may wrap, which is well defined for an
      // unsigned type.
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
    // The cast picks the size_t overload; a plain int would convert equally well to several
    // overloads and not compile. An absent flag feeds 0 alone, a present false feeds 1 and then
    // its own hash, so the two stay apart.
    add(static_cast<std::size_t>(value ? 1 : 0));
    if (value) add(*value);
  }

 private:
  std::size_t seed_ = 0;
};

}  // namespace

const std::vector<std::string>& NativeRenderOptions::aspects() {
  // Built on the first call and kept for the life of the program, so callers may hold on to the
  // reference.
  static const std::vector<std::string> list{"16:9", "9:16", "1:1", "2:3", "3:2", "3:4", "4:3", "21:9"};
  return list;
}

void to_json(json& object, const NativeRenderOptions& options) {
  // Drops whatever the caller's value held before, so no old key survives for an optional field
  // that is now absent.
  object = json::object();
  object["megapixels"] = options.megapixels;
  object["aspect"] = options.aspect;
  object["refImageSize"] = options.refImageSize;
  fields::put(object, "seed", options.seed);
  object["lightning"] = options.lightning;
  object["freeVram"] = options.freeVram;
  object["includeObjects"] = options.includeObjects;
  fields::put(object, "includeStyleReferences", options.includeStyleReferences);
  fields::put(object, "includeSoundEffects", options.includeSoundEffects);
  fields::put(object, "removeRenderedMusic", options.removeRenderedMusic);
  fields::put(object, "suppressLinkedSceneSubjects", options.suppressLinkedSceneSubjects);
  fields::put(object, "useStageVideo", options.useStageVideo);
  fields::put(object, "cloudModel", options.cloudModel);
  fields::put(object, "cloudResolution", options.cloudResolution);
}

void from_json(const json& object, NativeRenderOptions& options) {
  const fields::Record record(object, "render options");
  // Decoding into a local leaves the caller's options as they were when a key throws halfway.
  NativeRenderOptions decoded;
  // The keys every peer writes come first, so a missing one is named before a mistyped extra.
  decoded.megapixels = record.number("megapixels");
  decoded.aspect = record.text("aspect");
  decoded.refImageSize = record.text("refImageSize");
  decoded.lightning = record.flag("lightning");
  decoded.freeVram = record.flag("freeVram");
  decoded.includeObjects = record.flag("includeObjects");
  decoded.seed = record.optionalInteger<std::uint32_t>("seed");
  decoded.includeStyleReferences = record.optionalFlag("includeStyleReferences");
  decoded.includeSoundEffects = record.optionalFlag("includeSoundEffects");
  decoded.removeRenderedMusic = record.optionalFlag("removeRenderedMusic");
  decoded.suppressLinkedSceneSubjects = record.optionalFlag("suppressLinkedSceneSubjects");
  decoded.useStageVideo = record.optionalFlag("useStageVideo");
  decoded.cloudModel = record.optionalText("cloudModel");
  decoded.cloudResolution = record.optionalText("cloudResolution");
  options = std::move(decoded);
}

void to_json(json& object, const NativeRenderItem& item) {
  object = json::object();
  object["takeID"] = item.takeID;
  fields::put(object, "prompt", item.prompt);
  fields::put(object, "useAudio", item.useAudio);
  object["includeKeyframe"] = item.includeKeyframe;
  fields::put(object, "keyframeID", item.keyframeID);
  fields::put(object, "includeEndKeyframe", item.includeEndKeyframe);
  fields::put(object, "endKeyframeID", item.endKeyframeID);
  fields::put(object, "subjectReferenceIDs", item.subjectReferenceIDs);
  fields::put(object, "styleReferenceIDs", item.styleReferenceIDs);
  fields::put(object, "soundEffectsPrompt", item.soundEffectsPrompt);
  fields::put(object, "stageVideo", item.stageVideo);
  fields::put(object, "stageLegend", item.stageLegend);
}

void from_json(const json& object, NativeRenderItem& item) {
  const fields::Record record(object, "render request");
  NativeRenderItem decoded;
  // With includeKeyframe missing and prompt holding a number, this order makes the error name
  // includeKeyframe.
  decoded.takeID = record.text("takeID");
  decoded.includeKeyframe = record.flag("includeKeyframe");
  decoded.prompt = record.optionalText("prompt");
  decoded.useAudio = record.optionalFlag("useAudio");
  decoded.keyframeID = record.optionalText("keyframeID");
  decoded.includeEndKeyframe = record.optionalFlag("includeEndKeyframe");
  decoded.endKeyframeID = record.optionalText("endKeyframeID");
  decoded.subjectReferenceIDs = record.optionalTexts("subjectReferenceIDs");
  decoded.styleReferenceIDs = record.optionalTexts("styleReferenceIDs");
  decoded.soundEffectsPrompt = record.optionalText("soundEffectsPrompt");
  decoded.stageVideo = record.optionalText("stageVideo");
  decoded.stageLegend = record.optionalTextMap("stageLegend");
  item = std::move(decoded);
}

}  // namespace vb

// Feeds the same fields that the defaulted operator== compares. Hashing anything equality ignores
// would let equal records hash apart and get lost in an unordered container. Because of noexcept,
// an exception in here ends the program.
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

// An absent reference list feeds 0, an empty one feeds 1 and then length 0, in step with
// operator==, which also tells the two apart.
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

// Equal paths have equal hash values, so the optional file agrees with operator== as well.
std::size_t std::hash<vb::NativeRenderImage>::operator()(const vb::NativeRenderImage& image) const noexcept {
  vb::Hasher hasher;
  hasher.add(image.id());
  hasher.add(image.kind());
  hasher.add(image.name());
  hasher.add(image.file());
  return hasher.value();
}
