#include "VellumbrightCore/Books/NativeChapterSnapshot.hpp"

#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

using Keys = std::vector<std::string>;

const Keys chapterKeys = {"title",  "chapter",   "description",    "chapterNotes",      "text",
                          "textSource", "style", "duration",       "words",             "elevenLabsVoiceOverId",
                          "characterImportReviewed", "splitMode", "segmentationHints", "objects",
                          "frameMode", "chainFrames"};
const Keys sceneKeys = {"id", "number", "title", "setting", "frameMode", "chain"};
const Keys audioKeys = {"file", "originalName"};
const Keys characterKeys = {"name", "description", "voice", "elevenLabsVoiceId"};
const Keys referenceKeys = {"id", "kind", "name", "file", "mime", "originalName", "description", "generatedSheetId",
                            "objectSheet", "views"};
const Keys takeKeys = {"id",          "number",         "title",         "role",           "mode",
                       "start",       "end",            "clip",          "text",           "visual",
                       "style",       "continuity",     "voiceDirection", "referenceIds",  "videoPrompt",
                       "renderPromptOptions", "reviewed", "keyframeId",  "keyframeLocked", "silentCharacters",
                       "objectNames", "soundEffects",   "sceneId",       "frameMode",      "endKeyframeId"};
const Keys soundVersionKeys = {"id", "file", "prompt", "duration", "createdAt"};
const Keys keyframeKeys = {"id",   "shotId", "storyboardId", "aspect",  "width", "height",   "file",
                           "mime", "model",  "quality",      "prompt",  "notes", "createdAt"};
const Keys storyboardKeys = {"id", "file", "approach", "model", "quality", "notes", "pg13", "defaultAspect",
                             "canvasSize", "prompt", "createdAt"};
const Keys sheetKeys = {"id", "name", "file", "mime", "originalName", "prompt", "direction", "model", "quality",
                        "createdAt"};

using fields::text;

// Two optional texts are equal when both are the same text, or when neither is a text.
bool sameText(const Document& a, const char* aKey, const Document& b, const char* bKey) {
  return text(a, aKey) == text(b, bKey);
}

// Documents grouped by one optional text of theirs (absent for a missing or non-text value),
// each group in list order, so that a chapter's takes find theirs without a scan each.
using Groups = std::map<std::optional<std::string>, std::vector<const Document*>>;

const std::vector<const Document*>& group(const Groups& groups, const std::optional<std::string>& key) {
  static const std::vector<const Document*> none;
  auto found = groups.find(key);
  return found == groups.end() ? none : found->second;
}

bool isArrayOfObjects(const Document* value) {
  if (!value || !value->is_array()) return false;
  for (const Document& item : *value) {
    if (!item.is_object()) return false;
  }
  return true;
}

// A list read leniently: its objects, or nothing when it is no list.
std::vector<const Document*> objects(const Document& object, const std::string& key) {
  std::vector<const Document*> result;
  const Document* value = fields::member(object, key);
  if (!value || !value->is_array()) return result;
  for (const Document& item : *value) {
    if (item.is_object()) result.push_back(&item);
  }
  return result;
}

using fields::number;

std::int64_t takeNumber(const Document& take) {
  const Document* value = fields::member(take, "number");
  if (!value) return 0;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    double d = value->get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15) return static_cast<std::int64_t>(d);
  }
  return 0;
}

// Spaces and tabs only: a name of line breaks alone still counts as a name.
bool blankName(const std::string& name) {
  return name.find_first_not_of(" \t") == std::string::npos;
}

[[noreturn]] void soundEffectsFailure(const Document& take) {
  throw NativeFailure("Take " + std::to_string(takeNumber(take)) + ": Invalid sound effects settings.");
}

Document soundEffects(const Document& take) {
  const Document& effects = take["soundEffects"];
  if (!effects.is_object()) soundEffectsFailure(take);
  std::string prompt = text(effects, "prompt").value_or("");
  double volume = number(effects, "volume").value_or(0.5);
  double dialogueVolume = number(effects, "dialogueVolume").value_or(1.0);
  // NaN fails both comparisons, so it counts as outside.
  auto inRange = [](double v) { return v >= 0 && v <= 1; };
  if (platform::Text::graphemeCount(prompt) > 4000 || !inRange(volume) || !inRange(dialogueVolume)) {
    soundEffectsFailure(take);
  }
  const Document* versions = fields::member(effects, "versions");
  const Document* active = nullptr;
  if (isArrayOfObjects(versions)) {
    if (auto activeID = text(effects, "activeId")) {
      for (const Document& version : *versions) {
        if (text(version, "id") == activeID) {
          active = &version;
          break;
        }
      }
    }
  }
  Document result = Document::object();
  result["prompt"] = prompt;
  result["volume"] = volume;
  result["dialogueVolume"] = dialogueVolume;
  result["activeId"] = active ? text(*active, "id").value_or("") : std::string();
  result["versions"] = Document::array();
  if (active) result["versions"].push_back(NativeChapterSnapshot::pick(active, soundVersionKeys));
  return result;
}

