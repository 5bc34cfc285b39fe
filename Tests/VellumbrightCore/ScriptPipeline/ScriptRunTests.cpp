// A whole script run of a spoken chapter against a loopback text and speech model: transcription,
// the first and second pass, scenes and character links, a stop and a crash along the way.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptModelFake.hpp"
#include "VellumbrightCore/ScriptPipeline/SpokenRecording.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::failureMessage;

// The recording's twenty words as the speech model times them.
json spokenWords() {
  const std::vector<std::tuple<const char*, double, double>> words = {
      {"The", 0.05, 0.25},  {"storm", 0.3, 0.6},    {"came", 0.65, 0.9},   {"at", 0.95, 1.05},    {"night.", 1.1, 1.45},
      {"John", 1.95, 2.2},  {"said,", 2.22, 2.45},  {"go", 2.8, 3.0},      {"home.", 3.05, 3.35}, {"Mary", 3.9, 4.2},
      {"looked", 4.25, 4.5}, {"at", 4.55, 4.65},    {"the", 4.7, 4.8},     {"sea,", 4.85, 5.15},  {"and", 5.4, 5.55},
      {"she", 5.6, 5.8},    {"waited", 5.85, 6.2},  {"for", 6.25, 6.4},    {"the", 6.45, 6.55},   {"boat.", 6.6, 7.3}};
  json list = json::array();
  for (const auto& [word, start, end] : words) list.push_back({{"word", word}, {"start", start}, {"end", end}});
  return list;
}

// Four narrated takes over words 0-19.
json fourTakePlan() {
  const std::vector<std::pair<int, int>> ranges = {{0, 4}, {5, 8}, {9, 13}, {14, 19}};
  json shots = json::array();
  for (const auto& [first, last] : ranges)
    shots.push_back({{"firstWord", first}, {"lastWord", last}, {"role", "Narrator"}, {"mode", "VOICE_OVER"},
                     {"title", "Words from " + std::to_string(first)}, {"visual", "A dark coast."},
                     {"voiceDirection", "Calm."}, {"continuity", "Night storm."}, {"style", "Ink."},
                     {"referenceIds", json::array()}, {"silentCharacters", json::array()},
                     {"objectNames", last == 19 ? json::array({"boat"}) : json::array()}});
  return {{"characters",
           {{{"name", "Narrator"}, {"description", "The voice of the book."}, {"voice", "calm"}},
            {{"name", "John"}, {"description", "A fisherman."}, {"voice", "low"}},
            {{"name", "Mary"}, {"description", "His sister."}, {"voice", "clear"}}}},
          {"objects", {{{"name", "boat"}, {"description", "A small red boat."}}}},
          {"shots", shots}};
}

