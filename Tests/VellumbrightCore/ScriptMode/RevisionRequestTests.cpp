#include "VellumbrightCore/ScriptMode/RevisionRequest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/ScriptMode/RevisionChapter.hpp"
#include "VellumbrightCore/ScriptMode/RevisionPrompts.hpp"
#include "VellumbrightCore/ScriptMode/ScriptModelServer.hpp"
#include "VellumbrightCore/ScriptPipeline/NativeScriptPrompts.hpp"

namespace vb {
namespace {

using NativeScriptRevisions::requestRevision;
using NativeScriptRevisions::RevisionCall;
using nlohmann::json;
using test::failureMessage;
using test::ScriptedReply;
using test::ScriptModelServer;

// Answers every sent take: a full revision moves it to a cave, a prompt-only one sharpens its
// prompt; a link scan adds O'Brien as a silent character.
ScriptedReply revisionAnswer(const json& input, bool scanned) {
  json takes = json::array();
  const bool promptOnly = input.contains("contextOptions");
  for (const json& take : input["selectedTakes"]) {
    json entry = {
        {"shotId", take["id"]}, {"reason", "Moved to a cave."}, {"videoPrompt", "Ann crosses a cave, torch raised."}};
    if (!promptOnly)
      for (const char* key : {"title", "visual", "style", "voiceDirection", "continuity"}) entry[key] = take[key];
    if (scanned) entry["silentCharacters"] = {"o\u2019brien"};
    takes.push_back(entry);
  }
  return ScriptModelServer::output(json({{"takes", takes}}));
}

class RevisionRequest : public ::testing::Test {
 protected:
  RevisionRequest() {
    model.answer([this](const json& input) { return revisionAnswer(input, call.scanLinks); });
  }

  std::vector<json> request(const json& document) {
    return requestRevision(document, call, context(), [this](const std::string& id) { submitted.push_back(id); });
  }

  ScriptContext context() {
    return {[](const std::string&) -> std::optional<std::string> { return "sk-test"; },
            model.send(),
            [this](const NativeScriptProgress& progress) { reports.push_back(progress); },
            [this](double seconds) { waits.push_back(seconds); },
            memory,
            {}};
  }

  json input(std::size_t index = 0) { return model.inputs().at(index); }
  json body(std::size_t index = 0) { return json::parse(model.server.received().at(index).body); }

  json chapter = test::revisionChapter();
  ScriptModelServer model;
  RevisionCall call;
  std::shared_ptr<NativeScriptProgressMemory> memory = std::make_shared<NativeScriptProgressMemory>();
  std::vector<NativeScriptProgress> reports;
  std::vector<double> waits;
  std::vector<std::string> submitted;
};

TEST_F(RevisionRequest, IdsThatNameNoTakeSendNothing) {
  call.shotIDs = {"take-9", ""};
  EXPECT_TRUE(request(chapter).empty());
  EXPECT_TRUE(model.server.received().empty());
}

TEST_F(RevisionRequest, AFullRevisionSendsTheTakesInChapterOrderWithTheirContext) {
  call.shotIDs = {"take-4", "take-2"};
  call.notes = "Move everything to a cave.";
  call.settings.model = "gpt-6.1-sol";
  const auto records = request(chapter);

  ASSERT_EQ(model.server.received().size(), 1u);
  const json sent = input();
  ASSERT_EQ(sent["selectedTakes"].size(), 2u);
  EXPECT_EQ(sent["selectedTakes"][0]["id"], "take-2");
  EXPECT_EQ(sent["selectedTakes"][1]["id"], "take-4");
  EXPECT_EQ(sent["selectedTakes"][0]["continuity"], "Same grey coat.") << "whole takes go in full revisions";
  EXPECT_TRUE(sent["selectedTakes"][0]["renderPromptSnapshot"].get<std::string>().find("Ann crosses the square 2.") !=
              std::string::npos);
  EXPECT_EQ(sent["selectedTakes"][0]["referenceBindings"], "");
  std::vector<json> neighbours;
  for (const json& take : sent["neighboringTakes"]) neighbours.push_back(take["id"]);
  EXPECT_EQ(neighbours, (std::vector<json>{"take-1", "take-3", "take-5"})) << "take 3 sits between two and goes once";
  EXPECT_EQ(sent["neighboringTakes"][0], json({{"id", "take-1"},
                                               {"title", "Title 1"},
                                               {"text", "The words of take 1."},
                                               {"visual", "Ann crosses the square 1."},
                                               {"role", "Ann"}}));
  EXPECT_EQ(sent["directions"], "Move everything to a cave.");
  EXPECT_EQ(sent["book"], "Dune");
  EXPECT_EQ(sent["chapter"], "Chapter 1");
  EXPECT_EQ(sent["chapterStyle"], "Ink wash");
  EXPECT_EQ(sent["chapterText"], chapter["text"]);
  EXPECT_EQ(sent["characters"].size(), 2u);
  EXPECT_EQ(sent["objects"], json({{{"name", "Sword"}, {"description", "A notched blade."}}}));
  EXPECT_EQ(sent["immutableTakeLinks"][0], json({{"shotId", "take-2"},
                                                 {"referenceIds", json::array()},
                                                 {"silentCharacters", json::array()},
                                                 {"objectNames", json::array()},
                                                 {"styleReferenceIds", json::array()},
                                                 {"inheritsChapterStyles", true},
                                                 {"keyframeId", nullptr}}));
  EXPECT_FALSE(sent.contains("currentTakeLinks"));
  EXPECT_FALSE(sent.contains("contextOptions"));

  const json request = body();
  EXPECT_EQ(request["text"]["format"]["name"], "selected_take_revisions");
  EXPECT_EQ(request["text"]["format"]["schema"], NativeScriptPrompts::revisionSchema());
  EXPECT_EQ(request["max_output_tokens"], 64000);
  EXPECT_EQ(request["instructions"], NativeScriptPrompts::fullRevisionInstructions());

  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["shotId"], "take-2");
  EXPECT_EQ(records[0]["after"]["visual"], "Ann crosses the square 2.");
  EXPECT_EQ(records[0]["after"]["videoPrompt"], "Ann crosses a cave, torch raised.");
  EXPECT_EQ(submitted, std::vector<std::string>{"resp_1"});
}

TEST_F(RevisionRequest, TheEdgesOfTheChapterHaveOneNeighbour) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<json> neighbours;
  };
  const std::vector<Case> cases = {
      {{"take-1"}, {"take-2"}},
      {{"take-5"}, {"take-4"}},
      {{"take-1", "take-2", "take-3", "take-4", "take-5"}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    call.shotIDs = cases[i].ids;
    request(chapter);
    std::vector<json> neighbours;
    const json sent = input(i);
    for (const json& take : sent["neighboringTakes"]) neighbours.push_back(take["id"]);
    EXPECT_EQ(neighbours, cases[i].neighbours);
  }
}