// A render that can stand as a take's video: completed, with a file.
bool finishedRender(const Document& job) { return text(job, "status") == "completed" && text(job, "file"); }

// Of a take's finished renders in list order, the one its pin names, else the last one.
const Document* chooseRender(const std::vector<const Document*>& candidates, const Document& take) {
  if (auto pinned = text(take, "primaryRenderId")) {
    for (const Document* job : candidates) {
      if (text(*job, "id") == pinned) return job;
    }
  }
  return candidates.empty() ? nullptr : candidates.back();
}

std::string textForm(const Document& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump();
  return {};
}

}  // namespace

Document NativeChapterSnapshot::pick(const Document* source, const std::vector<std::string>& keys) {
  Document result = Document::object();
  if (!source || !source->is_object()) return result;
  for (const std::string& key : keys) {
    auto found = source->find(key);
    if (found != source->end() && !found->is_null()) result[key] = *found;
  }
  return result;
}

std::optional<Document> NativeChapterSnapshot::primaryRender(const Document& project, const Document& take) {
  std::vector<const Document*> candidates;
  for (const Document* job : objects(project, "renderJobs")) {
    if (sameText(*job, "shotId", take, "id") && finishedRender(*job)) candidates.push_back(job);
  }
  const Document* chosen = chooseRender(candidates, take);
  if (!chosen) return std::nullopt;
  return *chosen;
}

