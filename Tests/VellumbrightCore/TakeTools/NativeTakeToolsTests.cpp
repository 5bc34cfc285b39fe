#include "VellumbrightCore/TakeTools/NativeTakeTools.hpp"

#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "Platform/Wait.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPreview.hpp"
#include "VellumbrightCore/ScriptMode/RevisionChapter.hpp"
#include "VellumbrightCore/TakeTools/SoundCueModel.hpp"
#include "VellumbrightCore/TakeTools/TakeSections.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::failureMessage;

class TakeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json chapter = test::revisionChapter();
    chapter["ollamaUrl"] = model.url();
    save(engine, chapter, 0);
  }
  json stored() { return load(engine, chapterA).project; }

  std::string apply(const std::vector<std::string>& ids, NativeTakeToolRequest request, int workers = 5) {
    return applyTakeTool(
        engine, chapterA, ids, request, [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
        test::SoundCueModel::send(), workers,
        [this](const std::string& line) {
          std::lock_guard guard(reports);
          lines.push_back(line);
        },
        [this](std::int64_t done, std::int64_t total, const std::string& id) {
          std::lock_guard guard(reports);
          finished.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + id);
        },
        [](double) {});
  }
  static NativeTakeToolRequest soundWith(std::optional<std::string> cueModel) {
    return {NativeTakeTool::addSoundEffects, std::move(cueModel), false};
  }
  std::set<std::string> reservations() {
    auto lock = engine.serialise();
    return engine.state<TakeToolWork>().reservations;
  }
  const std::vector<std::string> all = {"take-5", "take-3", "take-1", "take-2", "take-4", "take-3"};

  // Takes 1 and 2 narrated over 0-3 s and 3-6 s with a saved prompt; take 3 locked.
  void windowTakes() {
    json chapter = stored();
    for (int i : {0, 1}) {
      chapter["shots"][i]["start"] = 3.0 * i;
      chapter["shots"][i]["end"] = 3.0 * (i + 1);
      chapter["shots"][i]["videoPrompt"] = "Anna stands at the window.";
    }
    chapter["shots"][2]["renderLocked"] = true;
    save(engine, chapter, load(engine, chapterA).revision);
  }

  const std::string rain = "0.0\u20132.0s: rain on a tin roof";
  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
  test::SoundCueModel model;
  std::mutex reports;  // runs on other threads report too
  std::vector<std::string> lines;
  std::vector<std::string> finished;
};

TEST_F(TakeToolTest, SoundEffectsGoIntoEveryPromptWithTheirCues) {
  EXPECT_EQ(apply(all, soundWith("ollama")), "Add Sound Effects: 5 of 5 take(s) updated. 5 sound cue(s) written.");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Add Sound Effects: 0/5 finished \u00b7 up to 5 independent workers; waiting for model responses "
                           "when needed\u2026");
  EXPECT_EQ(lines.back(), "Add Sound Effects: 5/5 finished and saved \u00b7 remaining requests continue independently\u2026");
  EXPECT_EQ(finished.size(), 5u);
  EXPECT_EQ(model.asked.size(), 5u);
  for (const json& take : stored()["shots"]) {
    SCOPED_TRACE(take["id"].dump());
    const std::string prompt = take["videoPrompt"];
    EXPECT_NE(prompt.find("SOUND EFFECTS FOR THIS RENDER:\nGenerate an audible environmental and Foley track synchronized to "
                          "this 2.000-second take. Sounds to hear, at the indicated times:\n0.0\u20132.00s: gulls"),
              std::string::npos);
    EXPECT_TRUE(prompt.ends_with(NativeTakeSections::soundBlockEnd));
    EXPECT_EQ(take["soundEffects"]["prompt"], "0.0\u20132.00s: gulls, slapping waves");
    EXPECT_EQ(take["renderPromptOptions"]["includeSoundEffects"], true);
    EXPECT_EQ(take["reviewed"], false);
  }
  EXPECT_TRUE(reservations().empty());

  // A second run keeps the blocks and asks for nothing: every take has its cues.
  model.asked.clear();
  const json before = stored()["shots"];
  EXPECT_EQ(apply({"take-2"}, soundWith("ollama")), "Add Sound Effects: 1 of 1 take(s) updated. 0 sound cue(s) written.");
  EXPECT_TRUE(model.asked.empty());
  EXPECT_EQ(stored()["shots"], before);
}

