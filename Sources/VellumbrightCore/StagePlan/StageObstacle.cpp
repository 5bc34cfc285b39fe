#include "VellumbrightCore/StagePlan/StageObstacle.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

namespace vb {

namespace {

constexpr double radiansPerDegree = std::numbers::pi / 180.0;
constexpr double degreesPerRadian = 180.0 / std::numbers::pi;
// The rectangle a path is tested against is this much smaller, so a path along a side passes.
constexpr double graze = 0.001;
// Corners of a detour stand this far outside the rectangle, so the legs between them are free.
constexpr double cornerMargin = 0.02;
// A pushed key lands this far beyond the side it was pushed through.
constexpr double pushMargin = 0.01;
constexpr int pushRounds = 3;
constexpr int routePasses = 4;
// Objects keep the clearance of a walker this tall from everything but furniture.
constexpr double objectClearanceHeight = 10;

bool isFurniture(const std::string& kind) {
  return kind == "table" || kind == "desk" || kind == "chair" || kind == "stool" || kind == "bench";
}

double within(double value, double low, double high) { return std::min(std::max(value, low), high); }

double distance(StagePoint a, StagePoint b) { return std::hypot(b.x - a.x, b.z - a.z); }

double facingToward(StagePoint from, StagePoint to) {
  return std::atan2(to.x - from.x, to.z - from.z) * degreesPerRadian;
}

struct Local {
  double u;
  double v;
};

Local local(const StageObstacle& o, StagePoint p) {
  const double dx = p.x - o.x;
  const double dz = p.z - o.z;
  return {dx * o.cos - dz * o.sin, dx * o.sin + dz * o.cos};
}

StagePoint onFloor(const StageObstacle& o, Local l) {
  return {o.x + l.u * o.cos + l.v * o.sin, o.z - l.u * o.sin + l.v * o.cos};
}

bool inside(const StageObstacle& o, Local l) {
  return std::abs(l.u) < o.halfX - 0.000001 && std::abs(l.v) < o.halfZ - 0.000001;
}

// The key's point moved out of the first obstacle that holds it, up to three times, and kept on
// the stage. A key resting on something stays where it is.
StageKey pushedOut(StageKey key, const std::vector<StageObstacle>& obstacles, double half) {
  if (key.on && !key.on->empty()) return key;
  for (int round = 0; round < pushRounds; ++round) {
    const StagePoint point{key.x, key.z};
    const auto holding = std::find_if(obstacles.begin(), obstacles.end(),
                                      [&](const StageObstacle& o) { return inside(o, local(o, point)); });
    if (holding == obstacles.end()) break;
    Local l = local(*holding, point);
    if (holding->halfX - std::abs(l.u) < holding->halfZ - std::abs(l.v))
      l.u = (l.u < 0 ? -1 : 1) * (holding->halfX + pushMargin);
    else
      l.v = (l.v < 0 ? -1 : 1) * (holding->halfZ + pushMargin);
    const StagePoint moved = onFloor(*holding, l);
    key.x = within(moved.x, -half, half);
    key.z = within(moved.z, -half, half);
  }
  return key;
}

// The walk from `a` to `b` as a path round the obstacles in its way.
std::vector<StagePoint> route(StagePoint a, StagePoint b, const std::vector<const StageObstacle*>& obstacles) {
  std::vector<StagePoint> path = {a, b};
  for (int pass = 0; pass < routePasses; ++pass) {
    bool inserted = false;
    for (std::size_t i = 0; i + 1 < path.size() && !inserted; ++i) {
      const auto blocking = std::find_if(obstacles.begin(), obstacles.end(),
                                         [&](const StageObstacle* o) { return o->blocks(path[i], path[i + 1]); });
      if (blocking == obstacles.end()) continue;
      const std::vector<StagePoint> corners = (*blocking)->detour(path[i], path[i + 1]);
      if (corners.empty()) continue;
      path.insert(path.begin() + static_cast<std::ptrdiff_t>(i) + 1, corners.begin(), corners.end());
      inserted = true;
    }
    if (!inserted) break;
  }
  return path;
}

}  // namespace

std::vector<StageObstacle> StageObstacle::all(const StageSet& scene, double height) {
  // Bigger walkers keep further away: a quarter of the height in 1.7 m, bounded, plus 5 cm.
  const double q = height * 0.25 / 1.7;
  const double clearance = q >= 0.08 ? std::min(q, 0.5) + 0.05 : 0.13;
  std::vector<StageObstacle> obstacles;
  for (const StageProp& prop : scene.props) {
    if (prop.kind == "rug" || prop.kind == "stairs" || !prop.on.empty() || prop.height < 0.1) continue;
    // Small walkers pass under tables and chairs.
    if (isFurniture(prop.kind) && height < 0.7 * prop.height) continue;
    double footX = prop.width;
    double footZ = std::max(prop.depth, 0.1);
    if (prop.kind == "tree") footX = footZ = std::max(std::max(prop.width, prop.depth) * 0.15, 0.1);
    const double turn = prop.rotation * radiansPerDegree;
    obstacles.push_back({prop.name, prop.x, prop.z, std::cos(turn), std::sin(turn), clearance + footX / 2,
                         clearance + footZ / 2});
  }
  return obstacles;
}

bool StageObstacle::blocks(StagePoint a, StagePoint b) const {
  const Local la = local(*this, a);
  const Local lb = local(*this, b);
  const double du = lb.u - la.u;
  const double dv = lb.v - la.v;
  const double hx = halfX - graze;
  const double hz = halfZ - graze;
  // Liang-Barsky: clip the segment's parameter range against the four sides.
  double t0 = 0;
  double t1 = 1;
  const std::array<std::pair<double, double>, 4> sides = {
      {{-du, la.u + hx}, {du, hx - la.u}, {-dv, la.v + hz}, {dv, hz - la.v}}};
  for (const auto& [p, q] : sides) {
    if (std::abs(p) < 1e-12) {
      if (q < 0) return false;
      continue;
    }
    const double r = q / p;
    if (p < 0)
      t0 = std::max(t0, r);
    else
      t1 = std::min(t1, r);
  }
  return t1 - t0 > 0.000001;
}

std::vector<StagePoint> StageObstacle::detour(StagePoint from, StagePoint to) const {
  const double hx = halfX + cornerMargin;
  const double hz = halfZ + cornerMargin;
  const std::array<StagePoint, 6> nodes = {from,
                                           onFloor(*this, {hx, hz}),
                                           onFloor(*this, {hx, -hz}),
                                           onFloor(*this, {-hx, -hz}),
                                           onFloor(*this, {-hx, hz}),
                                           to};
  constexpr std::size_t start = 0;
  constexpr std::size_t goal = 5;
  constexpr double unreached = std::numeric_limits<double>::infinity();
  std::array<double, 6> best;
  best.fill(unreached);
  best[start] = 0;
  std::array<std::optional<std::size_t>, 6> previous;
  std::array<bool, 6> settled{};
  // Dijkstra over the two ends and the four corners; ties go to the lower node.
  while (true) {
    std::optional<std::size_t> next;
    for (std::size_t n = 0; n < nodes.size(); ++n)
      if (!settled[n] && best[n] < unreached && (!next || best[n] < best[*next])) next = n;
    if (!next || *next == goal) break;
    const std::size_t here = *next;
    settled[here] = true;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      if (settled[n] || blocks(nodes[here], nodes[n])) continue;
      const double through = best[here] + distance(nodes[here], nodes[n]);
      if (through < best[n]) {
        best[n] = through;
        previous[n] = here;
      }
    }
  }
  std::vector<StagePoint> corners;
  if (!previous[goal] || *previous[goal] == start) return corners;
  for (std::size_t n = *previous[goal]; n != start; n = *previous[n]) corners.push_back(nodes[n]);
  std::reverse(corners.begin(), corners.end());
  return corners;
}

