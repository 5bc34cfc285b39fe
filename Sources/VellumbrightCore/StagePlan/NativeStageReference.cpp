#include "VellumbrightCore/StagePlan/NativeStageReference.hpp"

#include <cmath>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

namespace {

namespace fs = std::filesystem;

constexpr const char* collection = "native_stage_references";
constexpr double lengthTolerance = 0.05;

std::optional<std::vector<std::string>> textList(const Document& object, std::string_view key) {
  const Document* value = fields::member(object, key);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const Document& element : *value) {
    if (!element.is_string()) return std::nullopt;
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::optional<StageLegend> textMap(const Document& object, std::string_view key) {
  const Document* value = fields::member(object, key);
  if (!value || !value->is_object()) return std::nullopt;
  StageLegend map;
  for (const auto& [name, element] : value->items()) {
    if (!element.is_string()) return std::nullopt;
    map.emplace(name, element.get<std::string>());
  }
  return map;
}

double finite(double value, const NativeStageReference& reference, const char* what) {
  if (!std::isfinite(value))
    throw NativeFailure("Can't save the 3D preview of take " + reference.takeID + ": its " + what +
                        " is not a finite number.");
  return value;
}

Document storedDocument(const NativeStageReference& reference) {
  Document document = {{"_id", reference.chapterID + ":" + reference.takeID},
                       {"chapterID", reference.chapterID},
                       {"takeID", reference.takeID},
                       {"video", reference.video},
                       {"still", reference.still},
                       {"duration", finite(reference.duration, reference, "duration")},
                       {"source", reference.source},
                       {"createdAt", finite(reference.createdAt, reference, "date")}};
  fields::put(document, "subjects", reference.subjects);
  fields::put(document, "legend", reference.legend);
  fields::put(document, "endStill", reference.endStill);
  fields::put(document, "endLegend", reference.endLegend);
  return document;
}

// The stored document read leniently: only a missing or non-text take, video or still refuses it.
std::optional<NativeStageReference> storedReference(const Document& document, const std::string& chapterID) {
  const std::string* takeID = fields::textRef(document, "takeID");
  const std::string* video = fields::textRef(document, "video");
  const std::string* still = fields::textRef(document, "still");
  if (!takeID || !video || !still) return std::nullopt;
  NativeStageReference reference;
  reference.chapterID = chapterID;
  reference.takeID = *takeID;
  reference.video = *video;
  reference.still = *still;
  reference.duration = fields::number(document, "duration").value_or(0);
  reference.source = fields::text(document, "source").value_or("");
  reference.createdAt = fields::number(document, "createdAt").value_or(0);
  reference.subjects = textList(document, "subjects");
  reference.legend = textMap(document, "legend");
  reference.endStill = fields::text(document, "endStill");
  reference.endLegend = textMap(document, "endLegend");
  return reference;
}

}  // namespace

std::string NativeStageReference::legendText(const std::optional<StageLegend>& legend) {
  if (!legend || legend->empty()) return {};
  std::string entries;
  // The map keeps its names in code point order.
  for (const auto& [name, colour] : *legend) {
    if (!entries.empty()) entries += "; ";
    entries += name + " is the figure coloured " + colour;
  }
  return "Colour key for the stage figures: " + entries +
         ". The colours only tell the figures apart and are not their real colours; never draw the plain figures, "
         "their colours or any labels.";
}

std::string NativeStageReference::keyframeNotes() const {
  std::string notes(keyframeDirection);
  const std::string key = legendText(legend);
  if (!key.empty()) notes += (notes.empty() ? "" : " ") + key;
  return notes;
}

bool NativeStageReference::matches(const StageTake& take) const {
  // A NaN difference fails the comparison, as it should.
  if (!(std::abs(duration - take.duration()) <= lengthTolerance)) return false;
  if (!subjects) return true;
  const std::vector<std::string> ids = take.subjectIDs();
  return std::set<std::string>(subjects->begin(), subjects->end()) == std::set<std::string>(ids.begin(), ids.end());
}

std::optional<fs::path> NativeStageReference::endStillURL(const fs::path& libraryRoot) const {
  if (!endStill) return std::nullopt;
  return stageReferenceFile(libraryRoot, chapterID, *endStill);
}

bool NativeStageReference::available(const fs::path& libraryRoot) const {
  return stageReferenceFile(libraryRoot, chapterID, video) && stageReferenceFile(libraryRoot, chapterID, still);
}

Document toJSON(const NativeStageReference& reference) {
  if (!std::isfinite(reference.duration) || !std::isfinite(reference.createdAt))
    throw NativeFailure("Can't write the stage reference: it holds a number that is not finite.");
  Document json = {{"chapterID", reference.chapterID},
                   {"takeID", reference.takeID},
                   {"video", reference.video},
                   {"still", reference.still},
                   {"duration", reference.duration},
                   {"source", reference.source},
                   {"createdAt", platform::Clock::iso8601(reference.createdAt)}};
  fields::put(json, "endStill", reference.endStill);
  fields::put(json, "endLegend", reference.endLegend);
  fields::put(json, "subjects", reference.subjects);
  fields::put(json, "legend", reference.legend);
  return json;
}

NativeStageReference stageReference(const Document& json) {
  const fields::Record record(json, "stage reference");
  NativeStageReference reference;
  reference.chapterID = record.text("chapterID");
  reference.takeID = record.text("takeID");
  reference.video = record.text("video");
  reference.still = record.text("still");
  reference.endStill = record.optionalText("endStill");
  reference.endLegend = record.optionalTextMap("endLegend");
  reference.duration = record.number("duration");
  reference.source = record.text("source");
  if (!platform::Clock::parseISO8601(record.text("createdAt"), reference.createdAt))
    record.fail("\"createdAt\" is not an ISO 8601 date.");
  reference.subjects = record.optionalTexts("subjects");
  reference.legend = record.optionalTextMap("legend");
  return reference;
}

std::optional<fs::path> stageReferenceFile(const fs::path& libraryRoot, const std::string& chapterID,
                                           const std::string& file) {
  const fs::path path(file);
  if (!platform::Uuid::isValid(chapterID) || !path.is_absolute() || !path.has_filename()) return std::nullopt;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::is_regular_file(status)) return std::nullopt;
  const fs::path folder = fs::canonical(libraryRoot / "VellumbrightStage" / chapterID / "references", error);
  if (error) return std::nullopt;
  const fs::path parent = fs::canonical(path.parent_path(), error);
  if (error || parent != folder) return std::nullopt;
  return path;
}

