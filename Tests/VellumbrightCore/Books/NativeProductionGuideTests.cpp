/*
 * Checks the counts and readiness answers that productionProgress gives for a chapter kept in a
 * test library. A test names only the chapter fields it cares about; store fills in the rest and
 * saves the document through the engine, and exportRecord can add export records beside it. The
 * chapter is then read back by id, and the result is compared count by count or reduced to the six
 * answers in Readiness.
 */
#include "VellumbrightCore/Books/NativeProductionGuide.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb {

// Found by the test framework next to the record, so a failed comparison shows every count.
void PrintTo(const NativeProductionProgress& p, std::ostream* out) {
  *out << p.takes << "/" << p.visibleCharacters << "/" << p.charactersWithImages << "/" << p.linkedObjects << "/"
       << p.objectsWithImages << "/" << p.speakingCharacters << "/" << p.charactersWithVoices << "/" << p.storyboards
       << "/" << p.takesWithKeyframes << "/" << p.takesWithVideo << "/" << p.exports;
}

namespace {

using nlohmann::json;

const std::string chapterID = test::chapterA;

struct Readiness {
  // The order here must match the brace lists in readiness and in the expected values: with six
  // bools, a swapped pair would still compile.
  bool hasStory, voicesReady, castReady, keyframesReady, videoReady, exported;
  bool operator==(const Readiness&) const = default;
};

void PrintTo(const Readiness& r, std::ostream* out) {
  *out << r.hasStory << r.voicesReady << r.castReady << r.keyframesReady << r.videoReady << r.exported;
}

Readiness readiness(const NativeProductionProgress& p) {
  return {p.hasStory(), p.voicesReady(), p.castReady(), p.keyframesReady(), p.videoReady(), p.exported()};
}

// The chapter document as saved: every take with the fields the take index needs.
json stored(json document) {
  // Counts takes from 1 and moves on for a take that brings its own number too, so a filled-in
  // number equals the position in the list.
  std::int64_t number = 0;
  for (json& take : document["shots"]) {
    const json defaults = {{"number", ++number}, {"title", "T"}, {"role", ""}, {"mode", "DIALOGUE"},
                           {"start", 0.0}, {"end", 1.0}, {"text", ""}};
    for (const auto& [key, value] : defaults.items())
      if (!take.contains(key)) take[key] = value;
  }
  return document;
}

class ProductionGuideTest : public ::testing::Test {
 protected:
  NativeEngine& engine() { return *library.engine; }

  void store(json fields) {
    json document = {{"id", chapterID}, {"_id", chapterID}, {"title", "Dune"}, {"chapter", "Chapter 1"}};
    document.update(fields);
    save(engine(), stored(document), 0);
  }

  void exportRecord(const std::string& chapter, const std::string& status) {
    engine().command({{"insert", "native_video_exports"},
                      {"documents", json::array({{{"_id", engine().uuid()}, {"chapterID", chapter}, {"status", status}}})}});
  }