StageBlocking avoidingObstacles(const StageBlocking& blocking, const StageSet* scene) {
  if (!scene || scene->props.empty() || blocking.actors.empty()) return blocking;
  const double half = scene->half();
  StageBlocking result = blocking;
  for (StageActor& actor : result.actors) {
    const StageSize* size = scene->size(actor.name);
    const bool character = actor.kind == "character";
    std::vector<StageObstacle> obstacles;
    if (character) {
      obstacles = StageObstacle::all(*scene, actor.height ? *actor.height : size ? size->height : 1.7);
    } else {
      // Objects stand on furniture as they please, and clear of everything else.
      obstacles = StageObstacle::all(*scene, objectClearanceHeight);
      std::erase_if(obstacles, [&](const StageObstacle& o) {
        const StageProp* prop = scene->prop(o.name);
        return prop && isFurniture(prop->kind);
      });
    }
    if (obstacles.empty()) continue;

    std::vector<StageKey> pushed;
    pushed.reserve(actor.keys.size());
    for (const StageKey& key : actor.keys) pushed.push_back(pushedOut(key, obstacles, half));
    if (!character || pushed.empty()) {
      actor.keys = std::move(pushed);
      continue;
    }

    std::vector<StageKey> keys = {pushed.front()};
    for (std::size_t i = 1; i < pushed.size(); ++i) {
      const StageKey& a = pushed[i - 1];
      const StageKey& b = pushed[i];
      // The actor may walk into the piece it rests on at either end.
      std::vector<const StageObstacle*> inTheWay;
      for (const StageObstacle& o : obstacles)
        if (o.name != a.on && o.name != b.on) inTheWay.push_back(&o);
      const std::vector<StagePoint> path = route({a.x, a.z}, {b.x, b.z}, inTheWay);
      if (path.size() >= 3) {
        std::vector<double> lengths;
        double total = 0;
        for (std::size_t k = 1; k < path.size(); ++k) {
          lengths.push_back(distance(path[k - 1], path[k]));
          total += lengths.back();
        }
        total = std::max(total, 0.000001);
        double walked = 0;
        for (std::size_t k = 1; k + 1 < path.size(); ++k) {
          walked += lengths[k - 1];
          keys.push_back(StageKey{a.t + (b.t - a.t) * walked / total, path[k].x, path[k].z,
                                  facingToward(path[k], path[k + 1]), a.posture, std::nullopt});
        }
      }
      keys.push_back(b);
    }
    actor.keys = std::move(keys);
  }
  return result;
}

}  // namespace vb
