#include "VellumbrightCore/Storyboards/NativeStoryboardState.hpp"

#include <cstdint>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Books/NativeScriptModel.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Keyframes/NativeScenes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/VersionsByTake.hpp"

namespace vb {
namespace {

using fields::listOf;
using fields::text;

const char* const styleRefused = "Choose a PNG, JPEG or WebP style image up to 10 MB.";

// Longest stored name of a style picture, in user-perceived characters.
constexpr std::size_t storedNameLength = 200;

std::string extensionOfType(const std::string& mime) {
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  return "png";
}

// The list under `key`, made a list when it is missing or holds something else.
Document& listAt(Document& chapter, const char* key) {
  Document& list = chapter[key];
  if (!list.is_array()) list = Document::array();
  return list;
}

}  // namespace

NativeStoryboardState storyboardState(NativeEngine& engine, const std::string& chapterID) {
  auto lock = engine.serialise();
  const LoadedChapter loaded = load(engine, chapterID);
  const Document& chapter = loaded.project;
  const Document& shots = listOf(chapter, "shots");
  const Document& keyframes = listOf(chapter, "keyframes");

  const NativeStoryboardLookup lookup(chapter);
  const NativeKeyframes::VersionsByTake versions(keyframes);
  const auto storyboarded = storyboardedTakeIDs(keyframes);
  const auto sceneIDs = NativeScenes::sceneIDs(chapter);
  std::unordered_map<std::string, std::string> labels;
  for (const NativeScene& scene : NativeScenes::map(chapter).scenes) labels.emplace(scene.id, scene.label());

  const ChapterMedia media(engine, chapterID);
  const auto resolve = [&media](const std::string& name) { return media.urlIfSafe(name); };
  const auto fileOf = [&media](const Document* record) -> std::optional<std::filesystem::path> {
    if (!record) return std::nullopt;
    const auto name = text(*record, "file");
    return name ? media.urlIfSafe(*name) : std::nullopt;
  };

  NativeStoryboardState state;
  state.takes.reserve(shots.size());
  for (std::size_t index = 0; index < shots.size(); ++index) {
    const Document& stored = shots[index];
    const auto id = text(stored, "id");
    if (!id) continue;
    const auto position = static_cast<std::int64_t>(index);
    NativeStoryboardTake take;
    take.id = *id;
    take.number = static_cast<std::int64_t>(fields::wholeNumber(stored, "number").value_or(0));
    take.title = text(stored, "title").value_or("Take");
    take.mode = text(stored, "mode").value_or("");
    take.keyframeLocked = fields::isTrue(stored, "keyframeLocked");
    take.takeLocked = fields::isTrue(stored, "renderLocked");
    if (const Document* opening = NativeScenes::openingFrame(chapter, position, versions, &sceneIDs)) {
      take.keyframeID = text(*opening, "id");
      take.keyframe = fileOf(opening);
      take.aspect = text(*opening, "aspect");
    }
    take.storyboarded = storyboarded.count(*id) > 0;
    take.frameMode = NativeScenes::mode(chapter, position, &sceneIDs);
    take.chained = NativeScenes::chained(chapter, position, &sceneIDs);
    if (index > 0) {
      const Document& previous = shots[index - 1];
      take.previousID = text(previous, "id");
      take.previousHasEnd = NativeScenes::endFrame(previous, versions) != nullptr;
    }
    take.endKeyframe = fileOf(NativeScenes::endFrame(stored, versions));
    if (const auto& sceneID = sceneIDs[index]) {
      if (auto label = labels.find(*sceneID); label != labels.end()) take.sceneLabel = label->second;
    }
    state.takes.push_back(std::move(take));
  }

  state.styles = NativeStyleReference::styles(listOf(chapter, "references"), resolve);

  const Document& boards = listOf(chapter, "storyboards");
  const auto newID = [&engine] { return engine.uuid(); };
  for (auto entry = boards.rbegin(); entry != boards.rend(); ++entry) {
    if (auto board = NativeStoryboard::read(*entry, lookup, resolve, newID)) state.boards.push_back(std::move(*board));
  }

  state.style = text(chapter, "style").value_or("");
  state.scriptModel = text(chapter, "scriptModel").value_or(NativeScriptModel::defaultScript);
  return state;
}

NativeStyleReference addStyleReference(NativeEngine& engine, const std::string& chapterID,
                                       const std::filesystem::path& file) {
  auto lock = engine.serialise();
  engine.heartbeat();

  // One open handle gives the size and the bytes, so a file that grows meanwhile cannot slip
  // past the limit; a size that cannot be read counts as too large.
  const auto bytes = keyframeFiles::readLimited(file);
  if (!bytes) throw NativeFailure(styleRefused);
  const auto type = NativeKeyframes::imageType(*bytes);
  if (!type) throw NativeFailure(styleRefused);

  const std::string id = platform::Text::lowercased(engine.uuid());
  const std::string stored = id + "." + extensionOfType(*type);
  const std::filesystem::path target = ChapterMedia(engine, chapterID).folder() / stored;
  platform::writeFileAtomically(target, *bytes);

  const std::string pickedName = file.filename().string();
  try {
    LoadedChapter loaded = load(engine, chapterID);
    Document& chapter = loaded.project;
    listAt(chapter, "references")
        .push_back({{"id", id},
                    {"kind", "style"},
                    {"name", platform::Text::graphemePrefix(pickedName, storedNameLength)},
                    {"description", ""},
                    {"originalName", pickedName},
                    {"mime", *type},
                    {"file", stored}});
    listAt(chapter, "nativeArchiveFiles").push_back(stored);
    if (!engine.store()) throw NativeFailure("Open the SQLite library first.");
    save(engine, chapter, loaded.revision);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
    throw;
  }
  return NativeStyleReference{id, pickedName, target};
}

}  // namespace vb