  test::ChapterLibrary library;
};

TEST_F(ProductionGuideTest, CountsEachStageOfTheChapter) {
  // Anna is seen in t1 and listed again in t2 with other case and spaces, yet is counted once. Ben
  // only speaks over t2, so one character is visible while two speak.
  store({{"shots", json::array({{{"id", "t1"}, {"mode", "DIALOGUE"}, {"role", "Anna"}},
                                {{"id", "t2"}, {"mode", "VOICE_OVER"}, {"role", "Ben"}, {"silentCharacters", {"  anna "}}}})},
         {"characters", json::array({{{"name", "Anna"}, {"elevenLabsVoiceId", "v1"}}, {{"name", "Ben"}, {"elevenLabsVoiceId", ""}}})},
         {"references", json::array({{{"kind", "character"}, {"name", "Anna"}, {"file", "anna.png"}}})},
         {"renderJobs", json::array({{{"id", "r1"}, {"shotId", "t1"}, {"status", "completed"}, {"file", "r1.mp4"}}})}});
  exportRecord(chapterID, "complete");
  // Same chapter, different status word: one export is expected in all, so the two spellings do
  // not both count.
  exportRecord(chapterID, "completed");
  exportRecord(test::chapterB, "complete");

  const NativeProductionProgress progress = productionProgress(engine(), chapterID);
  // Fields not set below keep their defaults and are compared too, so an unexpected object,
  // storyboard or keyframe count fails the test.
  NativeProductionProgress expected;
  expected.takes = 2;
  expected.visibleCharacters = 1;
  expected.charactersWithImages = 1;
  expected.speakingCharacters = 2;
  expected.charactersWithVoices = 1;
  expected.takesWithVideo = 1;
  expected.exports = 1;
  EXPECT_EQ(progress, expected);
  // One voice for two speakers leaves voices unready, and one video for two takes leaves video
  // unready; the cast is ready because its one visible character has an image.
  EXPECT_EQ(readiness(progress), (Readiness{true, false, true, false, false, true}));
}

TEST_F(ProductionGuideTest, CastObjectsStoryboardsKeyframesAndVideos) {
  store({{"shots", json::array({
              {{"id", "t1"}, {"mode", "DIALOGUE"}, {"role", "  ANNA  lee"}, {"objectNames", {"Lamp", 3}}},
              {{"id", "t2"}, {"mode", "NARRATION"}, {"role", "Cy"}, {"keyframeId", "gone"}},
              {{"id", "t3"}, {"mode", "VOICE_OVER"}, {"role", "Dee"}, {"objectNames", {"rope"}}},
              {{"id", "t4"}, {"mode", "DIALOGUE"}, {"role", "Dee"}},
          })},
         {"characters", json::array({{{"name", "Anna Lee"}, {"elevenLabsVoiceId", "v1"}},
                                     {{"name", "anna lee"}},
                                     {{"name", "Cy"}, {"elevenLabsVoiceId", "v3"}},
                                     {{"name", "Dee"}, {"elevenLabsVoiceId", "v4"}},
                                     {{"name", 7}}})},
         {"objects", json::array({{{"name", "lamp"}}, {{"name", "Rope"}}, {{"name", "Cart"}}})},
         {"references", json::array({{{"kind", "character"}, {"name", "anna lee"}, {"file", "a.png"}},
                                     {{"kind", "character"}, {"name", "Dee"}, {"file", ""}},
                                     {{"kind", "Object"}, {"name", "Lamp"}, {"file", "l.png"}},
                                     {{"kind", "object"}, {"name", "ROPE"}, {"file", "r.png"}}})},
         {"storyboards", json::array({1, "two"})},
         {"keyframes", json::array({{{"id", "k1"}, {"shotId", "t1"}},
                                    {{"id", "k2"}, {"shotId", "t2"}},
                                    {{"id", "k3"}, {"shotId", "t3"}, {"position", "end"}},
                                    {{"id", "k4"}, {"shotId", "t4"}, {"position", "start"}}})},
         {"renderJobs", json::array({{{"id", "r1"}, {"shotId", "t1"}, {"status", "running"}, {"file", "r1.mp4"}},
                                     {{"id", "r2"}, {"shotId", "t2"}, {"status", "completed"}},
                                     {{"id", "r3"}, {"shotId", "t3"}, {"status", "completed"}, {"file", "r3.mp4"}},
                                     {{"id", "r4"}, {"shotId", "t4"}, {"status", "completed"}, {"file", "r4.mp4"}}})}});

  const NativeProductionProgress progress = productionProgress(engine(), chapterID);
  // Anna Lee twice and Dee are seen; Cy speaks only in narration, so is heard, not seen.
  EXPECT_EQ(progress.takes, 4);
  EXPECT_EQ(progress.visibleCharacters, 3);
  // Both Anna Lee entries share the one image by name, while Dee's reference has an empty file
  // name.
  EXPECT_EQ(progress.charactersWithImages, 2);
  // Lamp and Rope are named by takes whatever the case; Cart is named by none, and the number 3
  // among the names is skipped.
  EXPECT_EQ(progress.linkedObjects, 2);
  // Both linked objects have a file, but the reference kinds are Object and object, and only one
  // of them is accepted.
  EXPECT_EQ(progress.objectsWithImages, 1);
  EXPECT_EQ(progress.speakingCharacters, 4);
  EXPECT_EQ(progress.charactersWithVoices, 3);
  EXPECT_EQ(progress.storyboards, 2);
  EXPECT_EQ(progress.takesWithKeyframes, 2);  // t2 names a keyframe that is gone; t3 has only a closing one
  // t3 and t4 count: r1 has a file but is still running, and r2 is completed but has no file.
  EXPECT_EQ(progress.takesWithVideo, 2);
  EXPECT_EQ(progress.exports, 0);
  EXPECT_EQ(readiness(progress), (Readiness{true, false, false, false, false, false}));
}

TEST_F(ProductionGuideTest, ReadinessEdges) {
  struct Case {
    const char* name;
    json fields;
    Readiness expected;
  };
  // No character list, so there is nobody to wait for: voices and cast are ready with none of
  // none.
  const json done = {{"shots", json::array({{{"id", "t1"}, {"mode", "VOICE_OVER"}}})},
                     {"keyframes", json::array({{{"shotId", "t1"}}})},
                     {"renderJobs", json::array({{{"shotId", "t1"}, {"status", "completed"}, {"file", "v.mp4"}}})}};
  // In the malformed case the take names Ann, but characters is a string rather than a list, so no
  // speaker is found and voices and cast still count as ready.
  const std::vector<Case> cases = {
      {"no takes: nothing is ready", json::object(), {false, false, false, false, false, false}},
      {"takes without speakers are voice-ready and cast-ready", done, {true, true, true, true, true, false}},
      {"malformed lists count as empty",
       {{"shots", json::array({{{"id", "t1"}, {"role", "Ann"}}})}, {"characters", "Ann"}, {"objects", 5},
        {"references", "x"}, {"storyboards", json::object()}, {"keyframes", "k"}, {"renderJobs", 3}},
       {true, true, true, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case saves the same chapter id, so it gets a library of its own.
    test::ChapterLibrary fresh;
    json document = {{"id", chapterID}, {"_id", chapterID}};
    document.update(c.fields);
    // stored would otherwise create shots as null when it looks the key up; an empty list is a
    // chapter without takes.
    if (!document.contains("shots")) document["shots"] = json::array();
    save(*fresh.engine, stored(document), 0);
    EXPECT_EQ(readiness(productionProgress(*fresh.engine, chapterID)), c.expected);
  }
}

TEST_F(ProductionGuideTest, AMissingChapterFails) {
  // Nothing is stored first, so the lookup by id has to fail, with exactly this text.
  EXPECT_EQ(test::failureMessage([&] { productionProgress(engine(), chapterID); }), "Chapter not found.");
}

}  // namespace
}  // namespace vb
