/*
 * Runs the browser-session submission and the status check for DezeZeriv Studio against a test
 * library, then compares the stored job and the recorded requests with what is expected. A test
 * inserts a job, calls submit or tick, and reads the job back, because the outcome is written to
 * the library rather than returned. Time is the library's clock, which the tests move by hand, so
 * waits are exact numbers. A hook sees a request before it is answered: it can supply the reply,
 * or change a stored job mid-call and return nullopt to let the usual reply through.
 */
#include "VellumbrightCore/ProviderAdapters/DezeZerivBrowserAdapter.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "Platform/Uuid.hpp"
#include "TestSupport/FloatWave.hpp"
#include "TestSupport/Images.hpp"
#include "TestSupport/WaveFile.hpp"
#include "VellumbrightCore/Bridge/NativeBridgeStatusCheck.hpp"
#include "VellumbrightCore/ProviderAdapters/DezeZerivAdapter.hpp"
#include "VellumbrightCore/ProviderAdapters/DezeZerivAdapterLibrary.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"

namespace {

using nlohmann::json;
using vb::test::ProviderReply;
using vb::test::ProviderRequest;

// Stored messages are compared with these by equality, so new wording in the adapter must be
// repeated here. The first is seen while pictures upload, the second while the submission is on
// its way, the third once the answer has been accepted.
const std::string uploading = "Uploading Seedance image references to DezeZeriv Studio.";
const std::string submitting = "Submitting Seedance 2.5 to DezeZeriv Studio once.";
const std::string acknowledged = "Submitted to DezeZeriv Studio · Seedance 2.5 (browser).";

// GoogleTest builds a new fixture for each test, so jobs, recorded requests and clock changes do
// not carry over from one test to the next.
class DezeZerivBrowserAdapter : public ::testing::Test {
 protected:
  DezeZerivBrowserAdapter() : server(library.serverEntry("dezezeriv")) {
    for (const char* name : {"ref-a.png", "ref-b.png", "key.png"}) picture(name);
  }

  // A picture in the chapter's media folder; its bytes differ by name.
  std::string picture(const std::string& name) {
    // The size argument follows the length of the name: key.png gives 15, while ref-a.png and
    // ref-b.png both give 17.
    const std::string bytes = vb::test::encodedImage(".png", 8 + static_cast<int>(name.size()), 6);
    vb::test::writeFile(media(name), bytes);
    return bytes;
  }
  std::filesystem::path media(const std::string& name) {
    return library.dir.path() / vb::test::chapterA / "media" / name;
  }

  // A browser-session job as the queue hands it to its first submission: two references and an
  // opening keyframe, no audio.
  json browserJob(const std::string& id, const json& extra = json::object()) {
    json job = library.job(id, "dezezeriv", {{"status", "waiting"}});
    // A first submission starts without these two keys, so a test that finds them in the stored
    // job knows the adapter wrote them.
    job.erase("clientRef");
    job.erase("serverID");
    // The plan names files by bare name, and the same names become the keys of omniBrowserUploads.
    // The extra braces around the references make a JSON array of objects; the second entry
    // deliberately has no kind.
    job["plan"] = {{"model", "dezezeriv/seedance-2-5-safari"},
                   {"omniRoute", "studio-seedance-2-5"},
                   {"prompt", "A lighthouse keeper climbs the stairs."},
                   {"take", "take-0"},
                   {"runID", "run-1"},
                   {"resolution", "720p"},
                   {"aspect", "16:9"},
                   {"references", {{{"file", "ref-a.png"}, {"kind", "character"}}, {{"file", "ref-b.png"}}}},
                   {"keyframe", {{"file", "key.png"}, {"kind", "keyframe"}}},
                   {"useAudio", false}};
    // update replaces whole top-level keys. Passing a plan in extra would drop all the fields
    // above, which is why tests that alter the plan edit job["plan"] afterwards.
    job.update(extra);
    return job;
  }
  json inserted(const std::string& id, const json& extra = json::object()) {
    // The returned job is a snapshot. Changes the adapter makes go to the library's copy, so read
    // library.stored(id) for the result.
    json job = browserJob(id, extra);
    library.insert(job);
    return job;
  }
  // A job whose submission went out as request `requestID`.
  json sent(const std::string& id, const std::string& requestID, const json& extra = json::object()) {
    // Ten minutes in the past keeps such a job outside the one-minute limit by default; a test
    // that needs a recent one overrides submittedAt through extra.
    json changes = {{"promptId", requestID}, {"status", "queued"}, {"serverID", "dezezeriv"}, {"clientRef", id},
                    {"submittedAt", library.clock.load() - 600}};
    changes.update(extra);
    return inserted(id, changes);
  }

