#include "VellumbrightCore/StagePlan/StageBlockingValidation.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/StagePlan/StageAutomatic.hpp"
#include "VellumbrightCore/StagePlan/StageSetValidation.hpp"

namespace vb {

namespace {

using platform::Text;

constexpr double characterTallest = 8;
constexpr double objectTallest = 20;
constexpr double smallestSize = 0.005;
constexpr double widestObject = 30;

std::string trimmed(std::string_view text) { return Text::trimmed(text, Text::isUnicodeWhitespace); }

// Never undefined, even for a stage read from a file with a negative size.
double within(double value, double low, double high) { return std::min(std::max(value, low), high); }

std::optional<double> finiteNumber(const Document& object, std::string_view key) {
  const std::optional<double> value = fields::number(object, key);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// A finite number under `key` clamped into [low, high]; `fallback` for anything else.
double clamped(const Document& object, std::string_view key, double low, double high, double fallback) {
  const std::optional<double> value = finiteNumber(object, key);
  return value ? within(*value, low, high) : fallback;
}

// A positive number clamped into [smallestSize, high]; none for anything else.
std::optional<double> sizeOf(const Document& object, std::string_view key, double high) {
  const std::optional<double> value = finiteNumber(object, key);
  if (!value || *value <= 0) return std::nullopt;
  return within(*value, smallestSize, high);
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool isPosture(const std::string& posture) {
  return std::find(StageBlocking::postures.begin(), StageBlocking::postures.end(), posture) !=
         StageBlocking::postures.end();
}

// What a key may rest on: a piece of the set or an object of the take, and for an object also
// a character of the take that carries it. A character never stands on another character, and
// nothing rests on itself.
std::optional<std::string> support(const Document& key, const StageActor& actor, const StageTake& take,
                                   const StageSet* scene) {
  const std::string* on = fields::textRef(key, "on");
  if (!on || on->empty() || *on == actor.name) return std::nullopt;
  if ((scene && scene->prop(*on)) || contains(take.objects, *on)) return *on;
  if (actor.kind == "object" && contains(take.characters, *on)) return *on;
  return std::nullopt;
}

std::vector<StageKey> validatedKeys(const Document& actorObject, const StageActor& actor, const StageTake& take,
                                    const StageSet* scene, double half, double length) {
  std::vector<StageKey> keys;
  for (const Document& object : fields::objectsOf(actorObject, "keys")) {
    const std::optional<double> t = finiteNumber(object, "t");
    if (!t || !fields::number(object, "x") || !fields::number(object, "z")) continue;
    StageKey key;
    key.t = within(*t, 0.0, length);
    key.x = clamped(object, "x", -half, half, 0);
    key.z = clamped(object, "z", -half, half, 0);
    // The remainder keeps the sign of the turn: -450 is -90.
    key.facing = std::fmod(finiteNumber(object, "facing").value_or(0), 360.0);
    if (const std::string* posture = fields::textRef(object, "posture"); posture && isPosture(*posture))
      key.posture = *posture;
    key.on = support(object, actor, take, scene);
    if (key.on && scene) {
      // Within reach of the piece's centre, its turn left aside.
      if (const StageProp* prop = scene->prop(*key.on)) {
        const double r = std::max(prop->reach(), 0.05);
        key.x = within(key.x, prop->x - r, prop->x + r);
        key.z = within(key.z, prop->z - r, prop->z + r);
      }
    }
    keys.push_back(std::move(key));
  }
  std::stable_sort(keys.begin(), keys.end(), [](const StageKey& a, const StageKey& b) { return a.t < b.t; });
  if (keys.empty()) return keys;
  if (keys.front().t > 0) {
    StageKey first = keys.front();
    first.t = 0;
    keys.insert(keys.begin(), std::move(first));
  }
  if (keys.back().t < length) {
    StageKey last = keys.back();
    last.t = length;
    keys.push_back(std::move(last));
  }
  return keys;
}

std::optional<std::string> note(const Document& object, std::string_view key, std::size_t limit, bool cutFirst) {
  const std::string* value = fields::textRef(object, key);
  if (!value) return std::nullopt;
  std::string text = cutFirst ? trimmed(Text::graphemePrefix(*value, limit)) : Text::graphemePrefix(trimmed(*value), limit);
  if (text.empty()) return std::nullopt;
  return text;
}

// Objects resting on objects stay within reach of the supporting object's first key.
void keepOnSupports(std::vector<StageActor>& actors, const StageSet* scene) {
  for (StageActor& actor : actors) {
    if (actor.kind != "object") continue;
    for (StageKey& key : actor.keys) {
      if (!key.on) continue;
      const auto below = std::find_if(actors.begin(), actors.end(), [&](const StageActor& candidate) {
        return candidate.kind == "object" && candidate.name == *key.on;
      });
      if (below == actors.end() || below->keys.empty()) continue;
      const StageSize* size = scene ? scene->size(*key.on) : nullptr;
      const double w = below->width ? *below->width : size ? size->width : 0.5;
      const double d = below->depth ? *below->depth : size ? size->depth : 0.5;
      const double r = std::max(w, d) * 0.5;
      const StageKey& s = below->keys.front();
      key.x = within(key.x, s.x - r, s.x + r);
      key.z = within(key.z, s.z - r, s.z + r);
    }
  }
}

StageCamera validatedCamera(const Document& answer, double half) {
  const Document* object = fields::member(answer, "camera");
  if (!object || !object->is_object()) return StageCamera::standard();
  const double lim = half + 8;
  StageCamera camera;
  camera.x = clamped(*object, "x", -lim, lim, 0);
  camera.y = clamped(*object, "y", 0.3, 12, 3.2);
  camera.z = clamped(*object, "z", -lim, lim, 9);
  camera.targetX = clamped(*object, "targetX", -half, half, 0);
  camera.targetY = clamped(*object, "targetY", 0, 4, 1);
  camera.targetZ = clamped(*object, "targetZ", -half, half, 0);
  // A camera on top of its target sees nothing useful.
  if (std::hypot(camera.x - camera.targetX, camera.z - camera.targetZ) < 1) return StageCamera::standard();
  return camera;
}

}  // namespace

StageBlocking validated(const Document& answer, const StageTake& take, const StageSet* scene, const std::string& model,
                        double now) {
  const double half = scene ? scene->half() : StageBlocking::half;
  const double length = take.duration();
  const StageBlocking fallback =
      automatic(take.id, take.number, length, take.speaker(), take.characters, take.objects, now);

  std::vector<StageActor> actors;
  std::unordered_set<std::string> accepted;
  for (const Document& object : fields::objectsOf(answer, "actors")) {
    StageActor actor;
    if (const std::string* name = fields::textRef(object, "name")) actor.name = *name;
    if (contains(take.characters, actor.name))
      actor.kind = "character";
    else if (contains(take.objects, actor.name))
      actor.kind = "object";
    else
      continue;
    if (accepted.contains(actor.name)) continue;
    actor.keys = validatedKeys(object, actor, take, scene, half, length);
    // The automatic layout places an actor left without keys.
    if (actor.keys.empty()) continue;
    actor.action = Text::graphemePrefix(fields::text(object, "action").value_or(""), 200);
    const bool character = actor.kind == "character";
    actor.height = sizeOf(object, "height", character ? characterTallest : objectTallest);
    if (!character) {
      actor.width = sizeOf(object, "width", widestObject);
      actor.depth = sizeOf(object, "depth", widestObject);
    }
    actor.path = note(object, "path", 400, true);
    actor.group = note(object, "group", 60, false);
    accepted.insert(actor.name);
    actors.push_back(std::move(actor));
  }
  keepOnSupports(actors, scene);
  for (const StageActor& actor : fallback.actors)
    if (!accepted.contains(actor.name)) actors.push_back(actor);

  StageBlocking blocking;
  blocking.takeID = take.id;
  blocking.number = take.number;
  blocking.duration = length;
  blocking.camera = validatedCamera(answer, half);
  blocking.source = model;
  blocking.createdAt = now;

  std::set<std::string> names;
  for (const StageActor& actor : actors) names.insert(actor.name);
  if (scene)
    for (const StageProp& prop : scene->props) names.insert(prop.name);
  std::vector<StageGroup> groups = validatedGroups(fields::listOf(answer, "groups"), names);
  if (!groups.empty()) blocking.groups = std::move(groups);

  const std::string* setting = fields::textRef(answer, "setting");
  blocking.setting = Text::graphemePrefix(setting ? *setting : scene ? scene->setting : std::string(), 200);
  blocking.actors = std::move(actors);
  return blocking;
}

void applyCamera(StageBlocking& blocking, const Document& answer, const StageSet* scene) {
  const double half = scene ? scene->half() : StageBlocking::half;
  const double lim = half + 10;
  const StageCamera& current = blocking.camera;
  std::vector<StageCameraKey> keys;
  for (const Document& object : fields::objectsOf(answer, "cameraKeys")) {
    const std::optional<double> t = finiteNumber(object, "t");
    if (!t) continue;
    StageCameraKey key;
    key.t = within(*t, 0.0, blocking.duration);
    key.x = clamped(object, "x", -lim, lim, current.x);
    key.y = clamped(object, "y", 0.15, 15, current.y);
    key.z = clamped(object, "z", -lim, lim, current.z);
    key.targetX = clamped(object, "targetX", -half, half, current.targetX);
    key.targetY = clamped(object, "targetY", 0, 6, current.targetY);
    key.targetZ = clamped(object, "targetZ", -half, half, current.targetZ);
    key.fov = clamped(object, "fov", 15, 75, 48);
    // Too close to its target to frame anything: step back toward the audience.
    if (std::hypot(key.x - key.targetX, key.y - key.targetY, key.z - key.targetZ) < 0.4) key.z = key.targetZ + 0.6;
    keys.push_back(key);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const StageCameraKey& a, const StageCameraKey& b) { return a.t < b.t; });
  if (keys.empty()) return;
  if (keys.front().t > 0) {
    StageCameraKey first = keys.front();
    first.t = 0;
    keys.insert(keys.begin(), first);
  }
  if (blocking.duration > keys.back().t) {
    StageCameraKey last = keys.back();
    last.t = blocking.duration;
    keys.push_back(last);
  }
  const StageCameraKey& first = keys.front();
  blocking.camera = {first.x, first.y, first.z, first.targetX, first.targetY, first.targetZ};
  blocking.cameraKeys = std::move(keys);
  blocking.shot = note(answer, "shot", 120, true);
  blocking.cameraMove = note(answer, "move", 300, true);
}

}  // namespace vb