void saveStageReferences(NativeEngine& engine, const std::vector<NativeStageReference>& references) {
  auto guard = engine.serialise();
  for (const NativeStageReference& reference : references) {
    Document document = storedDocument(reference);
    Document query = {{"_id", document["_id"]}};
    Document update = {{"q", std::move(query)}, {"u", std::move(document)}, {"upsert", true}};
    engine.command({{"update", collection}, {"updates", Document::array({std::move(update)})}});
  }
}

NativeStageScenes stageScenes(NativeEngine& engine, const std::string& chapterID) {
  auto guard = engine.serialise();
  NativeStageScenes scenes;
  const std::vector<Document> documents = engine.find(collection, {{"chapterID", chapterID}});
  if (documents.empty()) return scenes;

  std::set<std::string> takeIDs;
  for (const Document& document : documents)
    if (const std::string* id = fields::textRef(document, "takeID")) takeIDs.insert(*id);
  const std::vector<StageTake> takes = stageTakes(engine, chapterID, takeIDs);
  std::unordered_map<std::string_view, const StageTake*> byID;
  for (const StageTake& take : takes) byID.try_emplace(take.id, &take);

  const fs::path& root = engine.root();
  for (const Document& document : documents) {
    std::optional<NativeStageReference> reference = storedReference(document, chapterID);
    if (!reference || !reference->available(root)) continue;
    const auto take = byID.find(reference->takeID);
    if (take == byID.end()) continue;
    if (reference->matches(*take->second)) {
      const std::string takeID = reference->takeID;
      scenes.current.insert_or_assign(takeID, std::move(*reference));
    } else {
      scenes.stale.insert(reference->takeID);
    }
  }
  return scenes;
}

std::map<std::string, NativeStageReference> stageReferences(NativeEngine& engine, const std::string& chapterID) {
  return stageScenes(engine, chapterID).current;
}

}  // namespace vb
