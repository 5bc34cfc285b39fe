#include "VellumbrightCore/StagePlan/StageAutomatic.hpp"

#include <gtest/gtest.h>

namespace vb {
namespace {

constexpr double near = 1e-9;

struct Place {
  double x;
  double z;
  double facing;
};

void expectStill(const StageActor& actor, const Place& place, double duration) {
  ASSERT_EQ(actor.keys.size(), 2u);
  EXPECT_EQ(actor.keys[0].t, 0);
  EXPECT_EQ(actor.keys[1].t, duration);
  for (const StageKey& key : actor.keys) {
    EXPECT_NEAR(key.x, place.x, 1e-3);
    EXPECT_NEAR(key.z, place.z, 1e-3);
    EXPECT_NEAR(key.facing, place.facing, 1e-3);
    EXPECT_EQ(key.posture, std::nullopt);
    EXPECT_EQ(key.on, std::nullopt);
  }
}

StageTake takeOf(const std::string& id, double start, double end, std::vector<std::string> characters,
                 std::vector<std::string> objects, const std::string& role = "") {
  StageTake take;
  take.id = id;
  take.number = 5;
  take.start = start;
  take.end = end;
  take.role = role;
  take.characters = std::move(characters);
  take.objects = std::move(objects);
  return take;
}

TEST(StageAutomatic, ListenersBehindAndObjectsAtTheSides) {
  const StageBlocking three = automatic("t1", 4, 3, std::nullopt, {"Ann", "Bob", "Cy"}, {"cup", "lamp", "rug"}, 1'800'000'000);
  ASSERT_EQ(three.actors.size(), 6u);
  // Angles 45°, 90° and 135° on the half ellipse behind the speaker's place.
  expectStill(three.actors[0], {-1.8385, -1.1314, 50.207}, 3);
  expectStill(three.actors[1], {0, -1.6, 0}, 3);
  expectStill(three.actors[2], {1.8385, -1.1314, -50.207}, 3);
  expectStill(three.actors[3], {-2.4, 1.8, 0}, 3);
  expectStill(three.actors[4], {2.4, 1.8, 0}, 3);
  expectStill(three.actors[5], {-3.5, 2.4, 0}, 3);
  EXPECT_EQ(three.actors[1].kind, "character");
  EXPECT_EQ(three.actors[1].action, "listens");
  EXPECT_EQ(three.actors[5].kind, "object");
  EXPECT_EQ(three.actors[5].action, "");
  EXPECT_EQ(three.takeID, "t1");
  EXPECT_EQ(three.number, 4);
  EXPECT_EQ(three.camera, StageCamera::standard());
  EXPECT_EQ(three.source, "automatic");
  EXPECT_EQ(three.createdAt, 1'800'000'000);
  EXPECT_EQ(three.setting, "");
  EXPECT_EQ(three.groups, std::nullopt);
  EXPECT_EQ(three.cameraKeys, std::nullopt);

  // A speaker listed twice among two listeners: the speaker steps toward the camera, the two
  // others stand at 60° and 120° facing the speaker.
  const StageBlocking spoken = automatic("t2", 1, 2, "Ann", {"Ann", "Bob", "Ann", "Cy"}, {}, 0);
  ASSERT_EQ(spoken.actors.size(), 3u);
  const StageActor& speaker = spoken.actors[0];
  EXPECT_EQ(speaker.name, "Ann");
  EXPECT_EQ(speaker.action, "speaks");
  ASSERT_EQ(speaker.keys.size(), 2u);
  EXPECT_EQ(speaker.keys[0], (StageKey{0, 0, 0.4, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(speaker.keys[1], (StageKey{2, 0, 0.8, 0, std::nullopt, std::nullopt}));
  expectStill(spoken.actors[1], {-1.3, -1.3856, 36.056}, 2);
  expectStill(spoken.actors[2], {1.3, -1.3856, -36.056}, 2);
  EXPECT_NEAR(spoken.actors[1].keys[0].z, -1.6 * std::sqrt(3.0) / 2, near);

  const StageBlocking alone = automatic("t3", 1, 2, "Zed", {}, {}, 0);
  ASSERT_EQ(alone.actors.size(), 1u);
  EXPECT_EQ(alone.actors[0].id(), "character:Zed");
}

TEST(StageAutomatic, FittedToATakeThatChanged) {
  StageBlocking planned = automatic("t1", 1, 6, std::nullopt, {"Ann", "Bob"}, {}, 100);
  planned.actors[0].keys.insert(planned.actors[0].keys.begin() + 1, StageKey{5.9, 1, 1, 0, "walk", std::nullopt});
  planned.cameraKeys = std::vector<StageCameraKey>{{6, 0, 2, 8, 0, 1, 0, 40}};
  planned.shot = "wide";

  const StageBlocking halved = fitted(planned, takeOf("t9", 10, 13, {"Ann", "Bob"}, {}));
  EXPECT_EQ(halved.takeID, "t1");
  EXPECT_EQ(halved.number, 5);
  EXPECT_EQ(halved.duration, 3);
  EXPECT_NEAR(halved.actors[0].keys[1].t, 2.95, near);
  EXPECT_EQ(halved.actors[0].keys[2].t, 3);
  EXPECT_EQ((*halved.cameraKeys)[0].t, 3);
  EXPECT_EQ(halved.shot, std::optional<std::string>("wide"));
  EXPECT_EQ(halved.createdAt, 100);

  StageBlocking unchanged = fitted(planned, takeOf("t1", 0, 6.04, {"Ann", "Bob"}, {}));
  unchanged.number = planned.number;
  EXPECT_EQ(unchanged, planned);

  EXPECT_EQ(fitted(planned, takeOf("t1", 4, 4.1, {"Ann", "Bob"}, {})).duration, 0.2);

  // Bob left, Cy and a lamp came: Ann keeps her path, Cy stands where the layout of all of the
  // take's characters puts the second listener, the lamp at the first object place.
  const StageBlocking recast = fitted(planned, takeOf("t1", 0, 6, {"Ann", "Cy"}, {"lamp"}));
  ASSERT_EQ(recast.actors.size(), 3u);
  EXPECT_EQ(recast.actors[0], planned.actors[0]);
  EXPECT_EQ(recast.actors[1].id(), "character:Cy");
  expectStill(recast.actors[1], {1.3, -1.3856, -36.056}, 6);
  EXPECT_EQ(recast.actors[2].id(), "object:lamp");
  expectStill(recast.actors[2], {-2.4, 1.8, 0}, 6);
}

TEST(StageAutomatic, ContinuesFromWherePreviousTakeLeftEachActor) {
  StageBlocking previous = automatic("t0", 1, 4, std::nullopt, {"Ann", "Bob"}, {"lamp"}, 0);
  previous.actors[0].keys.back() = StageKey{4, 1, 2, 90, "sit", "Bench"};
  previous.actors[1].keys.back() = StageKey{4, -2, 0.5, 45, "walk", std::nullopt};

  StageBlocking next = automatic("t1", 2, 3, std::nullopt, {"Ann", "Bob", "Cy"}, {}, 0);
  next.actors[0].keys[1].facing = 10;  // Ann stays put but turns
  next.actors[1].keys[1] = StageKey{3, 2, 2, 0, "walk", std::nullopt};  // Bob walks away
  next.actors.push_back(StageActor{"Dee", "character", "", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt});
  const StageBlocking continued = continuing(next, previous);

  const StageActor& ann = continued.actors[0];
  EXPECT_EQ(ann.keys[0], (StageKey{0, 1, 2, 90, "sit", "Bench"}));
  EXPECT_EQ(ann.keys[1], (StageKey{3, 1, 2, 10, std::nullopt, "Bench"})) << "a still actor stays where it began";

  const StageActor& bob = continued.actors[1];
  EXPECT_EQ(bob.keys[0], (StageKey{0, -2, 0.5, 45, "stand", std::nullopt}));
  EXPECT_EQ(bob.keys[1], next.actors[1].keys[1]) << "a moving actor keeps its own path";

  EXPECT_EQ(continued.actors[2], next.actors[2]) << "no namesake in the previous take";
  EXPECT_EQ(continued.actors[3], next.actors[3]) << "no keys";
  EXPECT_EQ(continued.takeID, "t1");
}

}  // namespace
}  // namespace vb
