#include "VellumbrightCore/StagePlan/StageSetValidation.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

namespace {

using platform::Text;

std::string trimmed(std::string_view text) { return Text::trimmed(text, Text::isUnicodeWhitespace); }

// Never undefined, even for a stage read from a file with a negative size.
double within(double value, double low, double high) { return std::min(std::max(value, low), high); }

// The first `limit` user-perceived characters of the text under `key`; empty when it is no text.
std::string cut(const Document& object, std::string_view key, std::size_t limit) {
  const std::string* value = fields::textRef(object, key);
  return value ? Text::graphemePrefix(*value, limit) : std::string();
}

// A finite JSON number under `key` clamped into [low, high]; `fallback` for anything else.
double clamped(const Document& object, std::string_view key, double low, double high, double fallback) {
  const std::optional<double> value = fields::number(object, key);
  if (!value || !std::isfinite(*value)) return fallback;
  return within(*value, low, high);
}

// The list itself when every element of it is an object; an empty list otherwise.
const Document& entries(const Document& list) {
  static const Document none = Document::array();
  return fields::isEntryList(&list) ? list : none;
}

// Names of the takes' characters and of their objects.
struct Cast {
  std::set<std::string> characters;
  std::set<std::string> objects;
};

Cast castOf(const std::vector<StageTake>& takes, std::size_t from, std::size_t to) {
  Cast cast;
  for (std::size_t i = from; i < to; ++i) {
    cast.characters.insert(takes[i].characters.begin(), takes[i].characters.end());
    cast.objects.insert(takes[i].objects.begin(), takes[i].objects.end());
  }
  return cast;
}

std::set<std::string> knownNames(const StageSet& set, const Cast& cast) {
  std::set<std::string> names = cast.characters;
  names.insert(cast.objects.begin(), cast.objects.end());
  for (const StageProp& prop : set.props) names.insert(prop.name);
  for (const StageSize& size : set.sizes) names.insert(size.name);
  return names;
}

// Appends the entries of `more` whose name `into` has no entry for yet.
template <class T>
void mergeByName(std::vector<T>& into, std::vector<T> more) {
  for (T& entry : more) {
    const bool known =
        std::any_of(into.begin(), into.end(), [&](const T& existing) { return existing.name == entry.name; });
    if (!known) into.push_back(std::move(entry));
  }
}

std::string sceneID(std::int64_t number) { return "scene-" + std::to_string(number); }

}  // namespace

std::string ifBlank(std::string_view text, std::string_view fallback) {
  return std::string(trimmed(text).empty() ? fallback : text);
}

std::vector<StageProp> validatedProps(const Document& props, double half) {
  std::vector<StageProp> kept;
  std::unordered_set<std::string> names;
  for (const Document& object : entries(props)) {
    StageProp prop;
    const std::string* name = fields::textRef(object, "name");
    prop.name = name ? Text::graphemePrefix(trimmed(*name), 60) : std::string();
    if (prop.name.empty() || !names.insert(prop.name).second) continue;
    const std::string* kind = fields::textRef(object, "kind");
    const bool known = kind && std::find(StageProp::kinds.begin(), StageProp::kinds.end(), *kind) != StageProp::kinds.end();
    prop.kind = known ? *kind : "generic";
    prop.width = clamped(object, "width", 0.05, 30, 1);
    prop.height = clamped(object, "height", 0.01, 12, 1);
    prop.depth = clamped(object, "depth", 0.05, 30, 1);
    prop.x = clamped(object, "x", -half, half, 0);
    prop.z = clamped(object, "z", -half, half, 0);
    // The remainder keeps the sign of the turn: 450 is 90, -30 stays -30.
    const std::optional<double> rotation = fields::number(object, "rotation");
    prop.rotation = rotation && std::isfinite(*rotation) ? std::fmod(*rotation, 360.0) : 0;
    if (const std::string* on = fields::textRef(object, "on")) prop.on = *on;
    kept.push_back(std::move(prop));
  }
  for (StageProp& prop : kept)
    if (prop.on == prop.name || !names.contains(prop.on)) prop.on.clear();
  return kept;
}

std::vector<StageSize> validatedSizes(const Document& sizes, const std::set<std::string>& characters,
                                      const std::set<std::string>& objects) {
  std::vector<StageSize> kept;
  std::unordered_set<std::string> names;
  for (const Document& object : entries(sizes)) {
    const std::string* name = fields::textRef(object, "name");
    if (!name || (!characters.contains(*name) && !objects.contains(*name))) continue;
    if (!names.insert(*name).second) continue;
    if (characters.contains(*name)) {
      kept.push_back({*name, "character", clamped(object, "height", 0.03, 8, 1.7), 0, 0});
    } else {
      kept.push_back({*name, "object", clamped(object, "height", 0.005, 20, 0.5),
                      clamped(object, "width", 0.005, 30, 0.5), clamped(object, "depth", 0.005, 30, 0.5)});
    }
  }
  return kept;
}

std::vector<StageGroup> validatedGroups(const Document& groups, const std::set<std::string>& names) {
  std::vector<StageGroup> kept;
  for (const Document& object : entries(groups)) {
    StageGroup group;
    group.name = cut(object, "name", 60);
    if (group.name.empty()) continue;
    // A list of names counts only when every element is a text.
    const Document& members = fields::listOf(object, "members");
    const bool allTexts = std::all_of(members.begin(), members.end(), [](const Document& m) { return m.is_string(); });
    if (allTexts) {
      std::unordered_set<std::string> seen;
      for (const Document& member : members) {
        const std::string& name = member.get_ref<const std::string&>();
        if (names.contains(name) && seen.insert(name).second) group.members.push_back(name);
      }
    }
    if (group.members.empty()) continue;
    group.note = cut(object, "note", 200);
    kept.push_back(std::move(group));
  }
  return kept;
}

