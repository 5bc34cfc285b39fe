#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {
namespace {

void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

std::size_t hashTexts(const std::vector<std::string>& texts) {
  std::size_t seed = texts.size();
  for (const auto& item : texts) combine(seed, std::hash<std::string>()(item));
  return seed;
}

}  // namespace

const std::vector<NativeKeyframeSlot>& NativeKeyframeSlot::allCases() {
  static const std::vector<NativeKeyframeSlot> cases = {start, end};
  return cases;
}

std::optional<NativeKeyframeSlot> NativeKeyframeSlot::from(std::string_view rawValue) {
  if (rawValue == "start") return NativeKeyframeSlot(start);
  if (rawValue == "end") return NativeKeyframeSlot(end);
  return std::nullopt;
}

void to_json(nlohmann::json& json, const NativeKeyframeSubjects& subjects) {
  json = nlohmann::json{{"characters", subjects.characters}, {"objects", subjects.objects}};
}

void from_json(const nlohmann::json& json, NativeKeyframeSubjects& subjects) {
  // at() throws for a missing key, get<> for a value that is not a list of texts.
  subjects.characters = json.at("characters").get<std::vector<std::string>>();
  subjects.objects = json.at("objects").get<std::vector<std::string>>();
}

NativeKeyframeRequest::NativeKeyframeRequest(std::string takeID, std::string model, std::string quality,
                                             std::string fallbackModel, std::string fallbackQuality, bool pg13,
                                             std::string textModel, std::string notes,
                                             std::optional<NativeKeyframeSubjects> subjects,
                                             std::optional<std::string> prompt,
                                             std::optional<NativeSupportingImage> supporting,
                                             std::optional<std::map<std::string, std::string>> stageLegend)
    : takeID(std::move(takeID)),
      model(std::move(model)),
      quality(std::move(quality)),
      fallbackModel(std::move(fallbackModel)),
      fallbackQuality(std::move(fallbackQuality)),
      pg13(pg13),
      textModel(std::move(textModel)),
      notes(std::move(notes)),
      subjects(std::move(subjects)),
      prompt(std::move(prompt)),
      supporting(std::move(supporting)),
      stageLegend(std::move(stageLegend)) {}

NativeKeyframeVersion NativeKeyframeVersion::from(const Document& entry, const Resolve& resolve) {
  NativeKeyframeVersion version;
  version.id = fields::text(entry, "id").value_or("");
  if (auto name = fields::text(entry, "file"); name && resolve) version.file = resolve(*name);
  version.createdAt = fields::text(entry, "createdAt").value_or("");
  version.prompt = fields::text(entry, "prompt");
  version.model = fields::text(entry, "model");
  version.quality = fields::text(entry, "quality");
  version.pg13 = fields::isTrue(entry, "pg13");
  version.notes = fields::text(entry, "notes");
  version.supportingImageName = fields::text(entry, "supportingImageName");
  version.originalName = fields::text(entry, "originalName");
  version.directionLed = fields::isTrue(entry, "directionLed");
  return version;
}

void NativeSupportingCandidate::sort(std::vector<NativeSupportingCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.takeNumber != b.takeNumber) return a.takeNumber < b.takeNumber;
    return !a.closing && b.closing;
  });
}

std::vector<NativeKeyframeCopySource> NativeKeyframeCopySource::ordered(std::vector<NativeKeyframeCopySource> collected) {
  std::reverse(collected.begin(), collected.end());
  std::stable_sort(collected.begin(), collected.end(),
                   [](const auto& a, const auto& b) { return static_cast<int>(a.use) < static_cast<int>(b.use); });
  return collected;
}

NativePG13Failure::NativePG13Failure(std::exception_ptr error)
    : NativePG13Failure(error ? describeFailure(error, "Unknown error.") : std::string()) {
  underlying = std::move(error);
}

NativePG13Failure::NativePG13Failure(const std::string& underlyingDescription)
    : NativeFailure("PG-13 adaptation failed: " + underlyingDescription + " No image was rendered.") {}

}  // namespace vb

std::size_t std::hash<vb::NativeKeyframeSubjects>::operator()(const vb::NativeKeyframeSubjects& subjects) const noexcept {
  std::size_t seed = vb::hashTexts(subjects.characters);
  vb::combine(seed, vb::hashTexts(subjects.objects));
  return seed;
}

std::size_t std::hash<vb::NativeKeyframeInput>::operator()(const vb::NativeKeyframeInput& input) const noexcept {
  std::size_t seed = std::hash<std::int64_t>()(input.number);
  vb::combine(seed, std::hash<std::string>()(input.kind));
  vb::combine(seed, std::hash<std::string>()(input.name));
  return seed;
}

std::size_t std::hash<vb::NativeSubjectOption>::operator()(const vb::NativeSubjectOption& option) const noexcept {
  std::size_t seed = std::hash<std::string>()(option.kind);
  vb::combine(seed, std::hash<std::string>()(option.name));
  vb::combine(seed, std::hash<std::string>()(option.description));
  vb::combine(seed, option.thumbnail ? std::filesystem::hash_value(*option.thumbnail) + 1 : 0);
  return seed;
}

std::size_t std::hash<vb::NativeSupportingImage>::operator()(const vb::NativeSupportingImage& image) const noexcept {
  std::size_t seed = image.value.index();
  if (auto* file = image.asFile()) vb::combine(seed, std::filesystem::hash_value(file->location));
  if (auto* keyframe = image.asKeyframe()) vb::combine(seed, std::hash<std::string>()(keyframe->id));
  return seed;
}

std::size_t std::hash<vb::NativeKeyframes::Canvas>::operator()(const vb::NativeKeyframes::Canvas& canvas) const noexcept {
  std::size_t seed = std::hash<std::int64_t>()(canvas.width);
  vb::combine(seed, std::hash<std::int64_t>()(canvas.height));
  return seed;
}
