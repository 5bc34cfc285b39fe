/*
 * Checks that frame mode and chaining can be set for a chapter, a scene or chosen takes, and that
 * the most specific setting decides what a take gets. Each test changes the stored chapter through
 * a setter and reads it back, either as raw JSON or through the scene map that resolves the
 * levels. Clearing a setting must remove its key, so that the wider level applies again.
 */
#include "VellumbrightCore/Keyframes/SceneFraming.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

using namespace vb;
using nlohmann::json;

namespace {

class SceneFraming : public ::testing::Test {
 protected:
  void SetUp() override {
    json chapter = test::chapterDocument(test::chapterA, 3);
    // The null note is there to show that a scene edit drops null fields. The second scene holds
    // no takes and serves to show that edits leave other rows alone.
    chapter["scenes"] = json::array({{{"id", "scene-1"}, {"number", 1}, {"title", "Harbour"}, {"note", nullptr}},
                                     {{"id", "scene-2"}, {"number", 2}, {"frameMode", "firstLast"}}});
    for (json& take : chapter["shots"]) take["sceneId"] = "scene-1";
    chapter["shots"][1]["frameMode"] = "single";
    save(*library.engine, chapter, 0);
  }

  json stored() { return load(*library.engine, test::chapterA).project; }

  test::ChapterLibrary library;
};

}  // namespace

TEST_F(SceneFraming, ChapterSettingsLeaveTakeSettings) {
  setVellumbrights(*library.engine, test::chapterA, NativeFrameMode::firstLast, true);
  const json chapter = stored();
  EXPECT_EQ(chapter["frameMode"], "firstLast");
  EXPECT_EQ(chapter["chainFrames"], true);
  EXPECT_EQ(chapter["shots"][1]["frameMode"], "single");
  const NativeSceneMap map = sceneMap(*library.engine, test::chapterA);
  EXPECT_EQ(map.mode("take-1"), NativeFrameMode::single);
  // Chaining is on for the chapter, but the take's own single mode rules it out.
  EXPECT_FALSE(map.chained("take-1"));
  EXPECT_FALSE(map.chained("take-2"));  // its previous take is single
  // Neither this take nor its scene sets a mode, so the chapter's value comes through.
  EXPECT_EQ(map.mode("take-2"), NativeFrameMode::firstLast);
}

TEST_F(SceneFraming, SceneSettingsAreSetAndCleared) {
  setSceneFrames(*library.engine, test::chapterA, "scene-1", NativeFrameMode::firstLast, false);
  json row = stored()["scenes"][0];
  EXPECT_EQ(row["frameMode"], "firstLast");
  // False is stored as a value of its own; only nullopt, below, removes the key.
  EXPECT_EQ(row["chain"], false);
  EXPECT_FALSE(row.contains("note"));  // any null of the row goes too

  setSceneFrames(*library.engine, test::chapterA, "scene-1", std::nullopt, std::nullopt);
  row = stored()["scenes"][0];
  EXPECT_EQ(row, (json{{"id", "scene-1"}, {"number", 1}, {"title", "Harbour"}}));
  EXPECT_EQ(stored()["scenes"][1]["frameMode"], "firstLast");  // other rows untouched
}

TEST_F(SceneFraming, AStaleSceneSavesNothing) {
  const auto before = library.collections();
  try {
    setSceneFrames(*library.engine, test::chapterA, "scene-gone", NativeFrameMode::firstLast, true);
    ADD_FAILURE() << "expected a failure";
  } catch (const NativeFailure& error) {
    EXPECT_EQ(error.message, "Scene not found. Detect the chapter\u2019s scenes again.");
  }
  EXPECT_EQ(library.collections(), before);
}

TEST_F(SceneFraming, TakeModesAreSetAndCleared) {
  // The unknown id is passed over without an error, and the two known takes are still saved.
  setTakeFrameMode(*library.engine, test::chapterA, {"take-0", "take-2", "unknown"}, NativeFrameMode::firstLast);
  json shots = stored()["shots"];
  EXPECT_EQ(shots[0]["frameMode"], "firstLast");
  EXPECT_EQ(shots[1]["frameMode"], "single");
  EXPECT_EQ(shots[2]["frameMode"], "firstLast");

  setTakeFrameMode(*library.engine, test::chapterA, {"take-1", "take-2"}, std::nullopt);
  shots = stored()["shots"];
  EXPECT_FALSE(shots[1].contains("frameMode"));
  EXPECT_FALSE(shots[2].contains("frameMode"));
  EXPECT_EQ(shots[0]["frameMode"], "firstLast");

  const json before = stored();
  // An empty list means no takes, not the whole chapter.
  setTakeFrameMode(*library.engine, test::chapterA, {}, NativeFrameMode::single);
  EXPECT_EQ(stored(), before);
}

TEST_F(SceneFraming, AClosedLibraryFails) {
  library.engine->close();
  // Accepts any standard exception, so the type thrown for a closed library is not fixed here.
  EXPECT_THROW(setVellumbrights(*library.engine, test::chapterA, NativeFrameMode::single, false), std::exception);
  library.engine->connect();
}
