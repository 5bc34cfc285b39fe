#include "VellumbrightCore/StagePlan/StageSetValidation.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vb {
namespace {

using nlohmann::json;

constexpr double made = 1'800'000'000;

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

StageTake take(std::string id, std::vector<std::string> characters = {}, std::vector<std::string> objects = {},
               std::optional<std::int64_t> chapterScene = std::nullopt) {
  StageTake take;
  take.id = std::move(id);
  take.characters = std::move(characters);
  take.objects = std::move(objects);
  take.chapterScene = chapterScene;
  return take;
}

std::vector<StageTake> sixTakes() {
  return {take("t1", {"Anna"}), take("t2", {"Anna", "Bo"}), take("t3", {"Bo"}, {"cup"}),
          take("t4", {"Cleo"}),  take("t5", {"Cleo"}, {"lamp"}), take("t6", {"Dan"})};
}

StageSet openSet() {
  StageSet set;
  set.id = "scene-4";
  set.number = 4;
  set.title = "Harbour";
  set.setting = "The quay at dawn.";
  set.environment = "Crates by the water.";
  set.stageSize = 14;
  set.takeIDs = {"t0"};
  set.props = {StageProp{"crate", "box", 1, 1, 1, 2, 2, 0, ""}};
  set.sizes = {StageSize{"Anna", "character", 1.6, 0, 0}};
  set.groups = {StageGroup{"cargo", {"crate"}, ""}};
  set.source = "earlier-model";
  set.createdAt = 1'700'000'000;
  return set;
}

TEST(StageSetValidation, OpenSetContinuesAndNewSetsAreNumbered) {
  const StageSet open = openSet();
  const json answer = json::array({
      {{"firstShotId", "t4"}, {"title", "Lighthouse"}, {"stageSize", 20}},
      {{"firstShotId", "t1"},
       {"continuesOpenScene", true},
       {"title", "Ignored"},
       {"props",
        {{{"name", "crate"}, {"kind", "box"}, {"width", 3}},
         {{"name", "bollard"}, {"kind", "pillar"}, {"x", 9}, {"on", "crate"}}}},
       {"sizes", {{{"name", "Anna"}, {"height", 1.9}}, {{"name", "Bo"}, {"height", 1.8}}}},
       {"groups", {{{"name", "cargo"}, {"members", {"bollard"}}}, {{"name", "mooring"}, {"members", {"bollard", "Bo"}}}}}},
      {{"firstShotId", "t4"}, {"title", "Second claim on t4"}},
  });
  const std::vector<StageSet> sets = validatedScenes(answer, sixTakes(), &open, 5, "gpt-5", made);
  ASSERT_EQ(sets.size(), 2u);

  StageSet continued = open;
  continued.takeIDs = {"t0", "t1", "t2", "t3"};
  // The answer's crate is not added again; the bollard keeps its `on`, resolved within the
  // answer's own list, and is clamped into the open set's 14 m stage.
  continued.props.push_back(StageProp{"bollard", "pillar", 1, 1, 1, 7, 0, 0, "crate"});
  continued.sizes.push_back(StageSize{"Bo", "character", 1.8, 0, 0});
  continued.groups.push_back(StageGroup{"mooring", {"bollard", "Bo"}, ""});
  EXPECT_EQ(sets[0], continued);

  // A new piece standing on a piece only the open set holds stands on the floor.
  const json onlyBollard = json::array(
      {{{"firstShotId", "t1"}, {"continuesOpenScene", true}, {"props", {{{"name", "bollard"}, {"on", "crate"}}}}}});
  const StageSet merged = validatedScenes(onlyBollard, sixTakes(), &open, 5, "gpt-5", made).front();
  ASSERT_EQ(merged.props.size(), 2u);
  EXPECT_EQ(merged.props[1].name, "bollard");
  EXPECT_EQ(merged.props[1].on, "");

  const StageSet& fresh = sets[1];
  EXPECT_EQ(fresh.id, "scene-5");
  EXPECT_EQ(fresh.number, 5);
  EXPECT_EQ(fresh.title, "Lighthouse") << "the first object for t4 wins";
  EXPECT_EQ(fresh.stageSize, 20);
  EXPECT_EQ(fresh.takeIDs, (std::vector<std::string>{"t4", "t5", "t6"}));
  EXPECT_EQ(fresh.source, "gpt-5");
  EXPECT_EQ(fresh.createdAt, made);
}

TEST(StageSetValidation, EveryTakeGetsASetWhateverTheAnswer) {
  const StageSet open = openSet();
  const std::vector<StageTake> takes = sixTakes();
  const std::vector<std::string> allIDs = {"t1", "t2", "t3", "t4", "t5", "t6"};
  struct Case {
    const char* name;
    json answer;
    bool withOpen;
    std::vector<std::vector<std::string>> takeIDs;  // of each set, the open set's own first
    std::vector<std::int64_t> numbers;
  };
  const std::vector<Case> cases = {
      {"nothing usable, no open set", json::array({{{"firstShotId", "t9"}}, "scene"}), false, {allIDs}, {5}},
      {"nothing usable, open set", json::array({{{"firstShotId", 1}}}), true, {{"t0", "t1", "t2", "t3", "t4", "t5", "t6"}}, {4}},
      {"not even a list", json::object({{"scenes", 1}}), false, {allIDs}, {5}},
      {"first scene at the third take, no open set", json::array({{{"firstShotId", "t3"}}}), false, {allIDs}, {5}},
      {"first scene at the third take continues the open set",
       json::array({{{"firstShotId", "t3"}, {"continuesOpenScene", false}}, {{"firstShotId", "t5"}}}),
       true,
       {{"t0", "t1", "t2", "t3", "t4"}, {"t5", "t6"}},
       {4, 5}},
      {"a scene starting at the first take leaves the open set",
       json::array({{{"firstShotId", "t1"}}, {{"firstShotId", "t4"}, {"continuesOpenScene", true}}}),
       true,
       {{"t1", "t2", "t3"}, {"t4", "t5", "t6"}},
       {5, 6}},
      {"a number is no yes",
       json::array({{{"firstShotId", "t1"}, {"continuesOpenScene", 1}}}),
       true,
       {allIDs},
       {5}},
      {"objects out of order are sorted",
       json::array({{{"firstShotId", "t6"}}, {{"firstShotId", "t2"}}, {{"firstShotId", "t1"}}}),
       false,
       {{"t1"}, {"t2", "t3", "t4", "t5"}, {"t6"}},
       {5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<StageSet> sets = validatedScenes(c.answer, takes, c.withOpen ? &open : nullptr, 5, "m", made);
    ASSERT_EQ(sets.size(), c.takeIDs.size());
    for (std::size_t i = 0; i < sets.size(); ++i) {
      EXPECT_EQ(sets[i].takeIDs, c.takeIDs[i]);
      EXPECT_EQ(sets[i].number, c.numbers[i]);
      EXPECT_EQ(sets[i].id, "scene-" + std::to_string(c.numbers[i]));
    }
  }
  EXPECT_TRUE(validatedScenes(json::array({{{"firstShotId", "t1"}}}), {}, &open, 5, "m", made).empty());

  const StageSet fallback = validatedScenes(json::array(), takes, nullptr, 5, "m", made).front();
  EXPECT_EQ(fallback.title, "Scene 5");
  EXPECT_EQ(fallback.stageSize, 10);
  EXPECT_EQ(fallback.setting, "");
  EXPECT_EQ(fallback.environment, "");
  EXPECT_TRUE(fallback.props.empty() && fallback.sizes.empty() && fallback.groups.empty());
  EXPECT_EQ(validatedScenes(json::array(), takes, &open, 5, "m", made).front().title, "Harbour");
}

TEST(StageSetValidation, SceneFieldsAreCutAndClamped) {
  const std::string hundred(100, 'a');
  struct Case {
    const char* name;
    json scene;
    std::string title;
    double stageSize;
  };
  const std::vector<Case> cases = {
      {"stage too small", {{"stageSize", 3}}, "Scene 5", 6},
      {"stage too large", {{"stageSize", 55}}, "Scene 5", 40},
      {"stage size as text", {{"stageSize", "12"}}, "Scene 5", 10},
      {"stage size as a Boolean", {{"stageSize", true}}, "Scene 5", 10},
      {"title of spaces", {{"title", " \u00a0\t"}}, "Scene 5", 10},
      {"long title", {{"title", hundred}}, std::string(80, 'a'), 10},
      // User-perceived characters: an accented letter written as two code points is one.
      {"long accented title", {{"title", repeat("e\u0301", 100)}}, repeat("e\u0301", 80), 10},
      {"title kept untrimmed", {{"title", "  Quay "}}, "  Quay ", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json scene = c.scene;
    scene["firstShotId"] = "t1";
    const StageSet set = validatedScenes(json::array({scene}), {take("t1")}, nullptr, 5, "m", made).front();
    EXPECT_EQ(set.title, c.title);
    EXPECT_EQ(set.stageSize, c.stageSize);
  }
  const StageSet cut = validatedScenes(
      json::array({{{"firstShotId", "t1"}, {"setting", std::string(400, 's')}, {"environment", std::string(1300, 'e')}}}),
      {take("t1")}, nullptr, 5, "m", made).front();
  EXPECT_EQ(cut.setting.size(), 300u);
  EXPECT_EQ(cut.environment.size(), 1200u);
}

TEST(StageSetValidation, PropsAreCleanedUp) {
  const json props = json::array({
      {{"name", "  table \n"}, {"kind", "table"}, {"width", 0}, {"x", 20}, {"rotation", 450}},
      {{"name", "table"}, {"kind", "desk"}},
      {{"name", "lamp"}, {"kind", "lamp"}, {"on", "table"}, {"rotation", -30}, {"height", 99}},
      {{"name", "mirror"}, {"kind", "Generic"}, {"on", "mirror"}, {"z", -7}, {"depth", "2"}},
      {{"name", "vase"}, {"on", "shelf"}, {"width", true}},
      {{"name", " \t "}},
      {{"kind", "box"}},
  });
  const std::vector<StageProp> kept = validatedProps(props, 5);
  const std::vector<StageProp> expected = {
      {"table", "table", 0.05, 1, 1, 5, 0, 90, ""},
      {"lamp", "generic", 1, 12, 1, 0, 0, -30, "table"},
      {"mirror", "generic", 1, 1, 1, 0, -5, 0, ""},
      {"vase", "generic", 1, 1, 1, 0, 0, 0, ""},
  };
  EXPECT_EQ(kept, expected);

  json mixed = props;
  mixed.push_back("stool");
  EXPECT_TRUE(validatedProps(mixed, 5).empty()) << "one element that is no object spoils the list";
  EXPECT_EQ(validatedProps(json::array({{{"name", std::string(70, 'n')}}}), 5).front().name, std::string(60, 'n'));
}

TEST(StageSetValidation, SizesAndGroupsNameOnlyTheCast) {
  const std::set<std::string> characters = {"Anna", "Janus"};
  const std::set<std::string> objects = {"cup", "Janus"};
  const json sizes = json::array({
      {{"name", "Janus"}, {"height", 12}, {"width", 3}, {"depth", 3}},
      {{"name", "Anna"}},
      {{"name", "Anna"}, {"height", 1.5}},
      {{"name", "cup"}, {"height", 0.001}, {"width", 99}},
      {{"name", "Stranger"}, {"height", 1.8}},
      {{"name", " cup"}, {"height", 1}},
  });
  const std::vector<StageSize> expected = {
      {"Janus", "character", 8, 0, 0},
      {"Anna", "character", 1.7, 0, 0},
      {"cup", "object", 0.005, 30, 0.5},
  };
  EXPECT_EQ(validatedSizes(sizes, characters, objects), expected);

  const std::set<std::string> names = {"Anna", "cup", "table"};
  const json groups = json::array({
      {{"name", "supper"}, {"members", {"cup", "Stranger", "table", "cup"}}, {"note", std::string(250, 'n')}},
      {{"name", "strangers"}, {"members", {"Stranger"}}},
      {{"name", ""}, {"members", {"Anna"}}},
      {{"name", "mixed"}, {"members", {"Anna", 3}}},
      {{"name", "supper"}, {"members", {"Anna"}}},
  });
  const std::vector<StageGroup> kept = validatedGroups(groups, names);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], (StageGroup{"supper", {"cup", "table"}, std::string(200, 'n')}));
  EXPECT_EQ(kept[1], (StageGroup{"supper", {"Anna"}, ""})) << "groups are not merged by name here";
}

TEST(StageSetValidation, SplittingAtChapterScenes) {
  const auto set = [](std::string id, std::int64_t number, std::vector<std::string> takeIDs) {
    StageSet s;
    s.id = std::move(id);
    s.number = number;
    s.title = "Set " + std::to_string(number);
    s.stageSize = 10;
    s.takeIDs = std::move(takeIDs);
    return s;
  };
  const std::vector<StageTake> takes = {take("a", {}, {}, 3), take("b", {}, {}, 3), take("c", {}, {}, 4),
                                        take("d"),            take("e", {}, {}, 3), take("f", {}, {}, 7),
                                        take("a", {}, {}, 9)};
  struct Case {
    const char* name;
    std::vector<StageSet> sets;
    std::vector<StageTake> takes;
    std::vector<std::tuple<std::string, std::int64_t, std::string, std::vector<std::string>>> expected;
  };
  const std::vector<Case> cases = {
      {"3, 3, 4 splits and renumbers the chapter",
       {set("scene-2", 2, {"a", "b", "c"}), set("scene-7", 7, {"f"})},
       takes,
       {{"scene-1", 1, "Set 2", {"a", "b"}}, {"scene-2", 2, "Set 2 (continued)", {"c"}}, {"scene-3", 3, "Set 7", {"f"}}}},
      {"3, none, 3 gives three runs",
       {set("scene-1", 1, {"b", "d", "e"})},
       takes,
       {{"scene-1", 1, "Set 1", {"b"}}, {"scene-2", 2, "Set 1 (continued)", {"d"}}, {"scene-3", 3, "Set 1 (continued)", {"e"}}}},
      {"an unknown take counts as no scene",
       {set("scene-1", 1, {"e", "zzz"})},
       takes,
       {{"scene-1", 1, "Set 1", {"e"}}, {"scene-2", 2, "Set 1 (continued)", {"zzz"}}}},
      {"nothing split keeps gaps in numbers",
       {set("scene-2", 2, {"a", "b"}), set("scene-9", 9, {"c"})},
       takes,
       {{"scene-2", 2, "Set 2", {"a", "b"}}, {"scene-9", 9, "Set 9", {"c"}}}},
      {"no chapter scenes at all",
       {set("scene-2", 2, {"a", "b", "c"}), set("scene-5", 5, {})},
       {take("a"), take("b"), take("c")},
       {{"scene-2", 2, "Set 2", {"a", "b", "c"}}, {"scene-5", 5, "Set 5", {}}}},
      // A set without takes goes, and the split beside it still counts.
      {"an empty set and a split",
       {set("scene-1", 1, {}), set("scene-2", 2, {"b", "c"})},
       takes,
       {{"scene-1", 1, "Set 2", {"b"}}, {"scene-2", 2, "Set 2 (continued)", {"c"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<StageSet> split = splitAtChapterScenes(c.sets, c.takes);
    ASSERT_EQ(split.size(), c.expected.size());
    for (std::size_t i = 0; i < split.size(); ++i) {
      const auto& [id, number, title, takeIDs] = c.expected[i];
      EXPECT_EQ(split[i].id, id);
      EXPECT_EQ(split[i].number, number);
      EXPECT_EQ(split[i].title, title);
      EXPECT_EQ(split[i].takeIDs, takeIDs);
      EXPECT_EQ(split[i].stageSize, 10);
    }
  }
}

TEST(StageSetValidation, IfBlank) {
  EXPECT_EQ(ifBlank(" Quay ", "x"), " Quay ");
  EXPECT_EQ(ifBlank("\u2003\n", "x"), "x");
  EXPECT_EQ(ifBlank("", "x"), "x");
}

}  // namespace
}  // namespace vb