// The speech and text models: every text request is answered at once by the name of its answer
// format; `killOn` names a format whose request SIGKILLs `child` instead; `queueRevision` makes
// the next revision request only accepted ("resp_dir_1"), to be read later. Sound cues come from
// a local model, one line for the first half second of each take.
class ChapterModel {
 public:
  ChapterModel() {
    auto& http = server.server();
    http.Post("/v1/audio/transcriptions", [this](const httplib::Request&, httplib::Response& response) {
      count("transcription");
      response.set_content(json({{"text", "The storm came at night."}, {"words", spokenWords()}}).dump(), "application/json");
    });
    http.Post("/v1/responses", [this](const httplib::Request& request, httplib::Response& response) {
      const json body = json::parse(request.body);
      const std::string name = body["text"]["format"]["name"];
      count(name);
      if (name == killOn) {
        while (child.load() == 0) std::this_thread::yield();
        kill(child.load(), SIGKILL);
        response.status = 500;
        return;
      }
      const json input = json::parse(body["input"][0]["content"][0]["text"].get<std::string>(), nullptr, false);
      const json schema = body["text"]["format"]["schema"];
      if (name == "selected_take_revisions" && queueRevision.exchange(false)) {
        std::lock_guard guard(mutex);
        queued = input;
        response.set_content(json({{"id", "resp_dir_1"}, {"status", "queued"}}).dump(), "application/json");
        return;
      }
      response.set_content(completed("resp_" + name, answer(name, input, schema)).dump(), "application/json");
    });
    http.Post("/api/chat", [this](const httplib::Request&, httplib::Response& response) {
      count("sound cues");
      response.set_content(
          json({{"message", {{"role", "assistant"}, {"content", "0.0\u20130.50s: rain on the quay"}}}, {"done", true}}).dump(),
          "application/json");
    });
    http.Get(R"(/v1/responses/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
      count("GET " + request.path);
      std::lock_guard guard(mutex);
      response.set_content(completed(request.matches[1], answer("selected_take_revisions", queued, json())).dump(),
                           "application/json");
    });
    server.start();
    NativeServiceAddresses::set(NativeService::openAI, server.base());
  }
  ~ChapterModel() {
    server.stop();
    NativeServiceAddresses::set(NativeService::openAI, std::nullopt);
  }

  static json completed(const std::string& id, const json& answer) {
    return {{"id", id},
            {"status", "completed"},
            {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", answer.dump()}}}}}}}};
  }

  static json answer(const std::string& name, const json& input, const json& schema) {
    if (name == "chapter_script") return fourTakePlan();
    if (name == "selected_take_revisions") {
      json takes = json::array();
      for (const json& take : input["selectedTakes"])
        takes.push_back({{"shotId", take["id"]}, {"reason", "Staged on the quay."}, {"title", take["title"]},
                         {"visual", "Lamps swing on the quay."}, {"style", take["style"]},
                         {"voiceDirection", take["voiceDirection"]}, {"continuity", "Rain all night."},
                         {"videoPrompt", nullptr}});
      return {{"takes", takes}};
    }
    const json ids = schema["properties"][name == "chapter_scenes" ? "scenes" : "shots"]["items"]["properties"]
                           [name == "chapter_scenes" ? "firstShotId" : "shotId"]["enum"];
    if (name == "chapter_scenes")
      return {{"scenes", {{{"firstShotId", ids[0]}, {"continuesOpenScene", false}, {"title", "Storm"}, {"setting", "Coast"}}}}};
    json shots = json::array();
    for (const json& id : ids) shots.push_back({{"shotId", id}, {"silentCharacters", json::array()}});
    return {{"shots", shots}};
  }

  void count(const std::string& name) {
    std::lock_guard guard(mutex);
    ++requests[name];
  }
  std::map<std::string, int> counts() {
    std::lock_guard guard(mutex);
    return requests;
  }
  void forget() {
    std::lock_guard guard(mutex);
    requests.clear();
  }

  std::mutex mutex;
  std::map<std::string, int> requests;
  std::string killOn;
  std::atomic<pid_t> child{0};
  std::atomic<bool> queueRevision{false};
  json queued;
  test::LoopbackHttpServer server;
};

std::optional<std::string> keys(const std::string& account) {
  if (account == "openai") return "sk-test";
  return std::nullopt;
}

class ScriptRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options.now = [this] { return clock; };
    const auto media = dir.path() / chapterA / "media";
    std::filesystem::create_directories(media);
    std::filesystem::copy_file(test::spokenRecording(), media / "voice.wav");
    NativeEngine engine("vellumbright_desktop", dir.path(), options);
    engine.connect();
    save(engine,
         {{"_id", chapterA}, {"title", "Dune"}, {"chapter", "Chapter 1"},
          {"text", "The storm came at night. John said, go home. Mary looked at the sea, and she waited for the boat."},
          {"audio", {{"file", "voice.wav"}}}, {"duration", 8.0}},
         0);
    engine.close();
  }

  std::string generate(NativeEngine& engine, NativeScriptModels::Wait wait = [](double) {}, std::stop_token stop = {}) {
    return generateChapterScript(engine, chapterA, keys, test::loopbackSend(),
                                 [this](const NativeScriptProgress& value) {
                                   std::lock_guard guard(progressLock);
                                   progress.push_back(value);
                                 },
                                 std::move(wait), stop);
  }
  bool reported(const std::string& message) {
    std::lock_guard guard(progressLock);
    return std::any_of(progress.begin(), progress.end(), [&](const NativeScriptProgress& p) { return p.message == message; });
  }

  test::TempDir dir;
  double clock = 1'800'000'000.0;
  NativeEngineOptions options;
  ChapterModel model;
  std::mutex progressLock;
  std::vector<NativeScriptProgress> progress;
};

const std::string ready = "Script and character links ready. Review the takes before rendering.";

TEST_F(ScriptRunTest, ASpokenChapterBecomesALinkedScript) {
  NativeEngine engine("vellumbright_desktop", dir.path(), options);
  engine.connect();
  EXPECT_EQ(generate(engine), ready);
  const json chapter = load(engine, chapterA).project;
  EXPECT_EQ(chapter["job"], json({{"status", "complete"}, {"stage", "character-links"}, {"message", ready}}));
  const auto rows = engine.find("native_projects", {{"_id", chapterA}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], ready);
  EXPECT_TRUE(reported("Found 4 takes, 3 characters and 1 object."));
  EXPECT_EQ(model.counts(), (std::map<std::string, int>{{"transcription", 1},
                                                        {"chapter_script", 1},
                                                        {"selected_take_revisions", 1},
                                                        {"chapter_scenes", 1},
                                                        {"scene_links", 1}}));
  EXPECT_EQ(chapter["sceneJob"]["model"], "gpt-6-luna");
  EXPECT_EQ(chapter["directionJob"]["status"], "complete");
  ASSERT_EQ(chapter["shots"].size(), 4u);
  for (const json& take : chapter["shots"]) {
    EXPECT_EQ(take["visual"], "Lamps swing on the quay.");
    EXPECT_NE(take["videoPrompt"].get<std::string>().find("LINKED SCENE SUBJECTS:"), std::string::npos);
  }
  EXPECT_EQ(chapter["shots"][3]["silentCharacters"], json::array()) << "\"she\" names nobody by name";

  EXPECT_EQ(failureMessage([&] { generate(engine); }), "This chapter already has takes.");
  engine.close();
}

