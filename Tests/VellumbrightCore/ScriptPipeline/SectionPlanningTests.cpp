/*
 * Checks how a chapter's words are cut into sections, how the section plans are merged, and what a
 * later run can reuse. The first tests call the plain functions on JSON values. The fixture tests
 * store a chapter, plan it against a fake script model, then count the requests and read the
 * stored scriptParts. A chapter must be stored before it is planned, because the run is built from
 * the engine's copy. Jobs queued on the fake decide whether a background response fails, waits or
 * cannot be reached.
 */
#include "VellumbrightCore/ScriptPipeline/SectionPlanning.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "Platform/Wait.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptModelFake.hpp"
#include "VellumbrightCore/ScriptPipeline/TakeGeneration.hpp"

namespace vb::NativeScriptPlan {
namespace {

using nlohmann::json;
using test::chapterA;

class SectionPlanningTest : public ::testing::Test {
 protected:
  // The extra fields are applied as a merge patch, so a null removes a key and does not store a
  // null value.
  json chapter(const std::vector<Word>& words, double duration, json extra = json::object()) {
    json document = {{"_id", chapterA},   {"title", "Dune"},       {"chapter", "Chapter 1"},
                     {"text", "The text."}, {"audio", {{"file", "voice.wav"}}}, {"duration", duration},
                     {"words", test::storedWords(words)}, {"scriptModel", "gpt-6.1-sol"}, {"maxTakeSeconds", 15.0}};
    document.merge_patch(extra);
    return document;
  }
  // The first save uses revision 0 and later ones the current revision, so a test can store the
  // same chapter as often as it needs.
  void store(const json& document) {
    if (library.head(chapterA).is_null()) save(engine, document, 0);
    else save(engine, document, load(engine, chapterA).revision);
  }
  json stored() { return load(engine, chapterA).project; }
  // Gives a JSON null when the chapter has no saved parts.
  json storedParts() { return stored().value("scriptParts", json()); }

