#include "VellumbrightCore/ScriptPipeline/DirectionsPass.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Wait.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/ScriptMode/RevisionChapter.hpp"
#include "VellumbrightCore/ScriptPipeline/NativeScriptPrompts.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptModelFake.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::failureMessage;

// Plays the script model's background responses for the second pass. By default every request
// is answered at once with one entry per sent take that moves the take to a harbour; a test may
// hold requests, queue a submission, or answer differently.
class DirectionModel {
 public:
  using Answer = std::function<json(const json& input)>;

  DirectionModel() {
    auto& http = server.server();
    http.Post("/v1/responses", [this](const httplib::Request& request, httplib::Response& response) {
      const json body = json::parse(request.body, nullptr, false);
      json input = json::parse(body["input"][0]["content"][0]["text"].get<std::string>(), nullptr, false);
      std::unique_lock guard(mutex);
      posts.push_back(input);
      ++open;
      opened = std::max(opened, open);
      if (hold) hold(guard, input);
      --open;
      if (queued) {
        queued = false;
        stored["resp_dir_1"] = input;
        response.set_content(json({{"id", "resp_dir_1"}, {"status", "queued"}}).dump(), "application/json");
        return;
      }
      response.set_content(completed("resp_" + std::to_string(posts.size()), input).dump(), "application/json");
    });
    http.Get(R"(/v1/responses/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(mutex);
      const std::string id = request.matches[1];
      gets.push_back(id);
      if (stillQueued) {
        response.set_content(json({{"id", id}, {"status", "queued"}}).dump(), "application/json");
        return;
      }
      auto found = stored.find(id);
      if (found == stored.end()) {
        response.status = 404;
        return;
      }
      response.set_content(completed(id, found->second).dump(), "application/json");
    });
    http.Post(R"(/v1beta/models/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
      const json body = json::parse(request.body, nullptr, false);
      const json input = json::parse(body["contents"][0]["parts"][0]["text"].get<std::string>(), nullptr, false);
      std::lock_guard guard(mutex);
      geminiPosts.push_back(input);
      const json text = this->answer ? this->answer(input) : harbour(input);
      response.set_content(
          json({{"candidates", {{{"content", {{"parts", {{{"text", text.dump()}}}}}}, {"finishReason", "STOP"}}}}}).dump(),
          "application/json");
    });
    server.start();
    NativeServiceAddresses::set(NativeService::openAI, server.base());
    NativeServiceAddresses::set(NativeService::gemini, server.base());
  }
  ~DirectionModel() {
    server.stop();
    NativeServiceAddresses::set(NativeService::openAI, std::nullopt);
    NativeServiceAddresses::set(NativeService::gemini, std::nullopt);
  }

  json completed(const std::string& id, const json& input) {
    const json answer = this->answer ? this->answer(input) : harbour(input);
    return {{"id", id},
            {"status", "completed"},
            {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", answer.dump()}}}}}}}};
  }

  static json harbour(const json& input) {
    json takes = json::array();
    for (const json& take : input["selectedTakes"])
      takes.push_back({{"shotId", take["id"]},
                       {"reason", "Staged at the harbour."},
                       {"title", "A new title"},
                       {"visual", "Ann waits at the harbour, lamps swinging."},
                       {"style", take["style"]},
                       {"voiceDirection", take["voiceDirection"]},
                       {"continuity", "Wet grey coat."},
                       {"videoPrompt", nullptr}});
    return {{"takes", takes}};
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::function<void(std::unique_lock<std::mutex>& guard, const json& input)> hold;
  Answer answer;
  bool queued = false;       // the next submission is only accepted
  bool stillQueued = false;  // status checks find it unfinished
  std::vector<json> posts;
  std::vector<std::string> gets;
  std::vector<json> geminiPosts;
  std::map<std::string, json> stored;
  int open = 0;
  int opened = 0;
  test::LoopbackHttpServer server;
};

// `count` takes in groups of `perGroup`.
json chapterWithJob(int count, int perGroup, const std::string& model = "gpt-6.1-sol") {
  json chapter = test::revisionChapter();
  chapter["shots"] = json::array();
  for (int number = 1; number <= count; ++number) chapter["shots"].push_back(test::revisionTake(number));
  json batches = json::array();
  for (int first = 1; first <= count; first += perGroup) {
    json ids = json::array();
    for (int number = first; number < first + perGroup && number <= count; ++number) ids.push_back("take-" + std::to_string(number));
    batches.push_back({{"shotIds", ids}});
  }
  chapter["directionJob"] = {{"modelSettings", {{"scriptModel", model}}},
                             {"status", "running"},
                             {"message", "Second pass is waiting."},
                             {"completed", 0},
                             {"total", count},
                             {"batches", batches}};
  return chapter;
}

class DirectionsPassTest : public ::testing::Test {
 protected:
  void store(const json& document) {
    if (library.head(chapterA).is_null()) save(engine, document, 0);
    else save(engine, document, load(engine, chapterA).revision);
  }
  json stored() { return load(engine, chapterA).project; }

  // Runs the pass over the stored chapter; each progress report also notes the saved job message.
  void run(NativeScriptModels::Wait wait = [](double) {}, std::stop_token stop = {}) {
    ScriptRun script = test::scriptRun(engine, chapterA, progress, std::move(wait), stop);
    script.context.progress = [this](const NativeScriptProgress& value) {
      const json job = stored()["directionJob"];
      {
        std::lock_guard guard(model.mutex);
        progress.push_back(value);
        jobMessages.push_back(job.value("message", ""));
      }
      model.changed.notify_all();
    };
    runDirections(script);
  }

  bool sawMessage(const std::string& text) {
    return std::find(jobMessages.begin(), jobMessages.end(), text) != jobMessages.end();
  }

  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
  DirectionModel model;
  std::vector<NativeScriptProgress> progress;
  std::vector<std::string> jobMessages;
};

TEST_F(DirectionsPassTest, TwelveTakesRunThreeGroupsTogetherAndFinish) {
  store(chapterWithJob(12, 5));
  // The group of two answers only once both groups of five have been saved, so the counts of
  // the job's message are known.
  model.hold = [this](std::unique_lock<std::mutex>& guard, const json& input) {
    model.changed.notify_all();
    if (input["selectedTakes"].size() == 2)
      model.changed.wait_for(guard, std::chrono::seconds(20), [this] {
        return sawMessage("gpt-6.1-sol second pass: 10/12 takes saved · refining 1 group…");
      });
    else
      model.changed.wait_for(guard, std::chrono::seconds(20), [this] { return model.open == 3 || model.opened == 3; });
  };
  run();

  EXPECT_EQ(model.opened, 3) << "the three groups are in flight together";
  EXPECT_TRUE(sawMessage("gpt-6.1-sol second pass: 0/12 takes saved · refining 3 groups…"));
  EXPECT_TRUE(sawMessage("gpt-6.1-sol second pass: 10/12 takes saved · refining 1 group…"));
  const json job = stored()["directionJob"];
  EXPECT_EQ(job["status"], "complete");
  EXPECT_EQ(job["message"], "Detailed directions saved for 12 takes. Review the script before rendering.");
  EXPECT_EQ(job["completedAt"], platform::Clock::iso8601(library.clock));
  EXPECT_EQ(job["completed"], 12);
  for (const json& group : job["batches"]) {
    EXPECT_EQ(group["complete"], true);
    EXPECT_FALSE(group.contains("responseId"));
  }
  const json chapter = stored();
  EXPECT_EQ(chapter["job"], json({{"status", "running"},
                                  {"stage", "directions"},
                                  {"message", "Detailed directions saved for 12 takes. Review the script before rendering."}}));
  for (const json& take : chapter["shots"]) {
    EXPECT_EQ(take["visual"], "Ann waits at the harbour, lamps swinging.");
    EXPECT_EQ(take["title"], "Title " + std::to_string(take["number"].get<int>())) << "the take's own title stays";
    EXPECT_EQ(take["reviewed"], false);
    EXPECT_FALSE(take.contains("videoPrompt")) << "a take without a custom prompt or pictures keeps none";
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().stage, "directions");
  EXPECT_EQ(progress.front().message, "Enriching camera, staging, light and continuity…");
  EXPECT_EQ(progress.front().current, 0);
  EXPECT_EQ(progress.front().total, 12);
  EXPECT_EQ(progress.back(), (NativeScriptProgress{"directions",
                                                   "Detailed directions saved for 12 takes. Review the script before rendering.",
                                                   std::nullopt, 12, 12}));
}

TEST_F(DirectionsPassTest, TwelveGroupsNeverHaveMoreThanFiveRequestsOpen) {
  store(chapterWithJob(12, 1));
  int arrived = 0;
  int released = 0;
  // Requests wait until five are open, or until the last ones have all arrived.
  model.hold = [&](std::unique_lock<std::mutex>& guard, const json&) {
    const int mine = released;
    ++arrived;
    if (model.open == 5 || arrived >= 12) {
      ++released;
      model.changed.notify_all();
      return;
    }
    model.changed.wait_for(guard, std::chrono::seconds(20), [&] { return released > mine; });
  };
  run();

  EXPECT_EQ(model.opened, 5);
  EXPECT_EQ(model.posts.size(), 12u);
  EXPECT_EQ(stored()["directionJob"]["status"], "complete");
}

TEST_F(DirectionsPassTest, EachGroupSendsItsTakesWithTheSecondPassInstruction) {
  store(chapterWithJob(7, 5));
  run();

  ASSERT_EQ(model.posts.size(), 2u);
  std::vector<json> groups;
  for (const json& input : model.posts) {
    json ids = json::array();
    for (const json& take : input["selectedTakes"]) {
      ids.push_back(take["id"]);
      EXPECT_TRUE(take.contains("renderPromptSnapshot"));
      EXPECT_TRUE(take.contains("referenceBindings"));
    }
    EXPECT_EQ(input["directions"], NativeScriptPrompts::directionNotes());
    groups.push_back(ids);
  }
  std::sort(groups.begin(), groups.end(), [](const json& a, const json& b) { return a.size() > b.size(); });
  EXPECT_EQ(groups[0], json({"take-1", "take-2", "take-3", "take-4", "take-5"}));
  EXPECT_EQ(groups[1], json({"take-6", "take-7"}));
}

TEST_F(DirectionsPassTest, AGroupAnsweredOneEntryShortFailsAndIsAskedAgainNextTime) {
  store(chapterWithJob(7, 5));
  model.answer = [](const json& input) {
    json answer = DirectionModel::harbour(input);
    if (answer["takes"].size() == 5) answer["takes"].erase(4);
    return answer;
  };
  EXPECT_EQ(failureMessage([&] { run(); }), "The script model must return one revision for every selected take.");

  const json job = stored()["directionJob"];
  EXPECT_NE(job["status"], "complete");
  EXPECT_FALSE(job["batches"][0].contains("complete"));
  EXPECT_FALSE(job["batches"][0].contains("responseId")) << "an ordinary failure starts the group afresh";
  EXPECT_EQ(job["batches"][1]["complete"], true) << "the other group's answer is kept";
  EXPECT_EQ(job["completed"], 2);
  EXPECT_EQ(stored()["shots"][0]["visual"], "Ann crosses the square 1.");

  model.answer = nullptr;
  model.posts.clear();
  run();
  ASSERT_EQ(model.posts.size(), 1u) << "only the failed group is asked again";
  EXPECT_EQ(model.posts[0]["selectedTakes"].size(), 5u);
  EXPECT_EQ(stored()["directionJob"]["message"], "Detailed directions saved for 7 takes. Review the script before rendering.");
}

TEST_F(DirectionsPassTest, AnAnswerClearingAContinuityNoteRemovesIt) {
  store(chapterWithJob(3, 5));
  model.answer = [](const json& input) {
    json answer = DirectionModel::harbour(input);
    answer["takes"][1]["continuity"] = nullptr;
    return answer;
  };
  run();

  const json chapter = stored();
  EXPECT_EQ(chapter["directionJob"]["status"], "complete");
  const json& cleared = chapter["shots"][1];
  EXPECT_FALSE(cleared.contains("continuity")) << cleared.dump();
  EXPECT_EQ(cleared["visual"], "Ann waits at the harbour, lamps swinging.");
  EXPECT_EQ(chapter["shots"][0]["continuity"], "Wet grey coat.");
}

TEST_F(DirectionsPassTest, AStopKeepsTheResponseIdAndTheResumeReadsIt) {
  store(chapterWithJob(3, 5));
  model.queued = true;
  model.stillQueued = true;
  std::stop_source stop;
  EXPECT_THROW(run(
                   [&](double) {
                     stop.request_stop();
                     throw platform::TaskCancelled();
                   },
                   stop.get_token()),
               platform::TaskCancelled);
  const json job = stored()["directionJob"];
  EXPECT_EQ(job["batches"][0]["responseId"], "resp_dir_1");
  EXPECT_FALSE(job["batches"][0].contains("complete"));

  model.posts.clear();
  model.gets.clear();
  model.stillQueued = false;
  run();
  EXPECT_TRUE(model.posts.empty()) << "the paid request is not sent again";
  EXPECT_EQ(model.gets, std::vector<std::string>{"resp_dir_1"});
  EXPECT_EQ(stored()["directionJob"]["status"], "complete");
  EXPECT_FALSE(stored()["directionJob"]["batches"][0].contains("responseId"));
}

TEST_F(DirectionsPassTest, AStoppedScriptRunRecordsTheStopInTheSecondPass) {
  store(chapterWithJob(3, 5));
  model.queued = true;
  model.stillQueued = true;
  std::stop_source stop;
  const auto credentials = [](const std::string&) -> std::optional<std::string> { return "sk-test"; };
  EXPECT_THROW(generateChapterScript(
                   engine, chapterA, credentials, test::loopbackSend(), {},
                   [&](double) {
                     stop.request_stop();
                     throw platform::TaskCancelled();
                   },
                   stop.get_token()),
               platform::TaskCancelled);
  const json chapter = stored();
  EXPECT_EQ(chapter["job"], json({{"status", "failed"},
                                  {"stage", "directions"},
                                  {"message", "Stopped. Completed work is saved; choose Resume Script Generation to continue."}}));
  EXPECT_EQ(chapter["directionJob"]["batches"][0]["responseId"], "resp_dir_1");
}

TEST_F(DirectionsPassTest, AGeminiRunNeverResumesASavedResponse) {
  json chapter = chapterWithJob(3, 5, "gemini-2.5-flash");
  chapter["directionJob"]["batches"][0]["responseId"] = "resp_old";
  store(chapter);
  run();
  EXPECT_TRUE(model.gets.empty());
  EXPECT_TRUE(model.posts.empty());
  ASSERT_EQ(model.geminiPosts.size(), 1u);
  EXPECT_EQ(model.geminiPosts[0]["selectedTakes"].size(), 3u);
  const json job = stored()["directionJob"];
  EXPECT_EQ(job["status"], "complete");
  EXPECT_FALSE(job["batches"][0].contains("responseId"));
}

TEST_F(DirectionsPassTest, JobsWithNothingLeftToAsk) {
  json without = test::revisionChapter();
  store(without);
  const auto before = library.head(chapterA);
  run();
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(library.head(chapterA), before) << "nothing is saved";

  json finished = chapterWithJob(3, 5);
  finished["directionJob"]["batches"][0]["complete"] = true;
  finished["directionJob"]["completed"] = 3;
  store(finished);
  run();
  EXPECT_TRUE(model.posts.empty());
  EXPECT_EQ(stored()["directionJob"]["status"], "complete");
  EXPECT_EQ(stored()["directionJob"]["message"], "Detailed directions saved for 3 takes. Review the script before rendering.");
}

TEST(AcceptDirections, AnsweredFieldsReplaceTheTakesAndLeaveTheQueue) {
  const json chapter = [] {
    json made = test::revisionChapter();
    made["shots"][1]["videoPrompt"] = "Ann at the old square.";
    made["queue"] = {{{"shotId", "take-1"}}, {{"shotId", "take-2"}}, {{"shotId", "take-3"}}, {{"other", 1}}};
    return made;
  }();
  struct Case {
    const char* name;
    json after;
    json expected;  // the fields of take-2 afterwards; null: the key is gone
  };
  const std::vector<Case> cases = {
      {"null removes the key", {{"videoPrompt", nullptr}}, {{"videoPrompt", nullptr}, {"visual", "Ann crosses the square 2."}}},
      {"a cleared continuity note goes", {{"continuity", nullptr}, {"visual", "Rain."}},
       {{"continuity", nullptr}, {"visual", "Rain."}, {"videoPrompt", "Ann at the old square."}}},
      {"only visual",
       {{"visual", "Rain."}},
       {{"visual", "Rain."}, {"title", "Title 2"}, {"style", "Warm light."}, {"voiceDirection", "Calm."},
        {"continuity", "Same grey coat."}, {"videoPrompt", "Ann at the old square."}}},
      {"a custom prompt stays custom", {{"videoPrompt", "Ann under rain."}}, {{"videoPrompt", "Ann under rain."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json document = chapter;
    acceptDirections(document, {{{"shotId", "take-2"}, {"after", c.after}}});
    const json& take = document["shots"][1];
    for (const auto& [key, value] : c.expected.items()) {
      if (value.is_null()) EXPECT_FALSE(take.contains(key)) << key;
      else EXPECT_EQ(take[key], value) << key;
    }
    EXPECT_EQ(take["reviewed"], false);
    EXPECT_EQ(document["shots"][0], chapter["shots"][0]);
    EXPECT_EQ(document["queue"], json({{{"shotId", "take-1"}}, {{"shotId", "take-3"}}, {{"other", 1}}}));
  }
}

TEST(AcceptDirections, AGroupNamingAMissingTakeChangesNothing) {
  const json chapter = test::revisionChapter();
  struct Case {
    const char* name;
    std::vector<json> rows;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"deleted take",
       {{{"shotId", "take-1"}, {"after", {{"visual", "Rain."}}}}, {{"shotId", "take-9"}, {"after", {{"visual", "Rain."}}}}},
       "A revised take no longer exists."},
      {"no after", {{{"shotId", "take-1"}, {"after", {{"visual", "Rain."}}}}, {{"shotId", "take-2"}}}, "A revised take no longer exists."},
      {"a take the check refuses",
       {{{"shotId", "take-1"}, {"after", {{"visual", "Rain."}}}}, {{"shotId", "take-2"}, {"after", {{"visual", " "}}}}},
       "Invalid visual."},
      {"an empty custom prompt",
       {{{"shotId", "take-1"}, {"after", {{"visual", "Rain."}}}}, {{"shotId", "take-2"}, {"after", {{"videoPrompt", ""}}}}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json document = chapter;
    const std::string message = failureMessage([&] { acceptDirections(document, c.rows); });
    if (!c.error.empty()) EXPECT_EQ(message, c.error);
    else EXPECT_NE(message, "(no failure)");
    EXPECT_EQ(document, chapter);
  }
}

}  // namespace
}  // namespace vb
