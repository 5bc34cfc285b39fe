#include "VellumbrightCore/RenderQueue/NativeRenderPreview.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::failureMessage;

std::vector<std::string> idsOf(const std::vector<NativeRenderImage>& images) {
  std::vector<std::string> ids;
  for (const auto& image : images) ids.push_back(image.id());
  return ids;
}

std::vector<std::string> namesOf(const std::vector<NativeRenderImage>& images) {
  std::vector<std::string> names;
  for (const auto& image : images) names.push_back(image.name());
  return names;
}

// A chapter of two plannable takes: t1 is narrated and framed by opening and closing keyframes
// (its three keyframes come after another take's), t2 is spoken and opens on a keyframe. Anna's
// sheet is linked to t1 twice, once under an entry without a picture.
class RenderPreview : public ::testing::Test {
 protected:
  void SetUp() override {
    json chapter = test::chapterDocument(chapterA, 0);
    chapter["style"] = "Ink wash";
    chapter["references"] = {
        {{"id", "style-1"}, {"kind", "style"}, {"name", "Noir"}, {"file", "style-1.png"}},
        {{"id", "char-anna"}, {"kind", "character"}, {"name", "Anna"}, {"file", "anna.png"}},
        {{"id", "char-ben"}, {"kind", "character"}, {"name", "Ben"}},
        {{"id", "style-2"}, {"kind", "style"}, {"name", "Pastel"}, {"file", "style-2.png"}},
    };
    chapter["shots"] = {
        {{"id", "t0"}, {"number", 1}, {"title", "Street"}, {"role", "NARRATOR"}, {"mode", "VOICE_OVER"}, {"start", 0},
         {"end", 2}, {"text", "Morning."}, {"clip", "t0.wav"}},
        {{"id", "t1"},
         {"number", 2},
         {"title", "Window"},
         {"mode", "VOICE_OVER"},
         {"role", "NARRATOR"},
         {"start", 2},
         {"end", 5},
         {"clip", "t1.wav"},
         {"text", "She waited."},
         {"visual", "Anna stands at the window."},
         {"videoPrompt", "Saved: Anna at the window."},
         {"frameMode", "firstLast"},
         {"endKeyframeId", "t1-k3"},
         {"referenceIds", {"char-anna", "char-ben", "char-anna"}},
         {"styleReferenceIds", {"style-1"}}},
        {{"id", "t2"},
         {"number", 3},
         {"title", "Door"},
         {"mode", "DIALOGUE"},
         {"role", "Anna"},
         {"start", 5},
         {"end", 8},
         {"clip", "t2.wav"},
         {"text", "Open it."},
         {"visual", "Anna opens the door."}},
    };
    chapter["keyframes"] = {
        {{"id", "t0-k"}, {"shotId", "t0"}, {"file", "t0-k.png"}},
        {{"id", "t1-k1"}, {"shotId", "t1"}, {"file", "t1-k1.png"}},
        {{"id", "t2-k"}, {"shotId", "t2"}, {"file", "t2-k.png"}, {"model", "flux"}},
        {{"id", "t1-k2"}, {"shotId", "t1"}, {"file", "t1-k2.png"}, {"model", "gpt-image-1"}, {"storyboardId", "b1"}},
        {{"id", "t1-k3"}, {"shotId", "t1"}, {"file", "t1-k3.png"}, {"position", "end"}, {"storyboardId", nullptr}},
    };
    for (const char* file : {"anna.png", "style-1.png", "t1-k1.png", "t1-k3.png"}) library.media(chapterA, file);
    save(engine, chapter, 0);
    document = chapter;
  }

  std::vector<NativeRenderPreview> preview(const std::vector<NativeRenderItem>& items,
                                           const NativeRenderOptions& options = {}) {
    return renderPreview(engine, chapterA, items, options);
  }

  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
  json document;
};

