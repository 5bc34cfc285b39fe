#include "VellumbrightCore/StagePlan/NativeStageReference.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "StageLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"

namespace vb {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class StageReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json project = test::chapterDocument(library.chapterID, 0);
    project["characters"] = {{{"name", "Ann"}}, {{"name", "Bob"}}};
    project["shots"] = {
        test::stageShot("t1", 0.0, 4.0, {{"role", "Ann"}, {"objectNames", {"lamp"}}}),
        test::stageShot("t2", 4.0, 6.0),
        test::stageShot("t3", 6.0, 6.1),
    };
    library.saveChapter(project);
  }

  void setTake(const std::string& id, const char* key, const json& value) {
    json project = library.chapter();
    for (json& take : project["shots"])
      if (take["id"] == id) take[key] = value;
    library.saveChapter(project);
  }

  std::vector<json> stored() { return library.rows("native_stage_references"); }

  test::StageLibrary library;
};

TEST_F(StageReferenceTest, PublishedFromTheStageEngine) {
  auto stage = library.stageEngine();
  NativeStageReference first = library.reference("t1", 4.0, std::vector<std::string>{"character:Ann", "object:lamp"});
  first.legend = StageLegend{{"Ann", "#3A7BC4"}};
  first.endStill = (library.references() / "t1-end.png").string();
  first.endLegend = StageLegend{{"Ann", "#C4583A"}};
  fs::copy_file(library.references() / "t1.png", *first.endStill);
  saveStageReferences(*stage, {first, library.reference("t2", 2.0), library.reference("t3", 0.2)});

  const auto documents = stored();
  ASSERT_EQ(documents.size(), 3u);
  const json& one = documents[0];
  EXPECT_EQ(one["_id"], std::string(library.chapterID) + ":t1");
  EXPECT_EQ(one["chapterID"], library.chapterID);
  EXPECT_EQ(one["video"], first.video);
  EXPECT_EQ(one["still"], first.still);
  EXPECT_EQ(one["duration"], 4.0);
  EXPECT_EQ(one["source"], "automatic");
  EXPECT_TRUE(one["createdAt"].is_number_float());
  EXPECT_EQ(one["createdAt"], 1'800'000'000.5);
  EXPECT_EQ(one["subjects"], json({"character:Ann", "object:lamp"}));
  EXPECT_EQ(one["legend"], json({{"Ann", "#3A7BC4"}}));
  EXPECT_EQ(one["endStill"], *first.endStill);
  EXPECT_EQ(one["endLegend"], json({{"Ann", "#C4583A"}}));
  EXPECT_FALSE(documents[1].contains("subjects"));
  EXPECT_FALSE(documents[1].contains("legend"));

  // The stage engine changes nothing else in the library.
  const auto before = library.collections();
  EXPECT_EQ(test::failureMessage([&] {
              stage->command({{"update", "native_projects"},
                              {"updates", json::array({{{"q", {{"_id", library.chapterID}}},
                                                        {"u", {{"$set", {{"title", "Taken"}}}}}}})}});
            }),
            "Vellumbright Stage can't change the library.");
  EXPECT_EQ(library.collections(), before);

  // The studio reads what was published.
  const NativeStageScenes scenes = stageScenes(*library.engine, library.chapterID);
  ASSERT_EQ(scenes.current.size(), 3u);
  EXPECT_TRUE(scenes.stale.empty());
  EXPECT_EQ(scenes.current.at("t1"), first);
  EXPECT_EQ(scenes.current.at("t1").endStillURL(library.dir.path()), std::optional<fs::path>(*first.endStill));
  EXPECT_EQ(stageReferences(*library.engine, library.chapterID), scenes.current);

  // Publishing t1 again without a closing still replaces its document whole.
  NativeStageReference again = first;
  again.endStill.reset();
  again.endLegend.reset();
  saveStageReferences(*stage, {again});
  const json replaced = library.rows("native_stage_references", {{"takeID", "t1"}}).at(0);
  EXPECT_FALSE(replaced.contains("endStill"));
  EXPECT_FALSE(replaced.contains("endLegend"));
  EXPECT_EQ(replaced["legend"], json({{"Ann", "#3A7BC4"}}));
  EXPECT_EQ(stored().size(), 3u);
  stage->close();
}

TEST_F(StageReferenceTest, AFailedSaveKeepsWhatCameBeforeIt) {
  // The library refuses the second reference, as a full disk would.
  library.sql(
      "CREATE TRIGGER refuse_t2 BEFORE INSERT ON documents WHEN NEW.collection = 'native_stage_references' "
      "AND json_extract(NEW.body, '$.takeID') = 't2' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto stage = library.stageEngine();
  const std::string message = test::failureMessage([&] {
    saveStageReferences(*stage, {library.reference("t1", 4.0), library.reference("t2", 2.0), library.reference("t3", 0.2)});
  });
  EXPECT_NE(message, "(no failure)");
  std::vector<std::string> saved;
  for (const json& document : stored()) saved.push_back(document["takeID"]);
  EXPECT_EQ(saved, std::vector<std::string>{"t1"});

  // A duration that JSON can't hold is refused before anything of that reference is stored.
  NativeStageReference broken = library.reference("t3", 0.2);
  broken.duration = std::nan("");
  EXPECT_EQ(test::failureMessage([&] { saveStageReferences(*stage, {broken}); }),
            "Can't save the 3D preview of take t3: its duration is not a finite number.");
  EXPECT_EQ(stored().size(), 1u);
  stage->close();
}

TEST_F(StageReferenceTest, CurrentOrStaleAgainstTheTakesAsTheyAreNow) {
  saveStageReferences(*library.engine,
                      {library.reference("t1", 4.0, std::vector<std::string>{"object:lamp", "character:Ann", "object:lamp"}),
                       library.reference("t2", 2.0), library.reference("t3", 0.2), library.reference("gone", 1.0)});
  struct Case {
    const char* name;
    const char* key;
    json end;
    std::set<std::string> current;
    std::set<std::string> stale;
  };
  const std::vector<Case> cases = {
      {"as published; subjects in another order with a repeat", nullptr, nullptr, {"t1", "t2", "t3"}, {}},
      {"t1 shortened by 0.04 s", "t1", 3.96, {"t1", "t2", "t3"}, {}},
      {"t1 shortened by 0.10 s", "t1", 3.90, {"t2", "t3"}, {"t1"}},
      {"t2 longer, and without recorded subjects", "t2", 6.5, {"t1", "t3"}, {"t2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key) setTake(c.key, "end", c.end);
    const NativeStageScenes scenes = stageScenes(*library.engine, library.chapterID);
    std::set<std::string> current;
    for (const auto& [id, reference] : scenes.current) current.insert(id);
    EXPECT_EQ(current, c.current);
    EXPECT_EQ(scenes.stale, c.stale);
    if (c.key) setTake(c.key, "end", c.key == std::string("t1") ? 4.0 : 6.0);
  }

  // Cast changes count only where the preview recorded its subjects.
  setTake("t1", "silentCharacters", json{"Bob"});
  setTake("t2", "silentCharacters", json{"Bob"});
  NativeStageScenes scenes = stageScenes(*library.engine, library.chapterID);
  EXPECT_EQ(scenes.stale, std::set<std::string>{"t1"});
  EXPECT_TRUE(scenes.current.contains("t2"));

  // Files that are gone, or not where previews are published, make a reference neither.
  fs::remove(library.references() / "t2.mp4");
  const fs::path outside = library.dir.path() / "elsewhere.png";
  fs::copy_file(library.references() / "t3.png", outside);
  fs::remove(library.references() / "t3.png");
  fs::create_symlink(outside, library.references() / "t3.png");
  scenes = stageScenes(*library.engine, library.chapterID);
  EXPECT_FALSE(scenes.current.contains("t2"));
  EXPECT_FALSE(scenes.stale.contains("t2"));
  EXPECT_FALSE(scenes.current.contains("t3"));
  EXPECT_FALSE(scenes.stale.contains("t3"));
}

TEST_F(StageReferenceTest, StoredPathsCountOnlyInsideTheReferencesFolder) {
  const auto [video, still] = library.publishFiles("t1");
  const fs::path root = library.dir.path();
  const fs::path outside = root / "outside.mp4";
  fs::copy_file(video, outside);
  fs::create_directories(library.references() / "nested");
  fs::copy_file(video, library.references() / "nested" / "t1.mp4");
  fs::create_symlink(outside, library.references() / "link.mp4");
  fs::create_directories(root / "VellumbrightStage" / test::chapterB / "references");
  fs::copy_file(video, root / "VellumbrightStage" / test::chapterB / "references" / "t1.mp4");
  struct Case {
    const char* name;
    std::string chapter;
    std::string file;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"the published video", library.chapterID, video.string(), true},
      {"the published still", library.chapterID, still.string(), true},
      {"a file outside", library.chapterID, outside.string(), false},
      {"a way out through ..", library.chapterID, (library.references() / ".." / ".." / ".." / "outside.mp4").string(), false},
      {"a folder below", library.chapterID, (library.references() / "nested" / "t1.mp4").string(), false},
      {"a symbolic link inside", library.chapterID, (library.references() / "link.mp4").string(), false},
      {"another chapter's folder", library.chapterID,
       (root / "VellumbrightStage" / test::chapterB / "references" / "t1.mp4").string(), false},
      {"a relative path", library.chapterID, "t1.mp4", false},
      {"the folder itself", library.chapterID, library.references().string(), false},
      {"a missing file", library.chapterID, (library.references() / "t9.mp4").string(), false},
      {"a chapter id that is no UUID", "../" + std::string(library.chapterID), video.string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stageReferenceFile(root, c.chapter, c.file).has_value(), c.counts);
  }

  // A stored reference whose video lies elsewhere is neither current nor stale.
  NativeStageReference astray = library.reference("t1", 4.0);
  astray.video = outside.string();
  EXPECT_FALSE(astray.available(root));
  saveStageReferences(*library.engine, {astray});
  const NativeStageScenes scenes = stageScenes(*library.engine, library.chapterID);
  EXPECT_TRUE(scenes.current.empty());
  EXPECT_TRUE(scenes.stale.empty());

  // The closing still follows the same rule.
  NativeStageReference closing = library.reference("t1", 4.0);
  EXPECT_EQ(closing.endStillURL(root), std::nullopt);
  closing.endStill = (library.references() / "t1-end.png").string();
  EXPECT_EQ(closing.endStillURL(root), std::nullopt) << "no file yet";
  fs::copy_file(still, *closing.endStill);
  EXPECT_EQ(closing.endStillURL(root), std::optional<fs::path>(*closing.endStill));
  closing.endStill = outside.string();
  EXPECT_EQ(closing.endStillURL(root), std::nullopt);
  EXPECT_EQ(closing.videoURL(), fs::path(closing.video));
}

TEST_F(StageReferenceTest, AChapterWithoutReferencesLoadsNoTakes) {
  // The chapter does not exist: loading its takes would fail.
  const NativeStageScenes none = stageScenes(*library.engine, test::chapterB);
  EXPECT_TRUE(none.current.empty());
  EXPECT_TRUE(none.stale.empty());
  EXPECT_EQ(test::failureMessage([&] { stageTakes(*library.engine, test::chapterB); }), "Chapter not found.");

  // Leniently read documents: a reference with a non-text still is skipped, one with odd
  // optional fields still counts.
  library.publishFiles("t2");
  saveStageReferences(*library.engine, {library.reference("t2", 2.0)});
  library.engine->command(
      {{"update", "native_stage_references"},
       {"updates", json::array({{{"q", {{"takeID", "t2"}}},
                                 {"u", {{"$set", {{"subjects", {"character:Ann", 4}}, {"legend", "red"}, {"duration", 2}}}}}}})}});
  library.engine->command({{"insert", "native_stage_references"},
                           {"documents", json::array({{{"_id", "x"}, {"chapterID", library.chapterID}, {"takeID", "t1"},
                                                       {"video", (library.references() / "t2.mp4").string()},
                                                       {"still", 7}}})}});
  const NativeStageScenes scenes = stageScenes(*library.engine, library.chapterID);
  ASSERT_EQ(scenes.current.size(), 1u);
  const NativeStageReference& read = scenes.current.at("t2");
  EXPECT_EQ(read.subjects, std::nullopt);
  EXPECT_EQ(read.legend, std::nullopt);
  EXPECT_EQ(read.duration, 2.0);
  EXPECT_TRUE(scenes.stale.empty());
}

TEST(StageReferenceTexts, LegendSentenceAndKeyframeNotes) {
  EXPECT_EQ(NativeStageReference::legendText(StageLegend{{"Bob", "#3A7BC4"}, {"Alice", "#C4583A"}}),
            "Colour key for the stage figures: Alice is the figure coloured #C4583A; Bob is the figure coloured "
            "#3A7BC4. The colours only tell the figures apart and are not their real colours; never draw the plain "
            "figures, their colours or any labels.");
  EXPECT_EQ(NativeStageReference::legendText(std::nullopt), "");
  EXPECT_EQ(NativeStageReference::legendText(StageLegend{}), "");

  NativeStageReference reference;
  reference.legend = StageLegend{};
  EXPECT_EQ(reference.keyframeNotes(), NativeStageReference::keyframeDirection);
  reference.legend = StageLegend{{"Bob", "#3A7BC4"}};
  EXPECT_EQ(reference.keyframeNotes(),
            std::string(NativeStageReference::keyframeDirection) + " " +
                NativeStageReference::legendText(reference.legend));
  EXPECT_TRUE(NativeStageReference::keyframeDirection.starts_with("The supporting image is a low-fidelity 3D blocking"));
}

TEST(StageReferenceTexts, MatchingATake) {
  StageTake take;
  take.start = 1;
  take.end = 1.1;
  take.characters = {"Bob"};
  NativeStageReference reference;
  reference.duration = 0.2;
  EXPECT_TRUE(reference.matches(take)) << "a take under 0.2 s counts as 0.2 s";
  reference.subjects = std::vector<std::string>{"character:Bob"};
  EXPECT_TRUE(reference.matches(take));
  reference.subjects = std::vector<std::string>{};
  EXPECT_FALSE(reference.matches(take));
  reference.subjects.reset();
  reference.duration = std::nan("");
  EXPECT_FALSE(reference.matches(take));
}

TEST(StageReferenceTexts, OwnJSONForm) {
  NativeStageReference reference;
  reference.chapterID = "c";
  reference.takeID = "t";
  reference.video = "/v.mp4";
  reference.still = "/s.png";
  reference.duration = 2;
  reference.source = "automatic";
  reference.createdAt = 1'800'000'000;
  const json plain = toJSON(reference);
  for (const char* absent : {"endStill", "endLegend", "subjects", "legend"}) EXPECT_FALSE(plain.contains(absent)) << absent;
  EXPECT_EQ(stageReference(plain), reference);
  reference.endStill = "/e.png";
  reference.endLegend = StageLegend{{"A", "#000000"}};
  reference.subjects = std::vector<std::string>{"character:A"};
  reference.legend = StageLegend{{"A", "#FFFFFF"}};
  EXPECT_EQ(stageReference(toJSON(reference)), reference);
  json missing = plain;
  missing.erase("still");
  EXPECT_EQ(test::failureMessage([&] { stageReference(missing); }), R"(Can't read the stage reference: "still" is missing.)");
}

}  // namespace
}  // namespace vb
