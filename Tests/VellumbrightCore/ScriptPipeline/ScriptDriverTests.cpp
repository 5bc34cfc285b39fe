#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"

#include <gtest/gtest.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptWork.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::chapterDocument;
using test::failureMessage;

// Steps that record their calls, mark the chapter as a real step would, and fail on demand.
class ScriptDriverTest : public ::testing::Test {
 protected:
  ScriptDriverTest() {
    steps.needsBreakdown = [this](const Document&) { return needsBreakdown; };
    steps.addsSoundEffects = [this](const Document&) { return addsSoundEffects; };
    steps.breakdown = step("breakdown");
    steps.generateTakes = step("takes", [](ScriptRun& run) { run.document["shots"] = json::array({test::takeObject(0)}); });
    steps.directions = step("directions", [](ScriptRun& run) { run.document["directionJob"]["status"] = "complete"; });
    steps.sceneDetection = step("scenes", [](ScriptRun& run) { run.document["scenes"] = json::array(); });
    steps.characterLinks = step("links", [](ScriptRun& run) {
      run.document["job"] = {{"status", "complete"}, {"stage", "character-links"},
                             {"message", "Script and character links ready. Review the takes before rendering."}};
    });
    steps.soundEffects = step("sound-effects", false, [](ScriptRun& run) {
      LoadedChapter stored = load(run.engine, run.chapterID);
      stored.project["job"] = {{"status", "complete"}, {"stage", "sound-effects"}, {"message", "Effects ready."}};
      save(run.engine, stored.project, stored.revision);
    });
  }

  std::function<void(ScriptRun&)> step(std::string name, std::function<void(ScriptRun&)> work = {}) {
    return step(name, true, work);
  }
  // `saves`: the step saves the run's copy, as every step but sound effects does.
  std::function<void(ScriptRun&)> step(std::string name, bool saves, std::function<void(ScriptRun&)> work) {
    return [this, name, saves, work](ScriptRun& run) {
      calls.push_back(name);
      EXPECT_TRUE(run.engine.state<ScriptWork>().chapters.contains(chapterA));
      if (auto failing = failures.find(name); failing != failures.end()) std::rethrow_exception(failing->second);
      if (work) work(run);
      if (saves) run.save();
    };
  }

  void store(const json& document) { save(engine, document, 0); }

  std::string generate() {
    return generateChapterScript(engine, chapterA, {}, {}, {}, [](double) {}, {}, steps);
  }

  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
  ScriptSteps steps;
  bool needsBreakdown = false;
  bool addsSoundEffects = false;
  std::vector<std::string> calls;
  std::map<std::string, std::exception_ptr> failures;
};

