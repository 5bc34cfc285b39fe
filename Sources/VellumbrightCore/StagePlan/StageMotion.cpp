#include "VellumbrightCore/StagePlan/StageMotion.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace vb {

namespace {

// Keys at the same moment still divide by something.
constexpr double shortestSpan = 0.0001;
// A segment shorter than this is shuffling in place, not walking.
constexpr double stepLength = 0.15;
// Metres per second above which a walk is a run.
constexpr double runningSpeed = 2.5;
constexpr double fixedCameraFov = 48;
// Objects resting on objects count this many levels deep.
constexpr int deepestRest = 3;

using namespace std::string_view_literals;

bool isMoving(std::string_view posture) { return posture == "walk"sv || posture == "run"sv; }

std::string_view resting(const std::optional<std::string>& posture) {
  if (!posture || isMoving(*posture)) return "stand"sv;
  return *posture;
}

bool says(const std::optional<std::string>& posture, std::string_view word) {
  return posture && std::string_view(*posture) == word;
}

// The turn from `from` to `to` the short way; the remainder keeps the sign of the difference.
double shortTurn(double from, double to) {
  // Within a turn the remainder is the difference itself, and fmod is slow for every frame.
  const double difference = to - from;
  double d = std::abs(difference) < 360 ? difference : std::fmod(difference, 360.0);
  if (d > 180)
    d -= 360;
  else if (d < -180)
    d += 360;
  return d;
}

double floorDistance(const StageKey& a, const StageKey& b) {
  const double dx = b.x - a.x;
  const double dz = b.z - a.z;
  return std::sqrt(dx * dx + dz * dz);
}

double lerp(double a, double b, double f) { return a + (b - a) * f; }

// The stretch of the path a moment belongs to: between `from` and `to`, or held at `from` (before
// the first key or from the last on) when `to` is null. At a key's own time the moment belongs
// to the stretch that starts there. A frame asks for it three times per actor (its motion, its
// height and who carries it), so it copies nothing.
struct Segment {
  const StageKey* from = nullptr;  // null: no keys
  const StageKey* to = nullptr;
};

Segment segmentAt(const std::vector<StageKey>& keys, double t) {
  if (keys.empty()) return {};
  if (t <= keys.front().t) return {&keys.front(), nullptr};
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (t < keys[i].t) return {&keys[i - 1], &keys[i]};
  return {&keys.back(), nullptr};
}

// A moving posture while the stretch covers more than a step, else the held posture of the key
// it left.
std::string_view postureOf(const Segment& segment) {
  if (!segment.from) return "stand"sv;
  if (!segment.to) return resting(segment.from->posture);
  const StageKey& a = *segment.from;
  const StageKey& b = *segment.to;
  const double length = floorDistance(a, b);
  if (length <= stepLength) return resting(a.posture);
  const double span = std::max(b.t - a.t, shortestSpan);
  if (says(a.posture, "run"sv) || says(b.posture, "run"sv) || length / span > runningSpeed) return "run"sv;
  return "walk"sv;
}

// The support at `t`; null when there is none.
const std::string* supportAt(const std::vector<StageKey>& keys, double t) {
  const Segment segment = segmentAt(keys, t);
  if (!segment.from || !segment.from->on || segment.from->on->empty()) return nullptr;
  return &*segment.from->on;
}

}  // namespace

StageKey pose(const StageActor& actor, double t) {
  const std::vector<StageKey>& keys = actor.keys;
  if (keys.empty()) return StageKey{t, 0, 0, 0, std::nullopt, std::nullopt};
  if (t <= keys.front().t) return keys.front();
  for (std::size_t i = 1; i < keys.size(); ++i) {
    const StageKey& a = keys[i - 1];
    const StageKey& b = keys[i];
    if (t > b.t) continue;
    const double f = (t - a.t) / std::max(b.t - a.t, shortestSpan);
    return StageKey{t, lerp(a.x, b.x, f), lerp(a.z, b.z, f), a.facing + f * shortTurn(a.facing, b.facing),
                    std::nullopt, std::nullopt};
  }
  return keys.back();
}

