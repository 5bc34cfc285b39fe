/*
 * Checks the script breakdown, which sends a script chapter to a model section by section and
 * merges each answer into the stored chapter. A loopback model server records what every request
 * carried and replies from a lambda the test sets, so both the requests and the saved document can
 * be compared. There are two ways in: generate() goes through the driver with the later steps
 * stubbed, while breakDown() runs the breakdown alone. Both work on the stored copy, so a chapter
 * must be saved first. Loops that save a chapter per case open a fresh library each time, so one
 * case can't affect the next.
 */
#include "VellumbrightCore/ScriptMode/ScriptBreakdown.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptMode/NativeScriptMode.hpp"
#include "VellumbrightCore/ScriptMode/ScriptModelServer.hpp"
#include "VellumbrightCore/ScriptMode/ScriptText.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::failureMessage;
using test::ScriptModelServer;

// Three scenes, one line each, that the section rule keeps apart.
std::string threeScenes() {
  std::string script;
  const std::vector<std::pair<const char*, const char*>> scenes = {
      {"INT. HALL - DAY", "ALICE\nWe hold the hall."}, {"EXT. YARD - DUSK", "BOB\nThe yard is lost."}, {"INT. BARN - NIGHT", "ALICE\nThen we hold the barn."}};
  for (const auto& [heading, line] : scenes) {
    if (!script.empty()) script += "\n\n";
    // The loop ends at 292 repeats of 24 characters, 7,008 in all, so each scene is past half of
    // the 12,000 limit the tests pass to sections() and the next heading opens a new section. Much
    // shorter actions would let scenes share a section and break the "1 of 3" expectations.
    std::string action;
    while (action.size() < 7'000) action += "Rain falls on the roof. ";
    script += std::string(heading) + "\n\n" + line + "\n\n" + action;
  }
  return script;
}

// The label starts out equal to the speaker; a test that has to tell the two apart changes the
// label itself.
json cue(double start, const std::string& speaker, const std::string& text) {
  return {{"start", start}, {"end", start + 1}, {"speaker", speaker}, {"label", speaker}, {"text", text}, {"delivery", ""}};
}

// The cue texts repeat the spoken lines of threeScenes() in the same order, so each section gets
// exactly one cue. Shots are erased so that finding them later shows the take step ran.
json scriptChapter() {
  json chapter = test::chapterDocument(chapterA, 0);
  chapter.erase("shots");
  chapter["sourceMode"] = "script";
  chapter["textSource"] = "script";
  chapter["text"] = threeScenes();
  // The padding shows where trimming happens: requests carry the direction with its spaces, the
  // finished style has lost them.
  chapter["style"] = "  D  ";
  chapter["scriptModel"] = "gpt-6.1-sol";
  chapter["scriptMode"] = {{"voice", "Kore"},
                           {"performanceUSD", 0.01},
                           {"cues", {cue(0.3, "Alice", "We hold the hall."), cue(2, "Bob", "The yard is lost."),
                                     cue(4, "Alice", "Then we hold the barn.")}}};
  return chapter;
}

// What the script model answers for one section: a scene, a character and its line.
json sectionAnswer(const json& input) {
  // Each answered line returns the index it was sent, which ties it to its cue. Scene is always 0
  // because it counts within the section, so the merge has to turn it into a position in the whole
  // chapter.
  json lines = json::array();
  for (const json& line : input["lines"]) lines.push_back({{"index", line["index"]}, {"character", line["speaker"]}, {"scene", 0},
                                                           {"action", "Looks up."}, {"camera", "Wide."}, {"sound", ""}});
  // The heading echoes the section label, such as "2 of 3", so a stored scene can be traced to the
  // request that produced it. Style and character are the same in every answer, so a merge that
  // added duplicates would show.
  return {{"style", "S"},
          {"scenes", {{{"heading", input["section"]}, {"environment", "Rain"}, {"look", "Grey"}, {"sound", "Wind"}}}},
          {"characters", {{{"name", "Alice"}, {"description", "A keeper."}, {"voice", "Low."}}}},
          {"objects", json::array()},
          {"lines", lines}};
}

// GoogleTest builds a new fixture for each test, so requests, reports and waits never carry over
// between tests. Within one test they add up until cleared.
class ScriptBreakdown : public ::testing::Test {
 protected:
  ScriptBreakdown() {
    // The steps after the breakdown only mark the chapter as a real run would.
    steps.generateTakes = [](ScriptRun& run) {
      // Only this stub writes shots, so their absence after a failure shows that the driver
      // stopped before this step.
      run.document["shots"] = json::array({test::takeObject(0)});
      run.save();
    };
    steps.directions = [](ScriptRun& run) {
      run.document["directionJob"] = {{"status", "complete"}};
      run.save();
    };
    steps.sceneDetection = [](ScriptRun&) {};
    steps.characterLinks = [](ScriptRun& run) {
      run.document["job"] = {{"status", "complete"}, {"stage", "character-links"}, {"message", "Ready."}};
      run.save();
    };
  }

  // Each call starts from what is stored, so calling it again after a failure is a resume.
  std::string generate() {
    return generateChapterScript(
        engine, chapterA, credentials, model.send(), [this](const NativeScriptProgress& p) { reports.push_back(p); },
        [this](double seconds) { waits.push_back(seconds); }, {}, steps);
  }

  json stored() { return load(engine, chapterA).project; }

  // The breakdown alone on the stored chapter, outside the driver.
  void breakDown() {
    // Document and revision come from the same load and go into the run together. Nothing is
    // caught here, so a failure reaches the test as the breakdown threw it, without the resume
    // advice the driver adds.
    LoadedChapter loaded = load(engine, chapterA);
    ScriptContext context{credentials, model.send(), [this](const NativeScriptProgress& p) { reports.push_back(p); },
                          [this](double seconds) { waits.push_back(seconds); },
                          std::make_shared<NativeScriptProgressMemory>(), {}};
    ScriptRun run{engine, chapterA, loaded.project, {loaded.project, loaded.revision}, context};
    NativeScriptMode::runScriptBreakdown(run);
  }

  // Order matters: engine binds to *library.engine, so library has to be declared first. Likewise
  // steps takes its defaults here before the constructor body replaces four of them.
  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
  ScriptModelServer model;
  ScriptSteps steps = scriptSteps();
  NativeScriptModels::Credentials credentials = [](const std::string&) -> std::optional<std::string> { return "sk-test"; };
  std::vector<NativeScriptProgress> reports;
  // Waits are recorded in seconds instead of slept through, so tests of repeated requests finish
  // at once.
  std::vector<double> waits;
};

TEST_F(ScriptBreakdown, AStoppedBreakdownResumesAtTheFirstUnfinishedSection) {
  save(engine, scriptChapter(), 0);
  ASSERT_EQ(NativeScriptMode::sections(threeScenes(), 12'000).size(), 3u);
  int asked = 0;
  model.answer([&](const json& input) {
    // Only the second request gets a completed response with empty text; the count moves on, so
    // the resumed run is answered normally. The std::string argument picks the overload that sends
    // the text as it is, where a json value would be dumped.
    return ++asked == 2 ? ScriptModelServer::output(std::string()) : ScriptModelServer::output(sectionAnswer(input));
  });
  EXPECT_EQ(failureMessage([&] { generate(); }),
            "Script breakdown stopped: gpt-6.1-sol returned no result. The response may have been refused. Use Resume "
            "Script Generation to continue; finished sections are kept.");
  json afterFailure = stored();
  // The first section was saved before the second one failed, and that saved count is what the
  // resume starts from.
  EXPECT_EQ(afterFailure["scriptMode"]["sectionsDone"], 1);
  EXPECT_EQ(afterFailure["scriptMode"]["scenes"].size(), 1u);
  EXPECT_EQ(afterFailure["job"]["status"], "failed");
  EXPECT_EQ(afterFailure["job"]["stage"], "breakdown");
  EXPECT_FALSE(afterFailure.contains("shots"));

  reports.clear();
  // Two requests have arrived by now, sections 1 and 2. The resume adds two more, asking section 2
  // again and then section 3, but not section 1.
  const std::size_t before = model.inputs().size();
  EXPECT_EQ(generate(), "Ready.");
  const auto inputs = model.inputs();
  ASSERT_EQ(inputs.size(), before + 2);
  EXPECT_EQ(inputs[before]["section"], "2 of 3");
  EXPECT_EQ(inputs[before + 1]["section"], "3 of 3");
  EXPECT_EQ(inputs[before]["previousScene"]["heading"], "1 of 3") << "the last scene merged so far";

  const json done = stored();
  EXPECT_EQ(done["scriptMode"]["brokenDown"], true);
  EXPECT_EQ(done["scriptMode"]["sectionsDone"], 3);
  EXPECT_EQ(done["scriptMode"]["scenes"].size(), 3u);
  // All three answers carry the style "S", yet it is joined to the user's direction only once.
  EXPECT_EQ(done["style"], "D\n\nS");
  EXPECT_EQ(done["characters"].size(), 1u);
  // The model answered scene 0 for this cue. One scene had been merged before its section, so the
  // stored value is 0 + 1 = 1.
  EXPECT_EQ(done["scriptMode"]["cues"][1]["scene"], 1);
  EXPECT_EQ(done["scriptMode"]["cues"][2]["camera"], "Wide.");
  EXPECT_FALSE(NativeScriptMode::needsBreakdown(done));

  // Searching from the back finds the last breakdown report, whatever later stages reported after
  // it. Its 2 speakers are Alice and Bob from the cues, although the merged character list holds
  // only Alice.
  const auto breakdown = std::find_if(reports.rbegin(), reports.rend(), [](const auto& p) { return p.stage == "breakdown"; });
  ASSERT_NE(breakdown, reports.rend());
  EXPECT_EQ(*breakdown, (NativeScriptProgress{"breakdown", "Script broken down: 2 speakers.", std::nullopt, 3, 3}));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].message, "Breaking down the script: characters, objects, voices and direction…");
  // Reports were cleared before the resume, so this is its first one, and it already counts the
  // section finished earlier.
  EXPECT_EQ(reports[0].current, 1);
  EXPECT_EQ(reports[0].total, 3);
  EXPECT_TRUE(waits.empty());
}

TEST_F(ScriptBreakdown, EachSectionCarriesItsCuesAndWhatEarlierSectionsFound) {
  json chapter = scriptChapter();
  chapter["characters"] = {{{"name", "Bob"}, {"description", "A farmer."}, {"elevenLabsVoiceId", "v"}}};
  // One cue loses its label and another gets one that differs from its speaker. The requests below
  // show that the label wins when present and the speaker is used otherwise.
  chapter["scriptMode"]["cues"][1].erase("label");
  chapter["scriptMode"]["cues"][0]["label"] = "ALICE";
  save(engine, chapter, 0);
  model.answer([](const json& input) { return ScriptModelServer::output(sectionAnswer(input)); });
  breakDown();
  const auto inputs = model.inputs();
  ASSERT_EQ(inputs.size(), 3u);
  const auto sections = NativeScriptMode::sections(threeScenes(), 12'000);
  // The first request has nothing to build on, so the style is empty and the previous scene null.
  // Bob is sent with an empty voice because he has none stored, and his elevenLabsVoiceId stays
  // out of the request.
  EXPECT_EQ(inputs[0], json({{"book", "Dune"},
                             {"chapter", "Chapter 1"},
                             {"section", "1 of 3"},
                             {"script", sections[0]},
                             {"lines", {{{"index", 0}, {"speaker", "ALICE"}, {"text", "We hold the hall."}}}},
                             {"userVisualDirection", "  D  "},
                             {"establishedStyle", ""},
                             {"knownCharacters", {{{"name", "Bob"}, {"description", "A farmer."}, {"voice", ""}}}},
                             {"knownObjects", json::array()},
                             {"previousScene", nullptr}}));
  EXPECT_EQ(inputs[1]["lines"], json({{{"index", 1}, {"speaker", "Bob"}, {"text", "The yard is lost."}}}));
  EXPECT_EQ(inputs[1]["establishedStyle"], "S");
  // Bob was stored beforehand and Alice came from the first answer, so the second request knows
  // both.
  EXPECT_EQ(inputs[1]["knownCharacters"].size(), 2u);
  EXPECT_EQ(inputs[2]["previousScene"], json({{"heading", "2 of 3"}, {"environment", "Rain"}, {"look", "Grey"}, {"sound", "Wind"}}));

  const json body = json::parse(model.server.received()[0].body);
  EXPECT_EQ(body["instructions"], NativeScriptMode::breakdownInstructions());
  EXPECT_EQ(body["text"]["format"]["name"], "script_breakdown");
  EXPECT_EQ(body["text"]["format"]["schema"], NativeScriptMode::breakdownSchema());
  EXPECT_EQ(body["max_output_tokens"], 64000);
  // Pins the length in bytes, so any edit to the instructions needs this number changed as well.
  EXPECT_EQ(NativeScriptMode::breakdownInstructions().size(), 3506u);
  const json schema = NativeScriptMode::breakdownSchema();
  // JSON arrays compare in order, so the required names must stay in this alphabetical order, not
  // merely be the same set.
  EXPECT_EQ(schema["required"], json({"characters", "lines", "objects", "scenes", "style"}));
  EXPECT_EQ(schema["properties"]["lines"]["items"]["required"], json({"action", "camera", "character", "index", "scene", "sound"}));
  EXPECT_EQ(schema["properties"]["lines"]["items"]["properties"]["index"], json({{"type", "integer"}}));
}

TEST_F(ScriptBreakdown, AChapterWithoutScriptOrCuesFailsUnchanged) {
  for (const char* missing : {"text", "cues"}) {
    SCOPED_TRACE(missing);
    test::ChapterLibrary fresh;
    json chapter = scriptChapter();
    // Whitespace alone counts as no script, just as an empty cue array counts as no dialog. Both
    // end in the same message.
    if (std::string(missing) == "text") chapter["text"] = " \n\n ";
    else chapter["scriptMode"]["cues"] = json::array();
    save(*fresh.engine, chapter, 0);
    // Taken after the save, so the later comparison shows only what the breakdown itself wrote,
    // which must be nothing.
    const auto before = fresh.collections();
    LoadedChapter loaded = load(*fresh.engine, chapterA);
    ScriptContext context{credentials, model.send(), {}, [](double) {}, std::make_shared<NativeScriptProgressMemory>(), {}};
    ScriptRun run{*fresh.engine, chapterA, loaded.project, {loaded.project, loaded.revision}, context};
    EXPECT_EQ(failureMessage([&] { NativeScriptMode::runScriptBreakdown(run); }), "This script chapter has no script or dialog.");
    EXPECT_EQ(fresh.collections(), before);
  }
  EXPECT_TRUE(model.inputs().empty());
}

TEST_F(ScriptBreakdown, AnAnswerThatIsNotAnObjectIsNoBreakdown) {
  save(engine, scriptChapter(), 0);
  // The reply is valid JSON but an array, so it parses and is then refused for its shape.
  model.answer([](const json&) { return ScriptModelServer::output(json::array({1, 2})); });
  EXPECT_EQ(failureMessage([&] { breakDown(); }), "Script model returned no breakdown. The response may have been refused.");
  // The default of -1 comes back only because the key was never written: a refused answer doesn't
  // count as a finished section.
  EXPECT_EQ(stored()["scriptMode"].value("sectionsDone", -1), -1);
  EXPECT_EQ(stored()["job"]["stage"], "breakdown");
}

TEST_F(ScriptBreakdown, ServerErrorsWaitThroughTheRunAndOthersEndIt) {
  save(engine, scriptChapter(), 0);
  int asked = 0;
  model.answer([&](const json& input) {
    ++asked;
    return asked <= 2 ? ScriptModelServer::status(503) : ScriptModelServer::output(sectionAnswer(input));
  });
  breakDown();
  // Requests 1 and 2 get 503 and are followed by waits of 10 and 20 seconds. Requests 3, 4 and 5
  // then serve the three sections, which gives the 5 below.
  EXPECT_EQ(waits, (std::vector<double>{10, 20}));
  EXPECT_EQ(asked, 5);

  model.answer([](const json&) { return ScriptModelServer::status(400); });
  struct Case {
    const char* name;
    NativeScriptModels::Send send;
    int status;
  };
  const std::vector<Case> cases = {
      {"bad request", model.send(), 400},
      {"already repeated by the sender",
       [](const platform::HttpRequest&) -> std::string { throw NativeProviderError(503, std::nullopt, std::nullopt, 2); }, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChapterLibrary fresh;
    save(*fresh.engine, scriptChapter(), 0);
    // The first half of the test left 10 and 20 here, which would hide whether this case waited.
    waits.clear();
    LoadedChapter loaded = load(*fresh.engine, chapterA);
    ScriptContext context{credentials, c.send, {}, [this](double s) { waits.push_back(s); },
                          std::make_shared<NativeScriptProgressMemory>(), {}};
    ScriptRun run{*fresh.engine, chapterA, loaded.project, {loaded.project, loaded.revision}, context};
    try {
      NativeScriptMode::runScriptBreakdown(run);
      ADD_FAILURE() << "no failure";
    } catch (const NativeProviderError& error) {
      EXPECT_EQ(error.status, c.status);
    }
    EXPECT_TRUE(waits.empty());
    EXPECT_FALSE(load(*fresh.engine, chapterA).project["scriptMode"].contains("sectionsDone"));
  }
}

TEST_F(ScriptBreakdown, OnlyUnfinishedScriptChaptersAreBrokenDown) {
  struct Case {
    const char* name;
    json change;
    bool needs;
  };
  // Each change is a JSON merge patch: nested objects are merged, so the cues survive, and null
  // removes scriptMode altogether. Only a boolean true marks a chapter as broken down; the text
  // "true" doesn't.
  const std::vector<Case> cases = {
      {"recording chapter", {{"sourceMode", "recording"}}, false},
      {"broken down", {{"scriptMode", {{"brokenDown", true}}}}, false},
      {"true as text", {{"scriptMode", {{"brokenDown", "true"}}}}, true},
      {"no record", {{"scriptMode", nullptr}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json chapter = scriptChapter();
    chapter.merge_patch(c.change);
    EXPECT_EQ(NativeScriptMode::needsBreakdown(chapter), c.needs);
  }
  json finished = scriptChapter();
  finished["scriptMode"]["brokenDown"] = true;
  save(engine, finished, 0);
  const auto before = library.collections();
  // On a finished chapter the breakdown returns without asking the model or saving anything.
  breakDown();
  EXPECT_TRUE(model.inputs().empty());
  EXPECT_EQ(library.collections(), before);
}

TEST_F(ScriptBreakdown, ACountAtOrPastTheEndOnlyFinishes) {
  // The script has 3 sections, so 3 is exactly the end and 7 lies past it. No answer is set during
  // this loop; a stray request would get a 500 and still show up in inputs().
  for (long long done : {3LL, 7LL}) {
    SCOPED_TRACE(done);
    test::ChapterLibrary fresh;
    json chapter = scriptChapter();
    chapter["scriptMode"]["sectionsDone"] = done;
    chapter["scriptMode"]["style"] = "S";
    save(*fresh.engine, chapter, 0);
    LoadedChapter loaded = load(*fresh.engine, chapterA);
    ScriptContext context{credentials, model.send(), {}, [](double) {}, std::make_shared<NativeScriptProgressMemory>(), {}};
    ScriptRun run{*fresh.engine, chapterA, loaded.project, {loaded.project, loaded.revision}, context};
    NativeScriptMode::runScriptBreakdown(run);
    const json saved = load(*fresh.engine, chapterA).project;
    EXPECT_EQ(saved["scriptMode"]["brokenDown"], true);
    EXPECT_EQ(saved["style"], "D\n\nS");
  }
  EXPECT_TRUE(model.inputs().empty());

  json negative = scriptChapter();
  // A negative count is treated as zero, so all three sections are asked from the first on.
  negative["scriptMode"]["sectionsDone"] = -4;
  save(engine, negative, 0);
  model.answer([](const json& input) { return ScriptModelServer::output(sectionAnswer(input)); });
  breakDown();
  ASSERT_EQ(model.inputs().size(), 3u);
  EXPECT_EQ(model.inputs()[0]["section"], "1 of 3");
}

TEST_F(ScriptBreakdown, TheEstablishedStyleJoinsTheDirectionOnce) {
  struct Case {
    json direction;
    json established;
    json expected;
  };
  // Both parts are trimmed and joined by a blank line. A direction that already contains the style
  // stays as it is, but the match is case-sensitive, so "dark s" still gets "S" added. If either
  // part is absent or empty, the other stands alone.
  const std::vector<Case> cases = {{"  D  ", " S ", "D\n\nS"},
                                   {"Dark. S here.", "S", "Dark. S here."},
                                   {"dark s", "S", "dark s\n\nS"},
                                   {nullptr, "S", "S"},
                                   {"D", "", "D"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction.dump() + " " + c.established.dump());
    test::ChapterLibrary fresh;
    json chapter = scriptChapter();
    if (c.direction.is_null()) chapter.erase("style");
    else chapter["style"] = c.direction;
    // With every section counted as done, the run goes straight to joining the style and needs no
    // model answer.
    chapter["scriptMode"]["sectionsDone"] = 3;
    chapter["scriptMode"]["style"] = c.established;
    save(*fresh.engine, chapter, 0);
    LoadedChapter loaded = load(*fresh.engine, chapterA);
    ScriptContext context{credentials, model.send(), {}, [](double) {}, std::make_shared<NativeScriptProgressMemory>(), {}};
    ScriptRun run{*fresh.engine, chapterA, loaded.project, {loaded.project, loaded.revision}, context};
    NativeScriptMode::runScriptBreakdown(run);
    const json saved = load(*fresh.engine, chapterA).project;
    EXPECT_EQ(saved["style"], c.expected);
  }
}

}  // namespace
}  // namespace vb
