#include "VellumbrightCore/ScriptPipeline/SoundEffectsPass.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptMode/RevisionChapter.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptModelFake.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeTools.hpp"
#include "VellumbrightCore/TakeTools/SoundCueModel.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::failureMessage;

class SoundEffectsPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json chapter = test::revisionChapter();
    chapter["ollamaUrl"] = model.url();
    chapter["importSoundEffects"] = {{"enabled", true}, {"scriptModel", "ollama"}};
    save(engine, chapter, 0);
  }
  json stored() { return load(engine, chapterA).project; }
  void run() {
    ScriptRun script = test::scriptRun(engine, chapterA, progress);
    runSoundEffects(script);
  }
  std::set<std::string> reservations() {
    auto lock = engine.serialise();
    return engine.state<TakeToolWork>().reservations;
  }

  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
  test::SoundCueModel model;
  std::vector<NativeScriptProgress> progress;
};

TEST_F(SoundEffectsPassTest, EveryTakeGetsItsSoundEffectsAndTheRunIsReady) {
  run();
  const json chapter = stored();
  for (const json& take : chapter["shots"]) {
    const std::string prompt = take["videoPrompt"];
    EXPECT_NE(prompt.find("SOUND EFFECTS FOR THIS RENDER:"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("END SOUND EFFECTS FOR THIS RENDER"));
  }
  const std::string ready = "Script, character links and sound effects ready. Review the takes before rendering.";
  EXPECT_EQ(chapter["job"], json({{"status", "complete"}, {"stage", "sound-effects"}, {"message", ready}}));
  EXPECT_EQ(library.head(chapterA)["status"], ready);
  ASSERT_EQ(progress.size(), 7u);
  EXPECT_EQ(progress.front(), (NativeScriptProgress{"sound-effects",
                                                    "Writing timed sound effects into each take\u2019s render prompt\u2026",
                                                    std::nullopt, 0, 5}));
  EXPECT_EQ(progress[5].current, 5);
  EXPECT_TRUE(progress[5].focus.has_value());
  EXPECT_EQ(progress.back(), (NativeScriptProgress{"complete", ready, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(SoundEffectsPassTest, ATakeHeldByAnotherToolStopsThePassBeforeAnyChange) {
  {
    auto lock = engine.serialise();
    engine.state<TakeToolWork>().reservations.insert(std::string(chapterA) + ":take-4");
  }
  const json shots = stored()["shots"];
  EXPECT_EQ(failureMessage([&] { run(); }),
            "A prompt tool is already processing one of these takes. Other takes can run independently.");
  EXPECT_EQ(stored()["shots"], shots);
  EXPECT_EQ(stored()["job"]["stage"], "sound-effects");
  EXPECT_TRUE(model.asked.empty());

  {
    auto lock = engine.serialise();
    engine.state<TakeToolWork>().reservations.clear();
  }
  run();
  EXPECT_EQ(stored()["job"]["status"], "complete");
}

TEST_F(SoundEffectsPassTest, TakesLeftWithoutSoundEffectsFailThePass) {
  model.answers["The words of take 3."] = std::string(4001, 'x');
  EXPECT_EQ(failureMessage([&] { run(); }),
            "1 of 5 takes have no sound effects yet (Take 3: Sound effects direction exceeds 4,000 characters.).");
  EXPECT_TRUE(reservations().empty());
  const json chapter = stored();
  EXPECT_EQ(chapter["job"]["status"], "running");
  EXPECT_FALSE(chapter["shots"][2].contains("videoPrompt"));
  EXPECT_TRUE(chapter["shots"][4].contains("videoPrompt")) << "the other takes keep their sound effects";
}

TEST(AddsSoundEffects, OnlyAnEnabledFlag) {
  const std::vector<std::pair<json, bool>> cases = {
      {json::object(), false},
      {{{"importSoundEffects", true}}, false},
      {{{"importSoundEffects", {{"enabled", "yes"}}}}, false},
      {{{"importSoundEffects", {{"enabled", false}}}}, false},
      {{{"importSoundEffects", {{"enabled", true}}}}, true},
  };
  for (const auto& [chapter, expected] : cases) {
    SCOPED_TRACE(chapter.dump());
    EXPECT_EQ(addsSoundEffects(chapter), expected);
  }
}

}  // namespace
}  // namespace vb
