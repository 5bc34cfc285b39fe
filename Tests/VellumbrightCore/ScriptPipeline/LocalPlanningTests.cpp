/*
 * Runs the local script planner against a fake Ollama server and checks how a chapter is cut into
 * windows, corrected and resumed. A test first stores a chapter whose settings point at the fake,
 * then plans it; planning reads those settings back from the stored chapter, so the order matters.
 * Afterwards the recorded requests, the progress lines and the saved scriptParts are compared with
 * what was expected. Word numbers restart at 0 inside a request, while the finished shots use
 * chapter-wide numbers.
 */
#include "VellumbrightCore/ScriptPipeline/LocalPlanning.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "Platform/Wait.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptModelFake.hpp"
#include "VellumbrightCore/ScriptPipeline/TakeGeneration.hpp"

namespace vb::NativeScriptPlan {
namespace {

using nlohmann::json;
using test::chapterA;

class LocalPlanningTest : public ::testing::Test {
 protected:
  void store(const std::vector<Word>& words, int perCall, double longest) {
    const json document = {{"_id", chapterA},       {"title", "Dune"},          {"chapter", "Chapter 1"},
                           {"text", "The text."},   {"scriptModel", "ollama"},  {"ollamaUrl", model.ollamaURL()},
                           {"ollamaTakesPerCall", perCall}, {"maxTakeSeconds", longest},
                           {"words", test::storedWords(words)}};
    // A chapter not yet in the library is saved against revision 0; a later call must pass the
    // current revision, so it is loaded first.
    if (library.head(chapterA).is_null()) save(engine, document, 0);
    else save(engine, document, load(engine, chapterA).revision);
  }
  // Needs a stored chapter. A test can pass its own send to interrupt the run between calls; the
  // default goes straight to the fake.
  Document plan(const std::vector<Word>& words, NativeScriptModels::Send send = test::loopbackSend()) {
    ScriptRun run = test::scriptRun(engine, chapterA, progress);
    run.context.send = std::move(send);
    return planLocalChapter(run, words, takeSettings(run.document));
  }
  // The fake keeps its record across runs, so after a second plan() the new requests follow the
  // old ones.
  std::vector<json> chats() {
    std::vector<json> documents;
    for (const auto& arrival : model.requests("POST", "/api/chat"))
      documents.push_back(test::ScriptModelFake::ollamaDocument(arrival.body));
    return documents;
  }
  json stored() { return load(engine, chapterA).project; }

  test::ChapterLibrary library;
  // Initialised from library, so it has to be declared after it.
  NativeEngine& engine = *library.engine;
  test::ScriptModelFake model;
  std::vector<NativeScriptProgress> progress;
};

TEST(LocalWindow, HoldsWhatTheTakesOfOneCallCanHold) {
  // Four takes of 15 s: 60 s from the first word's start.
  std::vector<Word> words = {{"a", 10, 11}, {"b", 20, 70.0}, {"c", 30, 70.1}};
  // The result is an exclusive end index and the limit is inclusive: 10 + 60 = 70, so b, ending at
  // exactly 70.0, fits and c, ending at 70.1, does not, although it starts at 30.
  EXPECT_EQ(localWindowEnd(words, 0, 4 * 15.0), 2u);
  // The cursor word belongs to its window however long it is.
  words = {{"long", 0, 100}, {"b", 100, 101}};
  EXPECT_EQ(localWindowEnd(words, 0, 15.0), 1u);
  EXPECT_EQ(localWindowEnd(words, 1, 15.0), 2u);
}

TEST_F(LocalPlanningTest, TheNextWindowStartsAtTheFirstUncoveredWord) {
  const std::vector<Word> words = test::evenWords(120, 0.1);
  store(words, 4, 15);
  // The 120 words last under 12 s, so all fit the first 60 s window, but this answer stops after
  // word 41. The planner must continue from there, not from the end of the window.
  model.ollamaAnswers.push_back(test::coveringPlan(42, 42).dump());
  model.wordsPerTake = 100;
  const Document planned = plan(words);
  const std::vector<json> asked = chats();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["transcriptWords"].size(), 120u);
  EXPECT_EQ(asked[1]["transcriptWords"].size(), 78u);
  EXPECT_EQ(asked[1]["transcriptWords"][0]["word"], "w42");
  // Times are moved back to the window's start: w42 begins at 4.2 s in the chapter and at 0.0 in
  // the request.
  EXPECT_EQ(asked[1]["transcriptWords"][0]["start"], 0.0);
  EXPECT_EQ(planned["shots"][1]["firstWord"], 42);