TEST_F(TakeToolTest, RefusedRunsReserveNothing) {
  EXPECT_EQ(failureMessage([&] { apply({}, soundWith("ollama")); }), "Select takes first.");
  {
    auto lock = engine.serialise();
    engine.state<TakeToolWork>().reservations.insert(std::string(chapterA) + ":take-4");
  }
  const json before = stored();
  EXPECT_EQ(failureMessage([&] { apply({"take-3", "take-4"}, soundWith("ollama")); }),
            "A prompt tool is already processing one of these takes. Other takes can run independently.");
  EXPECT_EQ(reservations(), std::set<std::string>{std::string(chapterA) + ":take-4"});
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(model.asked.empty());
  EXPECT_EQ(apply({"take-3"}, soundWith("ollama")).rfind("Add Sound Effects: 1 of 1", 0), 0u)
      << "other takes of the chapter run at once";
}

TEST_F(TakeToolTest, ATakeWhoseCueFailsIsLeftAsItWas) {
  model.answers["The words of take 3."] = std::string(4001, 'x');
  model.answers["The words of take 4."] = "0\u20139.16s: hum";
  const json before = stored();
  const std::string summary = apply(all, soundWith("ollama"), 0);
  EXPECT_NE(lines.front().find("up to 1 independent workers"), std::string::npos);
  EXPECT_EQ(summary.substr(0, summary.find('\n')),
            "Add Sound Effects: 3 of 5 take(s) updated. 3 sound cue(s) written. Add Sound Effects: 0 of 1 take(s) updated. 0 "
            "sound cue(s) written. Not changed \u2014 Take 3: Sound effects direction exceeds 4,000 characters.");
  EXPECT_NE(summary.find("\nAdd Sound Effects: 0 of 1 take(s) updated. 0 sound cue(s) written. Not changed \u2014 Take 4: "
                         "Sound effects line 1 must fit within the take duration (2.00s)."),
            std::string::npos);
  EXPECT_EQ(stored()["shots"][2], before["shots"][2]);
  EXPECT_EQ(stored()["shots"][3], before["shots"][3]);
  EXPECT_TRUE(reservations().empty());
}

TEST_F(TakeToolTest, ATakeEditedWhileItsCuesAreWrittenKeepsTheEdit) {
  model.whileAsked = [this](const json& take) {
    if (take.value("text", "") != "The words of take 2.") return;
    auto lock = engine.serialise();  // take 3 may be saving meanwhile
    LoadedChapter current = load(engine, chapterA);
    current.project["shots"][1]["visual"] = "Edited by hand.";
    save(engine, current.project, current.revision);
  };
  // The cue written for take 2 was paid for, so it counts though the take was left alone.
  EXPECT_EQ(apply({"take-2", "take-3"}, soundWith("ollama")),
            "Add Sound Effects: 1 of 2 take(s) updated. 2 sound cue(s) written. Add Sound Effects: 0 of 1 take(s) updated. 1 "
            "sound cue(s) written. Not changed \u2014 Take 2 changed during processing; its current edits were preserved.");
  const json takes = stored()["shots"];
  EXPECT_EQ(takes[1]["visual"], "Edited by hand.");
  EXPECT_FALSE(takes[1].contains("videoPrompt"));
  EXPECT_FALSE(takes[1].contains("soundEffects")) << "the cues written for it are dropped";
  EXPECT_NE(takes[2].value("videoPrompt", "").find("SOUND EFFECTS FOR THIS RENDER:"), std::string::npos);
  EXPECT_TRUE(reservations().empty());
}

