#include "VellumbrightCore/StagePlan/StageBasis.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "StageLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/StagePlan/NativeStageVideos.hpp"

namespace vb {
namespace {

using nlohmann::json;

class StageBasisTest : public ::testing::Test {
 protected:
  // t1 and t2 have current previews (t2 with a legend), t3 a stale one, t4 none; t5 is
  // render-locked with a current preview.
  void SetUp() override {
    json project = test::chapterDocument(library.chapterID, 0);
    project["shots"] = {
        test::stageShot("t1", 0.0, 2.0),
        test::stageShot("t2", 2.0, 4.0),
        test::stageShot("t3", 4.0, 6.0),
        test::stageShot("t4", 6.0, 8.0),
        test::stageShot("t5", 8.0, 10.0, {{"renderLocked", true}}),
    };
    library.saveChapter(project);
    NativeStageReference legended = library.reference("t2", 2.0);
    legended.legend = StageLegend{{"Ann", "#3A7BC4"}};
    saveStageReferences(*library.engine, {library.reference("t1", 2.0), legended, library.reference("t3", 3.0),
                                          library.reference("t5", 2.0)});
  }

  void setBasis(const std::map<std::string, json>& bases) {
    json project = library.chapter();
    for (json& take : project["shots"])
      if (auto found = bases.find(take["id"]); found != bases.end()) take["renderBasis"] = found->second;
    library.saveChapter(project);
  }

  std::string video(const std::string& takeID) const { return (library.references() / (takeID + ".mp4")).string(); }

  static std::vector<NativeRenderItem> items(const std::vector<std::string>& ids, bool filled) {
    std::vector<NativeRenderItem> made;
    for (const auto& id : ids) {
      NativeRenderItem item;
      item.takeID = id;
      item.prompt = "keep " + id;
      if (filled) {
        item.stageVideo = "/old/" + id + ".mp4";
        item.stageLegend = std::map<std::string, std::string>{{"Old", "#000000"}};
      }
      made.push_back(item);
    }
    return made;
  }

