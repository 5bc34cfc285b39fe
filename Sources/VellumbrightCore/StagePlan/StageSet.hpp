#pragma once
// The stage of one scene: the square floor, the set pieces standing on it, the size of every
// character and object of the scene, and the groups of things arranged together. Every take of
// the scene is blocked on its set. Plain values, copied and compared field by field, with a JSON
// form keyed by field names in which every field is required and nothing is filled in.
//
// Coordinates as for blockings: metres and degrees, `x` and `z` on the floor, `y` up. A piece's
// `rotation` r turns it about the vertical axis the way a facing does: its width runs along
// (cos r, -sin r) and its depth along (sin r, cos r).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VellumbrightCore/StagePlan/StageBlocking.hpp"

namespace vb {

// One set piece: a table, a door, a tree.
struct StageProp {
  std::string name;  // unique within its set; actors and other pieces refer to it by it
  std::string kind;  // one of `kinds`
  double width = 0;  // along the piece's own x axis
  double height = 0;
  double depth = 0;  // along the piece's own z axis
  double x = 0;      // centre of the footprint
  double z = 0;
  double rotation = 0;  // degrees
  std::string on;       // the piece it stands on (a lamp on a desk); empty for the floor

  // The kinds a piece may have; a model's other kinds become "generic".
  static constexpr std::array<std::string_view, 22> kinds = {
      "table", "desk",   "counter", "chair",  "stool",     "bench", "sofa", "bed",  "shelf", "cabinet", "box",
      "door",  "window", "wall",    "stairs", "fireplace", "rug",   "tree", "bush", "rock",  "pillar",  "generic"};

  // Where someone sitting on it rests, above its base: half a chair (at least 0.3, at most the
  // chair), half a sofa, the top of anything else.
  double seatHeight() const;
  // Half its larger side: how far from its centre something on it may stand.
  double reach() const;

  bool operator==(const StageProp&) const = default;
};

// The size of one character or object in a scene.
struct StageSize {
  std::string name;
  std::string kind;  // "character" or "object"
  double height = 0;
  double width = 0;  // 0 for a character, which is sized by its height
  double depth = 0;

  bool operator==(const StageSize&) const = default;
};

struct StageSet {
  std::string id;  // unique in the chapter; "scene-<number>" for sets made from a model's answer
  std::int64_t number = 0;
  std::string title;
  std::string setting;      // one sentence: place, time, light
  std::string environment;  // what matters for staging: furniture, doors, walls, terrain
  double stageSize = 0;     // side of the square stage, metres
  std::vector<std::string> takeIDs;  // in take order
  std::vector<StageProp> props;
  std::vector<StageSize> sizes;  // at most one for each character and object
  std::vector<StageGroup> groups;
  std::string source;    // the model that designed the set
  double createdAt = 0;  // seconds since 1970

  double half() const { return stageSize * 0.5; }
  // The first piece or size entry with exactly this name, in list order; null when none.
  const StageProp* prop(std::string_view name) const;
  const StageSize* size(std::string_view name) const;
  // The height of the piece's underside: the top of the piece it stands on. At most six
  // supports are counted, so pieces standing on each other in a loop still end; callers pass 0.
  double base(const StageProp& prop, int depth = 0) const;
  // The height of the named piece's top surface and of its seat; none without such a piece.
  std::optional<double> top(std::string_view name) const;
  std::optional<double> seat(std::string_view name) const;

  bool operator==(const StageSet&) const = default;
};

// What one revision of blockings gives back: the new blocking of every revised take, in take
// order, and the sets it changed, each once in its latest form. Not stored.
struct StageRevision {
  std::vector<StageBlocking> blockings;
  std::vector<StageSet> scenes;

  bool operator==(const StageRevision&) const = default;
};

// The JSON forms. Encoding fails with NativeFailure for a number that is not finite; decoding
// fails with NativeFailure "Can't read the stage <record>: <reason>" naming the key, for any key
// that is missing, null or of the wrong type. `createdAt` is ISO 8601 text in UTC to the second.
Document toJSON(const StageProp& prop);
Document toJSON(const StageSize& size);
Document toJSON(const StageSet& set);
Document toJSON(const std::vector<StageSet>& sets);

StageProp stageProp(const Document& json);
StageSize stageSize(const Document& json);
StageSet stageSet(const Document& json);
// A list of sets; one bad set fails the whole.
std::vector<StageSet> stageSets(const Document& json);

}  // namespace vb