NativeChapterSnapshot::Result NativeChapterSnapshot::current(const Document& input, const platform::UuidFunction& uuid) {
  if (!input.is_object() || !text(input, "title") || !text(input, "chapter") || !text(input, "text") ||
      !isArrayOfObjects(fields::member(input, "shots")) || !isArrayOfObjects(fields::member(input, "characters")) ||
      !isArrayOfObjects(fields::member(input, "references"))) {
    throw NativeFailure("Invalid chapter data.");
  }
  const Document& inputTakes = input["shots"];
  const Document& inputCharacters = input["characters"];
  const Document& inputReferences = input["references"];
  if (inputTakes.size() > 10000 || inputCharacters.size() > 1000 || inputReferences.size() > 5000) {
    throw NativeFailure("Chapter exceeds supported size.");
  }

  Document project = pick(&input, chapterKeys);
  Document scenes = Document::array();
  for (const Document* scene : objects(input, "scenes")) {
    if (text(*scene, "id")) scenes.push_back(pick(scene, sceneKeys));
  }
  project["scenes"] = std::move(scenes);
  project["audio"] = pick(fields::member(input, "audio"), audioKeys);

  for (const Document& character : inputCharacters) {
    auto name = text(character, "name");
    if (!name || blankName(*name) || !text(character, "description")) {
      throw NativeFailure("Invalid character in chapter archive.");
    }
  }
  for (const Document& reference : inputReferences) {
    auto kind = text(reference, "kind");
    if (!text(reference, "id") || !text(reference, "name") || !kind ||
        (*kind != "style" && *kind != "character" && *kind != "object")) {
      throw NativeFailure("Invalid reference in chapter archive.");
    }
  }

  Document characters = Document::array();
  for (const Document& character : inputCharacters) characters.push_back(pick(&character, characterKeys));
  Document references = Document::array();
  for (const Document& reference : inputReferences) references.push_back(pick(&reference, referenceKeys));
  std::vector<Document> takes;
  takes.reserve(inputTakes.size());
  for (std::size_t index = 0; index < inputTakes.size(); ++index) {
    const Document& source = inputTakes[index];
    Document take = pick(&source, takeKeys);
    if (take.contains("soundEffects")) take["soundEffects"] = soundEffects(take);
    const Document* voiceChange = fields::member(source, "voiceChange");
    if (voiceChange && voiceChange->is_object()) {
      const Document* voiceID = fields::member(*voiceChange, "voiceId");
      std::string voice = voiceID ? textForm(*voiceID) : std::string();
      if (!voice.empty()) take["voiceChange"] = Document{{"voiceId", voice}};
    }
    takes.push_back(std::move(take));
  }

  // Keyframes: each take's opening frame, and its closing frame when that is another one.
  Document keyframes = Document::array();
  Groups keyframesByTake;
  for (const Document* keyframe : objects(input, "keyframes")) keyframesByTake[text(*keyframe, "shotId")].push_back(keyframe);
  for (Document& take : takes) {
    const std::vector<const Document*>& own = group(keyframesByTake, text(take, "id"));
    const Document* opening = nullptr;
    for (const Document* keyframe : own) {
      if (sameText(*keyframe, "id", take, "keyframeId")) {
        opening = keyframe;
        break;
      }
    }
    if (!opening) {
      for (const Document* keyframe : own) {
        if (text(*keyframe, "position") != "end") opening = keyframe;
      }
    }
    if (!opening) {
      take.erase("keyframeId");
      continue;
    }
    keyframes.push_back(pick(opening, keyframeKeys));
    const Document* closing = nullptr;
    for (const Document* keyframe : own) {
      if (sameText(*keyframe, "id", take, "endKeyframeId")) {
        closing = keyframe;
        break;
      }
    }
    if (!closing) {
      take.erase("endKeyframeId");
    } else if (!sameText(*closing, "id", *opening, "id")) {
      Keys closingKeys = keyframeKeys;
      closingKeys.push_back("position");
      keyframes.push_back(pick(closing, closingKeys));
    }
  }

  std::set<std::string> keyframeIDs;
  std::set<std::string> storyboardIDs;
  for (const Document& keyframe : keyframes) {
    if (auto id = text(keyframe, "id")) keyframeIDs.insert(*id);
    if (auto id = text(keyframe, "storyboardId")) storyboardIDs.insert(*id);
  }
  Document storyboards = Document::array();
  for (const Document* storyboard : objects(input, "storyboards")) {
    if (!storyboardIDs.count(text(*storyboard, "id").value_or(""))) continue;
    Document kept = pick(storyboard, storyboardKeys);
    Document frames = Document::array();
    for (const Document* frame : objects(*storyboard, "frames")) {
      if (keyframeIDs.count(text(*frame, "keyframeId").value_or(""))) frames.push_back(*frame);
    }
    kept["frames"] = std::move(frames);
    storyboards.push_back(std::move(kept));
  }

  // Character sheets: the sheet of the character's reference, else the character's latest one.
  Document sheets = Document::array();
  std::map<std::string, const Document*> characterReferences;  // the first of each name
  for (const Document& reference : references) {
    if (text(reference, "kind") == "character") characterReferences.emplace(*text(reference, "name"), &reference);
  }
  Groups sheetsByID;
  std::map<std::string, const Document*> latestSheets;  // the last of each name
  for (const Document* sheet : objects(input, "generatedSheets")) {
    sheetsByID[text(*sheet, "id")].push_back(sheet);
    if (auto name = text(*sheet, "name")) latestSheets[*name] = sheet;
  }
  for (const Document& character : characters) {
    const std::string name = text(character, "name").value_or("");
    const Document* sheet = nullptr;
    if (auto reference = characterReferences.find(name); reference != characterReferences.end()) {
      const auto& matching = group(sheetsByID, text(*reference->second, "generatedSheetId"));
      if (!matching.empty()) sheet = matching.front();
    } else if (auto latest = latestSheets.find(name); latest != latestSheets.end()) {
      sheet = latest->second;
    }
    if (sheet) sheets.push_back(pick(sheet, sheetKeys));
  }

  Document renderJobs = Document::array();
  Groups rendersByTake;
  for (const Document* job : objects(input, "renderJobs")) {
    if (finishedRender(*job)) rendersByTake[text(*job, "shotId")].push_back(job);
  }
  for (std::size_t index = 0; index < takes.size(); ++index) {
    const Document& source = inputTakes[index];
    const Document* render = chooseRender(group(rendersByTake, text(source, "id")), source);
    if (!render) continue;
    const std::string shotID = text(source, "id").value_or("");
    auto start = number(source, "start").value_or(0);
    auto end = number(source, "end").value_or(0);
    const Document* renderPlan = fields::member(*render, "plan");
    Document plan = Document::object();
    plan["shotId"] = shotID;
    const Document* takeNumberValue = fields::member(source, "number");
    plan["number"] = takeNumberValue && takeNumberValue->is_number() ? *takeNumberValue : Document(0);
    plan["title"] = text(source, "title").value_or("");
    plan["mode"] = text(source, "mode").value_or("");
    plan["duration"] = end - start;
    plan["sourceClip"] = text(source, "clip").value_or("");
    std::optional<std::string> prompt = renderPlan ? text(*renderPlan, "prompt") : std::nullopt;
    plan["prompt"] = prompt ? *prompt : text(source, "videoPrompt").value_or("");
    std::optional<std::string> aspect = renderPlan ? text(*renderPlan, "aspect") : std::nullopt;
    plan["aspect"] = aspect.value_or("16:9");
    plan["workflow"] = "imported";

    Document job = Document::object();
    job["id"] = platform::Text::lowercased(uuid ? uuid() : platform::Uuid::make());
    job["shotId"] = shotID;
    job["imported"] = true;
    job["server"] = Document{{"id", "attached-video"}};
    job["status"] = "completed";
    job["file"] = (*render)["file"];
    const Document* stale = fields::member(*render, "staleAudio");
    job["staleAudio"] = stale && stale->is_boolean() ? stale->get<bool>() : false;
    const Document* completedAt = fields::member(*render, "completedAt");
    const Document* createdAt = fields::member(*render, "createdAt");
    job["completedAt"] = completedAt ? *completedAt : Document(nullptr);
    job["createdAt"] = createdAt ? *createdAt : Document(nullptr);
    job["plan"] = std::move(plan);
    renderJobs.push_back(std::move(job));
  }

  // Media names, each once, in the order a reader meets them.
  std::vector<std::string> files;
  std::set<std::string> listed;
  auto list = [&](const Document* value) {
    if (!value || !value->is_string()) return;
    const std::string& name = value->get_ref<const std::string&>();
    if (listed.insert(name).second) files.push_back(name);
  };
  for (const Document& take : takes) {
    const Document* effects = fields::member(take, "soundEffects");
    if (!effects) continue;
    for (const Document& version : (*effects)["versions"]) list(fields::member(version, "file"));
  }
  list(fields::member(project["audio"], "file"));
  for (const Document& take : takes) list(fields::member(take, "clip"));
  for (const Document& reference : references) list(fields::member(reference, "file"));
  for (const Document& keyframe : keyframes) list(fields::member(keyframe, "file"));
  for (const Document& storyboard : storyboards) list(fields::member(storyboard, "file"));
  for (const Document& sheet : sheets) list(fields::member(sheet, "file"));
  for (const Document& job : renderJobs) list(fields::member(job, "file"));
  for (const std::string& name : files) {
    if (name.empty() || name == "." || name == ".." || name == "project.json" || !isMediaName(name)) {
      throw NativeFailure("Chapter contains a missing or unsafe media filename.");
    }
  }

  std::set<std::string> characterReferenceIDs;
  for (const Document& reference : references) {
    if (text(reference, "kind") == "character") characterReferenceIDs.insert(*text(reference, "id"));
  }
  static const platform::Regex takeID("^[a-f0-9-]{36}$");
  Document shots = Document::array();
  for (Document& take : takes) {
    auto id = text(take, "id");
    auto start = number(take, "start");
    auto end = number(take, "end");
    const Document* referenceIDs = fields::member(take, "referenceIds");
    bool textList = referenceIDs && referenceIDs->is_array();
    if (textList) {
      for (const Document& item : *referenceIDs) textList = textList && item.is_string();
    }
    if (!id || !takeID.matchesWhole(*id) || !start || !end || !(*end > *start) || !textList) {
      throw NativeFailure("Invalid take in chapter archive.");
    }
    Document kept = Document::array();
    for (const Document& item : *referenceIDs) {
      if (characterReferenceIDs.count(item.get<std::string>())) kept.push_back(item);
    }
    take["referenceIds"] = std::move(kept);
    shots.push_back(std::move(take));
  }
  const std::size_t takeCount = shots.size();
  project["characters"] = std::move(characters);
  project["references"] = std::move(references);
  project["shots"] = std::move(shots);
  project["keyframes"] = std::move(keyframes);
  project["storyboards"] = std::move(storyboards);
  project["generatedSheets"] = std::move(sheets);
  project["renderJobs"] = std::move(renderJobs);
  project["queue"] = Document::array();
  project["job"] = Document{{"status", takeCount > 0 ? "complete" : "idle"},
                            {"message", "Chapter imported. Current media is ready; no previous jobs will resume."}};
  auto duration = number(project, "duration");
  if (!duration || !(*duration > 0)) throw NativeFailure("Invalid chapter duration.");
  return {std::move(project), std::move(files)};
}

NativeChapterExportSummary chapterExportSummary(NativeEngine& engine, const std::string& chapterID) {
  auto lock = engine.serialise();
  Document project = load(engine, chapterID).project;
  NativeChapterSnapshot::Result snapshot = NativeChapterSnapshot::current(project);
  NativeChapterExportSummary summary;
  for (const std::string& name : snapshot.files) {
    try {
      std::error_code error;
      auto size = std::filesystem::file_size(mediaURL(engine, chapterID, name), error);
      if (!error) summary.bytes += static_cast<std::int64_t>(size);
    } catch (const std::exception&) {
    }
  }
  summary.takes = static_cast<std::int64_t>(snapshot.project["shots"].size());
  summary.files = static_cast<std::int64_t>(snapshot.files.size());
  summary.keyframes = static_cast<std::int64_t>(snapshot.project["keyframes"].size());
  summary.videos = static_cast<std::int64_t>(snapshot.project["renderJobs"].size());
  return summary;
}

}  // namespace vb
