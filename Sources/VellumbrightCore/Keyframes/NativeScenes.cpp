#include "VellumbrightCore/Keyframes/NativeScenes.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {
namespace {

std::optional<NativeFrameMode> storedMode(const Document& object) {
  const Document* value = fields::member(object, "frameMode");
  return value ? NativeFrameMode::from(*value) : std::nullopt;
}

NativeFrameMode chapterMode(const Document& chapter) {
  return fields::textView(chapter, "frameMode") == "firstLast" ? NativeFrameMode::firstLast : NativeFrameMode::single;
}

bool inside(std::int64_t index, std::size_t count) { return index >= 0 && static_cast<std::uint64_t>(index) < count; }

// What several takes of one chapter share: the scene ids and a lookup of scene rows, computed once.
class Framing {
 public:
  // `manyLookups`: index the scene rows once instead of scanning them for each take.
  Framing(const Document& chapter, const NativeScenes::SceneIDs* ids, bool manyLookups = false)
      : chapter_(chapter), shots_(fields::listOf(chapter, "shots")), indexRows_(manyLookups) {
    if (ids) {
      ids_ = ids;
    } else {
      owned_ = NativeScenes::sceneIDs(chapter);
      ids_ = &owned_;
    }
  }

  const Document& shots() const { return shots_; }
  const NativeScenes::SceneIDs& ids() const { return *ids_; }

  // The scene id of the take at `index`, or null.
  const std::string* sceneOf(std::int64_t index) const {
    if (!inside(index, ids_->size())) return nullptr;
    const auto& id = (*ids_)[static_cast<std::size_t>(index)];
    return id ? &*id : nullptr;
  }

  const Document* row(const std::string* sceneID) const {
    if (!sceneID) return nullptr;
    if (!indexRows_) {
      for (const Document& row : fields::listOf(chapter_, "scenes")) {
        if (fields::textView(row, "id") == *sceneID) return &row;
      }
      return nullptr;
    }
    if (!rowsIndexed_) {
      for (const Document& row : fields::listOf(chapter_, "scenes")) {
        if (auto id = fields::textView(row, "id")) rows_.emplace(std::string(*id), &row);  // the first row of an id stays
      }
      rowsIndexed_ = true;
    }
    auto found = rows_.find(*sceneID);
    return found == rows_.end() ? nullptr : found->second;
  }

  NativeFrameMode mode(std::int64_t index) const {
    if (!inside(index, shots_.size())) return chapterMode(chapter_);
    if (auto own = storedMode(shots_[static_cast<std::size_t>(index)])) return *own;
    return mode(index, row(sceneOf(index)));
  }

  // The mode of a take whose scene row (or null) the caller already found.
  NativeFrameMode mode(std::int64_t index, const Document* sceneRow) const {
    if (inside(index, shots_.size())) {
      if (auto own = storedMode(shots_[static_cast<std::size_t>(index)])) return *own;
      if (sceneRow) {
        if (auto sceneMode = storedMode(*sceneRow)) return *sceneMode;
      }
    }
    return chapterMode(chapter_);
  }

  bool chained(std::int64_t index) const {
    if (index <= 0 || !inside(index, shots_.size())) return false;
    bool chapterDecides = !anyScene();
    const Document* sceneRow = nullptr;  // both takes' scene, when the chapter has scenes
    if (!chapterDecides) {
      const auto scene = sceneOf(index);
      const auto previous = sceneOf(index - 1);
      if (!scene || !previous || *scene != *previous) return false;
      sceneRow = row(scene);
      const std::optional<bool> chain = sceneRow ? fields::flag(*sceneRow, "chain") : std::nullopt;
      if (chain == false) return false;
      chapterDecides = !chain.has_value();
    }
    if (chapterDecides && fields::flag(chapter_, "chainFrames") != true) return false;
    // A single take never chains and never passes its frame on.
    return mode(index, sceneRow) == NativeFrameMode::firstLast && mode(index - 1, sceneRow) == NativeFrameMode::firstLast;
  }

 private:
  bool anyScene() const {
    if (!anyScene_) {
      anyScene_ = std::any_of(ids_->begin(), ids_->end(), [](const auto& id) { return id.has_value(); });
    }
    return *anyScene_;
  }

  const Document& chapter_;
  const Document& shots_;
  NativeScenes::SceneIDs owned_;
  const NativeScenes::SceneIDs* ids_ = nullptr;
  bool indexRows_ = false;
  mutable bool rowsIndexed_ = false;
  mutable std::unordered_map<std::string, const Document*> rows_;
  mutable std::optional<bool> anyScene_;
};

}  // namespace

NativeScenes::SceneIDs NativeScenes::sceneIDs(const Document& chapter) {
  std::unordered_set<std::string_view> valid;
  for (const Document& row : fields::listOf(chapter, "scenes")) {
    if (auto id = fields::textView(row, "id")) valid.insert(*id);
  }
  const Document& shots = fields::listOf(chapter, "shots");
  SceneIDs ids;
  ids.reserve(shots.size());
  std::optional<std::string> current;
  for (const Document& take : shots) {
    if (auto sceneID = fields::textView(take, "sceneId"); sceneID && valid.count(*sceneID)) current = std::string(*sceneID);
    ids.push_back(current);
  }
  return ids;
}