TEST_F(RevisionRequest, LinkModeHandsTheLinksToTheModel) {
  chapter["characters"].push_back({{"name", "Cy"}});
  chapter["shots"][1]["styleReferenceIds"] = {"gone"};
  chapter["references"] = {{{"id", "dusk"}, {"kind", "style"}, {"name", "Dusk"}, {"file", "dusk.png"}}};
  call.shotIDs = {"take-2"};
  call.scanLinks = true;
  call.promptOnly = true;
  call.includeCharacters = false;
  call.includeObjects = false;
  const auto records = request(chapter);

  const json sent = input();
  EXPECT_FALSE(sent.contains("immutableTakeLinks"));
  ASSERT_TRUE(sent.contains("currentTakeLinks"));
  EXPECT_EQ(sent["currentTakeLinks"][0]["styleReferenceIds"], json({"dusk"})) << "ids naming no style give every style";
  EXPECT_EQ(sent["currentTakeLinks"][0]["inheritsChapterStyles"], false);
  EXPECT_EQ(sent["linkCatalog"], json({{"characters", {"Ann", "O'Brien", "Cy"}}, {"objects", {"Sword"}}}));
  EXPECT_EQ(sent["requiredSubjects"], json({{"characters", json::array()}, {"objects", json::array()}}));
  EXPECT_EQ(sent["characters"].size(), 3u) << "the whole cast, whatever the context switches";
  EXPECT_EQ(sent["characters"][2], json({{"name", "Cy"}, {"description", ""}, {"voice", ""}}));
  EXPECT_EQ(sent["objects"].size(), 1u);

  const json request = body();
  EXPECT_EQ(request["text"]["format"]["name"], "take_render_prompts");
  const json& item = request["text"]["format"]["schema"]["properties"]["takes"]["items"];
  EXPECT_EQ(item["properties"]["silentCharacters"]["items"]["enum"], json({"Ann", "O'Brien", "Cy"}));
  const std::string instructions = request["instructions"];
  EXPECT_EQ(instructions, NativeScriptPrompts::promptOnlyInstructions() +
                              NativeScriptPrompts::promptOnlyRewriteRules() +
                              NativeScriptPrompts::linkInstructions(true, {}, {}));

  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["after"]["silentCharacters"], json({"O'Brien"}));
}

