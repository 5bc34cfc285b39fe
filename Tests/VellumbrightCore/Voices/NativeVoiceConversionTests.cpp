/*
 * Runs convertVoices against a test library and a local provider server with scripted replies,
 * then reads the chapter back to check its job records, preview files and messages. The fixture
 * points the ElevenLabs address at its own server, and store() saves a chapter with three
 * four-second takes by Anna. A test queues replies in the order the requests will arrive, then
 * calls run(), which records progress and can fire a hook in the middle of the run. What one run
 * leaves in the chapter decides what the next one sends, so several tests run twice on the same
 * library.
 */
#include "VellumbrightCore/Voices/NativeVoiceConversion.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Text.hpp"
#include "Platform/Uuid.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/WaveFile.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeHTTP.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"
#include "VellumbrightCore/Services/ProviderServer.hpp"
#include "VellumbrightCore/Voices/VoiceMedia.hpp"

namespace vb {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The sentence at index i is both the text of take i + 1 and the speech in its clip. There are
// three, and the index is not checked, so dialogue() accepts 0 to 2.
const std::vector<std::string> lines = {"The tide is turning, and the boats are coming home tonight.",
                                        "Bring the lanterns down to the harbour before it gets dark.",
                                        "I can hear the gulls calling over the water again."};

// Stored on the take whose request was refused, with the provider's own detail in quotes. A take
// that was never sent gets a shorter error, and the run's summary has its own wording.
const std::string creditsSentence =
    "ElevenLabs is out of credits (\u201cquota_exceeded\u201d). Add credits or upgrade your ElevenLabs plan, then try "
    "again.";

// Builds a take of four seconds placed right after the one before: index 1 gives take-2 with
// number 2, start 4, end 8 and clip take-2.wav. The span from start to end is the length that
// converted audio is fitted to.
Json dialogue(int index) {
  Json take = test::takeObject(index);
  take.update(Json{{"id", "take-" + std::to_string(index + 1)},
          {"number", index + 1},
          {"role", "Anna"},
          {"mode", "DIALOGUE"},
          {"text", lines[static_cast<std::size_t>(index)]},
          {"start", index * 4},
          {"end", index * 4 + 4},
          {"clip", "take-" + std::to_string(index + 1) + ".wav"}});
  return take;
}

// Library, server and HTTP transport are members, so each test gets fresh ones. The ElevenLabs
// address is not part of the fixture object, which is why the constructor sets it and the
// destructor clears it.
class NativeVoiceConversionTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the server already has an address to give. The
  // clip bytes are kept as well as written to the library, because sentTakes() looks for them in
  // the requests.
  NativeVoiceConversionTest() {
    NativeServiceAddresses::set(NativeService::elevenLabs, server.base());
    for (int i = 0; i < 3; ++i) {
      clips.push_back(test::readFile(test::speech(4, "wav", lines[static_cast<std::size_t>(i)])));
      library.media(test::chapterA, "take-" + std::to_string(i + 1) + ".wav", clips.back());
    }
  }
  // Without this reset the address would still point at a server that is destroyed with the
  // fixture, and later tests in the same process could pick it up.
  ~NativeVoiceConversionTest() override { NativeServiceAddresses::set(NativeService::elevenLabs, std::nullopt); }

  // The edit runs on the finished document just before it is saved, so a test can change takes or
  // add old jobs without a second save. The final 0 is the revision a new chapter is saved
  // against.
  void store(const std::function<void(Json&)>& edit = {}) {
    Json chapter = test::chapterDocument(test::chapterA, 0);
    // Anna has a voice and Ben has none, so a test that wants Ben converted must give him one
    // first.
    chapter["characters"] = Json::array({{{"name", "Anna"}, {"elevenLabsVoiceId", "va"}}, {{"name", "Ben"}}});
    chapter["shots"] = Json::array({dialogue(0), dialogue(1), dialogue(2)});
    if (edit) edit(chapter);
    save(*library.engine, chapter, 0);
  }
  // Loads from the engine on each call, so the assertions see what was saved and not a copy held
  // in memory.
  Json stored() { return load(*library.engine, test::chapterA).project; }
  fs::path media() const { return library.dir.path() / test::chapterA / "media"; }