  // Settings come from the stored chapter while the words are passed in directly, so callers keep
  // the two in step. The default wait returns at once, so polling a background job costs no real
  // time.
  Document plan(const std::vector<Word>& words, bool longRecording, NativeScriptModels::Wait wait = [](double) {}) {
    ScriptRun run = test::scriptRun(engine, chapterA, progress, std::move(wait));
    return planSections(run, words, takeSettings(run.document), longRecording);
  }

  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
  test::ScriptModelFake model;
  std::vector<NativeScriptProgress> progress;
};

TEST(Sections, CutAtSixHundredWordsAndThreeMinutes) {
  struct Case {
    const char* name;
    std::vector<Word> words;
    std::vector<Section> expected;
  };
  std::vector<Word> at180 = test::evenWords(4, 1);
  // The first word starts at 0, so this start is exactly 180 s later and opens a new section. In
  // the copy below it starts at 179.9 s and still ends at 180.5 s, yet stays in the section: the
  // start decides, not the end.
  at180[3].start = 180.0;
  at180[3].end = 180.5;
  std::vector<Word> at179 = at180;
  at179[3].start = 179.9;
  // Sections are half-open, so {0, 600} covers words 0 to 599. The first case spans only ten
  // seconds, which leaves the word limit as the only reason to cut.
  const std::vector<Case> cases = {
      {"1,200 words within ten seconds", test::evenWords(1200, 10.0 / 1200), {{0, 600}, {600, 1200}}},
      {"a word 180.0 s after the first", at180, {{0, 3}, {3, 4}}},
      {"a word 179.9 s after the first", at179, {{0, 4}}},
      {"no words", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sections(c.words), c.expected);
  }
}

TEST(Sections, MergeKeepsTheFirstDescriptionAndMovesWordPositions) {
  json plan = {{"characters", json::array()}, {"objects", json::array()}, {"shots", json::array()}};
  merge(plan, {{"characters", {{{"name", "Anna"}, {"description", "From section 1."}}}},
               {"shots", {{{"firstWord", 0}, {"lastWord", 9}}}}},
        0);
  // The last argument is the section's first word and is added to the shot positions: 0 to 9
  // becomes 600 to 609. A shot without firstWord begins at the section's start, 600. Names already
  // present are dropped, including a repeat within the same part.
  merge(plan,
        {{"characters", {{{"name", "Anna"}, {"description", "From section 2."}}, {{"name", "Ben"}}}},
         {"objects", {{{"name", "Lamp"}}, {{"name", "Lamp"}, {"description", "again"}}}},
         {"shots", {{{"firstWord", 0}, {"lastWord", 9}}, {{"lastWord", 12}}}}},
        600);
  EXPECT_EQ(plan["characters"], json::parse(R"([{"name":"Anna","description":"From section 1."},{"name":"Ben"}])"));
  EXPECT_EQ(plan["objects"], json::parse(R"([{"name":"Lamp"}])"));
  EXPECT_EQ(plan["shots"], json::parse(R"([{"firstWord":0,"lastWord":9},{"firstWord":600,"lastWord":609},
                                           {"firstWord":600,"lastWord":612}])"));
}

TEST(Sections, KnownCastPrefersWhatThePlanFound) {
  const json chapter = {{"characters", {{{"name", "Anna"}, {"description", "Imported."}}, {{"name", "Old"}}}}};
  json plan = {{"characters", json::array()}};
  KnownCast before = known(plan, chapter);
  EXPECT_EQ(before.characters, chapter["characters"]);
  plan["characters"] = {{{"name", "Anna"}, {"description", "Found."}}};
  KnownCast after = known(plan, chapter);
  // Anna's imported entry gives way to the one the plan found. Names known only to the chapter
  // come first, followed by the plan's own.
  EXPECT_EQ(after.characters, json::parse(R"([{"name":"Old"},{"name":"Anna","description":"Found."}])"));
  // Neither side has objects, and the result is an empty array, not null.
  EXPECT_EQ(after.objects, json::array());
}

TEST_F(SectionPlanningTest, FirstPassRoutesByModelAndLength) {
  struct Case {
    const char* name;
    const char* model;
    double duration;
    std::size_t words;
    const char* mode;
    std::size_t submissions;  // OpenAI parts asked for
  };
  // Both limits are inclusive: 300 s with 900 words is still one part, and going over either one
  // switches to sections. The two section cases are cut by the three-minute rule near word 541,
  // before 600 words are reached.
  const std::vector<Case> cases = {
      {"local whatever the length", "ollama", 4000, 30, "local-takes-1", 0},
      {"300 s and 900 words: one part", "gpt-6.1-sol", 300, 900, "single-1", 1},
      {"300.001 s: sections", "gpt-6.1-sol", 300.001, 900, "sections-1", 2},
      {"901 words: sections", "gpt-6.1-sol", 300, 901, "sections-1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's counts run on through all the cases, so each case compares differences.
    const std::size_t before = model.submissions();
    const std::size_t chatsBefore = model.requests("POST", "/api/chat").size();
    progress.clear();
    model.wordsPerTake = c.words;  // one take a part: a local call may write only one
    const std::vector<Word> words = test::evenWords(c.words, c.duration / static_cast<double>(c.words + 1));
    // The huge take length allows one take to cover a whole part, and removing scriptParts keeps a
    // case from finding the parts of the one before.
    store(chapter(words, c.duration,
                  {{"scriptModel", c.model}, {"ollamaUrl", model.ollamaURL()}, {"maxTakeSeconds", 1e6},
                   {"scriptParts", nullptr}}));
    ScriptRun run = test::scriptRun(engine, chapterA, progress);
    const FirstPass pass = firstPass(run, words);
    EXPECT_EQ(model.submissions() - before, c.submissions);
    EXPECT_EQ(model.requests("POST", "/api/chat").size() - chatsBefore, c.submissions == 0 ? 1u : 0u);
    // The mode is part of the signature, so parts saved under one route do not match another.
    EXPECT_EQ(storedParts()["signature"], partsSignature(run.document, words, takeSettings(run.document), c.mode));
    EXPECT_FALSE(pass.takes.empty());
    // Background status lines carry the part's label.
    const std::string label = std::string(c.mode) == "single-1" ? "Script: " : "Section 2/2: ";
    if (c.submissions > 0) {
      EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [&](const NativeScriptProgress& p) {
        return p.message.rfind(label + "script model is generating in the background (queued", 0) == 0;
      })) << label;
    }
    if (std::string(c.mode) == "single-1") {
      const auto announced = std::find_if(progress.begin(), progress.end(),
                                          [](const NativeScriptProgress& p) { return p.stage == "script"; });
      ASSERT_NE(announced, progress.end());
      EXPECT_EQ(*announced, (NativeScriptProgress{"script",
                                                  "Script model is identifying the cast and directing each take\u2026",
                                                  "The whole chapter \u00b7 900 words", std::nullopt, std::nullopt}));
    }
  }
}

TEST_F(SectionPlanningTest, SectionsAnnounceThemselvesAndSaveEachPart) {
  // 40 words a minute for five minutes: sections of three minutes and two.
  const std::vector<Word> words = test::evenWords(200, 1.5);
  store(chapter(words, 301, {{"characters", {{{"name", "Imported"}, {"description", "d"}, {"voice", "v"}}}}}));
  const Document planned = plan(words, true);
  EXPECT_EQ(model.submissions(), 2u);
  EXPECT_EQ(planned["shots"].size(), 40u);
  // The 40 takes cover 200 words, five each. Section 1 has 120 words and so 24 takes, which makes
  // index 24 the first take of section 2.
  EXPECT_EQ(planned["shots"][24]["firstWord"], 120);  // section 2 starts at word 120 (180 s)
  const json parts = storedParts();
  EXPECT_EQ(parts["plans"].size(), 2u);
  EXPECT_EQ(parts["responses"], json::object());
  EXPECT_EQ(parts["plans"][1]["shots"][0]["firstWord"], 0);  // saved with the part's own positions

  // The second section's words start at time 0 and its request knows the first's cast.
  const auto asked = model.requests("POST", "/v1/responses");
  const json second = test::ScriptModelFake::openAIDocument(asked[1].body);
  EXPECT_EQ(second["transcriptWords"][0], json::parse(R"({"i":0,"word":"w120","start":0.0,"end":0.75})"));
  // The imported character plus the one found in section 1.
  EXPECT_EQ(second["knownCharacters"].size(), 2u);
  // The last take of section 1 covers words 115 to 119. Its position is given in chapter terms,
  // unlike the words of the request, which restart at 0.
  EXPECT_EQ(second["previousScene"]["firstWord"], 115);

  const std::string message =
      "Script model is planning the chapter section by section. Completed sections are saved for retry.";
  std::vector<NativeScriptProgress> announced;
  for (const auto& p : progress)
    if (p.message == message) announced.push_back(p);
  ASSERT_EQ(announced.size(), 2u);
  // The range ends where the section's last word ends: word 119 at 179.25 s reads as 2:59, and
  // word 199 at 299.25 s as 4:59. The single character counted here is the imported one.
  EXPECT_EQ(announced[0], (NativeScriptProgress{"script", message,
                                                "Section 1 \u00b7 0:00\u20132:59 of the recording \u00b7 1 characters and 0 objects so far",
                                                1, 2}));
  EXPECT_EQ(announced[1], (NativeScriptProgress{"script", message,
                                                "Section 2 \u00b7 3:00\u20134:59 of the recording \u00b7 2 characters and 0 objects so far",
                                                2, 2}));
}

TEST_F(SectionPlanningTest, SavedPartsAreNeverAskedForTwiceWhileTheSignatureHolds) {
  const std::vector<Word> words = test::evenWords(200, 1.5);
  store(chapter(words, 301));
  plan(words, true);
  ASSERT_EQ(model.submissions(), 2u);

  plan(words, true);
  EXPECT_EQ(model.submissions(), 2u) << "an unchanged rerun asks for nothing";

  // The second change is applied on top of the first, so each step differs from the stored
  // signature in one setting.
  for (const json& change : {json{{"maxTakeSeconds", 12.0}}, json{{"splitMode", "subject"}}}) {
    SCOPED_TRACE(change.dump());
    const std::size_t before = model.submissions();
    json document = stored();
    document.merge_patch(change);
    store(document);
    plan(words, true);
    EXPECT_EQ(model.submissions() - before, 2u) << "every part is asked for again";
    // Two and not four: the outdated plans are replaced, not added to.
    EXPECT_EQ(storedParts()["plans"].size(), 2u);
  }
}

TEST_F(SectionPlanningTest, AProviderErrorDropsTheResponseIdAndTheNextRunAsksAgain) {
  const std::vector<Word> words = test::evenWords(20, 1);
  store(chapter(words, 20));
  test::ScriptModelFake::Job failing;
  failing.status = "failed";
  failing.error = {{"code", "invalid_prompt"}, {"message", "Bad request."}};
  failing.output = "";
  model.jobs.push_back(failing);
  // The failed job leaves neither a response id nor a plan, so the next run has nothing to resume
  // and submits again.
  EXPECT_EQ(test::failureMessage([&] { plan(words, false); }), "Generation did not complete (failed): Bad request.");
  EXPECT_EQ(storedParts()["responses"], json::object());
  EXPECT_EQ(storedParts()["plans"], json::array());

  plan(words, false);
  EXPECT_EQ(model.submissions(), 2u);
}

TEST_F(SectionPlanningTest, AStopOrAPendingJobKeepsTheResponseIdForTheNextRun) {
  const std::vector<Word> words = test::evenWords(20, 1);
  struct Case {
    const char* name;
    bool stop;
  };
  for (const Case& c : {Case{"stopped while waiting", true}, Case{"still pending", false}}) {
    SCOPED_TRACE(c.name);
    // Dropping scriptParts makes each case start without a saved id or plan.
    store(chapter(words, 20, {{"scriptParts", nullptr}, {"text", std::string("Text of ") + c.name}}));
    const std::size_t before = model.submissions();
    test::ScriptModelFake::Job slow;
    // A thousand unreachable checks outlast the run, which then gives up with the pending
    // exception. In the stop case the job is reachable but queued for one check, so the run has to
    // wait and the wait callback can cancel it.
    slow.unreachableChecks = c.stop ? 0 : 1000;
    slow.queuedChecks = 1;
    model.jobs.push_back(slow);
    bool pending = false;
    bool cancelled = false;
    try {
      plan(words, false, [&](double) {
        if (c.stop) throw platform::TaskCancelled();
      });
    } catch (const NativeScriptResponsePending&) {
      pending = true;
    } catch (const platform::TaskCancelled&) {
      cancelled = true;
    }
    EXPECT_EQ(cancelled, c.stop);
    EXPECT_EQ(pending, !c.stop);
    const std::string id = "resp_" + std::to_string(model.submitted);
    // The id is stored under the index of its part, here "0", and both ways of leaving early keep
    // it.
    EXPECT_EQ(storedParts()["responses"], json({{"0", id}}));

    {
      // The fake's state is shared with the code that answers requests, so it is changed under its
      // lock. Clearing the count makes the same job reachable for the next run.
      std::lock_guard guard(model.mutex);
      model.running[id].unreachableChecks = 0;
    }
    const std::size_t checks = model.requests("GET", "/v1/responses/" + id).size();
    plan(words, false);
    EXPECT_EQ(model.submissions() - before, 1u) << "the saved job is read, not submitted again";
    // More reads of the same id, with no second submission, show that the run resumed the saved
    // job.
    EXPECT_GT(model.requests("GET", "/v1/responses/" + id).size(), checks);
    // Once the job is finished its id is dropped and the plan takes its place.
    EXPECT_EQ(storedParts()["responses"], json::object());
    EXPECT_EQ(storedParts()["plans"].size(), 1u);
  }
}

}  // namespace
}  // namespace vb::NativeScriptPlan