TEST_F(TakeToolTest, OneTakeAtATime) {
  json chapter = stored();
  chapter["shots"][0]["renderLocked"] = true;
  chapter["shots"][1]["videoPrompt"] = "Gulls wheel.\n\nSOUND EFFECTS FOR THIS RENDER:\nold\nEND SOUND EFFECTS FOR THIS RENDER";
  chapter["shots"][2]["soundEffects"] = {{"prompt", "0-1s: bell"}};
  chapter["shots"][3]["mode"] = "DIALOGUE";
  save(engine, chapter, load(engine, chapterA).revision);
  struct Case {
    const char* take;
    NativeTakeToolRequest request;
    std::string result;
    std::string inPrompt;  // empty: the prompt is as it was
  };
  const std::vector<Case> cases = {
      {"take-1", soundWith("ollama"),
       "Add Sound Effects: 0 of 1 take(s) updated. 0 sound cue(s) written. 1 locked take(s) skipped.", ""},
      {"take-2", soundWith("ollama"), "Add Sound Effects: 1 of 1 take(s) updated. 0 sound cue(s) written.", ""},
      {"take-3", soundWith("ollama"), "Add Sound Effects: 1 of 1 take(s) updated. 0 sound cue(s) written.",
       "Sounds to hear, at the indicated times:\n0-1s: bell\n"},
      {"take-4", soundWith(std::nullopt),
       "Add Sound Effects: 1 of 1 take(s) updated. No LLM used; takes without cues get a generic Foley direction.",
       "Preserve the supplied dialogue"},
      {"take-2", {NativeTakeTool::removeSoundEffects, std::nullopt, false}, "Remove Sound Effects: 1 of 1 take(s) updated.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.take);
    EXPECT_EQ(apply({c.take}, c.request), c.result);
  }
  const json after = stored();
  EXPECT_EQ(after["shots"][0], chapter["shots"][0]);
  EXPECT_EQ(after["shots"][1]["videoPrompt"], "Gulls wheel.");
  EXPECT_EQ(after["shots"][1]["renderPromptOptions"]["includeSoundEffects"], false);
  EXPECT_NE(after["shots"][2]["videoPrompt"].get<std::string>().find(cases[2].inPrompt), std::string::npos);
  EXPECT_NE(after["shots"][3]["videoPrompt"].get<std::string>().find("Use only the actual acoustic sources"), std::string::npos);
  EXPECT_NE(after["shots"][3]["videoPrompt"].get<std::string>().find(cases[3].inPrompt), std::string::npos);
  EXPECT_TRUE(model.asked.empty()) << "locked takes, takes with cues or a block, and runs without a model ask nothing";
}

TEST_F(TakeToolTest, LinkedSubjectsAreWrittenAfreshAndRemoved) {
  json chapter = stored();
  chapter["shots"][1]["videoPrompt"] = "Ann walks.\nLINKED SCENE SUBJECTS:\nOld cast.\nCAMERA: slow push.";
  chapter["shots"][1]["silentCharacters"] = {"O'Brien"};
  save(engine, chapter, load(engine, chapterA).revision);

  EXPECT_EQ(apply({"take-2", "take-1"}, {NativeTakeTool::addLinkedSubjects, std::nullopt, false}),
            "Add Linked Scene Subjects: 2 of 2 take(s) updated.");
  json takes = stored()["shots"];
  const std::string prompt = takes[1]["videoPrompt"];
  EXPECT_EQ(prompt.find("Old cast."), std::string::npos);
  EXPECT_NE(prompt.find("Ann walks.\nCAMERA: slow push."), std::string::npos) << prompt;
  const std::size_t section = prompt.find("\n\nLINKED SCENE SUBJECTS:\n");
  ASSERT_NE(section, std::string::npos);
  EXPECT_EQ(prompt.find("LINKED SCENE SUBJECTS:", section + 3), std::string::npos);
  EXPECT_NE(prompt.find("Silent on-screen characters (do not speak): O'Brien", section), std::string::npos) << prompt;
  EXPECT_EQ(takes[1]["renderPromptOptions"]["suppressLinkedSceneSubjects"], false);
  // A take without a saved prompt starts from the one the planner suggests (here its direction).
  EXPECT_EQ(takes[0]["videoPrompt"].get<std::string>().rfind("Ann crosses the square 1.\n\nLINKED SCENE SUBJECTS:\n", 0), 0u)
      << takes[0]["videoPrompt"];
  EXPECT_EQ(takes[0]["reviewed"], false);

  EXPECT_EQ(apply({"take-2"}, {NativeTakeTool::removeLinkedSubjects, std::nullopt, false}),
            "Remove Linked Scene Subjects: 1 of 1 take(s) updated.");
  takes = stored()["shots"];
  EXPECT_EQ(takes[1]["videoPrompt"], "Ann walks.\nCAMERA: slow push.");
  EXPECT_EQ(takes[1]["renderPromptOptions"]["suppressLinkedSceneSubjects"], true);
  EXPECT_TRUE(reservations().empty());
}

TEST_F(TakeToolTest, CuesAreWrittenForUnlockedTakesOnly) {
  windowTakes();
  model.answer = rain;
  const json locked = stored()["shots"][2];
  EXPECT_EQ(apply({"take-3", "take-2", "take-1"}, soundWith("ollama")),
            "Add Sound Effects: 2 of 3 take(s) updated. 2 sound cue(s) written. Add Sound Effects: 0 of 1 take(s) updated. 0 "
            "sound cue(s) written. 1 locked take(s) skipped.");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Add Sound Effects: 0/3 finished \u00b7 up to 5 independent workers; waiting for model responses "
                           "when needed\u2026");
  EXPECT_EQ(model.requests(), 2u);
  const json takes = stored()["shots"];
  EXPECT_EQ(takes[2], locked);
  EXPECT_EQ(takes[0]["videoPrompt"], "Anna stands at the window." + NativeTakeSections::soundBlock(3.0, rain, false));
  EXPECT_EQ(takes[1]["videoPrompt"], "Anna stands at the window." + NativeTakeSections::soundBlock(3.0, rain, false));
  EXPECT_EQ(takes[0]["soundEffects"]["prompt"], rain);
  EXPECT_EQ(takes[0]["renderPromptOptions"]["includeSoundEffects"], true);
  EXPECT_EQ(takes[0]["reviewed"], false);
}