  void submit(const json& job) {
    vb::submitDezeZerivBrowser(*library.engine, job, server, library.dezeZerivTransport());
  }
  // Returns true when a finished generation was handed to completion and false otherwise,
  // including when the job failed or was cancelled.
  bool tick(const json& job) {
    return vb::tickDezeZeriv(*library.engine, job, server, library.configuration, library.dezeZerivTransport());
  }
  // Both lists cover the whole test so far and include requests that were answered with an error,
  // so counts add up across several submissions.
  std::vector<ProviderRequest> sends() { return library.requests("POST", "/send-to-workflow"); }
  std::vector<ProviderRequest> attachments() { return library.requests("POST", "/api/upload/attachment"); }

  // Members are built in declaration order, and the constructor asks library for the server entry,
  // so library has to stay above server.
  vb::test::DezeZerivLibrary library;
  vb::NativeRenderServer server;
};

// The limit runs from the other job's submittedAt. Job a left at now - 20, so 20 of the 60 seconds
// have passed and b must wait 40, until now + 40.
TEST_F(DezeZerivBrowserAdapter, OneSubmissionLeavesAMinuteAcrossTheLibrary) {
  const double now = library.clock.load();
  sent("a", "r-a", {{"submittedAt", now - 20}});
  submit(inserted("b"));

  json stored = library.stored("b");
  EXPECT_EQ(stored["status"], "waiting");
  EXPECT_EQ(stored["message"],
            "Seedance 2.5 (browser): waiting 40 seconds before the next render (one-minute submission limit).");
  EXPECT_EQ(stored["nextCheckAt"], now + 40);
  // The job gets its reference and server even while it waits, but no promptId: the presence of
  // that key would bar it from being submitted later.
  EXPECT_EQ(stored["clientRef"], "b");
  EXPECT_EQ(stored["serverID"], "dezezeriv");
  EXPECT_FALSE(stored.contains("promptId"));
  // The limit is checked before any token is asked for or picture uploaded, so a job held back
  // costs no traffic.
  EXPECT_TRUE(library.requests().empty());
  EXPECT_EQ(library.tokensAsked.load(), 0);

  // Exactly a minute after the other submission, the queue's next check sends it.
  library.clock = now + 40;
  // This goes through the queue's own entry point rather than the submit helper. A waiting job
  // without a promptId must be led to submission, not to a status look-up, and false means nothing
  // was completed.
  EXPECT_FALSE(vb::tickRender(*library.engine, library.stored("b"), library.configuration, library.dezeZerivTransport()));
  stored = library.stored("b");
  EXPECT_EQ(stored["status"], "queued");
  EXPECT_EQ(stored["submittedAt"], now + 40);
  EXPECT_EQ(sends().size(), 1u);
  EXPECT_EQ(attachments().size(), 3u);
}

TEST_F(DezeZerivBrowserAdapter, OnlyBrowserSubmissionsThatLeftHoldOneBack) {
  const double now = library.clock.load();
  // Sent one second ago, this job would hold b back for 59 seconds if the limit counted other
  // providers.
  json higgsfield = library.job("h", "higgsfield", {{"promptId", "hf-1"}, {"submittedAt", now - 1}});
  higgsfield["plan"]["model"] = "higgsfield/seedance";
  library.insert(higgsfield);
  // Same provider, but another model and no omniRoute, so its equally recent submission must not
  // count as a browser one.
  json apiRoute = browserJob("api", {{"promptId", "g-1"}, {"submittedAt", now - 1}});
  apiRoute["plan"]["model"] = "dezezeriv/seedance-2-5";
  apiRoute["plan"].erase("omniRoute");
  library.insert(apiRoute);
  // It has neither promptId nor submittedAt, so there is no departure to measure a minute from.
  inserted("unsent");  // a browser-session job that has not left yet

  submit(inserted("b"));
  const json stored = library.stored("b");
  EXPECT_EQ(stored["status"], "queued");
  EXPECT_EQ(stored["submittedAt"], now);
  EXPECT_EQ(sends().size(), 1u);
}

// The limit has to be checked again after the uploads, since they take time and another job can
// leave meanwhile. Checking only at the start would let a and b go out within the same minute.
TEST_F(DezeZerivBrowserAdapter, ASubmissionThatLeavesDuringTheUploadsSendsTheJobBackToWait) {
  inserted("a");
  const json b = inserted("b");
  library.hook([&](const ProviderRequest& request) -> std::optional<ProviderReply> {
    // The counter still reads 0 while the first upload is being answered, so job a is marked as
    // sent exactly once, after b has already passed its first check.
    if (request.path == "/api/upload/attachment" && library.attachments == 0)
      vb::updateRender(*library.engine, "a", {{"promptId", "r-a"}, {"submittedAt", library.clock.load()}});
    return std::nullopt;
  });
  submit(b);

  const json stored = library.stored("b");
  EXPECT_EQ(stored["status"], "waiting");
  EXPECT_EQ(stored["message"],
            "Seedance 2.5 (browser): waiting 60 seconds before the next render (one-minute submission limit).");
  // Job a left at the current clock time, so the full 60 seconds remain.
  EXPECT_EQ(stored["nextCheckAt"], library.clock.load() + 60);
  EXPECT_EQ(stored["omniBrowserUploads"].size(), 3u);
  EXPECT_FALSE(stored.contains("promptId"));
  // A leftover submittedAt would make b look like a submission that had left, although nothing was
  // sent.
  EXPECT_FALSE(stored.contains("submittedAt"));
  EXPECT_TRUE(sends().empty());

  // Its next pass sends it with the uploads it kept.
  library.hook({});
  library.clock = library.clock.load() + 60;
  submit(stored);
  EXPECT_EQ(library.stored("b")["status"], "queued");
  // Still the three uploads of the first pass: the addresses kept in omniBrowserUploads were used
  // again.
  EXPECT_EQ(attachments().size(), 3u);
  ASSERT_EQ(sends().size(), 1u);
  const json body = json::parse(sends().front().body);
  // The order matters: references as the plan lists them, then the keyframe.
  EXPECT_EQ(body["image_urls"], json({stored["omniBrowserUploads"]["ref-a.png"], stored["omniBrowserUploads"]["ref-b.png"],
                                      stored["omniBrowserUploads"]["key.png"]}));
}

TEST_F(DezeZerivBrowserAdapter, AnInterruptedUploadResumesWithTheMissingPicture) {
  const json job = inserted("j");
  library.hook([&](const ProviderRequest& request) -> std::optional<ProviderReply> {
    // Two uploads have succeeded by now, so the busy answer hits the third picture, key.png.
    if (request.path == "/api/upload/attachment" && library.attachments == 2) return ProviderReply::text(503, "busy");
    return std::nullopt;
  });
  submit(job);

  json stored = library.stored("j");
  EXPECT_EQ(stored["status"], "reconnecting");
  EXPECT_TRUE(stored["message"].get<std::string>().starts_with("Reconnecting to DezeZeriv Studio: ")) << stored["message"];
  // Each address is stored as its upload succeeds, not after the whole set, otherwise the failure
  // of the third would lose the first two.
  EXPECT_EQ(stored["omniBrowserUploads"],
            json({{"ref-a.png", "https://cdn.dezezeriv.test/upload-1"}, {"ref-b.png", "https://cdn.dezezeriv.test/upload-2"}}));
  EXPECT_EQ(stored["nextCheckAt"], library.clock.load() + 20);
  EXPECT_TRUE(sends().empty());

  std::vector<std::string> messages;
  library.hook([&](const ProviderRequest& request) -> std::optional<ProviderReply> {
    // The message is read during the upload because later steps overwrite it. One entry in the
    // list also shows that just one picture was sent on the second pass.
    if (request.path == "/api/upload/attachment") messages.push_back(library.stored("j")["message"]);
    return std::nullopt;
  });
  submit(stored);
  EXPECT_EQ(messages, std::vector<std::string>{uploading});
  const auto uploads = attachments();
  // Three requests on the first pass, counting the refused one, plus one on the second.
  ASSERT_EQ(uploads.size(), 4u);
  ASSERT_EQ(uploads.back().parts.size(), 1u);
  // The name sent is generic, so the content is what identifies the picture; key.png was written
  // with a different size from the two references.
  EXPECT_EQ(uploads.back().parts[0].content, vb::test::readFile(media("key.png")));
  EXPECT_EQ(uploads.back().parts[0].filename, "reference.png");
  EXPECT_EQ(uploads.back().parts[0].contentType, "image/png");

  stored = library.stored("j");
  EXPECT_EQ(stored["status"], "queued");
  ASSERT_EQ(sends().size(), 1u);
  // The refused request used up no number, so key.png becomes upload-3 and still comes last.
  EXPECT_EQ(json::parse(sends().front().body)["image_urls"],
            json({"https://cdn.dezezeriv.test/upload-1", "https://cdn.dezezeriv.test/upload-2",
                  "https://cdn.dezezeriv.test/upload-3"}));
}

TEST_F(DezeZerivBrowserAdapter, RecordedAudioIsUploadedOnceAndPaddedToTheBilledLength) {
  // Three seconds of a tone at 48 kHz stereo.
  std::vector<float> tone;
  // Left and right carry the same sample, at half of full scale. In 16-bit form that peaks near
  // 16384, well above the 10000 asked for below.
  for (int frame = 0; frame < 3 * 48000; ++frame) {
    const float sample = 0.5f * static_cast<float>(std::sin(frame * 2 * M_PI * 440 / 48000));
    tone.push_back(sample);
    tone.push_back(sample);
  }
  vb::test::writeFloatWave(media("take.wav"), tone);
  json job = browserJob("fresh");
  job["plan"]["useAudio"] = true;
  job["plan"]["sourceClip"] = "take.wav";
  library.insert(job);
  submit(job);

  auto uploads = attachments();
  ASSERT_EQ(uploads.size(), 4u);
  const ProviderRequest::Part& audio = uploads.back().parts.at(0);
  EXPECT_EQ(audio.filename, "reference.wav");
  EXPECT_EQ(audio.contentType, "audio/wav");
  const vb::test::Wave wave = vb::test::readWave(audio.content);
  // The upload may use another rate or channel count than the source, so lengths are worked out
  // from its own header. With a zero here, an empty file would pass the length check as 0 equal to
  // 0.
  ASSERT_GT(wave.channels * wave.rate, 0);
  const std::size_t perSecond = static_cast<std::size_t>(wave.channels * wave.rate);
  EXPECT_EQ(wave.samples.size(), 5 * perSecond);
  std::int16_t spoken = 0, after = 0;
  for (std::size_t at = 0; at < wave.samples.size(); ++at) {
    const auto level = static_cast<std::int16_t>(std::abs(wave.samples[at]));
    // Samples are interleaved, so perSecond counts all channels. A tenth of a second on either
    // side of the three-second mark is left out, so that the edge of the tone cannot disturb
    // either peak.
    if (at < 3 * perSecond - perSecond / 10) spoken = std::max(spoken, level);
    else if (at >= 3 * perSecond + perSecond / 10) after = std::max(after, level);
  }
  EXPECT_GT(spoken, 10000);
  // The last two of the five seconds are padding and must be pure silence, not a repeat of the
  // clip.
  EXPECT_EQ(after, 0);
  ASSERT_EQ(sends().size(), 1u);
  json body = json::parse(sends().front().body);
  const std::string audioURL = library.stored("fresh")["omniBrowserUploads"]["take.wav"];
  EXPECT_EQ(body["audio_urls"], json({audioURL}));
  EXPECT_EQ(body["references"][0], json({{"kind", "audio"}, {"role", "soundtrack"}, {"index", 0}, {"url", audioURL}}));

  // Audio stored earlier is not sent again.
  library.clock = library.clock.load() + 60;
  // Only the audio has a stored address here, so the three pictures still have to be uploaded for
  // this job.
  json kept = browserJob("kept", {{"omniBrowserUploads", {{"take.wav", "https://cdn.dezezeriv.test/earlier.wav"}}}});
  kept["plan"]["useAudio"] = true;
  kept["plan"]["sourceClip"] = "take.wav";
  library.insert(kept);
  submit(kept);
  uploads = attachments();
  // Four uploads from the first job plus three pictures from this one; the loop below confirms
  // that none of the new ones is audio.
  ASSERT_EQ(uploads.size(), 7u);
  for (std::size_t at = 4; at < uploads.size(); ++at) EXPECT_EQ(uploads[at].parts.at(0).contentType, "image/png");
  ASSERT_EQ(sends().size(), 2u);
  body = json::parse(sends().back().body);
  EXPECT_EQ(body["audio_urls"], json({"https://cdn.dezezeriv.test/earlier.wav"}));
  EXPECT_EQ(library.stored("kept")["status"], "queued");
}

TEST_F(DezeZerivBrowserAdapter, ASubmissionThatCannotGoFailsOrStopsBeforeAnythingIsSent) {
  json noClip = browserJob("no-clip");
  // useAudio without a sourceClip cannot be repaired by waiting, so the job ends as failed instead
  // of reconnecting.
  noClip["plan"]["useAudio"] = true;
  library.insert(noClip);
  submit(noClip);
  json stored = library.stored("no-clip");
  EXPECT_EQ(stored["status"], "failed");
  EXPECT_EQ(stored["message"], "Seedance recorded audio is missing or unexpected.");
  EXPECT_FALSE(stored.contains("promptId"));

  const json cancelled = inserted("cancelled");
  library.hook([&](const ProviderRequest& request) -> std::optional<ProviderReply> {
    // The request to cancel arrives while the first picture is uploading. The stored job has to be
    // read again between uploads, as the copy given to submit does not show it.
    if (request.path == "/api/upload/attachment") vb::updateRender(*library.engine, "cancelled", {{"cancelRequested", true}});
    return std::nullopt;
  });
  const auto before = attachments().size();
  submit(cancelled);
  stored = library.stored("cancelled");
  EXPECT_EQ(stored["status"], "cancelled");
  EXPECT_EQ(stored["message"], "Cancelled before submission to DezeZeriv.");
  // The upload already under way finishes, and the other two pictures are not sent.
  EXPECT_EQ(attachments().size(), before + 1);
  EXPECT_FALSE(stored.contains("promptId"));

  library.hook({});
  // A refused login fails the job at this stage, unlike the 503 in the resume test, which leaves
  // it reconnecting.
  library.reply("POST /api/upload/ticket", ProviderReply::text(401, "{}"));
  submit(inserted("expired"));
  stored = library.stored("expired");
  EXPECT_EQ(stored["status"], "failed");
  EXPECT_EQ(stored["message"], vb::NativeDezeZerivBrowser::loginExpired);

  // The ticket route still answers 401 here, but the job must carry the text of the token failure.
  library.tokenFailure = "Connect DezeZeriv Seedance 2.5 to your browser login in Settings → Connections.";
  submit(inserted("off"));
  stored = library.stored("off");
  EXPECT_EQ(stored["status"], "failed");
  EXPECT_EQ(stored["message"], *library.tokenFailure);

  EXPECT_TRUE(sends().empty());

  // A job that has a request id of any kind is never submitted again.
  library.tokenFailure.reset();
  // Presence of the key is what counts, not its type or value: a string, a number and even null
  // all bar a new submission.
  for (const json& promptID : {json("r1"), json(7), json(nullptr)}) {
    SCOPED_TRACE(promptID.dump());
    const json again = inserted("again-" + promptID.dump(), {{"promptId", promptID}});
    // All jobs are compared, not just this one. The ticket route still refuses, so an attempted
    // submission would show up as a changed job.
    const auto everything = library.allJobs();
    submit(again);
    EXPECT_EQ(library.allJobs(), everything);
  }
  EXPECT_TRUE(sends().empty());
}

TEST_F(DezeZerivBrowserAdapter, TheRequestIdIsStoredBeforeTheSubmissionLeaves) {
  json atSend;
  library.hook([&](const ProviderRequest& request) -> std::optional<ProviderReply> {
    if (request.path != "/send-to-workflow") return std::nullopt;
    // Captures the job as it stands in the library at the moment the submission arrives, which the
    // final state could not show.
    atSend = library.stored("j");
    const json body = json::parse(request.body);
    return ProviderReply::json(200, {{"requestId", body["requestId"]}, {"rateLimit", {{"charged", 3}}}});
  });
  submit(inserted("j"));

  const auto posts = sends();
  ASSERT_EQ(posts.size(), 1u);
  const ProviderRequest& post = posts.front();
  const json body = json::parse(post.body);
  const std::string requestID = body["requestId"];
  EXPECT_TRUE(vb::platform::Uuid::isValid(requestID)) << requestID;
  EXPECT_EQ(requestID, vb::platform::Text::lowercased(requestID));
  // The id is made locally and saved first. If the answer is then lost, the job still has an id to
  // look up, and that same key prevents a second, separately charged submission.
  EXPECT_EQ(atSend["promptId"], requestID);
  EXPECT_EQ(atSend["submittedAt"], library.clock.load());
  EXPECT_EQ(atSend["status"], "submitting");
  EXPECT_EQ(atSend["message"], submitting);
  EXPECT_EQ(body["sessionId"], requestID);
  EXPECT_EQ(body["user"], "user-7");
  EXPECT_EQ(post.header("Authorization"), "Bearer " + vb::test::browserSessionToken());
  EXPECT_EQ(post.header("Origin"), vb::test::DezeZerivLibrary::web);

  const json stored = library.stored("j");
  EXPECT_EQ(stored["status"], "queued");
  // The credits come from rateLimit.charged in the answer.
  EXPECT_EQ(stored["omniCredits"], 3);
  EXPECT_EQ(stored["message"], acknowledged);
  EXPECT_EQ(stored["promptId"], requestID);
}

// A 200 answer is not enough: it must repeat the exact requestId and contain no error key.
// Anything else becomes submission_unknown, which is neither a failure nor a reason to send again.
TEST_F(DezeZerivBrowserAdapter, OnlyAnAnswerNamingTheRequestAcknowledgesIt) {
  struct Case {
    const char* name;
    std::function<json(const std::string& requestID)> answer;
    std::string status;
  };
  // Changes just the last character and keeps the length, so a comparison by prefix or length
  // would be caught.
  const auto changed = [](std::string id) {
    id.back() = id.back() == 'a' ? 'b' : 'a';
    return id;
  };
  // The null error shows that the key itself spoils the answer, whatever it holds. The first case
  // has no rateLimit and is still accepted.
  const std::vector<Case> cases = {
      {"acknowledged without a charge", [](const std::string& id) { return json{{"requestId", id}}; }, "queued"},
      {"one character differs", [&](const std::string& id) { return json{{"requestId", changed(id)}}; },
       "submission_unknown"},
      {"an error with the right id",
       [](const std::string& id) { return json{{"requestId", id}, {"error", "quota"}}; }, "submission_unknown"},
      {"an empty error key", [](const std::string& id) { return json{{"requestId", id}, {"error", nullptr}}; },
       "submission_unknown"},
      {"no request id", [](const std::string&) { return json{{"ok", true}}; }, "submission_unknown"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "c" + std::to_string(++n);
    library.hook([&](const ProviderRequest& request) -> std::optional<ProviderReply> {
      if (request.path != "/send-to-workflow") return std::nullopt;
      return ProviderReply::json(200, c.answer(json::parse(request.body)["requestId"]));
    });
    // Moves past the one-minute limit, or the submission of the previous case would leave this one
    // waiting.
    library.clock = library.clock.load() + 60;
    submit(inserted(id));
    const json stored = library.stored(id);
    const std::string requestID = stored["promptId"];
    EXPECT_EQ(stored["status"], c.status);
    if (c.status == "queued") {
      // With no charge in the answer, an accepted job stores 0, while an unacknowledged one stores
      // no credits at all.
      EXPECT_EQ(stored["omniCredits"], 0);
      EXPECT_EQ(stored["message"], acknowledged);
    } else {
      EXPECT_EQ(stored["message"], "DezeZeriv did not acknowledge request " + requestID +
                                       ". Check Studio before rendering again; Vellumbright will not resubmit it.");
      EXPECT_FALSE(stored.contains("omniCredits"));
    }
  }
  EXPECT_EQ(sends().size(), cases.size());
}

TEST_F(DezeZerivBrowserAdapter, ALostAnswerIsLookedUpAndNeverSentAgain) {
  // With the connection lost, the render may or may not have been accepted, so the job goes to
  // reconnecting and keeps its promptId for the look-up.
  library.reply("POST /send-to-workflow", ProviderReply::lost());
  submit(inserted("j"));
  json stored = library.stored("j");
  const std::string requestID = stored["promptId"];
  const std::string lost = "Checking whether DezeZeriv accepted request " + requestID +
                           ". The submission will not be repeated. ";
  EXPECT_EQ(stored["status"], "reconnecting");
  EXPECT_TRUE(stored["message"].get<std::string>().starts_with(lost)) << stored["message"];
  // Something must follow the fixed text, so the message also carries a detail about the lost
  // connection.
  EXPECT_GT(stored["message"].get<std::string>().size(), lost.size());

  // DezeZeriv does not know the request yet.
  library.reply("status", ProviderReply::text(404, "{}"));
  library.clock = library.clock.load() + 20;
  // A 404 does not prove that the submission was refused. The job goes back to queued with the
  // pending text instead of failing or being sent again.
  EXPECT_FALSE(tick(library.stored("j")));
  stored = library.stored("j");
  EXPECT_EQ(stored["status"], "queued");
  EXPECT_EQ(stored["message"], vb::NativeDezeZerivBrowser::pending);
  EXPECT_EQ(stored["checkedAt"], library.clock.load());
  EXPECT_EQ(stored["remoteStatus"], "queued");
  EXPECT_EQ(library.requests("GET", "/request/" + requestID + "/status").size(), 1u);

  // Then it is listed, on the third page of the user's generations.
  library.reply("status", ProviderReply::json(200, {{"status", "queued"}}));
  std::vector<std::string> offsets;
  library.hook([&](const ProviderRequest& request) -> std::optional<ProviderReply> {
    if (request.path != "/api/user/generations") return std::nullopt;
    // The offset is the last parameter of the address, so everything after the 7 characters of
    // "offset=" is its value.
    const std::string offset = request.target.substr(request.target.find("offset=") + 7);
    offsets.push_back(offset);
    json generations = json::array();
    for (int i = 0; i < 100; ++i) {
      json entry = {{"request_id", "other-" + offset + "-" + std::to_string(i)}, {"status", "completed"}};
      // Entry 50 of the page at offset 200 is the match; the pages before it are full of other
      // requests and must be passed over.
      if (offset == "200" && i == 50) entry = {{"request_id", requestID}, {"status", "rendering"}, {"credits_charged", 2}};
      generations.push_back(entry);
    }
    return ProviderReply::json(200, {{"generations", generations}});
  });
  library.clock = library.clock.load() + 20;
  EXPECT_FALSE(tick(library.stored("j")));
  stored = library.stored("j");
  // No page at offset 300 is asked for, so paging ends once the request is found.
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", "100", "200"}));
  // The status route still says queued, while the list says rendering, which is stored as running;
  // the listed entry wins.
  EXPECT_EQ(stored["status"], "running");
  EXPECT_EQ(stored["remoteStatus"], "running");
  EXPECT_EQ(stored["runningSince"], library.clock.load());
  EXPECT_EQ(stored["omniCredits"], 2);
  EXPECT_EQ(stored["message"], "Rendering on DezeZeriv Studio.");

  EXPECT_EQ(sends().size(), 1u);
}

// Without a limit, a user with a long history would make one check page on and on. Ten pages of
// 100 cover the first 1000 generations.
TEST_F(DezeZerivBrowserAdapter, TheLookUpStopsAfterTenFullPages) {
  sent("j", "3b0c1d2e-0000-4000-8000-000000000001");
  std::vector<std::string> offsets;
  library.hook([&](const ProviderRequest& request) -> std::optional<ProviderReply> {
    if (request.path != "/api/user/generations") return std::nullopt;
    EXPECT_TRUE(request.target.starts_with("/api/user/generations?category=video&limit=100&offset=")) << request.target;
    offsets.push_back(request.target.substr(request.target.find("offset=") + 7));
    json generations = json::array();
    // A full page without a match gives no sign that the list has ended, so only the page limit
    // can stop the loop.
    for (int i = 0; i < 100; ++i) generations.push_back({{"request_id", "other"}});
    return ProviderReply::json(200, {{"generations", generations}});
  });
  EXPECT_FALSE(tick(library.stored("j")));
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", "100", "200", "300", "400", "500", "600", "700", "800", "900"}));
  // Not finding the request is no verdict: the job stays queued for a later check.
  EXPECT_EQ(library.stored("j")["status"], "queued");
  EXPECT_TRUE(sends().empty());
}

TEST_F(DezeZerivBrowserAdapter, ChecksTurnTheGenerationIntoTheJobsStatus) {
  auto& completions = library.recordCompletions();
  struct Case {
    const char* name;
    json generation;
    bool cancelRequested;
    std::string status;  // "" when handed to completion
    std::string message;
  };
  const std::string video = "https://cdn.dezezeriv.test/take.mp4";
  // A finished render needs an https address to be completed; without one the job keeps
  // reconnecting. A requested cancellation turns both success and failure into cancelled, while a
  // render still going becomes cancel_requested. The spellings vary on purpose, such as Success,
  // canceled, error and pending.
  const std::vector<Case> cases = {
      {"finished", {{"status", "completed"}, {"result_url", video}}, false, "", ""},
      {"finished after a cancellation", {{"status", "Success"}, {"result_url", video}}, true, "cancelled",
       "DezeZeriv finished; download and attachment were cancelled."},
      {"finished without an https address", {{"status", "completed"}, {"result_url", "http://cdn/take.mp4"}}, false,
       "reconnecting", "Rendering on DezeZeriv Studio."},
      {"finished without an address, with progress", {{"status", "completed"}, {"progressMessage", "Encoding."}},
       false, "reconnecting", "Encoding."},
      {"cancelled at DezeZeriv", {{"status", "canceled"}, {"status_label", "Stopped by you"}}, false, "cancelled",
       "DezeZeriv: Stopped by you"},
      {"failed", {{"status", "error"}, {"error", "moderation"}}, false, "failed", "DezeZeriv: moderation"},
      {"failed after a cancellation", {{"status", "failed"}}, true, "cancelled", "DezeZeriv finished without a result."},
      {"rendering after a cancellation", {{"status", "processing"}}, true, "cancel_requested",
       "DezeZeriv cannot cancel a started render; its result will not be attached."},
      {"queued", {{"status", "pending"}}, false, "queued", "Rendering on DezeZeriv Studio."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "k" + std::to_string(++n);
    const std::string requestID = "request-" + std::to_string(n);
    sent(id, requestID, {{"cancelRequested", c.cancelRequested}});
    library.reply("status", ProviderReply::json(200, c.generation));
    const auto before = completions.size();
    const bool completed = tick(library.stored(id));
    const json stored = library.stored(id);
    if (c.status.empty()) {
      EXPECT_TRUE(completed);
      // Completion receives the request for the video together with the fields to store, so the
      // status and check time are read from there and not from the stored job.
      ASSERT_EQ(completions.size(), before + 1);
      EXPECT_EQ(completions.back().promptID, requestID);
      EXPECT_EQ(completions.back().serverID, "dezezeriv");
      EXPECT_EQ(completions.back().video.url, video);
      EXPECT_EQ(completions.back().video.method, "GET");
      EXPECT_EQ(completions.back().video.timeout, 600);
      EXPECT_EQ(completions.back().fields["remoteStatus"], "completed");
      EXPECT_EQ(completions.back().fields["checkedAt"], library.clock.load());
    } else {
      EXPECT_FALSE(completed);
      EXPECT_EQ(completions.size(), before);
      EXPECT_EQ(stored["status"], c.status);
      EXPECT_EQ(stored["message"], c.message);
      EXPECT_EQ(stored["checkedAt"], library.clock.load());
      // The count stays at zero even for the reconnecting cases: there the check itself was
      // answered, and just the address was missing.
      EXPECT_EQ(stored["communicationErrors"], 0);
    }
  }
  // The tick hands over the address without fetching the video itself.
  EXPECT_TRUE(library.requests("GET", "/take.mp4").empty());
}

// Once a job has been sent, a refused login no longer fails it as it does before submission. The
// render may still be running, so the error is counted and the next check comes 20 seconds later.
TEST_F(DezeZerivBrowserAdapter, ACheckThatFailsKeepsTheJobInFlight) {
  sent("expired", "r1");
  library.reply("status", ProviderReply::text(401, "{}"));
  EXPECT_FALSE(tick(library.stored("expired")));
  json stored = library.stored("expired");
  EXPECT_EQ(stored["status"], "reconnecting");
  EXPECT_EQ(stored["message"], std::string("Reconnecting to DezeZeriv Studio: ") + vb::NativeDezeZerivBrowser::loginExpired);
  EXPECT_EQ(stored["communicationErrors"], 1);
  EXPECT_EQ(stored["nextCheckAt"], library.clock.load() + 20);

  // A job halted while its look-up is in flight is left as the halt wrote it.
  sent("halted", "r2");
  // The answer is a finished render with an https address, which would normally go to completion,
  // so the halt alone must hold it back.
  library.reply("status", ProviderReply::json(200, {{"status", "completed"}, {"result_url", "https://cdn/x.mp4"}}));
  library.hook([&](const ProviderRequest& request) -> std::optional<ProviderReply> {
    // The halt is written after tick received its copy of the job, so it is noticed only if the
    // stored job is read again once the answer is in.
    if (request.path.starts_with("/request/")) vb::updateRender(*library.engine, "halted", {{"haltedAt", 1.0}});
    return std::nullopt;
  });
  auto& completions = library.recordCompletions();
  const json before = library.stored("halted");
  EXPECT_FALSE(tick(before));
  stored = library.stored("halted");
  // No checkedAt means that the outcome of the look-up was dropped whole, not partly merged into
  // the halted job.
  EXPECT_FALSE(stored.contains("checkedAt"));
  EXPECT_EQ(stored["status"], "queued");
  EXPECT_TRUE(completions.empty());
}

}  // namespace