  // Uses the real NativeHTTP layer over the loopback transport. The last argument replaces its
  // wait with a function that returns at once, so a retry delay would not slow the tests.
  NativeVoiceAPI::Send send() {
    return [this](const platform::HttpRequest& request) {
      return NativeHTTP::send(request, http.send(), [](double, std::stop_token) {});
    };
  }
  // Converts Anna's takes. Leaving takeIDs unset puts no limit on them, while an empty list
  // selects none. Progress is recorded before the hook fires, so the hook already finds the
  // current report in the list.
  std::string run(const std::optional<std::vector<std::string>>& takeIDs = std::nullopt,
                  std::stop_token stop = {}) {
    return convertVoices(*library.engine, test::chapterA, {"Anna"}, takeIDs, credentials, send(),
                         [this](const NativeScriptProgress& progress) {
                           reported.push_back(progress);
                           // A copy runs, so the hook may clear itself.
                           if (auto hook = during) hook();
                         },
                         stop);
  }
  // For runs that are expected to throw: returns the message of the error and drops the summary a
  // successful run would give.
  std::string failure(const std::optional<std::vector<std::string>>& takeIDs = std::nullopt) {
    return test::failureMessage([&] { run(takeIDs); });
  }
  // Which take clip each conversion request carried.
  std::vector<int> sentTakes() {
    // The list of sent requests grows through the whole test, so takes from a second run follow
    // those from the first. A take sent twice appears twice, as in 1, 2, 2, 3.
    std::vector<int> takes;
    // The server reads a form into its parts, so the bytes are taken as they were handed over.
    for (const auto& sent : http.sent) {
      // A request counts for a take when its body holds the complete bytes of that clip. The three
      // clips speak different sentences, which keeps them apart.
      for (std::size_t i = 0; i < clips.size(); ++i)
        if (sent.body.find(clips[i]) != std::string::npos) takes.push_back(static_cast<int>(i) + 1);
    }
    return takes;
  }

  // Answers with a key whatever service is asked for, so no run here stops for want of
  // credentials.
  NativeVoiceAPI::Credentials credentials = [](const std::string&) -> std::optional<std::string> { return "k"; };
  test::ChapterLibrary library;
  test::ProviderServer server;
  test::LoopbackHttp http;
  // Index i holds the bytes of the clip for take i + 1.
  std::vector<std::string> clips;
  std::vector<NativeScriptProgress> reported;
  // Called from inside the run at each progress report, which lets a test act while a job is under
  // way. Left empty, it does nothing.
  std::function<void()> during;
};