TEST_F(TakeToolTest, ATakeWaitingForItsCuesStaysEditableButIsNotRunTwice) {
  windowTakes();
  model.answer = rain;
  model.hold("The words of take 1.");
  std::string first;
  std::thread run([&] { first = apply({"take-1"}, soundWith("ollama")); });
  model.awaitRequest("The words of take 1.");

  EXPECT_NO_THROW(saveTakePrompt(engine, chapterA, "take-1", "New text"));
  EXPECT_EQ(failureMessage([&] { apply({"take-2", "take-1"}, soundWith("ollama")); }),
            "A prompt tool is already processing one of these takes. Other takes can run independently.");
  EXPECT_EQ(apply({"take-2"}, soundWith("ollama")), "Add Sound Effects: 1 of 1 take(s) updated. 1 sound cue(s) written.")
      << "other takes run while take 1 waits";

  model.release("The words of take 1.");
  run.join();
  EXPECT_EQ(first, "Add Sound Effects: 0 of 1 take(s) updated. 1 sound cue(s) written. Not changed \u2014 Take 1 changed "
                   "during processing; its current edits were preserved.");
  const json take = stored()["shots"][0];
  EXPECT_EQ(take["videoPrompt"], "New text");
  EXPECT_FALSE(take.contains("soundEffects"));
  EXPECT_TRUE(reservations().empty());
}

TEST_F(TakeToolTest, AClosingEngineStartsNoRun) {
  engine.close();
  EXPECT_EQ(failureMessage([&] { apply({"take-1"}, soundWith("ollama")); }), "The engine is stopping.");
  EXPECT_TRUE(model.asked.empty());
  EXPECT_TRUE(reservations().empty());
}

