#include "VellumbrightCore/StagePlan/StageBlockingValidation.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/StagePlan/StageAutomatic.hpp"

namespace vb {
namespace {

using nlohmann::json;

constexpr double made = 1'800'000'000;

// A 4 s take spoken by Anna; Janus is both a character and an object of it.
StageTake study() {
  StageTake take;
  take.id = "t1";
  take.number = 7;
  take.start = 10;
  take.end = 14;
  take.role = "Anna";
  take.characters = {"Anna", "Bo", "Janus"};
  take.objects = {"cup", "tray", "Janus"};
  return take;
}

// A 10 m stage with a desk 1 m wide and 2 m deep at (3, 0).
StageSet studySet() {
  StageSet set;
  set.id = "scene-1";
  set.number = 1;
  set.setting = "The study at night.";
  set.stageSize = 10;
  set.props = {StageProp{"desk", "desk", 1, 0.75, 2, 3, 0, 0, ""}};
  set.sizes = {StageSize{"tray", "object", 0.05, 0.6, 0.4}};
  return set;
}

json answerWith(const json& actors) { return {{"actors", actors}}; }

const StageActor* named(const StageBlocking& blocking, const std::string& name) {
  for (const StageActor& actor : blocking.actors)
    if (actor.name == name) return &actor;
  return nullptr;
}

StageKey key(double t, double x, double z, double facing = 0, std::optional<std::string> posture = std::nullopt,
             std::optional<std::string> on = std::nullopt) {
  return StageKey{t, x, z, facing, std::move(posture), std::move(on)};
}

TEST(StageBlockingValidation, KeysAreClampedAndCoverTheWholeTake) {
  const StageSet scene = studySet();
  struct Case {
    const char* name;
    std::string actor;
    json keys;
    std::vector<StageKey> expected;
  };
  const std::vector<Case> cases = {
      {"a single key in the middle", "Anna", {{{"t", 2}, {"x", 1}, {"z", 1}}},
       {key(0, 1, 1), key(2, 1, 1), key(4, 1, 1)}},
      {"before the start", "Anna", {{{"t", -1}, {"x", 1}, {"z", 1}}}, {key(0, 1, 1), key(4, 1, 1)}},
      {"after the end", "Anna", {{{"t", 99}, {"x", 1}, {"z", 1}}}, {key(0, 1, 1), key(4, 1, 1)}},
      {"off the stage", "Anna", {{{"t", 0}, {"x", 50}, {"z", -6}}, {{"t", 4}, {"x", -5.5}, {"z", 5}}},
       {key(0, 5, -5), key(4, -5, 5)}},
      {"turned round more than once", "Anna", {{{"t", 0}, {"x", 0}, {"z", 0}, {"facing", -450}}, {{"t", 4}, {"x", 0}, {"z", 0}, {"facing", 730}}},
       {key(0, 0, 0, -90), key(4, 0, 0, 10)}},
      {"keys sorted by time, ties in order", "Anna",
       {{{"t", 3}, {"x", 3}, {"z", 0}}, {{"t", 1}, {"x", 1}, {"z", 0}}, {{"t", 1}, {"x", 2}, {"z", 0}}},
       {key(0, 1, 0), key(1, 1, 0), key(1, 2, 0), key(3, 3, 0), key(4, 3, 0)}},
      {"postures from the list only", "Anna",
       {{{"t", 0}, {"x", 0}, {"z", 0}, {"posture", "sit"}}, {{"t", 4}, {"x", 0}, {"z", 0}, {"posture", "dance"}}},
       {key(0, 0, 0, 0, "sit"), key(4, 0, 0)}},
      {"a key missing z is ignored", "Anna",
       {{{"t", 0}, {"x", 2}}, {{"t", 1}, {"x", 2}, {"z", "1"}}, {{"t", 4}, {"x", 1}, {"z", 1}}},
       {key(0, 1, 1), key(4, 1, 1)}},
      {"on the desk, within its reach", "Anna", {{{"t", 0}, {"x", -4}, {"z", 4}, {"on", "desk"}}},
       {key(0, 2, 1, 0, std::nullopt, "desk"), key(4, 2, 1, 0, std::nullopt, "desk")}},
      {"an object in a character's hands", "cup", {{{"t", 0}, {"x", 1}, {"z", 1}, {"on", "Anna"}}},
       {key(0, 1, 1, 0, std::nullopt, "Anna"), key(4, 1, 1, 0, std::nullopt, "Anna")}},
      {"a character on a character", "Bo", {{{"t", 0}, {"x", 1}, {"z", 1}, {"on", "Anna"}}},
       {key(0, 1, 1), key(4, 1, 1)}},
      {"on itself or on nothing known", "Bo",
       {{{"t", 0}, {"x", 1}, {"z", 1}, {"on", "Bo"}}, {{"t", 4}, {"x", 1}, {"z", 1}, {"on", "piano"}}},
       {key(0, 1, 1), key(4, 1, 1)}},
      // The tray's size entry is 0.6 by 0.4: the cup stays within 0.3 of its first key.
      {"an object on an object", "cup", {{{"t", 0}, {"x", -2}, {"z", 2}, {"on", "tray"}}},
       {key(0, -1.3, 1.3, 0, std::nullopt, "tray"), key(4, -1.3, 1.3, 0, std::nullopt, "tray")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = answerWith({{{"name", "tray"}, {"keys", {{{"t", 0}, {"x", -1}, {"z", 1}}}}},
                                    {{"name", c.actor}, {"keys", c.keys}}});
    const StageBlocking blocking = validated(answer, study(), &scene, "gpt-5", made);
    ASSERT_NE(named(blocking, c.actor), nullptr);
    EXPECT_EQ(named(blocking, c.actor)->keys, c.expected);
  }

  // A prop 0.04 m across still lets a key stand 0.05 m from its centre.
  StageSet tiny = studySet();
  tiny.props[0].width = tiny.props[0].depth = 0.04;
  const StageBlocking onTiny = validated(answerWith({{{"name", "Anna"}, {"keys", {{{"t", 0}, {"x", 0}, {"z", 0}, {"on", "desk"}}}}}}),
                                         study(), &tiny, "m", made);
  EXPECT_NEAR(named(onTiny, "Anna")->keys[0].x, 2.95, 1e-12);
}

TEST(StageBlockingValidation, ActorsAreTheTakesCast) {
  const StageSet scene = studySet();
  const json answer = answerWith({
      {{"name", "Stranger"}, {"keys", {{{"t", 0}, {"x", 1}, {"z", 1}}}}},
      {{"name", "Janus"}, {"keys", {{{"t", 0}, {"x", 1}, {"z", 1}}}}, {"width", 3}, {"height", 12}},
      {{"name", "Bo"}, {"keys", {{{"t", 0}, {"x", 1}}}}},
      {{"name", "Bo"}, {"keys", {{{"t", 0}, {"x", 2}, {"z", 2}}}}, {"action", "waits"}},
      {{"name", "Bo"}, {"keys", {{{"t", 0}, {"x", 3}, {"z", 3}}}}, {"action", "second"}},
      {{"name", "cup"}, {"keys", {{{"t", 0}, {"x", 0}, {"z", 0}}, "late"}}},
      {{"name", "tray"}, {"keys", {{{"t", 0}, {"x", 0}, {"z", 0}}}}, {"height", 25}, {"width", 0.001}, {"depth", -1}},
  });
  const StageBlocking blocking = validated(answer, study(), &scene, "gpt-5", made);
  std::vector<std::string> ids;
  for (const StageActor& actor : blocking.actors) ids.push_back(actor.id());
  // Accepted actors in answer order, then the automatic layout's for the rest (the speaker too).
  EXPECT_EQ(ids, (std::vector<std::string>{"character:Janus", "character:Bo", "object:tray", "character:Anna",
                                           "object:cup"}));
  const StageActor& janus = *named(blocking, "Janus");
  EXPECT_EQ(janus.height, 8);
  EXPECT_EQ(janus.width, std::nullopt) << "a character's width is not read";
  EXPECT_EQ(named(blocking, "Bo")->action, "waits") << "the first with usable keys counts";
  const StageActor& tray = *named(blocking, "tray");
  EXPECT_EQ(tray.height, 20);
  EXPECT_EQ(tray.width, 0.005);
  EXPECT_EQ(tray.depth, std::nullopt);

  const StageBlocking layout = automatic("t1", 7, 4, std::string("Anna"), study().characters, study().objects, made);
  EXPECT_EQ(*named(blocking, "Anna"), *named(layout, "Anna"));
  EXPECT_EQ(*named(blocking, "cup"), *named(layout, "cup")) << "one key that is no object spoils the list";
}

TEST(StageBlockingValidation, NotesAndHeights) {
  struct Case {
    const char* name;
    json actor;
    std::optional<double> height;
    std::string action;
    std::optional<std::string> path;
    std::optional<std::string> group;
  };
  const std::string longPath = "  " + std::string(410, 'p');
  const std::vector<Case> cases = {
      {"nothing given", json::object(), std::nullopt, "", std::nullopt, std::nullopt},
      {"tiny height", {{"height", 0.001}}, 0.005, "", std::nullopt, std::nullopt},
      {"no height at zero", {{"height", 0}}, std::nullopt, "", std::nullopt, std::nullopt},
      {"negative height", {{"height", -2}}, std::nullopt, "", std::nullopt, std::nullopt},
      {"height as text", {{"height", "1.8"}}, std::nullopt, "", std::nullopt, std::nullopt},
      {"notes trimmed", {{"action", " sits "}, {"path", "\n Across. \n"}, {"group", "\u2003table "}}, std::nullopt,
       " sits ", "Across.", "table"},
      {"blank notes", {{"path", "  "}, {"group", "\t"}}, std::nullopt, "", std::nullopt, std::nullopt},
      {"path cut before trimming", {{"path", longPath}}, std::nullopt, "", std::string(398, 'p'), std::nullopt},
      {"group cut after trimming", {{"group", "  " + std::string(70, 'g')}}, std::nullopt, "", std::nullopt,
       std::string(60, 'g')},
      {"long action", {{"action", std::string(250, 'a')}}, std::nullopt, std::string(200, 'a'), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json actor = c.actor;
    actor["name"] = "Bo";
    actor["keys"] = {{{"t", 0}, {"x", 0}, {"z", 0}}};
    const StageBlocking blocking = validated(answerWith(json::array({actor})), study(), nullptr, "m", made);
    const StageActor& bo = *named(blocking, "Bo");
    EXPECT_EQ(bo.height, c.height);
    EXPECT_EQ(bo.action, c.action);
    EXPECT_EQ(bo.path, c.path);
    EXPECT_EQ(bo.group, c.group);
  }
}

TEST(StageBlockingValidation, CameraSettingAndGroups) {
  const StageSet scene = studySet();
  struct Case {
    const char* name;
    json camera;
    StageCamera expected;
  };
  const std::vector<Case> cases = {
      {"within 1 m of its target on the floor", {{"x", 0}, {"y", 2}, {"z", 0.5}, {"targetX", 0}, {"targetY", 1}, {"targetZ", 0}},
       StageCamera::standard()},
      {"no camera", nullptr, StageCamera::standard()},
      {"not an object", "wide", StageCamera::standard()},
      {"clamped", {{"x", 40}, {"y", 0.1}, {"z", -2}, {"targetX", -9}, {"targetY", 7}, {"targetZ", 1}},
       StageCamera{13, 0.3, -2, -5, 4, 1}},
      {"defaults for what is missing", {{"x", 2}, {"y", "high"}}, StageCamera{2, 3.2, 9, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = answerWith(json::array());
    if (!c.camera.is_null()) answer["camera"] = c.camera;
    EXPECT_EQ(validated(answer, study(), &scene, "m", made).camera, c.expected);
  }

  // No usable actor: the automatic layout's actors, with the model's camera and setting.
  const json answer = {{"actors", {{{"name", "Anna"}, {"keys", json::array()}}, "Bo"}},
                       {"camera", {{"x", 2}, {"y", 1.5}, {"z", 5}, {"targetX", 0}, {"targetY", 1}, {"targetZ", 0}}},
                       {"setting", "Rain on the windows."},
                       {"groups", {{{"name", "desk things"}, {"members", {"desk", "cup", "piano"}}}, {{"name", "none"}, {"members", {"piano"}}}}}};
  const StageBlocking blocking = validated(answer, study(), &scene, "gpt-5", made);
  const StageBlocking layout = automatic("t1", 7, 4, std::string("Anna"), study().characters, study().objects, made);
  EXPECT_EQ(blocking.actors, layout.actors);
  EXPECT_EQ(blocking.camera, (StageCamera{2, 1.5, 5, 0, 1, 0}));
  EXPECT_EQ(blocking.setting, "Rain on the windows.");
  EXPECT_EQ(blocking.groups, (std::vector<StageGroup>{{"desk things", {"desk", "cup"}, ""}}));
  EXPECT_EQ(blocking.takeID, "t1");
  EXPECT_EQ(blocking.number, 7);
  EXPECT_EQ(blocking.duration, 4);
  EXPECT_EQ(blocking.source, "gpt-5");
  EXPECT_EQ(blocking.createdAt, made);
  EXPECT_EQ(blocking.shot, std::nullopt);
  EXPECT_EQ(blocking.cameraKeys, std::nullopt);

  const StageBlocking plain = validated(json::object(), study(), &scene, "m", made);
  EXPECT_EQ(plain.setting, "The study at night.") << "the set's setting";
  EXPECT_EQ(plain.groups, std::nullopt) << "no groups is no list";
  EXPECT_EQ(validated({{"setting", std::string(250, 's')}}, study(), nullptr, "m", made).setting, std::string(200, 's'));
  EXPECT_EQ(validated({{"setting", 3}}, study(), nullptr, "m", made).setting, "");

  StageTake instant = study();
  instant.end = instant.start;
  EXPECT_EQ(validated(json::object(), instant, nullptr, "m", made).duration, 0.2);
}

TEST(StageBlockingValidation, CameraPath) {
  StageBlocking base = automatic("t1", 7, 4, std::string("Anna"), {"Anna"}, {}, made);
  base.camera = StageCamera{1, 2, 6, 0, 1, 0};
  base.shot = "wide";
  base.cameraMove = "still";
  const StageSet scene = studySet();
  struct Case {
    const char* name;
    json key;
    StageCameraKey expected;
  };
  const std::vector<Case> cases = {
      {"too low", {{"t", 0}, {"y", 0.05}}, {0, 1, 0.15, 6, 0, 1, 0, 48}},
      {"too high", {{"t", 0}, {"y", 20}}, {0, 1, 15, 6, 0, 1, 0, 48}},
      {"too narrow", {{"t", 0}, {"fov", 10}}, {0, 1, 2, 6, 0, 1, 0, 15}},
      {"too wide", {{"t", 0}, {"fov", 100}}, {0, 1, 2, 6, 0, 1, 0, 75}},
      {"far away", {{"t", 0}, {"x", -30}, {"z", 30}, {"targetX", 8}, {"targetY", -1}, {"targetZ", -8}},
       {0, -15, 2, 15, 5, 0, -5, 48}},
      {"0.3 m from its target", {{"t", 0}, {"x", 0}, {"y", 1}, {"z", 0.3}, {"targetX", 0}, {"targetY", 1}, {"targetZ", 0}},
       {0, 0, 1, 0.6, 0, 1, 0, 48}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageBlocking blocking = base;
    applyCamera(blocking, {{"cameraKeys", json::array({c.key})}, {"shot", "  close-up "}, {"move", "\n"}}, &scene);
    ASSERT_TRUE(blocking.cameraKeys);
    ASSERT_EQ(blocking.cameraKeys->size(), 2u);
    EXPECT_EQ(blocking.cameraKeys->front(), c.expected);
    StageCameraKey last = c.expected;
    last.t = 4;
    EXPECT_EQ(blocking.cameraKeys->back(), last);
    const StageCameraKey& e = c.expected;
    EXPECT_EQ(blocking.camera, (StageCamera{e.x, e.y, e.z, e.targetX, e.targetY, e.targetZ}));
    EXPECT_EQ(blocking.shot, "close-up");
    EXPECT_EQ(blocking.cameraMove, std::nullopt) << "a move of white space is no move";
  }

  // Keys in order, padded at both ends; the actors stay as they were.
  StageBlocking path = base;
  applyCamera(path,
              {{"cameraKeys", {{{"t", 3}, {"z", 4}}, {{"t", -2}, {"z", 8}}, {{"t", 2}, {"z", 5}}}},
               {"shot", std::string(130, 's')},
               {"move", "push in"}},
              nullptr);
  std::vector<std::pair<double, double>> times;
  for (const StageCameraKey& k : *path.cameraKeys) times.emplace_back(k.t, k.z);
  EXPECT_EQ(times, (std::vector<std::pair<double, double>>{{0, 8}, {2, 5}, {3, 4}, {4, 4}}));
  EXPECT_EQ(path.shot, std::string(120, 's'));
  EXPECT_EQ(path.cameraMove, "push in");
  EXPECT_EQ(path.actors, base.actors);

  // A shot of spaces is no shot: the earlier "wide" goes too.
  StageBlocking blank = base;
  applyCamera(blank, {{"cameraKeys", {{{"t", 1}}}}, {"shot", "   "}, {"move", " \u2003"}}, &scene);
  ASSERT_TRUE(blank.cameraKeys);
  EXPECT_EQ(blank.shot, std::nullopt);
  EXPECT_EQ(blank.cameraMove, std::nullopt);

  for (const json& unusable : {json{{"cameraKeys", {{{"x", 1}}, {{"t", "0"}, {"x", 2}}}}, {"shot", "tight"}},
                               json{{"cameraKeys", {{{"t", 1}}, 5}}, {"shot", "tight"}}, json::object()}) {
    SCOPED_TRACE(unusable.dump());
    StageBlocking blocking = base;
    applyCamera(blocking, unusable, &scene);
    EXPECT_EQ(blocking, base);
  }
}

}  // namespace
}  // namespace vb