// Three takes meet one success and one refusal for lack of credits. The refusal ends the run, so
// the third take is never sent, yet the job is still closed as complete with an entry for each of
// the three.
TEST_F(NativeVoiceConversionTest, RunningOutOfCreditsStopsTheRunAndARerunDoesTheRest) {
  store();
  // Five seconds of speech for a four-second take, so the preview has to be fitted to the take's
  // length.
  server.reply(200, test::readFile(test::speech(5, "mp3", lines[0])));
  server.reply(402, R"({"detail":{"message":"quota_exceeded"}})");
  EXPECT_EQ(run(),
            "Voice change stopped: ElevenLabs is out of credits. 1 ready for review; 2 not converted. Add ElevenLabs "
            "credits, then choose Change Voices again; takes already converted are skipped.");
  EXPECT_EQ(sentTakes(), std::vector<int>({1, 2}));
  EXPECT_EQ(server.received()[0].path, "/v1/speech-to-speech/va?output_format=mp3_44100_128");

  const Json chapter = stored();
  ASSERT_EQ(chapter["voiceJobs"].size(), 1u);
  const Json job = chapter["voiceJobs"][0];
  EXPECT_EQ(job["status"], "complete");
  EXPECT_EQ(job["createdAt"], platform::Clock::iso8601(library.clock));
  EXPECT_TRUE(platform::Uuid::isValid(job["id"]));
  // The id must already be lower case, since lowering it may not change it.
  EXPECT_EQ(job["id"], platform::Text::lowercased(job["id"].get<std::string>()));
  const Json& items = job["items"];
  ASSERT_EQ(items.size(), 3u);
  const Json& ready = items[0];
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(ready["shotId"], "take-1");
  EXPECT_EQ(ready["sourceClip"], "take-1.wav");
  EXPECT_EQ(ready["voiceId"], "va");
  EXPECT_EQ(ready["file"], "voice-" + ready["id"].get<std::string>() + ".wav");
  EXPECT_EQ(ready["timingAdjusted"], true);
  // The duration recorded is that of the audio as it came back, before fitting. The small
  // tolerance allows for encoding.
  EXPECT_NEAR(ready["returnedDuration"].get<double>(), 5.0, 0.002);
  const test::Wave preview = test::readWave(test::readFile(media() / ready["file"].get<std::string>()));
  EXPECT_EQ(preview.rate, 44100);
  EXPECT_EQ(preview.channels, 1);
  // Four seconds at 44100 samples a second make 176400. The preview has the length of the take,
  // not the five seconds that were returned.
  EXPECT_EQ(preview.samples.size(), 176400u);
  EXPECT_EQ(items[1]["status"], "failed");
  // The take that was refused keeps the provider's reason, while the take after it says that it
  // was not converted at all.
  EXPECT_EQ(items[1]["error"], creditsSentence);
  EXPECT_EQ(items[2]["status"], "failed");
  EXPECT_EQ(items[2]["error"], "Not converted: ElevenLabs is out of credits.");
  // The audio as returned is an intermediate file, and none may stay in the media folder beside
  // the finished preview.
  for (const auto& entry : fs::directory_iterator(media()))
    EXPECT_EQ(entry.path().filename().string().find("-returned."), std::string::npos) << entry.path();

  // One report for each take that was started, so the third has none. The current value counts the
  // takes finished before it: 0 for take 1, then 1 for take 2, out of 3.
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0], (NativeScriptProgress{"voices", "Changing voices with ElevenLabs\u2026",
                                               std::string("Take 1 \u00b7 Anna"), 0, 3}));
  EXPECT_EQ(reported[1].focus, "Take 2 \u00b7 Anna");
  EXPECT_EQ(reported[1].current, 1);

  // Two takes still to convert and one done. A failed entry does not count as done, which is what
  // lets the rerun pick up takes 2 and 3.
  EXPECT_EQ(voiceConversionCounts(*library.engine, test::chapterA, {"Anna"}), (VoiceConversionCounts{2, 1}));
  server.reply(200, test::readFile(test::speech(4, "mp3", lines[1])));
  // This reply is WAV where the one before is MP3, and both must end as previews.
  server.reply(200, test::readFile(test::speech(4, "wav", lines[2])));
  EXPECT_EQ(run(), "Voice change finished. 2 ready for review; 0 failed.");
  EXPECT_EQ(sentTakes(), std::vector<int>({1, 2, 2, 3}));
  EXPECT_EQ(voiceConversionCounts(*library.engine, test::chapterA, {"Anna"}), (VoiceConversionCounts{0, 3}));
  // With a preview waiting for each take there is nothing to send, and the run throws instead of
  // storing an empty job.
  EXPECT_EQ(failure(), "Every selected take already has its new voice or a preview waiting for review. Open Review "
                       "Voice Changes to keep or discard them.");
}

// Errors that concern a single take are written to its entry and the run goes on, unlike running
// out of credits, which stops it.
TEST_F(NativeVoiceConversionTest, AFailingTakeIsRecordedAndTheRunGoesOn) {
  store([](Json& chapter) {
    // Take 2 starts at 4 as well, so its length is now 0. It is still sent, and fails when the
    // returned four seconds cannot be fitted.
    chapter["shots"][1]["end"] = 4;  // no length to fit to
    chapter["shots"][2]["clip"] = "missing.wav";
  });
  server.reply(200, test::readFile(test::speech(4, "mp3", lines[0])));
  server.reply(200, test::readFile(test::speech(4, "mp3", lines[1])));
  EXPECT_EQ(run(), "Voice change finished. 1 ready for review; 2 failed.");
  const Json items = stored()["voiceJobs"][0]["items"];
  EXPECT_EQ(items[0]["status"], "ready");
  // The reply is as long as the take, four seconds, so no fitting is recorded.
  EXPECT_EQ(items[0]["timingAdjusted"], false);
  EXPECT_EQ(items[1]["error"], "Converted audio duration differs too much from the take. Review the source and retry.");
  EXPECT_EQ(items[2]["status"], "failed");
  // Takes 1 and 2 were sent. Take 3 failed before any request because its clip is not in the media
  // folder.
  EXPECT_EQ(server.received().size(), 2u);
  // Take 2 failed after its audio had come back, so this also covers the cleanup on the failing
  // path.
  for (const auto& entry : fs::directory_iterator(media()))
    EXPECT_EQ(entry.path().filename().string().find("-returned."), std::string::npos) << entry.path();
}