  std::vector<NativeScriptProgress> windows;
  for (const auto& p : progress)
    if (p.message == "Ollama is writing up to 4 takes per call\u2026") windows.push_back(p);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0], (NativeScriptProgress{"script", "Ollama is writing up to 4 takes per call\u2026",
                                              "Words 1\u2013120 \u00b7 0 takes so far", 0, 120}));
  // The text counts words from 1 and the current value counts finished words, hence 43 beside 42.
  EXPECT_EQ(windows[1], (NativeScriptProgress{"script", "Ollama is writing up to 4 takes per call\u2026",
                                              "Words 43\u2013120 \u00b7 1 takes so far", 42, 120}));
  EXPECT_EQ(stored()["scriptParts"]["plans"].size(), 2u);
  EXPECT_EQ(stored()["scriptParts"]["responses"], json::object());
}

TEST_F(LocalPlanningTest, BadRangesAreCorrectedTwiceThenFail) {
  const std::vector<Word> words = test::evenWords(10, 1);
  store(words, 4, 15);
  json wrong = test::coveringPlan(10, 10);
  // A plan for ten words that skips words 0 to 2, which makes it a range fault, the kind that is
  // sent back for correction.
  wrong["shots"][0]["firstWord"] = 3;
  for (int i = 0; i < 3; ++i) model.ollamaAnswers.push_back(wrong.dump());
  const std::string ranges =
      "Invalid Ollama transcript ranges: take 1 must start at word 0, received 3. Each batch uses local word IDs starting at 0.";
  EXPECT_EQ(test::failureMessage([&] { plan(words); }), "Ollama batch 1 failed: " + ranges);

  const std::vector<json> asked = chats();
  ASSERT_EQ(asked.size(), 3u) << "two corrections, no more";
  EXPECT_FALSE(asked[0].contains("correction"));
  // The correction repeats the fault just found and states the limits of this window: 4 takes per
  // call and ten words, so IDs 0 through 9.
  for (std::size_t i = 1; i < 3; ++i)
    EXPECT_EQ(asked[i]["correction"],
              "Correct the previous invalid result: " + ranges +
                  ". Return 1\u20134 takes using ONLY the supplied local word IDs 0 through 9. Begin at word 0 and use "
                  "inclusive lastWord. Do not use chapter-global indices or timestamps as word IDs.");
  std::vector<std::string> lines;
  for (const auto& p : progress)
    if (p.message.find("correction") != std::string::npos) lines.push_back(p.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"Ollama batch 1 \u00b7 correction 1/2", "Ollama batch 1 \u00b7 correction 2/2"}));
  // A failed batch leaves no plan behind, so a later run has no bad result to replay.
  EXPECT_EQ(stored()["scriptParts"]["plans"], json::array());
}

// A duplicate name ends the run after one request, and its message comes through without the batch
// prefix that range faults get.
TEST_F(LocalPlanningTest, OtherFaultsAreNotCorrected) {
  const std::vector<Word> words = test::evenWords(10, 1);
  store(words, 4, 15);
  json twice = test::coveringPlan(10, 10);
  twice["characters"].push_back(twice["characters"][0]);
  model.ollamaAnswers.push_back(twice.dump());
  EXPECT_EQ(test::failureMessage([&] { plan(words); }), "Duplicate character names in script.");
  EXPECT_EQ(chats().size(), 1u);
}

TEST_F(LocalPlanningTest, AResumedRunReplaysFinishedCallsWithoutAsking) {
  // One take of 15 s a call, a word every 5 s (each 2.5 s long): four windows of three words.
  const std::vector<Word> words = test::evenWords(12, 5);
  store(words, 1, 15);
  model.wordsPerTake = 100;
  std::atomic<int> sent{0};
  const NativeScriptModels::Send plain = test::loopbackSend();
  const NativeScriptModels::Send stopsInCallThree = [&](const platform::HttpRequest& request) -> std::string {
    // Throws before the request is passed on, so the fake records two chats although three were
    // attempted.
    if (++sent == 3) throw platform::TaskCancelled();
    return plain(request);
  };
  EXPECT_THROW(plan(words, stopsInCallThree), platform::TaskCancelled);
  ASSERT_EQ(chats().size(), 2u);
  ASSERT_EQ(stored()["scriptParts"]["plans"].size(), 2u);

  // Without this the window lines of the interrupted run would be counted again below.
  progress.clear();
  const Document planned = plan(words);
  const std::vector<json> asked = chats();
  std::vector<std::string> details;
  for (const auto& p : progress)
    if (p.focus) details.push_back(*p.focus);
  // Replayed windows report their progress too, so all four lines appear although two calls are
  // made.
  EXPECT_EQ(details, (std::vector<std::string>{"Words 1\u20133 \u00b7 0 takes so far", "Words 4\u20136 \u00b7 1 takes so far",
                                               "Words 7\u20139 \u00b7 2 takes so far", "Words 10\u201312 \u00b7 3 takes so far"}));
  ASSERT_EQ(asked.size(), 4u) << "calls one and two are replayed; three and four are asked for";
  // Index 2 is the first request of the second run, and w6 opens the third window.
  EXPECT_EQ(asked[2]["transcriptWords"][0]["word"], "w6");
  EXPECT_EQ(planned["shots"].size(), 4u);
}

}  // namespace
}  // namespace vb::NativeScriptPlan