TEST_F(RevisionRequest, RequiredSubjectsAreSentInTheCatalogueSpelling) {
  struct Case {
    std::vector<std::string> characters, objects;
    json required;  // null: not in link mode
  };
  const std::vector<Case> cases = {
      {{"o\u2019brien", "Nobody"}, {}, {{"characters", {"O'Brien"}}, {"objects", json::array()}}},
      {{}, {" sword "}, {{"characters", json::array()}, {"objects", {"Sword"}}}},
      {{"Nobody"}, {"Shield"}, nullptr},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    call.shotIDs = {"take-2"};
    call.required = {cases[i].characters, cases[i].objects};
    const auto records = request(chapter);
    const json sent = input(i);
    const std::string instructions = body(i)["instructions"];
    if (cases[i].required.is_null()) {
      EXPECT_TRUE(sent.contains("immutableTakeLinks"));
      EXPECT_FALSE(sent.contains("requiredSubjects"));
      EXPECT_EQ(instructions, NativeScriptPrompts::fullRevisionInstructions());
      EXPECT_FALSE(records[0]["after"].contains("silentCharacters"));
    } else {
      EXPECT_EQ(sent["requiredSubjects"], cases[i].required);
      EXPECT_FALSE(sent.contains("immutableTakeLinks"));
      EXPECT_NE(instructions.find("REQUIRED SUBJECTS: the author asked that every selected take reference"),
                std::string::npos);
      EXPECT_EQ(body(i)["text"]["format"]["schema"], NativeScriptPrompts::revisionSchema())
          << "no link fields without a scan";
    }
  }
  EXPECT_EQ(model.inputs()[0]["requiredSubjects"]["characters"], json({"O'Brien"}));
  EXPECT_NE(body(0)["instructions"].get<std::string>().find("reference O'Brien. Depict them"), std::string::npos);
}

