#pragma once
// Keeping actors out of the set pieces. A model or the automatic layout often puts an actor
// inside a piece or walks it straight through one: keys inside a piece's footprint are pushed
// out to its nearest side, and a character's walk between two keys goes round the pieces in the
// way through timed waypoints at their corners.
#include <string>
#include <vector>

#include "VellumbrightCore/StagePlan/StageBlocking.hpp"
#include "VellumbrightCore/StagePlan/StageSet.hpp"

namespace vb {

// A point on the floor.
struct StagePoint {
  double x = 0;
  double z = 0;

  bool operator==(const StagePoint&) const = default;
};

// The footprint of one piece that paths must not cross: a rectangle turned with the piece and
// grown by a clearance that depends on the walker's size.
struct StageObstacle {
  std::string name;  // the piece's
  double x = 0;      // centre
  double z = 0;
  double cos = 1;  // of the piece's rotation
  double sin = 0;
  double halfX = 0;  // along the piece's width, clearance included
  double halfZ = 0;  // along its depth, clearance included

  // What blocks a walker `height` metres tall, in the order of the set's pieces: neither rugs,
  // stairs, pieces standing on other pieces nor pieces under 0.1 m; furniture only when the
  // walker can't pass under it; of a tree only its trunk.
  static std::vector<StageObstacle> all(const StageSet& scene, double height);
  // Whether the way from `a` to `b` crosses the rectangle; grazing a side or touching a corner
  // does not.
  bool blocks(StagePoint a, StagePoint b) const;
  // The corners of the shortest way from `from` to `to` round the rectangle, in walking order;
  // empty when the straight way is free or there is no way.
  std::vector<StagePoint> detour(StagePoint from, StagePoint to) const;

  bool operator==(const StageObstacle&) const = default;
};

// `blocking` with every key not resting on something pushed out of the pieces of `scene` (at
// most three times, then clamped to the stage), and each character's walks routed round them,
// the waypoints timed by the distance walked and facing the next point. Objects are pushed but
// never routed, and never off furniture. No scene (null), no pieces or no actors: unchanged.
StageBlocking avoidingObstacles(const StageBlocking& blocking, const StageSet* scene);

}  // namespace vb