std::vector<StageSet> validatedScenes(const Document& scenes, const std::vector<StageTake>& takes, const StageSet* open,
                                      std::int64_t nextNumber, const std::string& model, double now) {
  if (takes.empty()) return {};
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < takes.size(); ++i) position.try_emplace(takes[i].id, i);

  // Each counted object with the position of its first take; one object per first take.
  std::vector<std::pair<std::size_t, const Document*>> pairs;
  std::unordered_set<std::size_t> claimed;
  for (const Document& object : entries(scenes)) {
    const std::string* first = fields::textRef(object, "firstShotId");
    if (!first) continue;
    const auto found = position.find(*first);
    if (found == position.end() || !claimed.insert(found->second).second) continue;
    pairs.emplace_back(found->second, &object);
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  static const Document noScene = Document::object();
  if (pairs.empty()) pairs.emplace_back(0, &noScene);

  std::vector<StageSet> result;
  std::int64_t number = nextNumber;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const auto& [at, sceneObject] = pairs[p];
    const Document& object = *sceneObject;
    // Takes before the model's first scene join it.
    const std::size_t from = p == 0 ? 0 : at;
    const std::size_t to = p + 1 < pairs.size() ? pairs[p + 1].first : takes.size();
    if (from >= to) continue;
    const Cast cast = castOf(takes, from, to);
    std::vector<std::string> takeIDs;
    for (std::size_t i = from; i < to; ++i) takeIDs.push_back(takes[i].id);

    const bool continues = fields::isTrue(object, "continuesOpenScene") || at > 0 || object.empty();
    if (p == 0 && open && continues) {
      StageSet set = *open;
      set.takeIDs.insert(set.takeIDs.end(), takeIDs.begin(), takeIDs.end());
      // `on` is resolved within the answer's own pieces before they join the open set's.
      mergeByName(set.props, validatedProps(fields::listOf(object, "props"), open->stageSize * 0.5));
      mergeByName(set.sizes, validatedSizes(fields::listOf(object, "sizes"), cast.characters, cast.objects));
      mergeByName(set.groups, validatedGroups(fields::listOf(object, "groups"), knownNames(set, cast)));
      result.push_back(std::move(set));
      continue;
    }

    StageSet set;
    set.number = number++;
    set.id = sceneID(set.number);
    set.title = ifBlank(cut(object, "title", 80), "Scene " + std::to_string(set.number));
    set.setting = cut(object, "setting", 300);
    set.environment = cut(object, "environment", 1200);
    set.stageSize = clamped(object, "stageSize", 6, 40, 10);
    set.takeIDs = std::move(takeIDs);
    set.props = validatedProps(fields::listOf(object, "props"), set.half());
    set.sizes = validatedSizes(fields::listOf(object, "sizes"), cast.characters, cast.objects);
    std::set<std::string> names = cast.characters;
    names.insert(cast.objects.begin(), cast.objects.end());
    for (const StageProp& prop : set.props) names.insert(prop.name);
    set.groups = validatedGroups(fields::listOf(object, "groups"), names);
    set.source = model;
    set.createdAt = now;
    result.push_back(std::move(set));
  }
  return result;
}

std::vector<StageSet> splitAtChapterScenes(const std::vector<StageSet>& sets, const std::vector<StageTake>& takes) {
  std::unordered_map<std::string, std::optional<std::int64_t>> sceneOf;
  bool anyScene = false;
  for (const StageTake& take : takes) {
    sceneOf.try_emplace(take.id, take.chapterScene);
    anyScene = anyScene || take.chapterScene.has_value();
  }
  if (!anyScene) return sets;

  std::vector<StageSet> result;
  bool split = false;
  bool dropped = false;
  for (const StageSet& set : sets) {
    if (set.takeIDs.empty()) {
      dropped = true;
      continue;
    }
    const auto scene = [&](const std::string& id) {
      const auto found = sceneOf.find(id);
      return found == sceneOf.end() ? std::nullopt : found->second;
    };
    std::size_t runStart = 0;
    std::size_t runs = 0;
    for (std::size_t i = 1; i <= set.takeIDs.size(); ++i) {
      if (i < set.takeIDs.size() && scene(set.takeIDs[i]) == scene(set.takeIDs[i - 1])) continue;
      StageSet piece = set;
      piece.takeIDs.assign(set.takeIDs.begin() + static_cast<std::ptrdiff_t>(runStart),
                           set.takeIDs.begin() + static_cast<std::ptrdiff_t>(i));
      if (runs > 0) piece.title += " (continued)";
      result.push_back(std::move(piece));
      ++runs;
      runStart = i;
    }
    split = split || runs > 1;
  }
  // A set left without takes and another cut in two still changed the chapter's sets.
  if (!split && !dropped) return sets;
  for (std::size_t p = 0; p < result.size(); ++p) {
    result[p].number = static_cast<std::int64_t>(p) + 1;
    result[p].id = sceneID(result[p].number);
  }
  return result;
}

}  // namespace vb
