#include "VellumbrightCore/Storyboards/NativeStoryboards.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {
namespace {

using fields::text;
using fields::textRef;

void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

std::size_t hashText(const std::string& text) { return std::hash<std::string>()(text); }
std::size_t hashText(const std::optional<std::string>& text) { return text ? hashText(*text) + 1 : 0; }
std::size_t hashFile(const std::optional<std::filesystem::path>& file) {
  return file ? std::filesystem::hash_value(*file) + 1 : 0;
}

std::optional<std::int64_t> integer(const Document& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  return found->is_number_unsigned() ? static_cast<std::int64_t>(found->get<std::uint64_t>()) : found->get<std::int64_t>();
}

std::optional<std::vector<std::string>> texts(const Document& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return std::nullopt;
  std::vector<std::string> values;
  for (const Document& value : *found) {
    if (!value.is_string()) return std::nullopt;
    values.push_back(value.get<std::string>());
  }
  return values;
}

// An index of the records in `list` by their text "id"; the first record of an id stays.
void index(const Document& list, std::unordered_map<std::string_view, const Document*>& into) {
  into.reserve(list.size());
  for (const Document& record : list) {
    if (const std::string* id = textRef(record, "id")) into.emplace(*id, &record);
  }
}

const Document* find(const std::unordered_map<std::string_view, const Document*>& in, std::string_view id) {
  auto found = in.find(id);
  return found == in.end() ? nullptr : found->second;
}

NativeStoryboardFrame readFrame(const Document& entry, const NativeStoryboardLookup& lookup,
                                const NativeStoryboard::Resolve& resolve, const std::function<std::string()>& newID) {
  NativeStoryboardFrame frame;
  frame.shotID = text(entry, "shotId").value_or("");
  const Document* take = lookup.take(frame.shotID);
  const std::string keyframeID = text(entry, "keyframeId").value_or("");
  const Document* record = keyframeID.empty() ? nullptr : lookup.keyframe(keyframeID);
  frame.closing = text(entry, "position") == "end";
  frame.keyframeLocked = take && fields::isTrue(*take, "keyframeLocked");
  if (!take) {
    frame.status = NativeStoryboardFrame::Status::missingTake;
  } else if (frame.keyframeLocked) {
    frame.status = NativeStoryboardFrame::Status::locked;
  } else {
    const std::string* chosen = textRef(*take, frame.closing ? "endKeyframeId" : "keyframeId");
    frame.status = chosen && *chosen == keyframeID ? NativeStoryboardFrame::Status::selected
                                                   : NativeStoryboardFrame::Status::draft;
  }
  frame.id = keyframeID.empty() ? newID() : keyframeID;
  if (take) frame.takeNumber = integer(*take, "number");
  frame.aspect = text(entry, "aspect").value_or("16:9");
  frame.width = integer(entry, "width");
  if (!frame.width && record) frame.width = integer(*record, "width");
  frame.height = integer(entry, "height");
  if (!frame.height && record) frame.height = integer(*record, "height");
  if (record && resolve) {
    if (const auto name = text(*record, "file")) frame.file = resolve(*name);
  }
  return frame;
}

}  // namespace

std::size_t NativeStoryboardFrameChoice::limit(const Frames& frames) {
  const bool closing = std::any_of(frames.begin(), frames.end(), [](const auto& frame) { return frame.isClosing(); });
  return closing ? 8 : 9;
}

NativeStoryboardFrameChoice::Frames NativeStoryboardFrameChoice::frames(
    const std::vector<NativeStoryboardTake>& takes, const std::unordered_set<std::string>& selected,
    const std::function<std::string(const std::string& takeID)>& aspect) {
  Frames frames;
  if (selected.empty()) return frames;
  for (const NativeStoryboardTake& take : takes) {
    if (!selected.count(take.id)) continue;
    const std::string ratio = aspect(take.id);
    if (take.frameMode != NativeFrameMode::firstLast) {
      frames.push_back({take.id, ratio, std::nullopt});
      continue;
    }
    const bool previousSelected = take.previousID && selected.count(*take.previousID);
    const bool opensOnPrevious = take.chained && (previousSelected || take.previousHasEnd);
    if (!opensOnPrevious) frames.push_back({take.id, ratio, std::nullopt});
    frames.push_back({take.id, ratio, std::string("end")});
  }
  return frames;
}

std::vector<NativeStoryboardFrameChoice::Frames> NativeStoryboardFrameChoice::batches(const Frames& frames) {
  std::vector<Frames> groups;
  for (const NativeStoryboardFrameChoice& frame : frames) {
    if (groups.empty() || groups.back().back().shotID != frame.shotID) groups.emplace_back();
    groups.back().push_back(frame);
  }
  std::vector<Frames> boards;
  for (Frames& group : groups) {
    if (!boards.empty()) {
      Frames combined = boards.back();
      combined.insert(combined.end(), group.begin(), group.end());
      if (limit(combined) >= combined.size()) {
        boards.back() = std::move(combined);
        continue;
      }
    }
    boards.push_back(std::move(group));
  }
  return boards;
}

void to_json(nlohmann::json& json, const NativeStoryboardFrameChoice& frame) {
  json = {{"shotID", frame.shotID}, {"aspect", frame.aspect}};
  if (frame.position) json["position"] = *frame.position;
}

void from_json(const nlohmann::json& json, NativeStoryboardFrameChoice& frame) {
  frame.shotID = json.at("shotID").get<std::string>();
  frame.aspect = json.at("aspect").get<std::string>();
  auto position = json.find("position");
  frame.position = position == json.end() || position->is_null() ? std::nullopt
                                                                  : std::optional<std::string>(position->get<std::string>());
}

