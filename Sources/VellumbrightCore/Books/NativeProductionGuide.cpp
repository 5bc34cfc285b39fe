/*
 * Counts, stage by stage, what a chapter already has. productionProgress loads the chapter
 * document, gathers the name keys its takes mention into two sets, and matches the cast and object
 * lists against them. Speech, voices, storyboards, keyframes and primary renders are then counted
 * from that same loaded document. Names are compared through the key NativeKeyframes::name gives,
 * not by their raw spelling. The export count alone comes from elsewhere, the engine's
 * native_video_exports records, and a failed query there leaves the other counts standing.
 */
#include "VellumbrightCore/Books/NativeProductionGuide.hpp"

#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Cast/NativeCastPrompts.hpp"
#include "VellumbrightCore/Finishing/PrimaryRender.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/VersionsByTake.hpp"
#include "VellumbrightCore/Voices/NativeVoiceCasting.hpp"

namespace vb {

namespace {

using Keys = std::unordered_set<std::string>;

void addNames(Keys& keys, const Document& take, const char* field) {
  for (const Document& name : fields::listOf(take, field))
    if (name.is_string()) keys.insert(NativeKeyframes::name(name));
}

// The text names of a cast list whose name key is among `shown`, duplicates included.
std::vector<std::string> shownNames(const Document& cast, const Keys& shown) {
  std::vector<std::string> names;
  // A member without a text name is skipped, so it counts neither as visible nor as linked.
  for (const Document& member : cast)
    if (const std::string* name = fields::textRef(member, "name"); name && shown.count(NativeKeyframes::name(*name)))
      names.push_back(*name);
  return names;
}

std::int64_t finishedExports(NativeEngine& engine, const std::string& chapterID) {
  try {
    return static_cast<std::int64_t>(
        engine.find("native_video_exports", {{"chapterID", chapterID}, {"status", "complete"}}).size());
  } catch (const std::exception&) {
    return 0;  // the guide still shows the rest
  }
}

}  // namespace

NativeProductionProgress productionProgress(NativeEngine& engine, const std::string& chapterID) {
  const Document document = load(engine, chapterID).project;
  const Document& shots = fields::objectsOf(document, "shots");
  const Document& characters = fields::objectsOf(document, "characters");
  NativeProductionProgress progress;
  progress.takes = static_cast<std::int64_t>(shots.size());

  Keys charactersInTakes;
  Keys objectsInTakes;
  for (const Document& take : shots) {
    // The role puts a character on screen only in DIALOGUE mode. In other modes a take adds cast
    // members through silentCharacters alone.
    if (fields::textIs(take, "mode", "DIALOGUE")) {
      const Document* role = fields::member(take, "role");
      charactersInTakes.insert(NativeKeyframes::name(role ? *role : Document()));
    }
    addNames(charactersInTakes, take, "silentCharacters");
    addNames(objectsInTakes, take, "objectNames");
  }

  for (const std::string& name : shownNames(characters, charactersInTakes)) {
    ++progress.visibleCharacters;
    if (hasImage(document, "character", name)) ++progress.charactersWithImages;
  }
  for (const std::string& name : shownNames(fields::objectsOf(document, "objects"), objectsInTakes)) {
    ++progress.linkedObjects;
    if (hasImage(document, "object", name)) ++progress.objectsWithImages;
  }

  // Cast members often share a name key; each key's answer is worked out once.
  std::unordered_map<std::string, bool> speaking;
  for (const Document& member : characters) {
    const std::string name = fields::text(member, "name").value_or("");
    // try_emplace leaves a known key alone, so speaks runs only for the first member with that
    // key. The counters still rise per member: two speaking members that share a key add 2 to
    // speakingCharacters.
    auto [known, fresh] = speaking.try_emplace(NativeKeyframes::name(name), false);
    if (fresh) known->second = speaks(document, name);
    if (!known->second) continue;
    ++progress.speakingCharacters;
    if (const std::string* voice = fields::textRef(member, "elevenLabsVoiceId"); voice && !voice->empty())
      ++progress.charactersWithVoices;
  }

  const Document* storyboards = fields::member(document, "storyboards");
  // A missing or non-array storyboards field counts as 0 instead of failing.
  progress.storyboards = storyboards && storyboards->is_array() ? static_cast<std::int64_t>(storyboards->size()) : 0;

  const Document& keyframes = fields::listOf(document, "keyframes");
  // Built once before the loop, so that the takes share it instead of each going through the whole
  // keyframe list.
  const NativeKeyframes::VersionsByTake versions(keyframes);
  for (const Document& take : shots) {
    if (NativeKeyframes::selectedFrame(take, versions)) ++progress.takesWithKeyframes;
    if (primaryRender(document, take)) ++progress.takesWithVideo;
  }

  progress.exports = finishedExports(engine, chapterID);
  return progress;
}

}  // namespace vb