// Calls takesToConvert on a hand-built chapter, with no library or server involved. Each take
// stands for one rule, and its id is the letter to follow through the expectations.
TEST_F(NativeVoiceConversionTest, TheSelectionFollowsRolesVoicesAndWaitingPreviews) {
  // Take a matches despite case and spacing, and its preview names no voice, so it is still to do.
  // Take b is voice-over and gets the voice-over voice, vo. Take c belongs to Ben, who was not
  // asked for. The preview for e was made from e.wav, but the take now uses e2.wav, so it must be
  // converted again.
  Json chapter = {{"elevenLabsVoiceOverId", "vo"},
                  {"characters", Json::array({{{"name", "Anna Lee"}, {"elevenLabsVoiceId", "va"}}})},
                  {"shots", Json::array({{{"id", "a"}, {"role", " ANNA   lee "}, {"clip", "a.wav"}},
                                         {{"id", "b"}, {"role", "Anna Lee"}, {"mode", "VOICE_OVER"}, {"clip", "b.wav"}},
                                         {{"id", "c"}, {"role", "Ben"}, {"mode", "VOICE_OVER"}},
                                         {{"id", "d"}, {"role", "Anna Lee"}, {"clip", "d.wav"}, {"voiceChange", {{"voiceId", "va"}}}},
                                         {{"id", "e"}, {"role", "Anna Lee"}, {"clip", "e2.wav"}},
                                         {{"id", "f"}, {"role", "Anna Lee"}, {"voiceChange", {{"voiceId", "old"}}}}})},
                  {"voiceJobs", Json::array({{{"items", Json::array({{{"shotId", "e"}, {"voiceId", "va"}, {"sourceClip", "e.wav"}, {"status", "ready"}},
                                                                    {{"shotId", "f"}, {"voiceId", "va"}, {"status", "ready"}},
                                                                    {{"shotId", "a"}, {"sourceClip", "a.wav"}, {"status", "ready"}}})}}})}};
  // Giving the same name twice must not list its takes twice.
  VoiceConversionPlan plan = takesToConvert(chapter, {"Anna Lee", "Anna Lee"}, std::nullopt);
  std::vector<std::pair<std::string, std::string>> todo;
  for (const auto& [take, voice] : plan.todo) todo.emplace_back(take["id"], voice);
  EXPECT_EQ(todo, (std::vector<std::pair<std::string, std::string>>{{"a", "va"}, {"b", "vo"}, {"e", "va"}}));
  EXPECT_EQ(plan.done, 2);  // d carries its new voice; f's preview waits with the same (absent) clip

  // The id list narrows both results: b is to do and d is done, while a, e and f drop out.
  plan = takesToConvert(chapter, {"Anna Lee"}, std::vector<std::string>{"b", "d"});
  EXPECT_EQ(plan.todo.size(), 1u);
  EXPECT_EQ(plan.done, 1);
  // No names give an empty plan here without an error. convertVoices is what turns that into a
  // refusal, as the next test shows.
  EXPECT_TRUE(takesToConvert(chapter, {}, std::nullopt).todo.empty());
  // Roles match without regard to case, but the name asked for must be spelled as in the character
  // list, or no voice is found for it.
  EXPECT_EQ(test::failureMessage([&] { takesToConvert(chapter, {"anna lee"}, std::nullopt); }),
            "Choose a voice for anna lee first.");
}

