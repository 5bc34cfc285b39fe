#pragma once
// The low-fidelity 3D blocking of one take: actors with timed floor keys, a fixed camera with an
// optional timed path, the shot words and the groups of things arranged together. Plain values,
// copied and compared field by field, with a JSON form keyed by field names that leaves absent
// optional fields out and fills in nothing.
//
// Stage coordinates: metres, degrees, seconds from the start of the take. `x` and `z` are the
// floor (+x to the audience's right, +z toward the audience and the camera), `y` points up.
// `facing` 0 looks toward +z, 90 toward +x, 180 away; stored facings are not reduced.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

// One timed key of an actor's path.
struct StageKey {
  double t = 0;
  double x = 0;
  double z = 0;
  double facing = 0;
  // One of "stand", "walk", "run", "sit", "kneel", "crouch", "lie", "reach", "point".
  std::optional<std::string> posture;
  // The set piece or object the actor rests on (for an object, the character carrying it);
  // absent or empty: the floor.
  std::optional<std::string> on;

  bool operator==(const StageKey&) const = default;
};

// One character or object of a take's blocking.
struct StageActor {
  std::string name;
  std::string kind;  // "character" or "object"
  std::string action;
  std::vector<StageKey> keys;  // in time order
  std::optional<double> height;
  std::optional<double> width;
  std::optional<double> depth;
  std::optional<std::string> path;
  std::optional<std::string> group;

  // "character:Alice", "object:lamp": the actor's identity wherever actors are matched.
  std::string id() const { return kind + ":" + name; }

  bool operator==(const StageActor&) const = default;
};

struct StageCamera {
  double x = 0;
  double y = 0;
  double z = 0;
  double targetX = 0;
  double targetY = 0;
  double targetZ = 0;

  // At (0, 3.2, 9) looking at (0, 1, 0): the camera of a blocking made without a model.
  static StageCamera standard() { return {0, 3.2, 9, 0, 1, 0}; }

  bool operator==(const StageCamera&) const = default;
};

struct StageCameraKey {
  double t = 0;
  double x = 0;
  double y = 0;
  double z = 0;
  double targetX = 0;
  double targetY = 0;
  double targetZ = 0;
  double fov = 0;  // vertical field of view, degrees

  bool operator==(const StageCameraKey&) const = default;
};

// Things arranged together, such as plates set on a table.
struct StageGroup {
  std::string name;
  std::vector<std::string> members;
  std::string note;

  bool operator==(const StageGroup&) const = default;
};

struct StageBlocking {
  std::string takeID;
  std::int64_t number = 0;
  double duration = 0;
  std::string setting;
  StageCamera camera;
  std::vector<StageActor> actors;
  // "automatic" for a blocking made without a model, else the model's identifier.
  std::string source;
  double createdAt = 0;  // seconds since 1970
  // Absent and empty differ: an empty list is kept and written as [].
  std::optional<std::vector<StageGroup>> groups;
  std::optional<std::string> shot;
  std::optional<std::string> cameraMove;
  // Absent or empty: the fixed `camera` applies.
  std::optional<std::vector<StageCameraKey>> cameraKeys;

  // The half side of the stage, metres, where no set gives one.
  static constexpr double half = 5.0;
  // Every posture a key may name. "walk" and "run" are moving; the others are held in place.
  static constexpr std::array<std::string_view, 9> postures = {"stand", "walk",  "run",   "sit",  "kneel",
                                                               "crouch", "lie", "reach", "point"};

  bool operator==(const StageBlocking&) const = default;
};

// The JSON forms. Encoding fails with NativeFailure for a number that is not finite; decoding
// fails with NativeFailure "Can't read the stage <record>: <reason>" naming the key, for a
// required key that is missing, null or of the wrong type and for an optional key of the wrong
// type. `createdAt` is ISO 8601 text in UTC to the second.
Document toJSON(const StageKey& key);
Document toJSON(const StageActor& actor);
Document toJSON(const StageCamera& camera);
Document toJSON(const StageCameraKey& key);
Document toJSON(const StageGroup& group);
Document toJSON(const StageBlocking& blocking);
Document toJSON(const std::map<std::string, StageBlocking>& blockings);

StageKey stageKey(const Document& json);
StageActor stageActor(const Document& json);
StageCamera stageCamera(const Document& json);
StageCameraKey stageCameraKey(const Document& json);
StageGroup stageGroup(const Document& json);
StageBlocking stageBlocking(const Document& json);
// A dictionary from take id to blocking; one bad blocking fails the whole.
std::map<std::string, StageBlocking> stageBlockings(const Document& json);

}  // namespace vb
