#include "VellumbrightCore/StagePlan/StageAutomatic.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_set>

namespace vb {

namespace {

constexpr double degreesPerRadian = 180.0 / std::numbers::pi;
// A change of take length below this keeps the planned times.
constexpr double lengthTolerance = 0.05;
// Keys closer than this to the first key count as standing still.
constexpr double stillRadius = 0.05;

StageActor still(std::string name, std::string kind, std::string action, double duration, double x, double z,
                 double facing) {
  StageActor actor;
  actor.name = std::move(name);
  actor.kind = std::move(kind);
  actor.action = std::move(action);
  actor.keys = {StageKey{0, x, z, facing, std::nullopt, std::nullopt},
                StageKey{duration, x, z, facing, std::nullopt, std::nullopt}};
  return actor;
}

std::optional<std::string> resting(const std::optional<std::string>& posture) {
  if (posture && (*posture == "walk" || *posture == "run")) return std::string("stand");
  return posture;
}

}  // namespace

StageBlocking automatic(const std::string& takeID, std::int64_t number, double duration,
                        const std::optional<std::string>& speaker, const std::vector<std::string>& characters,
                        const std::vector<std::string>& objects, double createdAt) {
  StageBlocking blocking;
  blocking.takeID = takeID;
  blocking.number = number;
  blocking.duration = duration;
  blocking.camera = StageCamera::standard();
  blocking.source = "automatic";
  blocking.createdAt = createdAt;

  constexpr double speakerX = 0;
  constexpr double speakerZ = 0.4;
  if (speaker) {
    StageActor actor;
    actor.name = *speaker;
    actor.kind = "character";
    actor.action = "speaks";
    actor.keys = {StageKey{0, speakerX, speakerZ, 0, std::nullopt, std::nullopt},
                  StageKey{duration, speakerX, 0.8, 0, std::nullopt, std::nullopt}};
    blocking.actors.push_back(std::move(actor));
  }

  std::vector<std::string> listeners;
  for (const auto& name : characters)
    if (!speaker || name != *speaker) listeners.push_back(name);
  const auto n = static_cast<double>(listeners.size());
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const double angle = std::numbers::pi * (static_cast<double>(i) + 1) / (n + 1);
    const double x = -2.6 * std::cos(angle);
    const double z = -1.6 * std::sin(angle);
    const double facing = std::atan2(speakerX - x, speakerZ - z) * degreesPerRadian;
    blocking.actors.push_back(still(listeners[i], "character", "listens", duration, x, z, facing));
  }

  for (std::size_t j = 0; j < objects.size(); ++j) {
    const auto k = static_cast<double>(j / 2);
    const double out = 1.1 * k + 2.4;
    const double x = j % 2 == 0 ? -out : out;
    blocking.actors.push_back(still(objects[j], "object", "", duration, x, 0.6 * k + 1.8, 0));
  }
  return blocking;
}

StageBlocking fitted(const StageBlocking& blocking, const StageTake& take) {
  StageBlocking result = blocking;
  result.number = take.number;
  const double length = take.duration();
  if (std::abs(result.duration - length) > lengthTolerance) {
    const double scale = length / std::max(result.duration, 0.0001);
    for (StageActor& actor : result.actors)
      for (StageKey& key : actor.keys) key.t = std::min(key.t * scale, length);
    if (result.cameraKeys)
      for (StageCameraKey& key : *result.cameraKeys) key.t = std::min(key.t * scale, length);
    result.duration = length;
  }

  const std::vector<std::string> subjects = take.subjectIDs();
  const std::unordered_set<std::string> onScreen(subjects.begin(), subjects.end());
  std::erase_if(result.actors, [&](const StageActor& actor) { return !onScreen.contains(actor.id()); });

  std::unordered_set<std::string> kept;
  for (const StageActor& actor : result.actors) kept.insert(actor.id());
  const StageBlocking layout = automatic(take.id, take.number, result.duration, take.speaker(), take.characters,
                                         take.objects, result.createdAt);
  for (const StageActor& actor : layout.actors)
    if (!kept.contains(actor.id())) result.actors.push_back(actor);
  return result;
}

StageBlocking continuing(const StageBlocking& blocking, const StageBlocking& previous) {
  StageBlocking result = blocking;
  for (StageActor& actor : result.actors) {
    if (actor.keys.empty()) continue;
    const std::string id = actor.id();
    const auto before = std::find_if(previous.actors.begin(), previous.actors.end(),
                                     [&](const StageActor& candidate) { return candidate.id() == id; });
    if (before == previous.actors.end() || before->keys.empty()) continue;
    const StageKey& last = before->keys.back();

    StageKey& first = actor.keys.front();
    const bool stationary = std::all_of(actor.keys.begin(), actor.keys.end(), [&](const StageKey& key) {
      return std::hypot(key.x - first.x, key.z - first.z) < stillRadius;
    });
    const std::optional<std::string> firstOn = first.on;
    first.x = last.x;
    first.z = last.z;
    first.facing = last.facing;
    first.on = last.on;
    first.posture = resting(last.posture);
    if (!stationary) continue;
    for (auto key = actor.keys.begin() + 1; key != actor.keys.end(); ++key) {
      key->x = last.x;
      key->z = last.z;
      if (key->on == firstOn) key->on = last.on;
    }
  }
  return result;
}

}  // namespace vb
