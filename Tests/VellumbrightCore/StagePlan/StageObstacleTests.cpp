#include "VellumbrightCore/StagePlan/StageObstacle.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace vb {
namespace {

constexpr double near = 1e-9;

StageProp piece(std::string name, std::string kind, double width, double height, double depth, double x = 0,
                double z = 0, double rotation = 0, std::string on = "") {
  return StageProp{std::move(name), std::move(kind), width, height, depth, x, z, rotation, std::move(on)};
}

StageSet setOf(std::vector<StageProp> props) {
  StageSet set;
  set.id = "scene-1";
  set.number = 1;
  set.stageSize = 10;
  set.props = std::move(props);
  return set;
}

StageKey key(double t, double x, double z, double facing = 0, std::optional<std::string> posture = std::nullopt,
             std::optional<std::string> on = std::nullopt) {
  return StageKey{t, x, z, facing, std::move(posture), std::move(on)};
}

StageBlocking blockingOf(std::vector<StageActor> actors) {
  StageBlocking blocking;
  blocking.takeID = "t1";
  blocking.duration = 4;
  blocking.camera = StageCamera::standard();
  blocking.actors = std::move(actors);
  return blocking;
}

StageActor walker(std::string kind, std::vector<StageKey> keys, std::optional<double> height = std::nullopt) {
  StageActor actor{"Anna", std::move(kind), "", std::move(keys), height, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (actor.kind == "object") actor.name = "cup";
  return actor;
}

TEST(StageObstacle, WhatBlocksAWalker) {
  const StageSet set = setOf({
      piece("chair", "chair", 0.5, 0.9, 0.5),
      piece("rug", "rug", 3, 0.2, 2),
      piece("steps", "stairs", 1, 1, 2),
      piece("vase", "generic", 0.2, 0.4, 0.2, 0, 0, 0, "chair"),
      piece("mat", "generic", 2, 0.05, 2),
      piece("oak", "tree", 2, 5, 1),
      piece("wall", "wall", 4, 2.5, 0.05, 1, 2, 30),
  });
  struct Case {
    const char* name;
    double height;
    std::vector<std::string> names;
    double clearance;
  };
  const std::vector<Case> cases = {
      {"a grown-up", 1.7, {"chair", "oak", "wall"}, 0.30},
      {"a child passes under the chair", 0.6, {"oak", "wall"}, 0.6 * 0.25 / 1.7 + 0.05},
      {"a cat keeps the least clearance", 0.3, {"oak", "wall"}, 0.13},
      {"a giant keeps the most", 10, {"chair", "oak", "wall"}, 0.55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<StageObstacle> obstacles = StageObstacle::all(set, c.height);
    std::vector<std::string> names;
    for (const StageObstacle& o : obstacles) names.push_back(o.name);
    ASSERT_EQ(names, c.names);
    const StageObstacle& oak = obstacles[names.size() - 2];
    // Only the trunk of a tree: 0.15 of its larger side.
    EXPECT_NEAR(oak.halfX, c.clearance + 0.15, near);
    EXPECT_NEAR(oak.halfZ, c.clearance + 0.15, near);
    const StageObstacle& wall = obstacles.back();
    EXPECT_NEAR(wall.halfX, c.clearance + 2, near);
    EXPECT_NEAR(wall.halfZ, c.clearance + 0.05, near) << "thin pieces count 0.1 deep";
    EXPECT_EQ(wall.x, 1);
    EXPECT_EQ(wall.z, 2);
    EXPECT_NEAR(wall.cos, std::sqrt(3) / 2, near);
    EXPECT_NEAR(wall.sin, 0.5, near);
  }
}

TEST(StageObstacle, SegmentsThatCrossAndSegmentsThatGraze) {
  // A 1 m box grown by 0.3 for a 1.7 m walker: sides at ±0.8.
  const StageObstacle box = StageObstacle::all(setOf({piece("box", "box", 1, 1, 1)}), 1.7).front();
  const StageObstacle turned = StageObstacle::all(setOf({piece("box", "box", 1, 1, 1, 0, 0, 45)}), 1.7).front();
  const StageObstacle wall = StageObstacle::all(setOf({piece("wall", "wall", 4, 2.5, 0.1, 0, 0, 90)}), 1.7).front();
  struct Case {
    const char* name;
    const StageObstacle& obstacle;
    StagePoint a;
    StagePoint b;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"straight through", box, {-2, 0}, {2, 0}, true},
      {"ending inside", box, {-2, 0.5}, {0, 0.5}, true},
      {"along a side", box, {-2, 0.8}, {2, 0.8}, false},
      {"touching a corner", box, {0, 1.6}, {1.6, 0}, false},
      {"cutting a corner", box, {0, 1.5}, {1.5, 0}, true},
      {"passing by", box, {-2, 1}, {2, 1}, false},
      {"short of it", box, {-2, 0}, {-0.9, 0}, false},
      {"a standing point outside", box, {1, 1}, {1, 1}, false},
      {"past the square but into its turned corner", turned, {1, -2}, {1, 2}, true},
      {"past the square", box, {1, -2}, {1, 2}, false},
      // Turned a quarter, the wall's width runs along z.
      {"across a turned wall", wall, {-3, 1.5}, {3, 1.5}, true},
      {"along a turned wall's end", wall, {-3, 2.5}, {3, 2.5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.obstacle.blocks(c.a, c.b), c.blocked);
    EXPECT_EQ(c.obstacle.blocks(c.b, c.a), c.blocked) << "either way";
  }
}

TEST(StageObstacle, DetoursRoundTheNearerCorners) {
  const StageObstacle box = StageObstacle::all(setOf({piece("box", "box", 1, 1, 1)}), 1.7).front();
  const std::vector<StagePoint> round = box.detour({0, -2}, {0, 2});
  ASSERT_EQ(round.size(), 2u);
  EXPECT_NEAR(round[0].x, 0.82, near);
  EXPECT_NEAR(round[0].z, -0.82, near);
  EXPECT_NEAR(round[1].x, 0.82, near);
  EXPECT_NEAR(round[1].z, 0.82, near);

  const std::vector<StagePoint> left = box.detour({-2, 0}, {0, 1});
  ASSERT_EQ(left.size(), 1u) << "one corner is enough";
  EXPECT_NEAR(left[0].x, -0.82, near);
  EXPECT_NEAR(left[0].z, 0.82, near);

  EXPECT_TRUE(box.detour({-2, 1}, {2, 1}).empty()) << "the straight way is free";
}

TEST(StageObstacle, KeysArePushedOutOfPieces) {
  const StageSet table = setOf({piece("table", "table", 2, 0.75, 1)});
  const StageSet pillar = setOf({piece("pillar", "pillar", 0.5, 2, 0.5), piece("bench", "bench", 2, 0.45, 0.5, 3, 0)});
  const StageSet pair = setOf({piece("a", "box", 1, 1, 1), piece("b", "box", 1, 1, 1, 1.2, 0)});
  const StageSet corner = setOf({piece("crate", "box", 1, 1, 1, 4.7, 0)});
  struct Case {
    const char* name;
    const StageSet& set;
    StageActor actor;
    StagePoint expected;
  };
  const std::vector<Case> cases = {
      {"to the nearer side of a table", table, walker("character", {key(0, 0, 0.7, 45, "sit")}), {0, 0.81}},
      {"a negative side", table, walker("character", {key(0, -1.2, -0.1)}), {-1.31, -0.1}},
      {"a small walker under the table", table, walker("character", {key(0, 0, 0.7)}, 0.5), {0, 0.7}},
      {"resting on the table", table, walker("character", {key(0, 0, 0.7, 0, std::nullopt, "table")}), {0, 0.7}},
      {"an object on furniture", pillar, walker("object", {key(0, 3, 0.1)}), {3, 0.1}},
      {"an object clear of a pillar", pillar, walker("object", {key(0, 0.1, 0)}), {0.81, 0}},
      {"the centre goes to the positive side", table, walker("character", {key(0, 0, 0)}), {0, 0.81}},
      {"three pushes at most, ending inside", pair, walker("character", {key(0, 0.3, 0)}), {0.81, 0}},
      {"kept on the stage", corner, walker("character", {key(0, 4.9, 0)}), {5, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StageBlocking blocking = blockingOf({c.actor});
    const StageBlocking moved = avoidingObstacles(blocking, &c.set);
    ASSERT_EQ(moved.actors[0].keys.size(), 1u);
    const StageKey& k = moved.actors[0].keys[0];
    EXPECT_NEAR(k.x, c.expected.x, near);
    EXPECT_NEAR(k.z, c.expected.z, near);
    const StageKey& before = c.actor.keys[0];
    EXPECT_EQ(k.t, before.t);
    EXPECT_EQ(k.facing, before.facing);
    EXPECT_EQ(k.posture, before.posture);
    EXPECT_EQ(k.on, before.on);
    StageBlocking same = moved;
    same.actors = blocking.actors;
    EXPECT_EQ(same, blocking) << "only keys change";
  }
}

TEST(StageObstacle, WalksGoRoundPieces) {
  const StageSet box = setOf({piece("box", "box", 1, 1, 1)});
  const StageBlocking crossing = blockingOf({walker("character", {key(0, 0, -2, 0, "walk"), key(4, 0, 2, 180)})});
  const StageBlocking routed = avoidingObstacles(crossing, &box);
  const std::vector<StageKey>& keys = routed.actors[0].keys;
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys.front(), crossing.actors[0].keys.front());
  EXPECT_EQ(keys.back(), crossing.actors[0].keys.back());
  // 1.4369 + 1.64 + 1.4369 m walked in 4 s; each waypoint faces the next point.
  EXPECT_NEAR(keys[1].t, 1.2734, 1e-4);
  EXPECT_NEAR(keys[1].x, 0.82, near);
  EXPECT_NEAR(keys[1].z, -0.82, near);
  EXPECT_NEAR(keys[1].facing, 0, near);
  EXPECT_EQ(keys[1].posture, "walk");
  EXPECT_EQ(keys[1].on, std::nullopt);
  EXPECT_NEAR(keys[2].t, 2.7266, 1e-4);
  EXPECT_NEAR(keys[2].x, 0.82, near);
  EXPECT_NEAR(keys[2].z, 0.82, near);
  EXPECT_NEAR(keys[2].facing, -34.796, 1e-3);

  struct Case {
    const char* name;
    StageBlocking blocking;
    const StageSet* set;
  };
  const StageSet empty = setOf({});
  const StageSet table = setOf({piece("table", "table", 2, 0.75, 1)});
  const std::vector<Case> unchanged = {
      {"an object is never routed", blockingOf({walker("object", {key(0, 0, -2), key(4, 0, 2)})}), &box},
      {"no set", crossing, nullptr},
      {"a set without pieces", crossing, &empty},
      {"no actors", blockingOf({}), &box},
      {"walking onto the table", blockingOf({walker("character", {key(0, 0, -2), key(4, 0, 0, 0, "stand", "table")})}),
       &table},
      {"walking off the table",
       blockingOf({walker("character", {key(0, 0, 0, 0, "stand", "table"), key(4, 0, 2), key(5, 3, 2)})}), &table},
      {"going past", blockingOf({walker("character", {key(0, -2, 1), key(4, 2, 1)})}), &box},
  };
  for (const Case& c : unchanged) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(avoidingObstacles(c.blocking, c.set), c.blocking);
  }

  // Two pieces in a row: each is gone round in turn.
  const StageSet two = setOf({piece("a", "box", 1, 1, 1, 0, -1.5), piece("b", "box", 1, 1, 1, 0, 1.5)});
  const StageBlocking longWalk = blockingOf({walker("character", {key(0, 0, -4), key(8, 0, 4)})});
  const std::vector<StageKey> path = avoidingObstacles(longWalk, &two).actors[0].keys;
  ASSERT_GE(path.size(), 4u);
  for (std::size_t i = 1; i < path.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(path[i].t, path[i - 1].t);
    for (const StageObstacle& o : StageObstacle::all(two, 1.7))
      EXPECT_FALSE(o.blocks({path[i - 1].x, path[i - 1].z}, {path[i].x, path[i].z})) << o.name;
  }
}

}  // namespace
}  // namespace vb