TEST_F(ScriptRunTest, AChapterAskingForSoundEffectsEndsWithThem) {
  NativeEngine engine("vellumbright_desktop", dir.path(), options);
  engine.connect();
  LoadedChapter loaded = load(engine, chapterA);
  loaded.project["importSoundEffects"] = {{"enabled", true}, {"scriptModel", "ollama"}};
  loaded.project["ollamaUrl"] = model.server.base();
  save(engine, loaded.project, loaded.revision);

  const std::string withEffects = "Script, character links and sound effects ready. Review the takes before rendering.";
  EXPECT_EQ(generate(engine), withEffects);
  const json chapter = load(engine, chapterA).project;
  EXPECT_EQ(chapter["job"], json({{"status", "complete"}, {"stage", "sound-effects"}, {"message", withEffects}}));
  EXPECT_EQ(engine.find("native_projects", {{"_id", chapterA}})[0]["status"], withEffects);
  EXPECT_EQ(chapter["sceneJob"]["status"], "complete");
  ASSERT_EQ(chapter["shots"].size(), 4u);
  for (const json& take : chapter["shots"]) {
    SCOPED_TRACE(take["id"].dump());
    const std::string prompt = take["videoPrompt"];
    EXPECT_NE(prompt.find("LINKED SCENE SUBJECTS:"), std::string::npos);
    EXPECT_NE(prompt.find("SOUND EFFECTS FOR THIS RENDER:"), std::string::npos);
    EXPECT_NE(prompt.find("0.0\u20130.50s: rain on the quay"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("END SOUND EFFECTS FOR THIS RENDER"));
  }
  EXPECT_EQ(model.counts()["sound cues"], 4);
  {
    std::lock_guard guard(progressLock);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (NativeScriptProgress{"complete", withEffects, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(std::none_of(progress.begin(), progress.end(), [](const NativeScriptProgress& p) { return p.message == ready; }))
        << "the links pass leaves the closing report to the sound effects";
  }
  engine.close();
}

TEST_F(ScriptRunTest, AStoppedSecondPassResumesItsSavedResponse) {
  NativeEngine engine("vellumbright_desktop", dir.path(), options);
  engine.connect();
  model.queueRevision = true;
  std::stop_source stop;
  const auto stopping = [&stop](double) {
    stop.request_stop();
    throw platform::TaskCancelled();
  };
  EXPECT_THROW(generate(engine, stopping, stop.get_token()), platform::TaskCancelled);
  json chapter = load(engine, chapterA).project;
  EXPECT_EQ(chapter["job"], json({{"status", "failed"},
                                  {"stage", "directions"},
                                  {"message", "Stopped. Completed work is saved; choose Resume Script Generation to continue."}}));
  EXPECT_EQ(chapter["directionJob"]["batches"][0]["responseId"], "resp_dir_1");

  model.forget();
  EXPECT_EQ(generate(engine), ready);
  EXPECT_EQ(model.counts(), (std::map<std::string, int>{{"GET /v1/responses/resp_dir_1", 1},
                                                        {"chapter_scenes", 1},
                                                        {"scene_links", 1}}));
  engine.close();
}

TEST_F(ScriptRunTest, ARunKilledInSceneDetectionResumesThere) {
  model.killOn = "chapter_scenes";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      NativeEngine engine("vellumbright_desktop", dir.path(), options);
      engine.connect();
      generate(engine);
    } catch (...) {
    }
    _exit(3);
  }
  model.child = pid;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  clock += 31;
  model.killOn.clear();
  model.forget();
  NativeEngine engine("vellumbright_desktop", dir.path(), options);
  engine.connect();
  const json chapter = load(engine, chapterA).project;
  EXPECT_EQ(chapter["job"]["status"], "failed");
  EXPECT_EQ(chapter["job"]["message"],
            "Script generation was interrupted before it finished. Completed work is saved; choose Resume Script "
            "Generation to continue.");
  EXPECT_EQ(chapter["job"]["stage"], "scenes");
  EXPECT_EQ(chapter["directionJob"]["status"], "complete");
  EXPECT_EQ(engine.find("native_projects", {{"_id", chapterA}})[0]["status"], chapter["job"]["message"]);

  EXPECT_EQ(generate(engine), ready);
  EXPECT_EQ(model.counts(), (std::map<std::string, int>{{"chapter_scenes", 1}, {"scene_links", 1}}));
  engine.close();
}

}  // namespace
}  // namespace vb