TEST_F(RenderPreview, EveryTakeFoundShowsItsPlannedJobAndItsChoices) {
  NativeRenderItem t1("t1");
  t1.includeEndKeyframe = false;
  const auto previews = preview({NativeRenderItem("missing"), t1, NativeRenderItem("t2")});
  ASSERT_EQ(previews.size(), 2u);
  const NativeRenderPreview& first = previews[0];
  const NativeRenderPreview& second = previews[1];
  EXPECT_EQ(first.takeID, "t1");
  EXPECT_EQ(second.takeID, "t2");

  EXPECT_EQ(namesOf(first.keyframes),
            (std::vector<std::string>{"Keyframe 1 \u00b7 uploaded", "Keyframe 2 \u00b7 gpt-image-1", "Keyframe 3 \u00b7 storyboard"}));
  EXPECT_EQ(idsOf(first.keyframes), (std::vector<std::string>{"t1-k1", "t1-k2", "t1-k3"}));
  EXPECT_EQ(first.keyframes[0].file(), library.dir.path() / chapterA / "media" / "t1-k1.png");
  EXPECT_EQ(first.keyframes[1].file(), std::nullopt) << "a picture whose file is missing has none";
  EXPECT_EQ(namesOf(second.keyframes), std::vector<std::string>{"Keyframe 1 \u00b7 flux"});

  EXPECT_EQ(first.number, 2);
  EXPECT_EQ(first.title, "Window");
  EXPECT_EQ(first.mode, "VOICE_OVER");
  EXPECT_DOUBLE_EQ(first.duration, 3.0);
  EXPECT_FALSE(first.audioAllowed);
  EXPECT_TRUE(second.audioAllowed);
  EXPECT_FALSE(first.useAudio);
  EXPECT_TRUE(second.useAudio);

  EXPECT_TRUE(first.selectedStyleIDs.empty()) << "style references are not asked for";
  EXPECT_EQ(idsOf(first.styles), (std::vector<std::string>{"style-1", "style-2"}));
  EXPECT_EQ(idsOf(first.subjects), std::vector<std::string>{"char-anna"});
  EXPECT_EQ(first.selectedSubjectIDs, std::vector<std::string>{"char-anna"});
  EXPECT_EQ(first.savedPrompt, "Saved: Anna at the window.");
  EXPECT_EQ(second.savedPrompt, std::nullopt);

  const Document plan = NativeRenderPlanner::plan(document, document["shots"][1], t1, NativeRenderOptions());
  EXPECT_EQ(first.error, std::nullopt);
  EXPECT_EQ(first.workflow, plan["workflow"].get<std::string>());
  EXPECT_EQ(first.prompt, plan["prompt"].get<std::string>());
  EXPECT_EQ(first.suggestedPrompt, plan["suggestedPrompt"].get<std::string>());
  EXPECT_EQ(first.references.size(), plan["references"].size());
  EXPECT_EQ(first.keyframeID, "t1-k2");
  EXPECT_EQ(first.frameMode, NativeFrameMode::firstLast);
  EXPECT_EQ(first.endKeyframe, std::nullopt) << "the closing keyframe is left out";
  EXPECT_EQ(first.endKeyframeID, std::nullopt);
  EXPECT_EQ(second.frameMode, NativeFrameMode::single);
}

TEST_F(RenderPreview, TheRequestDecidesOnStylesAndTheClosingKeyframe) {
  NativeRenderOptions styled;
  styled.includeStyleReferences = true;
  const auto previews = preview({NativeRenderItem("t1")}, styled);
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0].selectedStyleIDs, std::vector<std::string>{"style-1"});
  EXPECT_EQ(previews[0].endKeyframeID, "t1-k3");
  ASSERT_TRUE(previews[0].endKeyframe);
  EXPECT_EQ(previews[0].endKeyframe->id(), "t1-k3");
  EXPECT_EQ(previews[0].endKeyframe->file(), library.dir.path() / chapterA / "media" / "t1-k3.png");
}

