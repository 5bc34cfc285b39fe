#include "VellumbrightCore/StagePlan/StageTakes.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Billing/NativeRunEstimates.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Keyframes/NativeScenes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/StagePlan/NativeStageKeyframes.hpp"

namespace vb {

namespace {

constexpr double shortestTake = 0.2;

// The list of texts under `key`; a list holding anything but texts reads as empty.
std::vector<std::string> textList(const Document& object, std::string_view key) {
  const Document& list = fields::listOf(object, key);
  std::vector<std::string> texts;
  texts.reserve(list.size());
  for (const Document& element : list) {
    if (!element.is_string()) return {};
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::string textOrEmpty(const Document& object, std::string_view key) {
  const std::string* value = fields::textRef(object, key);
  return value ? *value : std::string();
}

}  // namespace

double StageTake::duration() const { return std::max(end - start, shortestTake); }

std::optional<std::string> StageTake::speaker() const {
  if (role.empty() || characters.empty() || characters.front() != role) return std::nullopt;
  return role;
}

std::vector<std::string> StageTake::subjectIDs() const {
  std::vector<std::string> ids;
  ids.reserve(characters.size() + objects.size());
  for (const auto& name : characters) ids.push_back("character:" + name);
  for (const auto& name : objects) ids.push_back("object:" + name);
  // Byte order of UTF-8 is code point order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

double StageTake::aspectRatio() const { return isPortrait() ? 9.0 / 16.0 : 16.0 / 9.0; }

bool StageTake::isPortrait() const { return aspect == "9:16"; }

bool StageTake::isNarrator(const std::string& name) {
  static const std::u16string narrator = platform::Text::caseFoldedInPlace(platform::Text::utf16("narrator"));
  const std::u16string folded = platform::Text::caseFoldedInPlace(platform::Text::utf16(name));
  return platform::Text::findUTF16(folded, narrator).has_value();
}

StageTake StageTake::without(const std::set<std::string>& names) const {
  StageTake take = *this;
  if (names.empty()) return take;
  const auto left = [&](const std::string& name) { return names.contains(name); };
  std::erase_if(take.characters, left);
  std::erase_if(take.objects, left);
  return take;
}

std::vector<StageTake> stageTakes(NativeEngine& engine, const std::string& chapterID,
                                  const std::optional<std::set<std::string>>& takeIDs) {
  return stageTakes(load(engine, chapterID).project, takeIDs);
}

std::vector<StageTake> stageTakes(const Document& chapter, const std::optional<std::set<std::string>>& takeIDs) {
  // Built once per call; each take then looks up its own entries.
  std::unordered_set<std::string_view> characterNames;
  for (const Document& character : fields::objectsOf(chapter, "characters"))
    if (const std::string* name = fields::textRef(character, "name")) characterNames.insert(*name);
  const NativeKeyframes::VersionsByTake versions(fields::objectsOf(chapter, "keyframes"));
  const NativeSceneMap scenes = NativeScenes::map(chapter);
  std::unordered_map<std::string_view, std::int64_t> sceneNumbers;
  for (const NativeScene& scene : scenes.scenes) sceneNumbers.try_emplace(scene.id, scene.number);

  std::vector<StageTake> takes;
  for (const Document& entry : fields::objectsOf(chapter, "shots")) {
    const std::string* id = fields::textRef(entry, "id");
    if (!id || (takeIDs && !takeIDs->contains(*id))) continue;
    StageTake take;
    take.id = *id;
    take.role = textOrEmpty(entry, "role");
    if (characterNames.contains(take.role)) take.characters.push_back(take.role);
    for (std::string& name : textList(entry, "silentCharacters")) {
      if (characterNames.contains(name) && std::find(take.characters.begin(), take.characters.end(), name) == take.characters.end())
        take.characters.push_back(std::move(name));
    }
    take.number = fields::integral(entry, "number").value_or(0);
    take.title = textOrEmpty(entry, "title");
    take.text = textOrEmpty(entry, "text");
    take.visual = textOrEmpty(entry, "visual");
    take.mode = textOrEmpty(entry, "mode");
    take.start = fields::number(entry, "start").value_or(0);
    take.end = fields::number(entry, "end").value_or(0);
    take.objects = textList(entry, "objectNames");
    take.prompt = textOrEmpty(entry, "videoPrompt");
    take.continuity = textOrEmpty(entry, "continuity");
    take.direction = textOrEmpty(entry, "scriptDirection");
    take.aspect = stageAspect(NativeKeyframes::selectedFrame(entry, versions));
    take.frameMode = scenes.mode(take.id);
    if (auto framing = scenes.takes.find(take.id); framing != scenes.takes.end() && framing->second.sceneID) {
      if (auto scene = sceneNumbers.find(*framing->second.sceneID); scene != sceneNumbers.end())
        take.chapterScene = scene->second;
    }
    takes.push_back(std::move(take));
  }
  return takes;
}

std::map<std::string, std::filesystem::path> stageAudio(NativeEngine& engine, const std::string& chapterID,
                                                        const std::vector<std::string>& takeIDs) {
  const std::set<std::string, std::less<>> wanted(takeIDs.begin(), takeIDs.end());
  auto guard = engine.serialise();
  const LoadedChapter loaded = load(engine, chapterID);
  std::map<std::string, std::filesystem::path> clips;
  if (wanted.empty()) return clips;
  const ChapterMedia media(engine, chapterID);
  for (const Document& entry : fields::objectsOf(loaded.project, "shots")) {
    const std::string* id = fields::textRef(entry, "id");
    const std::string* clip = fields::textRef(entry, "clip");
    if (!id || !wanted.contains(*id) || !clip || clip->empty()) continue;
    // An unsafe or missing clip only leaves the take without sound.
    if (auto file = media.urlIfSafe(*clip)) clips.insert_or_assign(*id, std::move(*file));
  }
  return clips;
}

NativeCostEstimate estimateStageBlocking(NativeEngine& engine, const std::string& chapterID,
                                         const std::vector<std::string>& takeIDs) {
  const std::string title =
      "3D blocking for " + std::to_string(takeIDs.size()) + " take" + (takeIDs.size() == 1 ? "" : "s");
  return estimateWriting(engine, chapterID, title, takeIDs, NativeCostStep::writing, std::nullopt);
}

}  // namespace vb
