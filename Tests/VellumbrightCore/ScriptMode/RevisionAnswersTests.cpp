#include "VellumbrightCore/ScriptMode/RevisionAnswers.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/ScriptMode/RevisionChapter.hpp"
#include "VellumbrightCore/ScriptPipeline/TakePrompts.hpp"

namespace vb {
namespace {

using NativeScriptRevisions::changeRecords;
using NativeScriptRevisions::RevisionSent;
using nlohmann::json;
using test::failureMessage;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class RevisionAnswers : public ::testing::Test {
 protected:
  json& take(int number) {
    for (json& shot : chapter["shots"])
      if (shot["id"] == "take-" + std::to_string(number)) return shot;
    chapter["shots"].push_back(test::revisionTake(number));
    return chapter["shots"].back();
  }

  // What the request sends for these takes.
  RevisionSent sent(const std::vector<int>& numbers, bool promptOnly = false, bool scanLinks = false) {
    RevisionSent result;
    for (int number : numbers) {
      json prepared = take(number);
      prepared["renderPromptSnapshot"] =
          NativeScriptPlan::bindPrompt(chapter, prepared, NativeScriptPlan::scriptPrompt(chapter, prepared), false);
      prepared["referenceBindings"] = "";
      result.takes.push_back(prepared);
    }
    result.characterCatalog = {"Ann", "O'Brien"};
    result.objectCatalog = {"Sword"};
    result.promptOnly = promptOnly;
    result.scanLinks = scanLinks;
    result.linkMode = scanLinks;
    return result;
  }

  json revised(int number) {
    const json& own = take(number);
    return {{"shotId", own["id"]},    {"title", own["title"]},       {"visual", "Ann crosses a cave."},
            {"style", own["style"]},  {"voiceDirection", "Calm."},   {"continuity", own["continuity"]},
            {"videoPrompt", nullptr}, {"reason", "Moved to a cave."}};
  }

  json prompted(int number, const std::string& prompt) {
    return {{"shotId", take(number)["id"]}, {"videoPrompt", prompt}, {"reason", "Sharper staging."}};
  }

  static std::string answer(const std::vector<json>& entries) { return json({{"takes", entries}}).dump(); }

  json chapter = test::revisionChapter();
};

TEST_F(RevisionAnswers, FaultsRefuseTheWholeAnswer) {
  struct Case {
    const char* fault;
    std::function<std::string(RevisionSent&)> make;  // may change what was sent; returns the answer
    std::string message;
  };
  const std::string count = "The script model must return one revision for every selected take.";
  const std::string unexpected = "The script model returned an unexpected or duplicate take.";
  const std::string unsupported = "The model returned unsupported script changes.";
  const std::vector<Case> cases = {
      {"one take fewer", [&](RevisionSent&) { return answer({revised(1)}); }, count},
      {"not JSON", [&](RevisionSent&) { return std::string("{\"takes\": ["); }, count},
      {"takes not a list of objects",
       [&](RevisionSent&) {
         return json({{"takes", {1, 2}}}).dump();
       },
       count},
      {"a take twice",
       [&](RevisionSent&) {
         return answer({revised(1), revised(1)});
       },
       unexpected},
      {"a take never sent",
       [&](RevisionSent&) {
         return answer({revised(1), revised(3)});
       },
       unexpected},
      {"an extra key",
       [&](RevisionSent&) {
         json entry = revised(2);
         entry["mood"] = "tense";
         return answer({revised(1), entry});
       },
       unsupported},
      {"no continuity",
       [&](RevisionSent&) {
         json entry = revised(2);
         entry.erase("continuity");
         return answer({revised(1), entry});
       },
       unsupported},
      {"silent characters without a link scan",
       [&](RevisionSent&) {
         json entry = revised(2);
         entry["silentCharacters"] = json::array();
         return answer({revised(1), entry});
       },
       unsupported},
      {"script fields in a prompt-only answer",
       [&](RevisionSent& sent) {
         sent.promptOnly = true;
         json entry = prompted(2, "New prompt.");
         entry["title"] = "T";
         return answer({prompted(1, "New prompt."), entry});
       },
       unsupported},
      {"a reason of 4,001 characters",
       [&](RevisionSent&) {
         json entry = revised(2);
         entry["reason"] = std::string(4'000, 'r') + "\u00E9";
         return answer({revised(1), entry});
       },
       "Invalid revision explanation."},
      {"a reason that is not text",
       [&](RevisionSent&) {
         json entry = revised(2);
         entry["reason"] = nullptr;
         return answer({revised(1), entry});
       },
       "Invalid revision explanation."},
      {"a custom prompt answered null",
       [&](RevisionSent& sent) {
         take(7)["videoPrompt"] = "Ann runs.";
         sent = this->sent({1, 7});
         return answer({revised(1), revised(7)});
       },
       "Take 7: invalid videoPrompt. Expected non-empty text up to 40,000 characters; an existing custom prompt must "
       "not be discarded."},
      {"blanks for a take without a custom prompt",
       [&](RevisionSent& sent) {
         sent = this->sent({3, 1});
         json entry = revised(3);
         entry["videoPrompt"] = "  ";
         return answer({revised(1), entry});
       },
       "Take 3: invalid videoPrompt. Expected non-empty text up to 40,000 characters, or null to derive it from the "
       "revised script."},
      {"a prompt of 40,001 characters",
       [&](RevisionSent&) {
         json entry = revised(2);
         entry["videoPrompt"] = std::string(40'001, 'p');
         return answer({revised(1), entry});
       },
       "Take 2: invalid videoPrompt. Expected non-empty text up to 40,000 characters, or null to derive it from the "
       "revised script."},
      {"null in a prompt-only answer",
       [&](RevisionSent& sent) {
         sent.promptOnly = true;
         json entry = prompted(2, "");
         entry["videoPrompt"] = nullptr;
         return answer({prompted(1, "New prompt."), entry});
       },
       "Take 2: invalid videoPrompt. Expected non-empty text up to 40,000 characters; an existing custom prompt must "
       "not be discarded."},
      {"a revised take the chapter could not hold",
       [&](RevisionSent&) {
         json entry = revised(2);
         entry["title"] = " \n";
         return answer({revised(1), entry});
       },
       "Invalid title."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    chapter = test::revisionChapter();
    RevisionSent what = sent({1, 2});
    const std::string text = c.make(what);
    EXPECT_EQ(failureMessage([&] { changeRecords(text, chapter, what); }), c.message);
  }
}

TEST_F(RevisionAnswers, LimitsAreInclusive) {
  json entry = revised(2);
  entry["reason"] = std::string(3'999, 'r') + "\u00E9";
  entry["videoPrompt"] = std::string(39'999, 'p') + "\u00E9";
  const auto records = changeRecords(answer({entry}), chapter, sent({2}));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["after"]["videoPrompt"], entry["videoPrompt"]);
}

TEST_F(RevisionAnswers, AFullRevisionRecordsBeforeAndAfter) {
  take(2)["number"] = 2;
  const auto records = changeRecords(answer({revised(2), revised(1)}), chapter, sent({1, 2}));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["shotId"], "take-2") << "records follow the answer's order";
  EXPECT_EQ(records[0], json({{"shotId", "take-2"},
                              {"number", 2},
                              {"before",
                               {{"title", "Title 2"},
                                {"visual", "Ann crosses the square 2."},
                                {"style", "Warm light."},
                                {"voiceDirection", "Calm."},
                                {"continuity", "Same grey coat."},
                                {"videoPrompt", nullptr}}},
                              {"after",
                               {{"title", "Title 2"},
                                {"visual", "Ann crosses a cave."},
                                {"style", "Warm light."},
                                {"voiceDirection", "Calm."},
                                {"continuity", "Same grey coat."},
                                {"videoPrompt", nullptr}}},
                              {"reason", "Moved to a cave."},
                              {"status", "pending"}}));

  take(3).erase("number");
  const auto unnumbered = changeRecords(answer({revised(3)}), chapter, sent({3}));
  EXPECT_EQ(unnumbered[0]["number"], 0);
}

TEST_F(RevisionAnswers, LockedFieldsKeepTheTakesOwnValues) {
  RevisionSent what = sent({1, 2});
  what.locked = {"title", "voiceDirection"};
  json first = revised(1), second = revised(2);
  first["title"] = "A new title";
  second["title"] = "Another title";
  second["voiceDirection"] = "Shouted.";
  const auto records = changeRecords(answer({first, second}), chapter, what);
  EXPECT_EQ(records[0]["after"]["title"], "Title 1");
  EXPECT_EQ(records[1]["after"]["title"], "Title 2");
  EXPECT_EQ(records[1]["after"]["voiceDirection"], "Calm.");
  EXPECT_EQ(records[1]["after"]["visual"], "Ann crosses a cave.");

  // A locked field the take lacks is proposed as removed, which the take check then refuses.
  what.takes[0].erase("title");
  EXPECT_EQ(failureMessage([&] { changeRecords(answer({first, second}), chapter, what); }), "Invalid title.");
}

TEST_F(RevisionAnswers, AClearedNoteIsCheckedAsStoredOnlyWhenTheCallerAsks) {
  json entry = revised(2);
  entry["continuity"] = nullptr;
  RevisionSent what = sent({2});
  EXPECT_EQ(failureMessage([&] { changeRecords(answer({entry}), chapter, what); }), "Invalid continuity.")
      << "a proposal for review must hold under the take rules";

  what.checkClearedAsStored = true;
  const auto records = changeRecords(answer({entry}), chapter, what);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0]["after"]["continuity"].is_null()) << "the answer's removal stands";
  entry["visual"] = " ";
  EXPECT_EQ(failureMessage([&] { changeRecords(answer({entry}), chapter, what); }), "Invalid visual.")
      << "the fields it does answer are still checked";
}

TEST_F(RevisionAnswers, ASpeakerIsNeverItsOwnSilentCharacter) {
  take(1) = test::revisionTake(1, "DIALOGUE");
  json entry = revised(1);
  entry["silentCharacters"] = {"ann", "O\u2019Brien"};
  const auto records = changeRecords(answer({entry}), chapter, sent({1}, false, true));
  EXPECT_EQ(records[0]["after"]["silentCharacters"], json({"O'Brien"}));
  EXPECT_EQ(records[0]["before"]["silentCharacters"], json::array());
  EXPECT_EQ(records[0]["before"]["objectNames"], json::array());
  EXPECT_EQ(records[0]["after"]["objectNames"], json::array()) << "left out: the take's own objects stay";

  take(2)["silentCharacters"] = {"Ann"};  // a voice-over's narrator may be seen
  json other = revised(2);
  other["silentCharacters"] = {"ann"};
  EXPECT_FALSE(
      changeRecords(answer({other}), chapter, sent({2}, false, true))[0]["after"].contains("silentCharacters"));
}

TEST_F(RevisionAnswers, AnsweredNamesTakeTheCatalogueSpelling) {
  struct Case {
    const char* what;
    json current;
    json answered;
    json stored;  // null: the links count as unchanged
  };
  const std::vector<Case> cases = {
      {"other spellings of the same links", {"Ann", "O'Brien"}, {"ann", " O\u2019Brien", "Nobody"}, nullptr},
      {"new links", json::array(), {"ann", "O\u2019BRIEN", "Nobody", "ANN"}, {"Ann", "O'Brien"}},
      {"links removed", {"Ann"}, json::array(), json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    take(2)["silentCharacters"] = c.current;
    json entry = revised(2);
    entry["silentCharacters"] = c.answered;
    const json record = changeRecords(answer({entry}), chapter, sent({2}, false, true))[0];
    if (c.stored.is_null()) {
      EXPECT_FALSE(record["after"].contains("silentCharacters"));
      EXPECT_FALSE(record["after"].contains("objectNames"));
      EXPECT_FALSE(record["after"].contains("referenceIds"));
      EXPECT_FALSE(record["before"].contains("silentCharacters"));
    } else {
      EXPECT_EQ(record["after"]["silentCharacters"], c.stored);
      EXPECT_EQ(record["before"]["silentCharacters"], c.current);
    }
  }
}

TEST_F(RevisionAnswers, RequiredSubjectsJoinTheLinksEvenWhenTheAnswerLeavesThemOut) {
  take(2)["objectNames"] = {"Lamp"};
  RevisionSent what = sent({2}, false, true);
  what.required.objects = {"Sword"};
  json entry = revised(2);
  entry["silentCharacters"] = json::array();
  const json record = changeRecords(answer({entry}), chapter, what)[0];
  EXPECT_EQ(record["after"]["objectNames"], json({"Lamp", "Sword"}));

  // Outside link mode the same answer changes no links.
  RevisionSent plain = sent({2});
  EXPECT_FALSE(changeRecords(answer({revised(2)}), chapter, plain)[0]["after"].contains("objectNames"));
}

TEST_F(RevisionAnswers, ChangedLinksRewriteTheLinkedSubjectsSectionOnce) {
  chapter["references"] = {{{"id", "sheet-obrien"}, {"kind", "character"}, {"name", "O'Brien"}},
                           {{"id", "sheet-ann"}, {"kind", "character"}, {"name", "Ann"}},
                           {{"id", "sword"}, {"kind", "object"}, {"name", "Sword"}}};
  json& own = take(2);
  own["referenceIds"] = {"sheet-obrien", "sword", "missing"};
  own["videoPrompt"] =
      "Ann walks in.\n\nLINKED SCENE SUBJECTS:\nSilent on-screen characters (do not speak): none specified.\n\nCAMERA: "
      "slow pan.";
  json entry = revised(2);
  entry["videoPrompt"] = own["videoPrompt"];
  entry["silentCharacters"] = {"o\u2019brien"};
  const json record = changeRecords(answer({entry}), chapter, sent({2}, false, true))[0];
  const std::string prompt = record["after"]["videoPrompt"];
  EXPECT_EQ(occurrences(prompt, "LINKED SCENE SUBJECTS:"), 1u) << prompt;
  EXPECT_NE(prompt.find("Silent on-screen characters (do not speak): O'Brien: A guard."), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("none specified.\n\nCAMERA"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("CAMERA: slow pan."), std::string::npos) << prompt;
  EXPECT_EQ(record["after"]["referenceIds"], json({"sword", "missing"}))
      << "a silent character's sheet leaves the take";
  EXPECT_EQ(record["after"]["silentCharacters"], json({"O'Brien"}));
  EXPECT_EQ(record["before"]["silentCharacters"], json::array());
}

TEST_F(RevisionAnswers, PromptOnlyAnswersSayWhetherThePromptChanged) {
  const RevisionSent what = sent({1, 2}, true);
  const std::string current = what.takes[0]["renderPromptSnapshot"];
  std::string respaced;
  for (char c : current) respaced += c == ' ' ? std::string("  ") : c == '\n' ? std::string(" ") : std::string(1, c);
  const auto records = changeRecords(
      answer({prompted(1, " " + respaced + "\n"), prompted(2, "Ann sprints through rain.")}), chapter, what);
  EXPECT_EQ(records[0]["unchanged"], true);
  EXPECT_EQ(records[0]["currentPrompt"], current);
  EXPECT_EQ(records[1]["unchanged"], false);
  EXPECT_EQ(records[1]["after"]["videoPrompt"], "Ann sprints through rain.");
  EXPECT_EQ(records[1]["after"]["title"], "Title 2") << "a prompt-only revision keeps the script fields";
  EXPECT_EQ(records[1]["before"]["videoPrompt"], nullptr);
}

}  // namespace
}  // namespace vb