TEST_F(RevisionRequest, PromptOnlyWithoutContextSendsOnlyStyles) {
  chapter["references"] = {{{"id", "ann-sheet"}, {"kind", "character"}, {"name", "Ann"}, {"description", "Sheet."}},
                           {{"id", "dusk"}, {"kind", "style"}, {"name", "Dusk"}},
                           {{"id", "sword"}, {"kind", "object"}, {"name", "Sword"}},
                           {{"id", "loc"}, {"kind", "location"}, {"name", "Square"}}};
  chapter["shots"][1]["referenceIds"] = {"sword", "dusk", "ann-sheet"};
  chapter["shots"][1]["objectNames"] = {"Sword"};
  call.shotIDs = {"take-2"};
  call.promptOnly = true;

  struct Case {
    bool characters, objects;
    std::vector<json> references;
    std::size_t castSent, objectsSent;
  };
  const std::vector<Case> cases = {
      {false, false, {"dusk"}, 0, 0},
      {true, false, {"ann-sheet", "dusk"}, 1, 0},
      {true, true, {"ann-sheet", "dusk", "sword"}, 1, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    call.includeCharacters = cases[i].characters;
    call.includeObjects = cases[i].objects;
    request(chapter);
    const json sent = input(i);
    std::vector<json> references;
    for (const json& reference : sent["references"]) references.push_back(reference["id"]);
    EXPECT_EQ(references, cases[i].references);
    EXPECT_EQ(sent["characters"].size(), cases[i].castSent);
    EXPECT_EQ(sent["objects"].size(), cases[i].objectsSent);
    EXPECT_EQ(sent["contextOptions"],
              json({{"includeCharacters", cases[i].characters}, {"includeObjects", cases[i].objects}}));
    EXPECT_EQ(sent["contextInstructions"], NativeScriptPrompts::contextNote());
    EXPECT_FALSE(sent.contains("chapterText"));
    const json& take = sent["selectedTakes"][0];
    EXPECT_EQ(take.contains("silentCharacters"), cases[i].characters);
    EXPECT_EQ(take.contains("linkedCharacters"), cases[i].characters);
    EXPECT_EQ(take.contains("objectNames"), cases[i].objects);
    EXPECT_EQ(take.contains("linkedObjects"), cases[i].objects);
  }

  const json take = input(2)["selectedTakes"][0];
  EXPECT_EQ(take["referenceIds"], json({"sword", "dusk", "ann-sheet"}));
  EXPECT_EQ(input(0)["selectedTakes"][0]["referenceIds"], json({"dusk"})) << "only ids of references that went along";
  EXPECT_EQ(take["linkedCharacters"], json({"Ann"})) << "the role and the sheet name the same person once";
  EXPECT_EQ(take["linkedObjects"], json({"Sword"}));
  EXPECT_EQ(take["videoPrompt"], nullptr);
  EXPECT_EQ(take["scriptDirection"], "");
  EXPECT_EQ(take["number"], 2);
  EXPECT_EQ(take["start"], 2.0);
  EXPECT_NE(take["currentRenderPrompt"].get<std::string>().find("Ann crosses the square 2."), std::string::npos);
  EXPECT_TRUE(take["bookPassage"].is_object());
}

TEST_F(RevisionRequest, CorrectionsFollowOnlyPromptOnlyInstructions) {
  call.shotIDs = {"take-2"};
  call.correction = "\nCORRECTION: Rewrite take 2.";
  request(chapter);
  EXPECT_EQ(body(0)["instructions"], NativeScriptPrompts::fullRevisionInstructions());
  call.promptOnly = true;
  request(chapter);
  EXPECT_EQ(body(1)["instructions"], NativeScriptPrompts::promptOnlyInstructions() +
                                         NativeScriptPrompts::promptOnlyRewriteRules() +
                                         "\nCORRECTION: Rewrite take 2.");
}

TEST_F(RevisionRequest, ScriptChaptersEndTheInstructionsWithTheScriptSentence) {
  struct Case {
    json sourceMode;
    bool sentence;
  };
  const std::vector<Case> cases = {{"script", true}, {"recording", false}, {json(), false}, {"Script", false}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    json document = chapter;
    if (!cases[i].sourceMode.is_null()) document["sourceMode"] = cases[i].sourceMode;
    call.shotIDs = {"take-1"};
    call.scanLinks = i == 0;
    request(document);
    const std::string instructions = body(i)["instructions"];
    const std::string ending = "It is never spoken.";
    EXPECT_EQ(instructions.size() >= ending.size() &&
                  instructions.compare(instructions.size() - ending.size(), ending.size(), ending) == 0,
              cases[i].sentence);
  }
}

TEST_F(RevisionRequest, ProgressCarriesTheCountersOfTheSameStage) {
  // The job is still running at its submission and finished at the first status check.
  json asked;
  model.answer([&](const json& input) {
    if (input.is_object()) {
      asked = input;
      return ScriptedReply{200, R"({"id":"resp_1","status":"in_progress"})", {}};
    }
    return revisionAnswer(asked, false);
  });
  call.shotIDs = {"take-1"};
  struct Case {
    NativeScriptProgress last;
    std::optional<std::int64_t> current, total;
    std::optional<std::string> focus;
  };
  const std::vector<Case> cases = {
      {{"revise", "Revising", std::string("Takes 1\u20135"), 2, 5}, 2, 5, std::string("Takes 1\u20135")},
      {{"directions", "Directing", std::string("Take 1"), 1, 9}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last.stage);
    reports.clear();
    memory->last = c.last;
    EXPECT_EQ(request(chapter).size(), 1u);
    ASSERT_FALSE(reports.empty());
    for (const NativeScriptProgress& report : reports) {
      EXPECT_EQ(report.stage, "revise");
      EXPECT_EQ(report.current, c.current);
      EXPECT_EQ(report.total, c.total);
      EXPECT_EQ(report.focus, c.focus);
    }
    EXPECT_EQ(memory->last, c.last) << "status lines don't replace the run's last report";
  }
  EXPECT_FALSE(waits.empty()) << "polling waits through the run's own wait";
}

TEST_F(RevisionRequest, AnUnbindablePromptFailsBeforeAnythingIsSent) {
  chapter["shots"][2]["videoPrompt"] = "";
  call.shotIDs = {"take-3"};
  EXPECT_EQ(failureMessage([&] { request(chapter); }), "Provide a video prompt up to 40,000 characters.");
  EXPECT_TRUE(model.server.received().empty());
}

TEST_F(RevisionRequest, TextThatIsNotUtf8FailsBeforeAnythingIsSent) {
  struct Case {
    const char* where;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"the directions", [&] { call.notes = "Move it to a cave\xff\xfe."; }},
      {"a take", [&] { chapter["shots"][1]["visual"] = "Ann \xc3"; }},
      {"a required name",
       [&] {
         chapter["characters"][1]["name"] = "O'Brien\xff";
         call.required.characters = {"O'Brien\xff"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    chapter = test::revisionChapter();
    call = RevisionCall();
    call.shotIDs = {"take-2"};
    c.damage();
    EXPECT_EQ(failureMessage([&] { request(chapter); }),
              "The revision request can't be sent: the directions or the chapter hold text that is not valid UTF-8. "
              "Retype the directions, or correct the damaged names and texts of the chapter.");
    EXPECT_TRUE(model.server.received().empty());
  }
}

TEST_F(RevisionRequest, ModelFailuresPassThrough) {
  call.shotIDs = {"take-1"};
  model.answer([](const json&) { return ScriptModelServer::output(std::string("{\"takes\": []}")); });
  EXPECT_EQ(failureMessage([&] { request(chapter); }),
            "The script model must return one revision for every selected take.");
  model.answer([](const json&) { return ScriptModelServer::output(std::string()); });
  EXPECT_EQ(failureMessage([&] { request(chapter); }),
            "gpt-6.1-sol returned no result. The response may have been refused.");
}

}  // namespace
}  // namespace vb
