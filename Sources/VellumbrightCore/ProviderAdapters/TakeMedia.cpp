#include "VellumbrightCore/ProviderAdapters/TakeMedia.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb::adapters {

namespace {

using nlohmann::json;

// The `file` of the picture record under `key`, when there is one.
std::optional<std::string> pictureFile(const json& plan, const char* key) {
  const json* picture = fields::member(plan, key);
  return picture && picture->is_object() ? fields::text(*picture, "file") : std::nullopt;
}

// The seconds the audio lasts: the plan's billed seconds, else its duration less a millisecond,
// rounded up and held within the model's range.
double audioSeconds(const json& plan, const NativeHiggsfieldModel& model) {
  if (auto billed = fields::integer(plan, "billedSeconds")) return static_cast<double>(*billed);
  return NativeHiggsfield::billedSeconds(model, fields::number(plan, "duration").value_or(0));
}

}  // namespace

NativeHiggsfield::Media takeMedia(const json& plan, const NativeHiggsfieldModel& model, bool references,
                                  bool closingPicture, const TakeMediaSources& sources) {
  NativeHiggsfield::Media media;
  if (references) {
    for (const json& entry : fields::objectsOf(plan, "references"))
      media.references.push_back(sources.picture(fields::text(entry, "file").value_or("")));
    if (auto name = pictureFile(plan, "keyframe")) media.keyframe = sources.picture(*name);
    if (auto name = pictureFile(plan, "endKeyframe")) media.endKeyframe = sources.picture(*name);
    if (fields::isTrue(plan, "useAudio"))
      if (auto clip = fields::text(plan, "sourceClip")) media.audio = sources.audio(*clip, audioSeconds(plan, model));
    if (auto video = fields::text(plan, "video")) media.video = sources.video(*video);
    return media;
  }
  const std::optional<json> opening = NativeHiggsfield::firstFrame(plan);
  const std::optional<std::string> name = opening ? fields::text(*opening, "file") : std::nullopt;
  if (!name) return media;
  media.keyframe = sources.picture(*name);
  if (closingPicture)
    if (auto closing = pictureFile(plan, "endKeyframe")) media.endKeyframe = sources.picture(*closing);
  return media;
}

}  // namespace vb::adapters