TEST_F(RenderPreview, ARefusedTakeCarriesTheRefusalAndAPromptPlannedWithoutItsOwn) {
  NativeRenderItem refused("t1");
  refused.prompt = std::string(40'001, 'p');
  const auto previews = preview({refused, NativeRenderItem("t2")});
  ASSERT_EQ(previews.size(), 2u);
  const NativeRenderPreview& first = previews[0];
  EXPECT_EQ(first.error, "Provide a render prompt up to 40,000 characters.");
  EXPECT_EQ(first.prompt, refused.prompt);
  json unsaved = document["shots"][1];
  unsaved.erase("videoPrompt");
  const std::string planned =
      NativeRenderPlanner::plan(document, unsaved, NativeRenderItem("t1"), NativeRenderOptions())["prompt"];
  EXPECT_EQ(first.suggestedPrompt, planned);
  EXPECT_NE(planned, NativeRenderPlanner::plan(document, document["shots"][1], NativeRenderItem("t1"),
                                               NativeRenderOptions())["prompt"].get<std::string>())
      << "the saved prompt is left out too";
  EXPECT_EQ(first.workflow, std::nullopt);
  EXPECT_TRUE(first.references.empty());
  EXPECT_EQ(first.keyframe, std::nullopt);
  EXPECT_FALSE(first.useAudio) << "a narrated take renders silent";
  ASSERT_TRUE(first.endKeyframe) << "the closing keyframe the request would get";
  EXPECT_EQ(first.endKeyframe->id(), "t1-k3");
  EXPECT_EQ(idsOf(first.keyframes).size(), 3u);

  EXPECT_EQ(previews[1].error, std::nullopt);
  EXPECT_TRUE(previews[1].workflow.has_value());

  // Without a request prompt the saved one is shown; refused without it too, nothing is suggested.
  NativeRenderItem locked("t1");
  locked.prompt.reset();
  json chapter = load(engine, chapterA).project;
  chapter["shots"][1]["renderLocked"] = true;
  save(engine, chapter, load(engine, chapterA).revision);
  const auto refusedAgain = preview({locked});
  ASSERT_EQ(refusedAgain.size(), 1u);
  EXPECT_EQ(refusedAgain[0].error, "Take 2 is locked. Unlock it before rendering.");
  EXPECT_EQ(refusedAgain[0].prompt, "Saved: Anna at the window.");
  EXPECT_EQ(refusedAgain[0].suggestedPrompt, std::nullopt);
}

TEST_F(RenderPreview, AnUnknownChapterIsRefused) {
  EXPECT_EQ(failureMessage([&] { renderPreview(engine, test::chapterB, {NativeRenderItem("t1")}, {}); }),
            "Chapter not found.");
}

TEST(TakePromptSaving, ThePromptIsKeptAsPassedOrRefusedWithNothingChanged) {
  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
  json chapter = test::chapterDocument(chapterA, 2);
  chapter["shots"][0]["reviewed"] = true;
  chapter["shots"][1]["renderLocked"] = true;
  save(engine, chapter, 0);

  std::string accents;
  for (int i = 0; i < 40'000; ++i) accents += "e\u0301";
  struct Case {
    const char* name;
    std::string take;
    std::string prompt;
    std::string error;  // empty: saved
  };
  const std::string tooLong = "Provide a render prompt up to 40,000 characters.";
  const std::vector<Case> cases = {
      {"40,000 characters of two code points each", "take-0", accents, ""},
      {"40,001 characters", "take-0", accents + "e", tooLong},
      {"blank", "take-0", "  \n ", tooLong},
      {"empty", "take-0", "", tooLong},
      {"locked", "take-1", "New.", "Unlock the take before saving its prompt."},
      {"unknown", "take-9", "New.", "Take not found."},
      {"blank lines around it", "take-0", "\n\n  Anna waits.\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = library.collections();
    const std::int64_t revision = load(engine, chapterA).revision;
    EXPECT_EQ(failureMessage([&] { saveTakePrompt(engine, chapterA, c.take, c.prompt); }),
              c.error.empty() ? "(no failure)" : c.error);
    const LoadedChapter after = load(engine, chapterA);
    if (!c.error.empty()) {
      EXPECT_EQ(library.collections(), before);
      EXPECT_EQ(after.revision, revision);
      continue;
    }
    EXPECT_EQ(after.revision, revision + 1);
    EXPECT_EQ(after.project["shots"][0]["videoPrompt"], c.prompt);
    EXPECT_EQ(after.project["shots"][0]["reviewed"], false);
    EXPECT_EQ(after.project["shots"][1], chapter["shots"][1]);
  }
}

}  // namespace
}  // namespace vb