StageMotion motion(const StageActor& actor, double t) {
  const std::vector<StageKey>& keys = actor.keys;
  if (keys.empty()) return StageMotion{0, 0, 0, "stand", std::nullopt, 0};
  const StageKey& first = keys.front();
  if (t <= first.t) return StageMotion{first.x, first.z, first.facing, std::string(resting(first.posture)), first.on, 0};
  // One pass: placed as `pose` places it (at a key's own time, at the end of the stretch that
  // ends there), walked whole along every stretch that ended by `t` and in part along the one
  // that begins there or is under way.
  StageMotion result;
  bool placed = false;
  for (std::size_t i = 1; i < keys.size(); ++i) {
    const StageKey& a = keys[i - 1];
    const StageKey& b = keys[i];
    const double span = std::max(b.t - a.t, shortestSpan);
    if (!placed && t <= b.t) {
      const double f = (t - a.t) / span;
      result.x = lerp(a.x, b.x, f);
      result.z = lerp(a.z, b.z, f);
      result.facing = a.facing + f * shortTurn(a.facing, b.facing);
      placed = true;
    }
    const double length = floorDistance(a, b);
    if (t >= b.t) {
      result.travelled += length;
      continue;
    }
    result.travelled += length * std::max((t - a.t) / span, 0.0);
    result.posture = postureOf({&a, &b});
    result.on = a.on;
    return result;
  }
  const StageKey& last = keys.back();
  if (!placed) {
    result.x = last.x;
    result.z = last.z;
    result.facing = last.facing;
  }
  result.posture = resting(last.posture);
  result.on = last.on;
  return result;
}

StageCameraView camera(const StageBlocking& blocking, double t) {
  if (!blocking.cameraKeys || blocking.cameraKeys->empty()) return {blocking.camera, fixedCameraFov};
  const std::vector<StageCameraKey>& keys = *blocking.cameraKeys;
  const auto view = [](const StageCameraKey& key) {
    return StageCameraView{{key.x, key.y, key.z, key.targetX, key.targetY, key.targetZ}, key.fov};
  };
  if (t <= keys.front().t) return view(keys.front());
  for (std::size_t i = 1; i < keys.size(); ++i) {
    const StageCameraKey& a = keys[i - 1];
    const StageCameraKey& b = keys[i];
    if (t > b.t) continue;
    const double f = (t - a.t) / std::max(b.t - a.t, shortestSpan);
    const double s = f * f * (3 - 2 * f);
    return StageCameraView{{lerp(a.x, b.x, s), lerp(a.y, b.y, s), lerp(a.z, b.z, s), lerp(a.targetX, b.targetX, s),
                            lerp(a.targetY, b.targetY, s), lerp(a.targetZ, b.targetZ, s)},
                           lerp(a.fov, b.fov, s)};
  }
  return view(keys.back());
}

StageDimensions dimensions(const StageActor& actor, const StageSet* scene) {
  const StageSize* size = scene ? scene->size(actor.name) : nullptr;
  if (actor.kind == "character") {
    const double h = actor.height ? *actor.height : size ? size->height : 1.7;
    return {0.28 * h, h, 0.18 * h};
  }
  const double h = actor.height ? *actor.height : size ? size->height : 0.5;
  const double width = actor.width ? *actor.width : size && size->width > 0 ? size->width : h;
  const double depth = actor.depth ? *actor.depth : size && size->depth > 0 ? size->depth : width;
  return {width, h, depth};
}

const StageActor* carrier(const StageBlocking& blocking, const StageActor& actor, double t) {
  if (actor.kind != "object") return nullptr;
  const std::string* on = supportAt(actor.keys, t);
  if (!on) return nullptr;
  for (const StageActor& candidate : blocking.actors)
    if (candidate.kind == "character" && candidate.name == *on) return &candidate;
  return nullptr;
}

double elevation(const StageBlocking& blocking, const StageActor& actor, double t, const StageSet* scene, int depth) {
  if (depth > deepestRest) return 0;
  const Segment segment = segmentAt(actor.keys, t);
  if (!segment.from || !segment.from->on) return 0;
  const std::string& on = *segment.from->on;
  if (on.empty() || on == actor.name) return 0;
  if (scene) {
    if (const StageProp* piece = scene->prop(on)) {
      if (postureOf(segment) == "sit"sv) return scene->base(*piece) + piece->seatHeight();
      return scene->base(*piece) + piece->height;
    }
  }
  for (const StageActor& below : blocking.actors)
    if (below.kind == "object" && below.name == on)
      return elevation(blocking, below, t, scene, depth + 1) + dimensions(below, scene).height;
  return 0;
}

}  // namespace vb