// Each of these refusals must come before the job is stored and before the first request, so the
// library is compared as a whole and the server must have received nothing.
TEST_F(NativeVoiceConversionTest, NothingIsWrittenWhenARunCannotStart) {
  store([](Json& chapter) {
    // Ben's take is built without the clip that dialogue() sets. With a voice for Ben added below,
    // the last case passes the voice check and fails on the audio.
    Json ben = test::takeObject(3);
    ben.update(Json{{"id", "take-4"}, {"role", "Ben"}, {"mode", "DIALOGUE"}});
    chapter["shots"].push_back(ben);
    chapter["characters"][1]["elevenLabsVoiceId"] = "vb";
  });
  const auto before = library.collections();
  struct Case {
    std::vector<std::string> names;
    std::optional<std::vector<std::string>> takeIDs;
    std::string message;
  };
  // The first case passes an empty id list, which selects nothing; the others pass no list, which
  // sets no limit. Anna's takes alone would be fine in the last case, but one take without audio
  // refuses the whole run.
  for (const Case& c : {Case{{"Anna"}, std::vector<std::string>{}, "No spoken takes match these characters."},
                        Case{{}, std::nullopt, "No spoken takes match these characters."},
                        Case{{"Nobody"}, std::nullopt, "Choose a voice for Nobody first."},
                        Case{{"Anna", "Ben"}, std::nullopt, "All selected takes need their audio."}}) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(test::failureMessage([&] {
                convertVoices(*library.engine, test::chapterA, c.names, c.takeIDs, credentials, send(), {});
              }),
              c.message);
  }
  EXPECT_EQ(library.collections(), before);
  EXPECT_TRUE(server.received().empty());
}

// The hook starts a second run on the same chapter from within the first one's progress report,
// when the first has taken the chapter but not finished.
TEST_F(NativeVoiceConversionTest, ASecondRunIsRefusedWhileTheFirstIsUnderWay) {
  store();
  std::string refused;
  // Starts as false, so the test also fails if the hook never ran.
  bool compared = false;
  during = [&] {
    // Cleared first, or the reports for takes 2 and 3 would start further runs.
    during = nullptr;
    // Taken here and not before the run, because the outer run has already stored its own job by
    // now. The comparison is about what the refused run adds.
    const auto before = library.collections();
    refused = failure();
    compared = library.collections() == before;
  };
  server.reply(200, test::readFile(test::speech(4, "mp3", lines[0])));
  server.reply(200, test::readFile(test::speech(4, "mp3", lines[1])));
  server.reply(200, test::readFile(test::speech(4, "mp3", lines[2])));
  EXPECT_EQ(run(), "Voice change finished. 3 ready for review; 0 failed.");
  EXPECT_EQ(refused, "A voice change is already running. Review it before starting another.");
  EXPECT_TRUE(compared);
  // A finished run must take its entry out of the engine's shared state, or later runs would be
  // refused as well.
  EXPECT_TRUE(library.engine->state<ActiveVoiceJobs>().ids.empty());
}

// A stored status of running does not block a run. That depends on the engine's active jobs, which
// are empty here, so the old job is treated as interrupted.
TEST_F(NativeVoiceConversionTest, AJobLeftRunningIsClosedByTheNextRun) {
  store([](Json& chapter) {
    // Take 1 has a finished preview for the same voice and clip, so it is not sent again. Take 2
    // was still queued and is converted along with take 3, hence two replies.
    chapter["voiceJobs"] = Json::array(
        {{{"id", "old-job"},
          {"status", "running"},
          {"message", "Preparing voice changes\u2026"},
          {"items", Json::array({{{"shotId", "take-1"}, {"voiceId", "va"}, {"sourceClip", "take-1.wav"}, {"status", "ready"}, {"file", "voice-x.wav"}},
                                 {{"shotId", "take-2"}, {"voiceId", "va"}, {"sourceClip", "take-2.wav"}, {"status", "queued"}}})}}});
  });
  server.reply(200, test::readFile(test::speech(4, "mp3", lines[1])));
  server.reply(200, test::readFile(test::speech(4, "mp3", lines[2])));
  EXPECT_EQ(run(), "Voice change finished. 2 ready for review; 0 failed.");
  EXPECT_EQ(sentTakes(), std::vector<int>({2, 3}));
  const Json jobs = stored()["voiceJobs"];
  ASSERT_EQ(jobs.size(), 2u);
  // The new job goes in front, which moves the old one to index 1.
  EXPECT_EQ(jobs[1]["id"], "old-job");
  EXPECT_EQ(jobs[1]["status"], "complete");
  EXPECT_EQ(jobs[1]["message"], "Interrupted. Finished previews are kept for review.");
  EXPECT_EQ(jobs[1]["items"][0]["status"], "ready");
  // The queued entry is closed as failed, while the ready one above keeps its status and can still
  // be reviewed.
  EXPECT_EQ(jobs[1]["items"][1]["status"], "failed");
  EXPECT_EQ(jobs[1]["items"][1]["error"], "Interrupted before this take.");
}

