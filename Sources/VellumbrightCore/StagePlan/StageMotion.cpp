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

// Equality with a word known when compiling: a length test and a few bytes compared in place,
// with no library call, since every frame asks it several times per actor.
template <std::size_t N>
bool is(std::string_view text, const char (&word)[N]) {
  return text.size() == N - 1 && std::char_traits<char>::compare(text.data(), word, N - 1) == 0;
}

bool isMoving(std::string_view posture) { return is(posture, "walk") || is(posture, "run"); }

std::string_view resting(const std::optional<std::string>& posture) {
  if (!posture || isMoving(*posture)) return "stand"sv;
  return *posture;
}

bool says(const std::optional<std::string>& posture, const char (&word)[4]) { return posture && is(*posture, word); }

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

// A moving posture while the stretch, `length` metres long, covers more than a step, else the
// held posture of the key it left.
std::string_view movingPosture(const StageKey& a, const StageKey& b, double length) {
  if (length <= stepLength) return resting(a.posture);
  const double span = std::max(b.t - a.t, shortestSpan);
  if (says(a.posture, "run") || says(b.posture, "run") || length / span > runningSpeed) return "run"sv;
  return "walk"sv;
}

std::string_view postureOf(const Segment& segment) {
  if (!segment.from) return "stand"sv;
  if (!segment.to) return resting(segment.from->posture);
  return movingPosture(*segment.from, *segment.to, floorDistance(*segment.from, *segment.to));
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
  // Every stretch that ended by `t` is walked whole, and the one under way, where the moment
  // belongs, in part. The actor stands where `pose` puts it: on the first stretch that ends at
  // or after `t`, so at a key's own time at the end of the stretch that ends there.
  const std::size_t count = keys.size();
  double travelled = 0;
  std::size_t placedOn = 0;  // the end key of that stretch; 0 when `t` is past the last key
  std::size_t next = 1;
  for (; next < count; ++next) {
    const StageKey& b = keys[next];
    if (t < b.t) break;
    if (placedOn == 0 && t == b.t) placedOn = next;
    travelled += floorDistance(keys[next - 1], b);
  }
  if (placedOn == 0 && next < count) placedOn = next;
  double x = keys.back().x;
  double z = keys.back().z;
  double facing = keys.back().facing;
  double f = 0;
  if (placedOn != 0) {
    const StageKey& a = keys[placedOn - 1];
    const StageKey& b = keys[placedOn];
    f = (t - a.t) / std::max(b.t - a.t, shortestSpan);
    x = lerp(a.x, b.x, f);
    z = lerp(a.z, b.z, f);
    facing = a.facing + f * shortTurn(a.facing, b.facing);
  }
  if (next == count) return StageMotion{x, z, facing, std::string(resting(keys.back().posture)), keys.back().on, travelled};
  const StageKey& a = keys[next - 1];
  const StageKey& b = keys[next];
  const double length = floorDistance(a, b);
  if (placedOn != next) f = (t - a.t) / std::max(b.t - a.t, shortestSpan);
  travelled += length * std::max(f, 0.0);
  return StageMotion{x, z, facing, std::string(movingPosture(a, b, length)), a.on, travelled};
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
  if (is(actor.kind, "character")) {
    const double h = actor.height ? *actor.height : size ? size->height : 1.7;
    return {0.28 * h, h, 0.18 * h};
  }
  const double h = actor.height ? *actor.height : size ? size->height : 0.5;
  const double width = actor.width ? *actor.width : size && size->width > 0 ? size->width : h;
  const double depth = actor.depth ? *actor.depth : size && size->depth > 0 ? size->depth : width;
  return {width, h, depth};
}

const StageActor* carrier(const StageBlocking& blocking, const StageActor& actor, double t) {
  if (!is(actor.kind, "object")) return nullptr;
  const std::string* on = supportAt(actor.keys, t);
  if (!on) return nullptr;
  for (const StageActor& candidate : blocking.actors)
    if (is(candidate.kind, "character") && candidate.name == *on) return &candidate;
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
      if (is(postureOf(segment), "sit")) return scene->base(*piece) + piece->seatHeight();
      return scene->base(*piece) + piece->height;
    }
  }
  for (const StageActor& below : blocking.actors)
    if (is(below.kind, "object") && below.name == on)
      return elevation(blocking, below, t, scene, depth + 1) + dimensions(below, scene).height;
  return 0;
}

}  // namespace vb
