#include "VellumbrightCore/StagePlan/StageMotion.hpp"

#include <gtest/gtest.h>

namespace vb {
namespace {

constexpr double near = 1e-9;

StageKey key(double t, double x, double z, double facing = 0, std::optional<std::string> posture = std::nullopt,
             std::optional<std::string> on = std::nullopt) {
  return StageKey{t, x, z, facing, std::move(posture), std::move(on)};
}

StageActor actor(std::string name, std::string kind, std::vector<StageKey> keys) {
  return StageActor{std::move(name), std::move(kind), "", std::move(keys), std::nullopt, std::nullopt,
                    std::nullopt,    std::nullopt,     std::nullopt};
}

StageProp prop(std::string name, std::string kind, double height, std::string on = "") {
  return StageProp{std::move(name), std::move(kind), 1, height, 1, 0, 0, 0, std::move(on)};
}

TEST(StageMotion, PoseTurnsTheShortWayAndHoldsTheEndKeys) {
  const StageActor turning = actor("Anna", "character",
                                   {key(1, 0, 0, 350, "sit", "bench"), key(3, 2, 4, 10), key(5, 2, 4, -170, "kneel")});
  // Before the first key: the key itself, its own time, posture and support.
  EXPECT_EQ(pose(turning, 0.5), turning.keys[0]);
  EXPECT_EQ(pose(turning, 9), turning.keys[2]);
  const StageKey middle = pose(turning, 2);
  EXPECT_EQ(middle, key(2, 1, 2, 360)) << "350 to 10 turns by +20 and reads 360 halfway";
  // -170 from 10 is 180 either way; the remainder keeps its sign, so the turn is -180.
  EXPECT_NEAR(pose(turning, 4).facing, -80, near);

  // Motion stands and faces where the pose does, at the keys' own times too (370, not 10).
  for (double t : {0.0, 1.0, 2.0, 3.0, 4.5, 5.0, 6.0}) {
    SCOPED_TRACE(t);
    const StageMotion now = motion(turning, t);
    const StageKey where = pose(turning, t);
    EXPECT_EQ(now.x, where.x);
    EXPECT_EQ(now.z, where.z);
    EXPECT_EQ(now.facing, where.facing);
  }
  EXPECT_EQ(motion(turning, 3).facing, 370);
  // More than a turn apart: only the remainder is turned (730 is 10 past 720, -800 is 80 short).
  EXPECT_NEAR(pose(actor("Bo", "character", {key(0, 0, 0, 0), key(2, 0, 0, 730)}), 1).facing, 5, near);
  EXPECT_NEAR(motion(actor("Bo", "character", {key(0, 0, 0, 0), key(2, 0, 0, -800)}), 1).facing, -40, near);

  const StageMotion nobody = motion(actor("Bo", "character", {}), 3);
  EXPECT_EQ(nobody, (StageMotion{0, 0, 0, "stand", std::nullopt, 0}));
  EXPECT_EQ(pose(actor("Bo", "character", {}), 3), key(3, 0, 0));
}

TEST(StageMotion, PostureFollowsTheSegmentsPace) {
  struct Case {
    const char* name;
    std::vector<StageKey> keys;
    double t;
    std::string posture;
  };
  const std::vector<Case> cases = {
      {"0.15 m is shuffling in place", {key(0, 0, 0, 0, "sit"), key(1, 0.15, 0)}, 0.5, "sit"},
      {"a walk key standing still", {key(0, 0, 0, 0, "walk"), key(1, 0, 0)}, 0.5, "stand"},
      {"0.16 m in a second walks", {key(0, 0, 0), key(1, 0.16, 0)}, 0.5, "walk"},
      {"3 m in a second runs", {key(0, 0, 0), key(1, 3, 0)}, 0.5, "run"},
      {"2.5 m in a second still walks", {key(0, 0, 0), key(1, 2.5, 0)}, 0.5, "walk"},
      {"the end key says run", {key(0, 0, 0), key(4, 1, 0, 0, "run")}, 2, "run"},
      {"the start key says run", {key(0, 0, 0, 0, "run"), key(4, 1, 0)}, 2, "run"},
      {"after the last key, at rest", {key(0, 0, 0), key(1, 3, 0, 0, "run")}, 2, "stand"},
      {"before the first key, its held posture", {key(1, 0, 0, 0, "crouch"), key(2, 3, 0)}, 0, "crouch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(motion(actor("Anna", "character", c.keys), c.t).posture, c.posture);
  }
}

TEST(StageMotion, AtAMiddleKeyTheNextSegmentBegins) {
  const StageActor walker =
      actor("Anna", "character", {key(0, 0, 0, 0, "sit", "chair"), key(2, 3, 4), key(4, 3, 4.1, 0, "kneel", "rug")});
  const StageMotion at = motion(walker, 2);
  EXPECT_NEAR(at.travelled, 5, near) << "the whole first segment";
  EXPECT_EQ(at.posture, "stand") << "the second segment is 0.1 m: at rest";
  EXPECT_EQ(at.on, std::nullopt);
  EXPECT_EQ(motion(walker, 1).posture, "walk");
  EXPECT_EQ(motion(walker, 1).on, "chair") << "the segment's start key rests on the chair";
  EXPECT_NEAR(motion(walker, 1).travelled, 2.5, near);
  EXPECT_NEAR(motion(walker, 3).travelled, 5.05, near);
  const StageMotion end = motion(walker, 4);
  EXPECT_NEAR(end.travelled, 5.1, near);
  EXPECT_EQ(end.posture, "kneel");
  EXPECT_EQ(end.on, "rug");
  EXPECT_EQ(motion(walker, 0).travelled, 0);

  // Two keys at one moment: the actor stands at the end of the first stretch that ends then,
  // has walked both, and moves on along the stretch after them.
  const StageActor jump = actor("Bo", "character", {key(0, 0, 0), key(2, 1, 0), key(2, 3, 0), key(4, 3, 2)});
  const StageMotion atJump = motion(jump, 2);
  EXPECT_EQ(atJump.x, pose(jump, 2).x);
  EXPECT_EQ(atJump.x, 1);
  EXPECT_NEAR(atJump.travelled, 3, near);
  EXPECT_EQ(atJump.posture, "walk");
  EXPECT_NEAR(motion(jump, 3).travelled, 4, near);
  EXPECT_NEAR(motion(jump, 3).x, 3, near);
}

TEST(StageMotion, CameraEasesBetweenKeys) {
  StageBlocking blocking;
  blocking.camera = StageCamera{1, 2, 3, 0, 1, 0};
  EXPECT_EQ(camera(blocking, 1), (StageCameraView{blocking.camera, 48})) << "no keys";
  blocking.cameraKeys = std::vector<StageCameraKey>{};
  EXPECT_EQ(camera(blocking, 1).fov, 48) << "empty keys";

  blocking.cameraKeys = std::vector<StageCameraKey>{{1, 0, 1, 8, 0, 1, 0, 40}, {3, 2, 3, 4, 1, 2, -1, 60}};
  EXPECT_EQ(camera(blocking, 2), (StageCameraView{{1, 2, 6, 0.5, 1.5, -0.5}, 50})) << "exactly halfway";
  EXPECT_EQ(camera(blocking, 0), (StageCameraView{{0, 1, 8, 0, 1, 0}, 40}));
  EXPECT_EQ(camera(blocking, 7), (StageCameraView{{2, 3, 4, 1, 2, -1}, 60}));
  // Eased: a quarter of the time covers less than a quarter of the way (5/32).
  EXPECT_NEAR(camera(blocking, 1.5).camera.x, 2 * 0.15625, near);
}

TEST(StageMotion, DimensionsFallBackToTheSceneAndThenToDefaults) {
  StageSet scene;
  scene.sizes = {StageSize{"Anna", "character", 1.5, 0, 0}, StageSize{"cup", "object", 0.1, 0.08, 0},
                 StageSize{"crate", "object", 0.4, 0, 0}};
  StageActor tall = actor("Bo", "character", {});
  tall.height = 2;
  tall.width = 5;
  StageActor box = actor("box", "object", {});
  box.height = 0.3;
  box.width = 0.6;
  struct Case {
    const char* name;
    StageActor actor;
    const StageSet* scene;
    StageDimensions expected;
  };
  const std::vector<Case> cases = {
      {"character with no height anywhere", actor("Anna", "character", {}), nullptr, {0.476, 1.7, 0.306}},
      {"character sized by the scene", actor("Anna", "character", {}), &scene, {0.42, 1.5, 0.27}},
      {"character's own width is not used", tall, &scene, {0.56, 2, 0.36}},
      {"object with nothing known", actor("lamp", "object", {}), &scene, {0.5, 0.5, 0.5}},
      {"object's depth falls back to its width", actor("cup", "object", {}), &scene, {0.08, 0.1, 0.08}},
      {"object's size entry without width", actor("crate", "object", {}), &scene, {0.4, 0.4, 0.4}},
      {"object's own sizes", box, &scene, {0.6, 0.3, 0.6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StageDimensions got = dimensions(c.actor, c.scene);
    EXPECT_NEAR(got.width, c.expected.width, near);
    EXPECT_NEAR(got.height, c.expected.height, near);
    EXPECT_NEAR(got.depth, c.expected.depth, near);
  }
}

TEST(StageMotion, SeatsTopsAndBases) {
  StageSet scene;
  scene.props = {prop("high chair", "chair", 0.8), prop("low chair", "chair", 0.5), prop("tiny chair", "chair", 0.2),
                 prop("sofa", "sofa", 0.9),        prop("desk", "desk", 0.75),      prop("lamp", "generic", 0.4, "desk"),
                 prop("mirror", "generic", 1, "mirror"), prop("a", "box", 1, "b"), prop("b", "box", 1, "a"),
                 prop("floating", "box", 1, "nothing")};
  struct Case {
    const char* name;
    std::optional<double> got;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"chair 0.8 seat", scene.seat("high chair"), 0.4},
      {"chair 0.5 seat", scene.seat("low chair"), 0.3},
      {"chair 0.2 seat", scene.seat("tiny chair"), 0.2},
      {"sofa 0.9 seat", scene.seat("sofa"), 0.45},
      {"desk seat is its top", scene.seat("desk"), 0.75},
      {"lamp on the desk", scene.top("lamp"), 1.15},
      {"a piece on itself stands on the floor", scene.top("mirror"), 1},
      // Six supports of 1 m, then the loop ends.
      {"a loop of pieces", scene.top("a"), 7},
      {"on a piece that is not there", scene.top("floating"), 1},
      {"no such piece", scene.top("nothing"), std::nullopt},
      {"no such seat", scene.seat("nothing"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.got.has_value(), c.expected.has_value());
    if (c.got) {
      EXPECT_NEAR(*c.got, *c.expected, near);
    }
  }
  EXPECT_EQ(scene.base(*scene.prop("a")), 6);
  EXPECT_EQ(StageProp({"t", "table", 2, 1, 3, 0, 0, 0, ""}).reach(), 1.5);
}

TEST(StageMotion, ElevationAndCarrier) {
  StageSet scene;
  scene.props = {prop("table", "table", 0.75), prop("chair", "chair", 0.9)};
  StageBlocking blocking;
  blocking.actors = {
      actor("Anna", "character", {key(0, 0, 0, 0, "sit", "chair"), key(2, 0, 0, 0, std::nullopt, "table")}),
      actor("tray", "object", {key(0, 0, 0, 0, std::nullopt, "table")}),
      actor("cup", "object", {key(0, 0, 0, 0, std::nullopt, "tray")}),
      actor("spoon", "object", {key(0, 0, 0, 0, std::nullopt, "cup")}),
      actor("crumb", "object", {key(0, 0, 0, 0, std::nullopt, "spoon")}),
      actor("speck", "object", {key(0, 0, 0, 0, std::nullopt, "crumb")}),
      actor("book", "object", {key(0, 0, 0, 0, std::nullopt, "Anna")}),
      actor("Bo", "character", {key(0, 0, 0, 0, std::nullopt, "Bo")}),
      actor("note", "object", {key(0, 0, 0, 0, std::nullopt, "Cleo")}),
  };
  const auto& a = blocking.actors;
  struct Case {
    const char* name;
    const StageActor& actor;
    double t;
    double elevation;
  };
  const std::vector<Case> cases = {
      {"sitting on the chair's seat", a[0], 0, 0.45},
      {"standing on the table's top", a[0], 2, 0.75},
      {"object on the table", a[1], 0, 0.75},
      {"object on an object", a[2], 0, 1.25},
      {"three objects high", a[3], 0, 1.75},
      {"four objects high", a[4], 0, 2.25},
      // The chain is followed three levels deep; the step below that counts as the floor.
      {"five objects high", a[5], 0, 2.0},
      {"in a character's hands", a[6], 0, 0},
      {"on itself", a[7], 0, 0},
      {"on something not there", a[8], 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(elevation(blocking, c.actor, c.t, &scene), c.elevation, near);
  }
  EXPECT_NEAR(elevation(blocking, a[1], 0, nullptr), 0, near) << "without a set the table is not there";

  EXPECT_EQ(carrier(blocking, a[6], 0), &a[0]);
  EXPECT_EQ(carrier(blocking, a[1], 0), nullptr) << "on a piece, not in hands";
  EXPECT_EQ(carrier(blocking, a[8], 0), nullptr) << "no such character";
  EXPECT_EQ(carrier(blocking, a[7], 0), nullptr) << "characters are never carried";
}

}  // namespace
}  // namespace vb