TEST_F(TakeToolTest, AStoppedRunEndsWithoutWaitingForTheModel) {
  for (const char* text : {"The words of take 1.", "The words of take 2."}) model.hold(text);
  const json before = stored();
  std::stop_source stop;
  std::string outcome;
  std::thread run([&] {
    try {
      applyTakeTool(
          engine, chapterA, {"take-1", "take-2"}, soundWith("ollama"),
          [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, test::SoundCueModel::send(), 5, {},
          {}, [](double) {}, stop.get_token());
      outcome = "(finished)";
    } catch (const platform::TaskCancelled&) {
      outcome = "cancelled";
    } catch (const std::exception& other) {
      outcome = other.what();
    }
  });
  model.awaitRequest("The words of take 1.");
  model.awaitRequest("The words of take 2.");
  stop.request_stop();
  run.join();
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_EQ(model.answersGiven(), 0) << "the run ended before the model answered";
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(reservations().empty());

  for (const char* text : {"The words of take 1.", "The words of take 2."}) model.release(text);
  EXPECT_EQ(apply({"take-1", "take-2"}, soundWith("ollama")),
            "Add Sound Effects: 2 of 2 take(s) updated. 2 sound cue(s) written.");
}

TEST_F(TakeToolTest, EachToolEditsOnlyItsOwnSection) {
  json chapter = stored();
  chapter["shots"][0]["clip"] = "take-001-take-1-0.wav";  // plannable, and without a saved prompt
  chapter["shots"][1]["videoPrompt"] = "Ann waits." + NativeTakeSections::soundBlock(2.0, "0-1s: bell", false);
  chapter["shots"][1]["soundEffects"] = {{"prompt", "0-1s: bell"}};
  chapter["shots"][2]["videoPrompt"] = "Ann runs.";
  save(engine, chapter, load(engine, chapterA).revision);
  const std::string suggested =
      NativeRenderPlanner::plan(chapter, chapter["shots"][0], NativeRenderItem("take-1"), NativeRenderOptions())["suggestedPrompt"];
  ASSERT_NE(suggested, chapter["shots"][0]["visual"]);

  const NativeTakeToolRequest addLinks{NativeTakeTool::addLinkedSubjects, std::nullopt, false};
  for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(apply({"take-3"}, addLinks), "Add Linked Scene Subjects: 1 of 1 take(s) updated.");
  json take = stored()["shots"][2];
  const std::string linked = take["videoPrompt"];
  const std::size_t section = linked.find("LINKED SCENE SUBJECTS:");
  ASSERT_NE(section, std::string::npos);
  EXPECT_EQ(linked.find("LINKED SCENE SUBJECTS:", section + 1), std::string::npos) << linked;
  EXPECT_EQ(take["renderPromptOptions"]["suppressLinkedSceneSubjects"], false);
  apply({"take-3"}, {NativeTakeTool::removeLinkedSubjects, std::nullopt, false});
  take = stored()["shots"][2];
  EXPECT_EQ(take["videoPrompt"], "Ann runs.");
  EXPECT_EQ(take["renderPromptOptions"]["suppressLinkedSceneSubjects"], true);

  const NativeTakeToolRequest removeSound{NativeTakeTool::removeSoundEffects, std::nullopt, false};
  EXPECT_EQ(apply({"take-2", "take-1"}, removeSound), "Remove Sound Effects: 2 of 2 take(s) updated.");
  const json takes = stored()["shots"];
  EXPECT_EQ(takes[1]["videoPrompt"], "Ann waits.");
  EXPECT_EQ(takes[1]["soundEffects"], chapter["shots"][1]["soundEffects"]);
  EXPECT_EQ(takes[1]["renderPromptOptions"]["includeSoundEffects"], false);
  // A take without a saved prompt starts from the planner's suggestion, and keeps it.
  EXPECT_EQ(takes[0]["videoPrompt"], suggested);
  EXPECT_EQ(takes[0]["reviewed"], false);
  EXPECT_EQ(takes[0]["renderPromptOptions"]["includeSoundEffects"], false);
}

TEST(SuggestedPrompt, ThePlannersSuggestionElseTheTakesDirection) {
  const json chapter = test::revisionChapter();
  json playable = chapter["shots"][0];
  playable["clip"] = "take-001-take-1-0.wav";
  json bare = chapter["shots"][1];
  bare.erase("visual");
  struct Case {
    const char* name;
    json take;
    bool planned;
    std::string expected;  // what a refused take gets
  };
  const std::vector<Case> cases = {
      {"refused without a clip", chapter["shots"][0], false, "Ann crosses the square 1."},
      {"refused and without direction", bare, false, ""},
      {"planned", playable, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suggested = suggestedPrompt(chapter, c.take);
    if (c.planned) {
      EXPECT_NE(suggested.find("Ann crosses the square 1."), std::string::npos) << suggested;
      EXPECT_NE(suggested, "Ann crosses the square 1.");
    } else {
      EXPECT_EQ(suggested, c.expected);
    }
  }
}

TEST(TakeToolCatalogue, RawValuesAndTitles) {
  ASSERT_EQ(NativeTakeTools::allCases().size(), 4u);
  for (NativeTakeTool tool : NativeTakeTools::allCases())
    EXPECT_EQ(NativeTakeTools::fromRaw(NativeTakeTools::rawValue(tool)), tool);
  EXPECT_EQ(NativeTakeTools::fromRaw("addsoundeffects"), std::nullopt);
  EXPECT_EQ(NativeTakeTools::title(NativeTakeTool::addSoundEffects), "Add Sound Effects");
  EXPECT_EQ(NativeTakeTools::title(NativeTakeTool::removeLinkedSubjects), "Remove Linked Scene Subjects");
  EXPECT_TRUE(NativeTakeTools::mayUseModel(NativeTakeTool::addSoundEffects));
  EXPECT_FALSE(NativeTakeTools::mayUseModel(NativeTakeTool::removeSoundEffects));
}

}  // namespace
}  // namespace vb