NativeStoryboardLookup::NativeStoryboardLookup(const Document& chapter) {
  index(fields::listOf(chapter, "shots"), takes_);
  index(fields::listOf(chapter, "keyframes"), keyframes_);
}

const Document* NativeStoryboardLookup::take(std::string_view id) const { return find(takes_, id); }
const Document* NativeStoryboardLookup::keyframe(std::string_view id) const { return find(keyframes_, id); }

bool NativeStoryboard::acceptable() const {
  return std::all_of(frames.begin(), frames.end(), [](const NativeStoryboardFrame& frame) {
    return frame.status != NativeStoryboardFrame::Status::missingTake && (frame.file || frame.keyframeLocked);
  });
}

std::optional<NativeStoryboard> NativeStoryboard::read(const Document& entry, const NativeStoryboardLookup& lookup,
                                                       const Resolve& resolve, const std::function<std::string()>& newID) {
  const auto id = text(entry, "id");
  if (!id) return std::nullopt;
  NativeStoryboard board;
  board.id = *id;
  if (const auto name = text(entry, "file"); name && resolve) board.file = resolve(*name);
  for (const Document& frame : fields::listOf(entry, "frames")) board.frames.push_back(readFrame(frame, lookup, resolve, newID));
  board.approach = text(entry, "approach").value_or("direct");
  board.model = text(entry, "model");
  board.requestedModel = text(entry, "requestedModel");
  board.quality = text(entry, "quality");
  board.primaryQuality = text(entry, "primaryQuality");
  board.fallbackModel = text(entry, "fallbackModel");
  board.fallbackQuality = text(entry, "fallbackQuality");
  board.notes = text(entry, "notes").value_or("");
  board.pg13 = fields::flag(entry, "pg13").value_or(false);
  board.accepted = textRef(entry, "acceptedAt") != nullptr;
  board.createdAt = text(entry, "createdAt").value_or("");
  board.originalName = text(entry, "originalName");
  board.columns = integer(entry, "columns");
  board.hasPrompt = textRef(entry, "prompt") != nullptr;
  board.styleIDs = texts(entry, "styleIds");
  board.visualStyle = text(entry, "visualStyle");
  board.defaultAspect = text(entry, "defaultAspect").value_or("16:9");
  return board;
}

std::string NativeStoryboardGroup::id() const {
  std::string joined;
  for (std::size_t at = 0; at < takeIDs.size(); ++at) {
    if (at > 0) joined += ',';
    joined += takeIDs[at];
  }
  return joined;
}

std::vector<std::string> NativeStoryboardGroup::neighbourIDs() const {
  const std::unordered_set<std::string> changed(changedIDs.begin(), changedIDs.end());
  std::vector<std::string> neighbours;
  for (const std::string& takeID : takeIDs) {
    if (!changed.count(takeID)) neighbours.push_back(takeID);
  }
  return neighbours;
}

std::unordered_set<std::string> storyboardedTakeIDs(const Document& keyframes) {
  std::unordered_set<std::string> takeIDs;
  if (!keyframes.is_array()) return takeIDs;
  for (const Document& record : keyframes) {
    if (!textRef(record, "storyboardId")) continue;
    if (const std::string* takeID = textRef(record, "shotId")) takeIDs.insert(*takeID);
  }
  return takeIDs;
}

}  // namespace vb

std::size_t std::hash<vb::NativeStoryboardFrameChoice>::operator()(const vb::NativeStoryboardFrameChoice& frame) const noexcept {
  using namespace vb;
  std::size_t seed = hashText(frame.shotID);
  combine(seed, hashText(frame.aspect));
  combine(seed, hashText(frame.position));
  return seed;
}

std::size_t std::hash<vb::NativeStoryboardTake>::operator()(const vb::NativeStoryboardTake& take) const noexcept {
  using namespace vb;
  std::size_t seed = hashText(take.id);
  combine(seed, std::hash<std::int64_t>()(take.number));
  combine(seed, hashText(take.title));
  combine(seed, hashText(take.mode));
  combine(seed, static_cast<std::size_t>(take.keyframeLocked) | static_cast<std::size_t>(take.takeLocked) << 1 |
                    static_cast<std::size_t>(take.storyboarded) << 2 | static_cast<std::size_t>(take.chained) << 3 |
                    static_cast<std::size_t>(take.previousHasEnd) << 4);
  combine(seed, hashText(take.keyframeID));
  combine(seed, hashFile(take.keyframe));
  combine(seed, hashText(take.aspect));
  combine(seed, std::hash<vb::NativeFrameMode>()(take.frameMode));
  combine(seed, hashText(take.previousID));
  combine(seed, hashFile(take.endKeyframe));
  combine(seed, hashText(take.sceneLabel));
  return seed;
}

std::size_t std::hash<vb::NativeStoryboardGroup>::operator()(const vb::NativeStoryboardGroup& group) const noexcept {
  using namespace vb;
  std::size_t seed = 0;
  for (const std::string& takeID : group.takeIDs) combine(seed, hashText(takeID));
  combine(seed, group.takeIDs.size());
  for (const std::string& takeID : group.changedIDs) combine(seed, hashText(takeID));
  combine(seed, group.changedIDs.size());
  for (std::int64_t number : group.numbers) combine(seed, std::hash<std::int64_t>()(number));
  combine(seed, std::hash<std::int64_t>()(group.boards));
  return seed;
}
