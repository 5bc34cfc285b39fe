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
#include "VellumbrightCore/ScriptPipeline/ChapterModelFake.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptModelFake.hpp"
#include "VellumbrightCore/ScriptPipeline/SpokenRecording.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::ChapterModel;
using test::chapterA;
using test::failureMessage;

// Only the openai account has a key; a lookup for another account finds none.
std::optional<std::string> keys(const std::string& account) {
  if (account == "openai") return "sk-test";
  return std::nullopt;
}

class ScriptRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads the member on each call, so changing `clock` later also moves the time for engines
    // that are already open.
    options.now = [this] { return clock; };
    const auto media = dir.path() / chapterA / "media";
    std::filesystem::create_directories(media);
    std::filesystem::copy_file(test::spokenRecording(), media / "voice.wav");
    // This engine only stores the chapter and is closed again. Each test opens its own over the
    // same files, and the crash test needs to do so in another process.
    NativeEngine engine("vellumbright_desktop", dir.path(), options);
    engine.connect();
    // The chapter starts without takes, since generate refuses one whose script is finished.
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
                                   // Reports and checks both take this lock, so the list stays
                                   // consistent whichever thread reports.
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

// The run returns this sentence and also stores it in the job and the library row, so the tests
// compare all three with it.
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
  // Comparing the whole map proves both that each request was made exactly once and that there
  // were no others.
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

  // A finished script blocks another run. A stopped or interrupted one does not, as the resume
  // tests below show.
  EXPECT_EQ(failureMessage([&] { generate(engine); }), "This chapter already has takes.");
  engine.close();
}

TEST_F(ScriptRunTest, AChapterAskingForSoundEffectsEndsWithThem) {
  NativeEngine engine("vellumbright_desktop", dir.path(), options);
  engine.connect();
  LoadedChapter loaded = load(engine, chapterA);
  // Switches on the extra closing pass. It uses Ollama, so the chapter's address has to point at
  // the fake server as well.
  loaded.project["importSoundEffects"] = {{"enabled", true}, {"scriptModel", "ollama"}};
  loaded.project["ollamaUrl"] = model.server.base();
  // SetUp has already saved this chapter, so the save must name the revision just loaded and not
  // 0.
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
    // The sound effects block must close the prompt, with the linked subjects still present in it.
    EXPECT_TRUE(prompt.ends_with("END SOUND EFFECTS FOR THIS RENDER"));
  }
  // One request for each of the four takes.
  EXPECT_EQ(model.counts()["sound cues"], 4);
  {
    // The inner scope releases the lock before the engine is closed.
    std::lock_guard guard(progressLock);
    ASSERT_FALSE(progress.empty());
    // The closing report carries no optional details, and the sentence for a run without effects
    // must never have been sent.
    EXPECT_EQ(progress.back(), (NativeScriptProgress{"complete", withEffects, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(std::none_of(progress.begin(), progress.end(), [](const NativeScriptProgress& p) { return p.message == ready; }))
        << "the links pass leaves the closing report to the sound effects";
  }
  engine.close();
}

TEST_F(ScriptRunTest, AStoppedSecondPassResumesItsSavedResponse) {
  NativeEngine engine("vellumbright_desktop", dir.path(), options);
  engine.connect();
  // Set so that the second pass has to wait for its answer, which brings the run to the callback
  // below.
  model.queueRevision = true;
  std::stop_source stop;
  // Stops the run at its first wait: it requests the stop and then throws, as a cancelled wait
  // would. The callback holds `stop` by reference, so `stop` must outlive the run.
  const auto stopping = [&stop](double) {
    stop.request_stop();
    throw platform::TaskCancelled();
  };
  EXPECT_THROW(generate(engine, stopping, stop.get_token()), platform::TaskCancelled);
  json chapter = load(engine, chapterA).project;
  // A stop is stored as "failed" with its own message, and the stage records which pass was under
  // way.
  EXPECT_EQ(chapter["job"], json({{"status", "failed"},
                                  {"stage", "directions"},
                                  {"message", "Stopped. Completed work is saved; choose Resume Script Generation to continue."}}));
  // The response id was saved before the wait, which is what makes it possible to pick the answer
  // up later.
  EXPECT_EQ(chapter["directionJob"]["batches"][0]["responseId"], "resp_dir_1");

  // Clears the recorded requests so that the counts below belong to the second run alone.
  model.forget();
  EXPECT_EQ(generate(engine), ready);
  // The saved response is fetched once by its id. The transcription, first pass and revision
  // request are not sent again.
  EXPECT_EQ(model.counts(), (std::map<std::string, int>{{"GET /v1/responses/resp_dir_1", 1},
                                                        {"chapter_scenes", 1},
                                                        {"scene_links", 1}}));
  engine.close();
}

TEST_F(ScriptRunTest, ARunKilledInSceneDetectionResumesThere) {
  // Set before the fork, while the model server stays in the parent. The child reaches it over
  // loopback, so the server and its counts survive the kill.
  model.killOn = "chapter_scenes";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      // The engine is opened in the child, so it dies with the process and never gets to close the
      // library.
      NativeEngine engine("vellumbright_desktop", dir.path(), options);
      engine.connect();
      generate(engine);
    } catch (...) {
    }
    // Leaves without running the destructors of the copied fixture or the rest of the test
    // program. Code 3 means the kill never came, and the signal check in the parent then fails.
    _exit(3);
  }
  // The process id is known only after the fork, so the model is told here whom to kill.
  model.child = pid;
  int status = 0;
  // Waits until the child is gone, so that two engines never work on the library at the same time.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Proves that the child died from the signal and did not leave through _exit.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  clock += 31;
  model.killOn.clear();
  model.forget();
  NativeEngine engine("vellumbright_desktop", dir.path(), options);
  // Connecting marks the abandoned run as failed but keeps the stage, so the chapter shows that it
  // broke off in scene detection with the second pass complete.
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
  // Scene detection is asked for again because its answer was never saved. The transcription and
  // both script passes come from the library, so they send nothing.
  EXPECT_EQ(model.counts(), (std::map<std::string, int>{{"chapter_scenes", 1}, {"scene_links", 1}}));
  engine.close();
}

}  // namespace
}  // namespace vb