// The chapter disappears during the run, so the job can't be saved any more. The run must throw
// and still release the chapter for the next one.
TEST_F(NativeVoiceConversionTest, AFailedJobSaveEndsTheRunWithoutBlockingTheNext) {
  store();
  Json head;
  // The first report comes after the job is stored as running, so the copy of the head taken here
  // already includes that job.
  during = [&] {
    during = nullptr;
    head = library.head(test::chapterA);
    library.engine->command({{"delete", "native_projects"},
                             {"deletes", Json::array({{{"q", {{"_id", test::chapterA}}}, {"limit", 1}}})}});
  };
  server.reply(200, test::readFile(test::speech(4, "mp3", lines[0])));
  EXPECT_EQ(failure(), "Chapter not found.");
  EXPECT_TRUE(library.engine->state<ActiveVoiceJobs>().ids.empty());

  // Puts the head back as it was when the run broke off, so the chapter loads again with its
  // unfinished job.
  library.engine->command({{"insert", "native_projects"}, {"documents", Json::array({head})}});
  const Json left = stored()["voiceJobs"][0];
  EXPECT_EQ(left["status"], "running");
  server.reply(200, test::readFile(test::speech(4, "mp3", lines[0])));
  server.reply(200, test::readFile(test::speech(4, "mp3", lines[1])));
  server.reply(200, test::readFile(test::speech(4, "mp3", lines[2])));
  EXPECT_EQ(run(), "Voice change finished. 3 ready for review; 0 failed.");
  // The new job is first and the abandoned one second, now closed. Nothing in it was finished, so
  // all three takes were sent again.
  const Json jobs = stored()["voiceJobs"];
  EXPECT_EQ(jobs[1]["message"], "Interrupted. Finished previews are kept for review.");
  EXPECT_EQ(jobs[1]["items"][0]["error"], "Interrupted before this take.");
}

// Stopping is not an error here: run() returns a summary and the job is stored as complete, with
// the takes that were not reached marked as stopped.
TEST_F(NativeVoiceConversionTest, ACancelledRunStopsBeforeTheNextTake) {
  store();
  std::stop_source stop;
  // Stopped before the run begins, so no take is sent, but a job with three entries is still
  // written.
  stop.request_stop();
  EXPECT_EQ(run(std::nullopt, stop.get_token()), "Voice change finished. 0 ready for review; 3 stopped or failed.");
  EXPECT_TRUE(server.received().empty());
  const Json job = stored()["voiceJobs"][0];
  EXPECT_EQ(job["status"], "complete");
  for (const Json& item : job["items"]) EXPECT_EQ(item["error"], "Stopped before this take.");

  std::stop_source later;
  // The stop arrives with the report for take 1. That take is still converted, and the check
  // before take 2 ends the run.
  during = [&] { later.request_stop(); };
  server.reply(200, test::readFile(test::speech(4, "mp3", lines[0])));
  EXPECT_EQ(run(std::nullopt, later.get_token()), "Voice change finished. 1 ready for review; 2 stopped or failed.");
  // Counts both runs, and the first sent nothing.
  EXPECT_EQ(server.received().size(), 1u);
}

}  // namespace
}  // namespace vb