  test::StageLibrary library;
};

TEST_F(StageBasisTest, StageVideosForRenderItems) {
  const std::vector<std::string> all = {"t1", "t2", "t3", "t4"};
  struct Expected {
    std::optional<std::string> video;
    std::optional<std::map<std::string, std::string>> legend;
  };
  const auto check = [&](const std::vector<NativeRenderItem>& result, const std::vector<Expected>& expected) {
    ASSERT_EQ(result.size(), expected.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      SCOPED_TRACE(result[i].takeID);
      EXPECT_EQ(result[i].takeID, all[i]);
      EXPECT_EQ(result[i].prompt, "keep " + all[i]);
      EXPECT_EQ(result[i].stageVideo, expected[i].video);
      EXPECT_EQ(result[i].stageLegend, expected[i].legend);
    }
  };
  const std::map<std::string, std::string> annKey = {{"Ann", "#3A7BC4"}};

  NativeRenderOptions off;
  off.useStageVideo = false;
  check(withStageVideos(*library.engine, library.chapterID, items(all, true), off), {{}, {}, {}, {}});

  NativeRenderOptions on;
  on.useStageVideo = true;
  check(withStageVideos(*library.engine, library.chapterID, items(all, true), on),
        {{video("t1"), std::nullopt}, {video("t2"), annKey}, {}, {}});

  // By render basis: t3's preview is stale, t4 has none.
  setBasis({{"t2", "stage"}, {"t3", "stage"}, {"t4", "stage"}, {"t1", "keyframes"}});
  const NativeRenderOptions byBasis;
  check(withStageVideos(*library.engine, library.chapterID, items(all, true), byBasis),
        {{}, {video("t2"), annKey}, {}, {}});
}

TEST_F(StageBasisTest, NoTakeOnTheStageReadsNoPreview) {
  // A stored preview the engine can't read (a number beyond doubles) makes every read of the
  // chapter's previews fail.
  library.sql("INSERT INTO documents(collection, id, body) VALUES('native_stage_references', 'broken', "
              "'{\"_id\":\"broken\",\"chapterID\":\"" + std::string(library.chapterID) + "\",\"duration\":1e999}')");
  NativeRenderOptions on;
  on.useStageVideo = true;
  EXPECT_THAT(test::failureMessage([&] { withStageVideos(*library.engine, library.chapterID, items({"t1"}, false), on); }),
              ::testing::HasSubstr("1e999"));

  const auto cleared = withStageVideos(*library.engine, library.chapterID, items({"t1", "t2"}, true), NativeRenderOptions{});
  ASSERT_EQ(cleared.size(), 2u);
  for (const auto& item : cleared) {
    EXPECT_EQ(item.stageVideo, std::nullopt);
    EXPECT_EQ(item.stageLegend, std::nullopt);
  }
}

TEST_F(StageBasisTest, SettingAndClearingTheStageBasis) {
  setBasis({{"t4", "keyframes"}});
  struct Case {
    const char* name;
    std::vector<std::string> takes;
    bool stage;
    std::vector<std::string> changed;
    std::set<std::string> basis;
  };
  const std::vector<Case> cases = {
      {"a take without a current preview", {"t3", "t4"}, true, {}, {}},
      {"chosen out of order, reported in take order", {"t2", "t1", "t5", "nowhere"}, true, {"t1", "t2"}, {"t1", "t2"}},
      {"again", {"t1", "t2"}, true, {}, {"t1", "t2"}},
      {"clearing leaves other values alone", {"t2", "t4"}, false, {"t2"}, {"t1"}},
      {"clearing again", {"t2", "t4"}, false, {}, {"t1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json before = library.head(library.chapterID);
    EXPECT_EQ(setStageBasis(*library.engine, library.chapterID, c.takes, c.stage), c.changed);
    EXPECT_EQ(stageBasisTakeIDs(*library.engine, library.chapterID), c.basis);
    if (c.changed.empty()) {
      EXPECT_EQ(library.head(library.chapterID)["revision"], before["revision"]) << "nothing written";
    }
  }
  const json project = library.chapter();
  EXPECT_EQ(project["shots"][3]["renderBasis"], "keyframes");
  EXPECT_FALSE(project["shots"][1].contains("renderBasis"));

  // A render-locked take never changes, whichever way.
  setBasis({{"t5", "stage"}});
  EXPECT_TRUE(setStageBasis(*library.engine, library.chapterID, {"t5"}, false).empty());
  EXPECT_EQ(library.chapter()["shots"][4]["renderBasis"], "stage");

  EXPECT_EQ(test::failureMessage([&] { setStageBasis(*library.engine, library.chapterID, {"t1"}, false); }), "(no failure)");
  EXPECT_EQ(test::failureMessage([&] { stageBasisTakeIDs(*library.engine, test::chapterB); }), "Chapter not found.");
}

class StageKeyframesTest : public StageBasisTest {
 protected:
  // Versions of one take in list order; `selected` is the take's "keyframeId".
  json chapterWith(const json& versions, const char* selected, const json& extra = json::object()) {
    json project = library.chapter();
    json& take = project["shots"][0];
    take["keyframeId"] = selected;
    take["reviewed"] = true;
    take.erase("renderLocked");
    take.erase("keyframeLocked");
    for (const auto& [key, value] : extra.items()) take[key] = value;
    project["keyframes"] = versions;
    project["queue"] = {{{"shotId", "t1"}, {"slot", "start"}}, {{"shotId", "t2"}, {"slot", "start"}}};
    return project;
  }

  static json version(const char* id, const json& fields = json::object()) {
    json made = {{"id", id}, {"shotId", "t1"}};
    for (const auto& [key, value] : fields.items()) made[key] = value;
    return made;
  }
};

TEST_F(StageKeyframesTest, StageKeyframesAndTheirStoryboardKeyframes) {
  const json stage = {{"fromStage", true}};
  const json still = {{"supportingImageName", "t1.png"}};
  struct Case {
    const char* name;
    json versions;
    const char* selected;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"storyboard, stage, supporting still: the storyboard",
       json{version("A"), version("B", stage), version("C", still)}, "C", {{"t1", "A"}}},
      {"only stage versions", json{version("B", stage), version("C", stage)}, "C", {}},
      {"a storyboard version selected", json{version("A"), version("B", stage)}, "A", {}},
      {"a still named in other letter case is no stage keyframe",
       json{version("A"), version("C", {{"supportingImageName", "T1.PNG"}})}, "C", {}},
      {"the nearest earlier one", json{version("A"), version("A2"), version("B", stage), version("C", stage)}, "C",
       {{"t1", "A2"}}},
      {"a later storyboard version does not count", json{version("B", stage), version("A")}, "B", {}},
      {"an earlier version without a text id", json{{{"shotId", "t1"}}, version("B", stage)}, "B", {}},
      {"fromStage that is not true", json{version("A"), version("B", {{"fromStage", "yes"}})}, "B", {}},
      {"a selected id no version has", json{version("A"), version("B", stage)}, "Z", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storyboardKeyframes(chapterWith(c.versions, c.selected), {"t1", "t2"}), c.expected);
  }
  EXPECT_TRUE(storyboardKeyframes(chapterWith(cases[0].versions, "C"), {"t2"}).empty());
  json malformed = chapterWith(cases[0].versions, "C");
  malformed["keyframes"].push_back(3);
  EXPECT_TRUE(storyboardKeyframes(malformed, {"t1"}).empty());

  EXPECT_TRUE(isStageKeyframe(version("B", stage), "t1"));
  EXPECT_TRUE(isStageKeyframe(version("C", still), "t1"));
  EXPECT_FALSE(isStageKeyframe(version("C", still), "t2"));
  EXPECT_FALSE(isStageKeyframe(version("A"), "t1"));
}

TEST_F(StageKeyframesTest, RestoringTheStoryboardKeyframe) {
  const json versions = {version("A"), version("B", {{"fromStage", true}}), version("C", {{"supportingImageName", "t1.png"}})};
  library.saveChapter(chapterWith(versions, "C"));
  EXPECT_EQ(stageKeyframeTakeIDs(*library.engine, library.chapterID, {"t1", "t2"}), std::vector<std::string>{"t1"});
  EXPECT_EQ(restoreStoryboardKeyframes(*library.engine, library.chapterID, {"t1", "t2"}), std::vector<std::string>{"t1"});
  const json project = library.chapter();
  EXPECT_EQ(project["shots"][0]["keyframeId"], "A");
  EXPECT_EQ(project["shots"][0]["reviewed"], false);
  EXPECT_EQ(project["queue"], json({{{"shotId", "t2"}, {"slot", "start"}}}));
  EXPECT_EQ(project["keyframes"], versions) << "the stage versions stay";
  EXPECT_TRUE(stageKeyframeTakeIDs(*library.engine, library.chapterID, {"t1"}).empty());

  struct Case {
    const char* name;
    json extra;
  };
  for (const Case& c : {Case{"keyframe-locked", {{"keyframeLocked", true}}}, Case{"render-locked", {{"renderLocked", true}}}}) {
    SCOPED_TRACE(c.name);
    library.saveChapter(chapterWith(versions, "C", c.extra));
    const json head = library.head(library.chapterID);
    EXPECT_EQ(stageKeyframeTakeIDs(*library.engine, library.chapterID, {"t1"}), std::vector<std::string>{"t1"});
    EXPECT_TRUE(restoreStoryboardKeyframes(*library.engine, library.chapterID, {"t1"}).empty());
    EXPECT_EQ(library.head(library.chapterID)["revision"], head["revision"]);
    EXPECT_EQ(library.chapter()["shots"][0]["keyframeId"], "C");
  }

  // A keyframe-locked take can still change its render basis.
  library.saveChapter(chapterWith(versions, "C", {{"keyframeLocked", true}}));
  EXPECT_EQ(setStageBasis(*library.engine, library.chapterID, {"t1"}, true), std::vector<std::string>{"t1"});
}

TEST_F(StageKeyframesTest, ASaveRacedByAnotherWriterWritesNothing) {
  const json versions = {version("A"), version("B", {{"fromStage", true}})};
  library.saveChapter(chapterWith(versions, "B"));
  // The other writer saves the chapter while this save is on its way: the engine draws a UUID
  // for the new generation, and that is where the other save lands.
  library.engine->close();
  bool armed = false;
  int drawn = 0;
  NativeEngineOptions options;
  options.now = [this] { return library.clock; };
  options.uuid = [&] {
    ++drawn;
    if (armed) {
      armed = false;
      LoadedChapter other = load(*library.engine, library.chapterID);
      other.project["title"] = "Changed elsewhere";
      save(*library.engine, other.project, other.revision);
    }
    return "0A1B2C3D-0000-4000-8000-" + std::string(12 - std::to_string(drawn).size(), '0') + std::to_string(drawn);
  };
  library.engine = std::make_unique<NativeEngine>("vellumbright_desktop", library.dir.path(), options);
  library.engine->connect();

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"restoring the storyboard keyframe",
       [&] { restoreStoryboardKeyframes(*library.engine, library.chapterID, {"t1"}); }},
      {"setting the stage basis", [&] { setStageBasis(*library.engine, library.chapterID, {"t1"}, true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = library.collections();
    armed = true;
    EXPECT_EQ(test::failureMessage(c.change), "Chapter changed in another window. Refresh before saving.");
    EXPECT_EQ(library.collections(), before);
  }
}

}  // namespace
}  // namespace vb
