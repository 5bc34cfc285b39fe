#include "VellumbrightCore/ScriptPipeline/CharacterLinks.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/ScriptMode/RevisionChapter.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptModelFake.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::failureMessage;

// Plays the text model of the links pass, as OpenAI answering at once and as a local Ollama
// server. By default every asked take comes back with no silent character; `answer` may answer
// differently (it gets the asked ids and the request's input), `raw` may answer with any text,
// and `together` or `hold` may hold requests open.
class LinkModel {
 public:
  struct Request {
    std::vector<std::string> ids;  // the schema's shotId enum
    json input;
  };
  using Answer = std::function<json(const Request& request)>;

  LinkModel() {
    auto& http = server.server();
    http.Post("/v1/responses", [this](const httplib::Request& request, httplib::Response& response) {
      const json body = json::parse(request.body);
      const std::string answer = take(body["text"]["format"]["schema"],
                                      json::parse(body["input"][0]["content"][0]["text"].get<std::string>(), nullptr, false));
      response.set_content(json({{"id", "resp_link"},
                                 {"status", "completed"},
                                 {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", answer}}}}}}}})
                               .dump(),
                           "application/json");
    });
    http.Post("/api/chat", [this](const httplib::Request& request, httplib::Response& response) {
      const json body = json::parse(request.body);
      const std::string answer = take(body["format"], json::parse(body["messages"][1]["content"].get<std::string>(), nullptr, false));
      response.set_content(json({{"message", {{"role", "assistant"}, {"content", answer}}}, {"done", true}}).dump(),
                           "application/json");
    });
    server.start();
    NativeServiceAddresses::set(NativeService::openAI, server.base());
  }
  ~LinkModel() {
    server.stop();
    NativeServiceAddresses::set(NativeService::openAI, std::nullopt);
  }

  static json nobody(const Request& request) {
    json shots = json::array();
    for (const std::string& id : request.ids) shots.push_back({{"shotId", id}, {"silentCharacters", json::array()}});
    return {{"shots", shots}};
  }

  std::string take(const json& schema, const json& input) {
    Request request;
    for (const json& id : schema["properties"]["shots"]["items"]["properties"]["shotId"]["enum"]) request.ids.push_back(id);
    request.input = input;
    std::unique_lock guard(mutex);
    requests.push_back(request);
    const std::size_t index = requests.size();
    ++open;
    opened = std::max(opened, open);
    if (together > 0) {
      // Requests wait until `together` are open at once, or the last expected one has come.
      if (open >= together || requests.size() >= expected) released = requests.size();
      changed.notify_all();
      changed.wait(guard, [&] { return released >= index; });
    }
    if (hold) hold(guard, request);
    --open;
    if (raw) return *raw;
    return (answer ? answer(request) : nobody(request)).dump();
  }

  std::vector<Request> sent() {
    std::lock_guard guard(mutex);
    return requests;
  }

  std::mutex mutex;
  std::condition_variable changed;
  int together = 0;           // when set, requests are held until this many are open
  std::size_t expected = 0;   // ... or this many have come
  std::size_t released = 0;
  Answer answer;
  std::optional<std::string> raw;
  std::function<void(std::unique_lock<std::mutex>& guard, const Request& request)> hold;
  std::vector<Request> requests;
  int open = 0;
  int opened = 0;
  test::LoopbackHttpServer server;
};

// `count` narration takes numbered from 1, in a chapter with three characters.
json chapterOf(int count) {
  json chapter = test::revisionChapter();
  chapter["shots"] = json::array();
  for (int number = 1; number <= count; ++number) chapter["shots"].push_back(test::revisionTake(number));
  chapter["characters"].push_back({{"name", "Mira"}, {"description", "A sailor."}, {"voice", ""}});
  return chapter;
}

class CharacterLinksTest : public ::testing::Test {
 protected:
  void store(const json& document) {
    if (library.head(chapterA).is_null()) save(engine, document, 0);
    else save(engine, document, load(engine, chapterA).revision);
  }
  json stored() { return load(engine, chapterA).project; }
  void run() {
    ScriptRun script = test::scriptRun(engine, chapterA, progress);
    script.context.progress = [this](const NativeScriptProgress& value) {
      {
        std::lock_guard guard(model.mutex);
        progress.push_back(value);
      }
      model.changed.notify_all();
    };
    runCharacterLinks(script);
  }
  std::string failure() { return failureMessage([&] { run(); }); }
  bool reported(const std::string& message) {
    return std::any_of(progress.begin(), progress.end(), [&](const NativeScriptProgress& p) { return p.message == message; });
  }

  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
  LinkModel model;
  std::vector<NativeScriptProgress> progress;
};

TEST_F(CharacterLinksTest, BatchesRunTogetherWithAtMostFiveOpen) {
  struct Case {
    const char* model;
    std::vector<std::size_t> sizes;  // takes per request, in the order they were asked
    int together;                    // requests the model sees open at once
  };
  const std::vector<Case> cases = {
      {"gpt-6-luna", {5, 5, 1}, 3},
      {"ollama", std::vector<std::size_t>(11, 1), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    json chapter = chapterOf(11);
    chapter["characterLinkModel"] = c.model;
    chapter["ollamaUrl"] = model.server.base();
    store(chapter);
    {
      std::lock_guard guard(model.mutex);
      model.requests.clear();
      model.opened = 0;
      model.released = 0;
      model.together = c.together;
      model.expected = c.sizes.size();
    }
    run();
    std::vector<std::size_t> sizes;
    for (const auto& request : model.sent()) sizes.push_back(request.ids.size());
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(model.opened, c.together);
    const json job = stored()["sceneJob"];
    EXPECT_EQ(job["completed"], 11);
    EXPECT_EQ(job["model"], c.model);
  }
}

TEST_F(CharacterLinksTest, AChapterWithoutTakesKeepsTheStartingRecord) {
  json chapter = chapterOf(0);
  store(chapter);
  EXPECT_EQ(failure(), "Create takes before analyzing scene links.");
  const json after = stored();
  EXPECT_EQ(after["job"], json({{"status", "running"},
                                {"stage", "character-links"},
                                {"message", "Final pass: linking characters using surrounding story context…"}}));
  EXPECT_FALSE(after.contains("sceneJob"));
  EXPECT_TRUE(model.sent().empty());
}

TEST_F(CharacterLinksTest, TakesLeftOutAreAskedAgainAlone) {
  json chapter = chapterOf(5);
  chapter["shots"][3]["number"] = 17;
  chapter["shots"][4]["number"] = 18;
  store(chapter);
  struct Case {
    const char* name;
    int leftOutTimes;                  // answers that leave out take-4 and take-5
    std::vector<std::string> leftOut;  // the ids an answer leaves out
    std::string error;
  };
  const std::vector<Case> cases = {
      {"back on the second request", 1, {"take-4", "take-5"}, ""},
      {"one take missing three times", 3, {"take-4"},
       "Scene analysis did not return take 17 after three tries. Takes already linked are saved."},
      {"two takes missing three times", 3, {"take-4", "take-5"},
       "Scene analysis did not return takes 17, 18 after three tries. Takes already linked are saved."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(chapter);
    progress.clear();
    {
      std::lock_guard guard(model.mutex);
      model.requests.clear();
    }
    int answered = 0;
    model.answer = [&](const LinkModel::Request& request) {
      json answer = LinkModel::nobody(request);
      if (answered++ < c.leftOutTimes) {
        json kept = json::array();
        for (const json& row : answer["shots"])
          if (std::find(c.leftOut.begin(), c.leftOut.end(), row["shotId"]) == c.leftOut.end()) kept.push_back(row);
        answer["shots"] = kept;
      }
      return answer;
    };
    const std::string message = failure();
    const auto sent = model.sent();
    if (c.error.empty()) {
      EXPECT_EQ(message, "(no failure)");
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[1].ids, c.leftOut);
      EXPECT_TRUE(reported("Asking again for 2 takes the model left out…"));
      EXPECT_EQ(stored()["sceneJob"]["completed"], 5);
    } else {
      EXPECT_EQ(message, c.error);
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_EQ(sent[2].ids, c.leftOut);
      EXPECT_EQ(stored()["shots"], chapter["shots"]) << "takes change only when the pass succeeds";
    }
  }
}

TEST_F(CharacterLinksTest, LinksGoOntoTheTakesWithFreshPromptsAndSheets) {
  json chapter = chapterOf(4);
  chapter["references"] = {{{"id", "ref-ann"}, {"kind", "character"}, {"name", "Ann"}, {"file", "ann.png"}},
                           {{"id", "ref-obrien"}, {"kind", "character"}, {"name", "O'Brien"}, {"file", "obrien.png"}}};
  json& talk = chapter["shots"][0];
  talk["mode"] = "DIALOGUE";
  talk["referenceIds"] = {"ref-ann", "ref-obrien"};
  chapter["shots"][1]["referenceIds"] = {"ref-ann"};
  chapter["shots"][2]["videoPrompt"] =
      "Ann walks.\nLINKED SCENE SUBJECTS:\nOld cast.\nCAMERA: slow push.\nLINKED SCENE SUBJECTS:\nOlder cast.";
  chapter["queue"] = {{{"shotId", "take-2"}}, {{"shotId", "take-9"}}, {{"other", 1}}};
  json& locked = chapter["shots"][3];
  locked["renderLocked"] = true;
  locked["keyframeLocked"] = true;
  locked["silentCharacters"] = {"Mira"};  // as the user set it
  store(chapter);
  model.answer = [](const LinkModel::Request& request) {
    json answer = LinkModel::nobody(request);
    for (json& row : answer["shots"])
      if (row["shotId"] == "take-3") row["silentCharacters"] = {"O'Brien"};
    return answer;
  };
  run();
  const json after = stored();
  const json takes = after.at("shots");
  EXPECT_EQ(takes[0].value("referenceIds", json()), json({"ref-ann"})) << "only the speaker's own sheet stays";
  EXPECT_EQ(takes[1].value("referenceIds", json()), json::array());
  EXPECT_EQ(takes[3].value("referenceIds", json()), json::array());
  EXPECT_EQ(takes[2].value("silentCharacters", json()), json({"O'Brien"}));
  EXPECT_EQ(takes[3].value("silentCharacters", json()), json::array()) << "a locked, edited take gets the answer too";
  const std::string prompt = takes[2]["videoPrompt"];
  EXPECT_EQ(prompt.find("Old cast."), std::string::npos);
  EXPECT_EQ(prompt.find("Older cast."), std::string::npos);
  EXPECT_NE(prompt.find("Ann walks.\nCAMERA: slow push."), std::string::npos) << prompt;
  const std::size_t section = prompt.find("LINKED SCENE SUBJECTS:");
  ASSERT_NE(section, std::string::npos);
  EXPECT_EQ(prompt.find("LINKED SCENE SUBJECTS:", section + 1), std::string::npos);
  EXPECT_GT(section, prompt.find("CAMERA: slow push.")) << "the new section comes at the end";
  EXPECT_NE(prompt.find("Silent on-screen characters (do not speak): ", section), std::string::npos);
  EXPECT_NE(prompt.find("O'Brien", section), std::string::npos);
  for (const json& take : takes) {
    EXPECT_EQ(take.value("reviewed", true), false);
    EXPECT_NE(take.value("videoPrompt", "").find("LINKED SCENE SUBJECTS:"), std::string::npos);
  }
  EXPECT_EQ(after["queue"], json({{{"shotId", "take-9"}}, {{"other", 1}}}));
  const std::string done = "4 takes analyzed with surrounding story context. Character links and prompt references updated.";
  EXPECT_EQ(after["sceneJob"],
            json({{"status", "complete"}, {"model", "gpt-6-luna"}, {"completed", 4}, {"total", 4}, {"message", done}}));
  const std::string ready = "Script and character links ready. Review the takes before rendering.";
  EXPECT_EQ(after["job"], json({{"status", "complete"}, {"stage", "character-links"}, {"message", ready}}));
  EXPECT_EQ(progress.back(), (NativeScriptProgress{"complete", ready, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(CharacterLinksTest, AnAnswerTheCheckRefusesIsAskedAgainOnResume) {
  json chapter = chapterOf(7);
  chapter["shots"][5]["mode"] = "DIALOGUE";  // Ann speaks take 6
  store(chapter);
  model.answer = [](const LinkModel::Request& request) {
    json answer = LinkModel::nobody(request);
    for (json& row : answer["shots"])
      if (row["shotId"] == "take-6") row["silentCharacters"] = {"Ann"};
    return answer;
  };
  EXPECT_EQ(failure(), "A speaking character cannot also be a silent appearance in the same take.");
  json job = stored()["sceneJob"];
  EXPECT_EQ(job["status"], "running");
  EXPECT_FALSE(job["partialLinks"].contains("take-6"));
  EXPECT_TRUE(job["partialLinks"].contains("take-7"));
  EXPECT_EQ(job["completed"], 6);
  EXPECT_EQ(stored()["shots"], chapter["shots"]);

  model.answer = nullptr;
  {
    std::lock_guard guard(model.mutex);
    model.requests.clear();
  }
  run();
  const auto sent = model.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ids, (std::vector<std::string>{"take-6", "take-7"})) << "the batch of the refused take";
  EXPECT_EQ(stored()["sceneJob"]["status"], "complete");
  EXPECT_EQ(stored()["shots"][5]["silentCharacters"], json::array());
}

TEST_F(CharacterLinksTest, FaultsNoAnswerMadeKeepEveryAnswer) {
  struct Case {
    const char* name;
    std::function<void(json& chapter)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an object named like a character",
       [](json& chapter) { chapter["objects"].push_back({{"name", "Ann"}, {"description", "A statue."}}); },
       "Objects must be separate from characters."},
      {"a take linking an object the catalogue lacks",
       [](json& chapter) { chapter["shots"][1]["objectNames"] = {"Lamp"}; },
       "Take 2: Invalid objectNames in scene links; names missing from the object catalog: \"Lamp\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json chapter = chapterOf(3);
    c.spoil(chapter);
    store(chapter);
    const std::string first = failure();
    EXPECT_EQ(first, c.error);
    EXPECT_EQ(stored()["sceneJob"]["partialLinks"].size(), 3u);
    {
      std::lock_guard guard(model.mutex);
      model.requests.clear();
    }
    EXPECT_EQ(failure(), first);
    EXPECT_TRUE(model.sent().empty()) << "a rerun with unchanged takes asks nothing";
  }
}

TEST_F(CharacterLinksTest, AnswersOfAnotherShape) {
  const std::string invalid = "gpt-6-luna returned invalid JSON. Try again.";
  const std::string unanswered =
      "Scene analysis did not return takes 1, 2 after three tries. Takes already linked are saved.";
  struct Case {
    const char* name;
    std::string raw;
    std::size_t requests;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", "", 1, "gpt-6-luna returned no result. The response may have been refused."},
      {"a bare number", "5", 1, invalid},
      {"not JSON", "Ann, O'Brien", 1, invalid},
      {"an empty object", "{}", 3, unanswered},
      {"an array", "[]", 3, unanswered},
      {"shots as a number", R"({"shots":3})", 3, unanswered},
  };
  const json chapter = chapterOf(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(chapter);
    {
      std::lock_guard guard(model.mutex);
      model.requests.clear();
      model.raw = c.raw;
    }
    EXPECT_EQ(failure(), c.error);
    EXPECT_EQ(model.sent().size(), c.requests);
    EXPECT_EQ(stored()["shots"], chapter["shots"]);
  }
}

TEST_F(CharacterLinksTest, ACheckpointOfOtherTakesIsIgnored) {
  const json chapter = chapterOf(6);
  json ids = json::array();
  json partial = json::object();
  for (const json& take : chapter["shots"]) {
    ids.push_back(take["id"]);
    partial[take["id"].get<std::string>()] = json::array();
  }
  partial["take-1"] = {"Mira"};
  json reordered = ids;
  std::swap(reordered[0], reordered[1]);
  json fewer = ids;
  fewer.erase(fewer.size() - 1);
  json more = ids;
  more.push_back("take-7");
  struct Case {
    const char* name;
    json shotIds;
    std::size_t requests;
    json firstTake;  // its silent characters afterwards
  };
  const std::vector<Case> cases = {
      {"the same takes", ids, 0, {"Mira"}},
      {"reordered", reordered, 2, json::array()},
      {"one take fewer", fewer, 2, json::array()},
      {"one take more", more, 2, json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json document = chapter;
    document["sceneJob"] = {{"status", "running"}, {"model", "gpt-6-luna"}, {"completed", 6}, {"total", 6},
                            {"message", "Stopped."}, {"shotIds", c.shotIds}, {"partialLinks", partial}};
    store(document);
    {
      std::lock_guard guard(model.mutex);
      model.requests.clear();
    }
    run();
    EXPECT_EQ(model.sent().size(), c.requests);
    EXPECT_EQ(stored()["shots"][0]["silentCharacters"], c.firstTake);
    EXPECT_EQ(stored()["sceneJob"]["status"], "complete");
  }
}

TEST_F(CharacterLinksTest, AFailedBatchLetsTheRunningOnesFinishAndStartsNoOther) {
  json chapter = chapterOf(7);
  chapter["characterLinkModel"] = "ollama";
  chapter["ollamaUrl"] = model.server.base();
  store(chapter);
  const std::string reading = "Reading the surrounding story to place each character\u2026";
  auto readings = [&] {
    return std::count_if(progress.begin(), progress.end(), [&](const NativeScriptProgress& p) { return p.message == reading; });
  };
  // Take 1 fails once all five batches are open; the other four answer only after the pass has
  // taken in that failure and reported again.
  model.hold = [&](std::unique_lock<std::mutex>& guard, const LinkModel::Request& request) {
    model.changed.notify_all();
    if (request.ids == std::vector<std::string>{"take-1"})
      model.changed.wait_for(guard, std::chrono::seconds(20), [&] { return model.open == 5; });
    else
      model.changed.wait_for(guard, std::chrono::seconds(20), [&] { return readings() >= 2; });
  };
  model.answer = [](const LinkModel::Request& request) {
    return request.ids == std::vector<std::string>{"take-1"} ? json("refused") : LinkModel::nobody(request);
  };
  EXPECT_EQ(failure(), "ollama returned invalid JSON. Try again.");

  std::vector<std::string> asked;
  for (const auto& request : model.sent()) asked.insert(asked.end(), request.ids.begin(), request.ids.end());
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"take-1", "take-2", "take-3", "take-4", "take-5"}));
  const json job = stored()["sceneJob"];
  EXPECT_EQ(job["status"], "running");
  EXPECT_EQ(job["completed"], 4);
  std::vector<std::string> saved;
  for (const auto& [id, names] : job["partialLinks"].items()) saved.push_back(id);
  EXPECT_EQ(saved, (std::vector<std::string>{"take-2", "take-3", "take-4", "take-5"}));
  EXPECT_EQ(stored()["shots"], chapter["shots"]);
}

TEST(LinkRequest, EachTakeCarriesItsStoryAndNeighbours) {
  json chapter = chapterOf(9);
  chapter["shots"][4]["videoPrompt"] = "Ann runs.\n<Picture 1> is the character sheet for Ann.\nPICTURE BINDINGS: Ann = <Picture 1>";
  const json input = linkInput(chapter, {chapter["shots"][0], chapter["shots"][4]});
  EXPECT_EQ(input["book"], "Dune");
  EXPECT_EQ(input["chapter"], "Chapter 1");
  EXPECT_EQ(input["contextOptions"], json({{"preserveCharacterCatalog", true}}));
  EXPECT_EQ(input["characters"][0], json({{"name", "Ann"}, {"description", "A courier."}, {"voice", "Low."}}));
  EXPECT_EQ(input["characters"][2], json({{"name", "Mira"}, {"description", "A sailor."}})) << "an empty voice is left out";
  const json& first = input["shots"][0];
  EXPECT_EQ(first.size(), 12u);
  std::vector<std::string> around;
  for (const json& neighbour : first["neighboringTakes"]) around.push_back(neighbour["shotId"]);
  EXPECT_EQ(around, (std::vector<std::string>{"take-2", "take-3", "take-4"}));
  const json& middle = input["shots"][1];
  std::vector<std::string> positions;
  for (const json& neighbour : middle["neighboringTakes"]) positions.push_back(neighbour["position"]);
  EXPECT_EQ(positions, (std::vector<std::string>{"before", "before", "before", "after", "after", "after"}));
  EXPECT_EQ(middle["neighboringTakes"][0].size(), 9u);
  EXPECT_EQ(middle["videoPrompt"], "Ann runs.");
  EXPECT_EQ(middle["currentSilentCharacters"], json::array());
  EXPECT_TRUE(middle["bookPassage"].is_object());
}

TEST(LinkAnswers, OnlyAskedTakesWithListsOfNames) {
  const std::vector<std::string> ids = {"take-1", "take-2"};
  struct Case {
    const char* name;
    std::vector<json> rows;
    std::map<std::string, std::vector<std::string>> accepted;
  };
  const std::vector<Case> cases = {
      {"an id with blanks around it", {{{"shotId", " take-1\n"}, {"silentCharacters", {"Ann"}}}}, {{"take-1", {"Ann"}}}},
      {"an id not asked", {{{"shotId", "take-3"}, {"silentCharacters", {"Ann"}}}}, {}},
      {"names missing or not text",
       {{{"shotId", "take-1"}}, {{"shotId", "take-2"}, {"silentCharacters", {"Ann", 3}}}},
       {}},
      {"an empty list is an answer", {{{"shotId", "take-2"}, {"silentCharacters", json::array()}}}, {{"take-2", {}}}},
      {"two rows merge",
       {{{"shotId", "take-1"}, {"silentCharacters", {"Ann", "Ann"}}}, {{"shotId", "take-1"}, {"silentCharacters", {"Ann", "Mira"}}}},
       {{"take-1", {"Ann", "Ann", "Mira"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(acceptedLinks(c.rows, ids), c.accepted);
  }
}

}  // namespace
}  // namespace vb
