#pragma once
// A blocking's sparse keys as continuous values: where an actor stands at any moment of its take,
// which way it faces, which posture it shows, how far it has walked, what it rests on and how
// high, who carries it, and where the camera is. The stage app asks these for every figure on
// every frame, so each is a plain scan over the keys, actors or pieces, with nothing cached.
//
// Actors move linearly between keys and turn the short way; the camera eases in and out of
// every key. Nothing here changes a blocking or a set.
#include <optional>
#include <string>

#include "VellumbrightCore/StagePlan/StageBlocking.hpp"
#include "VellumbrightCore/StagePlan/StageSet.hpp"

namespace vb {

// An actor's state at one moment.
struct StageMotion {
  double x = 0;
  double z = 0;
  double facing = 0;  // degrees, not reduced to 0...360
  std::string posture;  // one of StageBlocking::postures, never empty
  std::optional<std::string> on;  // the piece or actor it rests on or is held by
  double travelled = 0;  // metres walked since the start of the take

  bool operator==(const StageMotion&) const = default;
};

struct StageDimensions {
  double width = 0;
  double height = 0;
  double depth = 0;

  bool operator==(const StageDimensions&) const = default;
};

struct StageCameraView {
  StageCamera camera;
  double fov = 0;  // vertical field of view, degrees

  bool operator==(const StageCameraView&) const = default;
};

// The key at time `t`: the first key before it, the last key after it, and in between a key at
// `t` placed and turned between its neighbours, with no posture and no support.
StageKey pose(const StageActor& actor, double t);
// Position and facing of `pose`; a moving posture ("walk", or "run" above 2.5 m/s or where
// either end says so) while a segment covers more than 0.15 m, else the held posture of the
// key it left. At a key's own time the sample belongs to the segment that starts there.
StageMotion motion(const StageActor& actor, double t);
// The camera keys eased in and out; the fixed camera with a 48° field where there are none.
StageCameraView camera(const StageBlocking& blocking, double t);
// A character is as tall as it says, else as its size entry, else 1.7 m, and 0.28 and 0.18 of
// that wide and deep; an object takes its own sizes, else its entry's, else a 0.5 m cube.
// `scene` may be null.
StageDimensions dimensions(const StageActor& actor, const StageSet* scene);
// The character of `blocking` that holds the object `actor` at `t`; null for anything else.
const StageActor* carrier(const StageBlocking& blocking, const StageActor& actor, double t);
// The height of the actor's feet above the floor at `t`: on a piece's top, on a seat when it
// sits, on top of an object it rests on; 0 on the floor or in a character's hands. Chains of
// objects resting on objects count three levels deep; callers pass depth 0. `scene` may be null.
double elevation(const StageBlocking& blocking, const StageActor& actor, double t, const StageSet* scene,
                 int depth = 0);

}  // namespace vb