TEST_F(ScriptDriverTest, TheSavedRunStateChoosesTheWork) {
  struct Case {
    const char* name;
    json changes;
    bool breakdown;
    bool effects;
    std::vector<std::string> calls;
  };
  json failedEffects = {{"status", "failed"}, {"stage", "sound-effects"}, {"message", "x"}};
  std::vector<Case> cases = {
      {"no takes", {{"shots", json::array()}}, false, false, {"takes", "directions", "scenes", "links"}},
      {"no takes, script chapter", {{"shots", nullptr}}, true, false,
       {"breakdown", "takes", "directions", "scenes", "links"}},
      {"no takes, with effects", {{"shots", json::array()}}, false, true,
       {"takes", "directions", "scenes", "links", "sound-effects"}},
      {"sound effects failed", {{"job", failedEffects}, {"directionJob", {{"status", "running"}}}}, false, true,
       {"sound-effects"}},
      {"second pass failed", {{"directionJob", {{"status", "failed"}}}}, false, false, {"directions", "scenes", "links"}},
      {"second pass without status", {{"directionJob", json::object()}}, false, false, {"directions", "scenes", "links"}},
      {"scenes failed with scenes stored",
       {{"job", {{"status", "failed"}, {"stage", "scenes"}, {"message", "x"}}}, {"scenes", json::array()}}, false, false,
       {"links"}},
      {"scenes failed", {{"job", {{"status", "failed"}, {"stage", "scenes"}, {"message", "x"}}}}, false, false,
       {"scenes", "links"}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    test::ChapterLibrary fresh;
    json document = chapterDocument(chapterA, 2);
    document.update(each.changes);
    save(*fresh.engine, document, 0);
    calls.clear();
    needsBreakdown = each.breakdown;
    addsSoundEffects = each.effects;
    std::string message = generateChapterScript(*fresh.engine, chapterA, {}, {}, {}, [](double) {}, {}, steps);
    EXPECT_EQ(calls, each.calls);
    EXPECT_EQ(message, each.effects ? "Effects ready." : "Script and character links ready. Review the takes before rendering.");
    EXPECT_TRUE(fresh.engine->state<ScriptWork>().chapters.empty());
  }
}

TEST_F(ScriptDriverTest, AFinishedChapterIsRefusedAndLeftAsItWas) {
  json document = chapterDocument(chapterA, 2);
  document["job"] = {{"status", "complete"}, {"stage", "character-links"}, {"message", "ready"}};
  store(document);
  auto before = library.collections();
  EXPECT_EQ(failureMessage([&] { generate(); }), "This chapter already has takes.");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(library.collections(), before);
  EXPECT_TRUE(engine.state<ScriptWork>().chapters.empty());
}

TEST_F(ScriptDriverTest, ASecondCallDuringARunFailsAtOnce) {
  store(chapterDocument(chapterA, 0));
  std::string second;
  steps.directions = [&](ScriptRun& run) {
    second = failureMessage([&] { generate(); });
    run.document["directionJob"] = {{"status", "complete"}};
    run.save();
  };
  generate();
  EXPECT_EQ(second, "This chapter is already processing.");
  EXPECT_TRUE(engine.state<ScriptWork>().chapters.empty());
}

TEST_F(ScriptDriverTest, AStopInTheSecondPassIsRecordedAndRethrown) {
  json document = chapterDocument(chapterA, 2);
  document["directionJob"] = {{"status", "running"}, {"message", "Preparing second script pass…"}, {"completed", 1}};
  document["job"] = {{"status", "running"}, {"stage", "directions"}, {"message", "Enriching"}, {"extra", 1}};
  store(document);
  failures["directions"] = std::make_exception_ptr(platform::TaskCancelled());
  EXPECT_THROW(generate(), platform::TaskCancelled);
  json saved = load(engine, chapterA).project;
  std::string stopped = scriptStoppedMessage;
  EXPECT_EQ(saved["job"], json({{"status", "failed"}, {"stage", "directions"}, {"message", stopped}}));
  EXPECT_EQ(saved["directionJob"], json({{"status", "failed"}, {"message", stopped}, {"completed", 1}}));
  EXPECT_TRUE(engine.state<ScriptWork>().chapters.empty());
}

TEST_F(ScriptDriverTest, FailureSentencesNameTheStep) {
  struct Case {
    const char* step;
    json changes;
    std::string stage;
    std::string sentence;
  };
  const std::string d = "Model unavailable.";
  std::vector<Case> cases = {
      {"takes", {{"shots", json::array()}}, "transcription", d},
      {"scenes", {{"job", {{"status", "failed"}, {"stage", "scenes"}}}}, "scenes",
       "Script saved. Scene detection failed: " + d + " Use Resume Script Generation to retry."},
      {"links", {{"job", {{"status", "failed"}, {"stage", "character-links"}}}, {"scenes", json::array()}}, "character-links",
       "Script saved. Character linking failed: " + d + " Use Resume Script Generation to retry."},
      {"directions", {{"directionJob", {{"status", "failed"}}}}, "directions",
       "First script pass saved. " + d + " Use Resume Script Generation to continue."},
      {"sound-effects", {{"job", {{"status", "failed"}, {"stage", "sound-effects"}}}}, "sound-effects",
       "Script saved. Sound effects pass stopped: " + d +
           " Use Resume Script Generation to finish the remaining takes; takes that have sound effects keep them."},
      {"breakdown", {{"shots", json::array()}}, "breakdown",
       "Script breakdown stopped: " + d + " Use Resume Script Generation to continue; finished sections are kept."},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.step);
    test::ChapterLibrary fresh;
    json document = chapterDocument(chapterA, 1);
    document.update(each.changes);
    save(*fresh.engine, document, 0);
    failures.clear();
    failures[each.step] = std::make_exception_ptr(NativeFailure(d));
    needsBreakdown = true;
    EXPECT_EQ(failureMessage([&] { generateChapterScript(*fresh.engine, chapterA, {}, {}, {}, [](double) {}, {}, steps); }),
              each.sentence);
    EXPECT_EQ(load(*fresh.engine, chapterA).project["job"],
              json({{"status", "failed"}, {"stage", each.stage}, {"message", each.sentence}}));
    EXPECT_EQ(fresh.head(chapterA)["status"], each.sentence);
  }
}

TEST_F(ScriptDriverTest, AFailedReloadAfterSoundEffectsIsRecordedThere) {
  json document = chapterDocument(chapterA, 1);
  document["job"] = {{"status", "failed"}, {"stage", "sound-effects"}, {"message", "x"}};
  store(document);
  // The step leaves a stored chapter that no longer loads as a chapter document.
  steps.soundEffects = [&](ScriptRun& run) {
    calls.push_back("sound-effects");
    run.engine.command({{"delete", "native_parts"}, {"deletes", json::array({{{"q", json::object()}, {"limit", 0}}})}});
  };
  std::string message = failureMessage([&] { generate(); });
  EXPECT_EQ(message.rfind("Script saved. Sound effects pass stopped: ", 0), 0u) << message;
  EXPECT_EQ(calls, std::vector<std::string>{"sound-effects"});
  EXPECT_TRUE(engine.state<ScriptWork>().chapters.empty());
}

TEST_F(ScriptDriverTest, AFailedLoadWritesNoRecord) {
  EXPECT_EQ(failureMessage([&] { generate(); }).empty(), false);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(library.rows("native_projects").empty());
  EXPECT_TRUE(engine.state<ScriptWork>().chapters.empty());
}

TEST(ScriptContextTest, StatusLinesKeepTheCountersOfTheSameStage) {
  std::vector<NativeScriptProgress> seen;
  ScriptContext context{{}, {}, [&](const NativeScriptProgress& p) { seen.push_back(p); }, {},
                        std::make_shared<NativeScriptProgressMemory>(), {}};
  EXPECT_EQ(context.memory->last, (NativeScriptProgress{"transcription", "", std::nullopt, std::nullopt, std::nullopt}));
  NativeScriptProgress part{"transcription", "Transcribing", "Audio part 2", 2, 3};
  context.report(part);
  context.status("transcription", "Waiting");
  context.status("script", "Other");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], (NativeScriptProgress{"transcription", "Waiting", "Audio part 2", 2, 3}));
  EXPECT_EQ(seen[2], (NativeScriptProgress{"script", "Other", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(context.memory->last, part);
}

}  // namespace
}  // namespace vb