const Document* NativeScenes::sceneRow(const Document& chapter, const std::optional<std::string>& sceneID) {
  if (!sceneID) return nullptr;
  for (const Document& row : fields::listOf(chapter, "scenes")) {
    if (fields::textView(row, "id") == *sceneID) return &row;
  }
  return nullptr;
}

NativeFrameMode NativeScenes::mode(const Document& chapter, std::int64_t index, const SceneIDs* sceneIDs) {
  return Framing(chapter, sceneIDs).mode(index);
}

bool NativeScenes::chained(const Document& chapter, std::int64_t index, const SceneIDs* sceneIDs) {
  return Framing(chapter, sceneIDs).chained(index);
}

const Document* NativeScenes::endFrame(const Document& take, const Document& frames) {
  const auto endID = fields::textView(take, "endKeyframeId");
  if (!endID || !frames.is_array()) return nullptr;
  const auto takeID = fields::textView(take, "id");
  for (const Document& frame : frames) {
    if (fields::textView(frame, "id") == *endID && fields::textView(frame, "shotId") == takeID) return &frame;
  }
  return nullptr;
}

const Document* NativeScenes::openingFrame(const Document& chapter, std::int64_t index, const Document* frames,
                                           const SceneIDs* sceneIDs) {
  const Document& shots = fields::listOf(chapter, "shots");
  if (!inside(index, shots.size())) return nullptr;
  const Document& versions = frames ? *frames : fields::listOf(chapter, "keyframes");
  if (Framing(chapter, sceneIDs).chained(index)) {
    if (const Document* previousEnd = endFrame(shots[static_cast<std::size_t>(index - 1)], versions)) return previousEnd;
  }
  return NativeKeyframes::selectedFrame(shots[static_cast<std::size_t>(index)], versions);
}

const Document* NativeScenes::closingFrame(const Document& chapter, std::int64_t index, const Document* frames,
                                           const SceneIDs* sceneIDs) {
  const Document& shots = fields::listOf(chapter, "shots");
  if (!inside(index, shots.size())) return nullptr;
  if (Framing(chapter, sceneIDs).mode(index) != NativeFrameMode::firstLast) return nullptr;
  return endFrame(shots[static_cast<std::size_t>(index)], frames ? *frames : fields::listOf(chapter, "keyframes"));
}

const Document* NativeScenes::endFrame(const Document& take, const NativeKeyframes::VersionsByTake& versions) {
  const auto endID = fields::textView(take, "endKeyframeId");
  if (!endID) return nullptr;
  for (const Document* frame : versions.of(take)) {
    if (fields::textView(*frame, "id") == *endID) return frame;
  }
  return nullptr;
}

const Document* NativeScenes::openingFrame(const Document& chapter, std::int64_t index,
                                           const NativeKeyframes::VersionsByTake& versions, const SceneIDs* sceneIDs) {
  const Document& shots = fields::listOf(chapter, "shots");
  if (!inside(index, shots.size())) return nullptr;
  if (Framing(chapter, sceneIDs).chained(index)) {
    if (const Document* previousEnd = endFrame(shots[static_cast<std::size_t>(index - 1)], versions)) return previousEnd;
  }
  return NativeKeyframes::selectedFrame(shots[static_cast<std::size_t>(index)], versions);
}

const Document* NativeScenes::closingFrame(const Document& chapter, std::int64_t index,
                                           const NativeKeyframes::VersionsByTake& versions, const SceneIDs* sceneIDs) {
  const Document& shots = fields::listOf(chapter, "shots");
  if (!inside(index, shots.size())) return nullptr;
  if (Framing(chapter, sceneIDs).mode(index) != NativeFrameMode::firstLast) return nullptr;
  return endFrame(shots[static_cast<std::size_t>(index)], versions);
}

NativeSceneMap NativeScenes::map(const Document& chapter) {
  const Framing framing(chapter, nullptr, true);
  NativeSceneMap result;
  std::unordered_map<std::string, std::vector<std::string>> takesOfScene;
  const Document& shots = framing.shots();
  for (std::size_t index = 0; index < shots.size(); ++index) {
    const auto viewedID = fields::textView(shots[index], "id");
    if (!viewedID) continue;
    const std::optional<std::string> takeID(*viewedID);  // skipped, but it keeps its position for the take after it
    const auto& sceneID = framing.ids()[index];
    if (sceneID) takesOfScene[*sceneID].push_back(*takeID);
    const auto position = static_cast<std::int64_t>(index);
    result.takes.insert_or_assign(*takeID, NativeSceneMap::TakeFrames{sceneID, framing.mode(position),
                                                                      framing.chained(position),
                                                                      storedMode(shots[index])});
  }
  for (const Document& row : fields::listOf(chapter, "scenes")) {
    auto id = fields::textView(row, "id");
    if (!id) continue;
    NativeScene scene;
    scene.id = std::string(*id);
    if (const Document* number = fields::member(row, "number"); number && number->is_number_integer()) {
      scene.number = number->get<std::int64_t>();
    }
    scene.title = std::string(fields::textView(row, "title").value_or(""));
    scene.setting = std::string(fields::textView(row, "setting").value_or(""));
    scene.frameMode = storedMode(row);
    scene.chain = fields::flag(row, "chain");
    if (auto found = takesOfScene.find(scene.id); found != takesOfScene.end()) scene.takeIDs = found->second;
    result.scenes.push_back(std::move(scene));
  }
  result.frameMode = chapterMode(chapter);
  result.chainFrames = fields::flag(chapter, "chainFrames").value_or(false);
  return result;
}

}  // namespace vb
