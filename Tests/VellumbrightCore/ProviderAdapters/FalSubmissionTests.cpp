#include "VellumbrightCore/ProviderAdapters/FalSubmission.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ProviderAdapters/ProviderAdapterLibrary.hpp"
#include "VellumbrightCore/ProviderAdapters/RawProviderServer.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPump.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vb::NativeFal;
using vb::test::ProviderReply;
using vb::test::ProviderRequest;
using vb::test::RawAnswer;
using vb::test::RawRequest;

const char* const imagePath = "/bytedance/seedance-2.0/image-to-video";
const char* const referencePath = "/bytedance/seedance-2.0/reference-to-video";
const char* const preparing = "Preparing the take’s pictures and audio for fal.";
const char* const preparationFailed = "Preparing the take for fal failed before anything was submitted: ";
const char* const modelGone = "This render’s fal model is no longer available. Render the take again.";
const char* const notConfirmed =
    " fal can’t confirm whether the take was accepted, so it is not sent again; check your fal dashboard, then "
    "render the take again if needed.";
const char* const noRequestID =
    "fal accepted the take but returned no request ID. Check your fal dashboard; Vellumbright will not resubmit.";
constexpr std::size_t mebibyte = 1'048'576;

struct InstalledGate {
  explicit InstalledGate(vb::NativeMeter::Gate gate) { vb::NativeMeter::setGate(std::move(gate)); }
  ~InstalledGate() { vb::NativeMeter::setGate(std::nullopt); }
  InstalledGate(const InstalledGate&) = delete;
  InstalledGate& operator=(const InstalledGate&) = delete;
};

// A take on fal's Seedance 2.0 that starts from its keyframe.
json keyframePlan(const json& extra = json::object()) {
  json plan = {{"provider", "fal"},
               {"model", "fal/seedance-2.0"},
               {"prompt", "A lighthouse at dawn."},
               {"duration", 5.0},
               {"billedSeconds", 5},
               {"resolution", "720p"},
               {"keyframe", {{"file", "key.png"}, {"kind", "keyframe"}}}};
  plan.update(extra);
  return plan;
}

json waitingJob(vb::test::ProviderAdapterLibrary& library, const std::string& id, const json& plan) {
  const json job = {{"_id", id},
                    {"kind", "render"},
                    {"chapter", vb::test::chapterA},
                    {"take", "take-1"},
                    {"runID", "run-1"},
                    {"title", "Take 1"},
                    {"status", "waiting"},
                    {"target", "server:fal"},
                    {"createdAt", library.clock.load()},
                    {"plan", plan}};
  library.insert(job);
  return job;
}

class FalSubmission : public ::testing::Test {
 protected:
  FalSubmission() : server(library.serverEntry("fal")) {
    library.answerWith([this](const ProviderRequest& request) {
      if (request.method == "POST" && queueAnswer) return queueAnswer(request);
      if (request.method == "PUT" && request.path.ends_with("/cancel")) return ProviderReply::json(200, {{"status", "CANCELLATION_REQUESTED"}});
      return ProviderReply::json(200, {{"request_id", "r1"}});
    });
    media("key.png", "opening picture");
  }

  json waiting(const std::string& id, const json& plan) { return waitingJob(library, id, plan); }
  void submit(const json& job) { vb::submitFal(*library.engine, job, server, library.transport()); }
  void submit(const json& job, const vb::NativeRenderTransport& transport) {
    vb::submitFal(*library.engine, job, server, transport);
  }

  fs::path media(const std::string& name, const std::string& bytes) {
    const fs::path file = library.dir.path() / vb::test::chapterA / "media" / name;
    vb::test::writeFile(file, bytes);
    return file;
  }
  fs::path stageFolder() const { return library.dir.path() / "VellumbrightStage" / vb::test::chapterA / "references"; }

  std::vector<ProviderRequest> posts() {
    std::vector<ProviderRequest> found;
    for (auto& request : library.requests())
      if (request.method == "POST") found.push_back(request);
    return found;
  }

  vb::test::ProviderAdapterLibrary library;
  vb::NativeRenderServer server;
  std::function<ProviderReply(const ProviderRequest&)> queueAnswer;
};

TEST_F(FalSubmission, ModelAndKeyAreCheckedBeforeTheGate) {
  struct Case {
    const char* name;
    json plan;
    std::optional<std::string> key;
    std::string message;
  };
  const std::string missingKey = vb::NativeProviderKey::missingMessage("fal", "Rendering with fal");
  const std::vector<Case> cases = {
      {"a model no longer offered", keyframePlan({{"model", "fal/seedance-1.0"}}), "fal-key", modelGone},
      {"a blank key", keyframePlan(), "   ", missingKey},
      {"no key", keyframePlan(), std::nullopt, missingKey},
  };
  int gateCalls = 0;
  InstalledGate gate([&](const vb::NativeCallGate&) { ++gateCalls; });
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const vb::NativeRenderTransport transport({}, {}, [&](const std::string&) { return c.key; });
    const json job = waiting("m" + std::to_string(++n), c.plan);
    submit(job, transport);
    const json now = library.stored(job["_id"]);
    EXPECT_EQ(now["status"], "failed");
    EXPECT_EQ(now["message"], c.message);
    EXPECT_FALSE(now.contains("serverID"));
  }
  EXPECT_EQ(gateCalls, 0);
  EXPECT_TRUE(library.requests().empty());

  // A job without its plan is not the submission's to touch.
  json planless = waiting("p1", keyframePlan());
  planless.erase("plan");
  const auto before = library.allJobs();
  submit(planless);
  EXPECT_EQ(library.allJobs(), before);
}

TEST_F(FalSubmission, TheGateIsAskedBeforeAnythingLeaves) {
  std::vector<vb::NativeCallGate> asked;
  InstalledGate gate([&](const vb::NativeCallGate& call) {
    asked.push_back(call);
    throw vb::NativeFailure("Budget reached.");
  });
  // The reference is not even there: the gate comes before any file is looked for.
  submit(waiting("g1", keyframePlan({{"references", json::array({json{{"file", "missing.png"}, {"kind", "character"}}})}})));

  const json now = library.stored("g1");
  EXPECT_EQ(now["status"], "failed");
  EXPECT_EQ(now["message"], "Budget reached.");
  EXPECT_FALSE(now.contains("serverID"));
  EXPECT_TRUE(library.requests().empty());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].step, vb::NativeCostStep::video);
  EXPECT_EQ(asked[0].context,
            (vb::NativeMeterContext{std::nullopt, vb::test::chapterA, "take-1", "run-1", vb::NativeCostStep::video}));
}

TEST_F(FalSubmission, MediaTravelInsideTheBodyUpToTheirLimits) {
  fs::create_directories(stageFolder());
  const fs::path video = stageFolder() / "take-1.mp4";
  vb::test::writeFile(video, std::string(50 * mebibyte, 'v'));
  const fs::path bigVideo = stageFolder() / "take-2.mp4";
  vb::test::writeFile(bigVideo, std::string(50 * mebibyte + 1, 'v'));
  vb::test::TempDir elsewhere;
  const fs::path outside = elsewhere / "secret.mp4";
  vb::test::writeFile(outside, "SECRET-MOVIE-BYTES");
  media("x.ogg", "ogg bytes");

  struct Case {
    const char* name;
    std::size_t keySize;
    json extra;
    std::optional<std::string> failure;  // none: sent
    std::string inBody;
  };
  const std::vector<Case> cases = {
      {"a picture of exactly 30 MB", 30 * mebibyte, json::object(), std::nullopt, "data:image/png;base64,"},
      {"one byte more", 30 * mebibyte + 1, json::object(), "key.png is over fal’s 30 MB limit.", ""},
      {"a stage video of exactly 50 MB", 16, {{"video", video.string()}}, std::nullopt, "data:video/mp4;base64,"},
      {"one byte more of video", 16, {{"video", bigVideo.string()}}, "stage.mp4 is over fal’s 50 MB limit.", ""},
      {"a stage video from elsewhere", 16, {{"video", outside.string()}}, "Media is missing or unsafe.", ""},
      {"a picture fal does not take", 16, {{"references", json::array({json{{"file", "x.ogg"}}})}},
       "fal accepts JPEG, PNG or WebP pictures, WAV or MP3 audio and MP4 video; x.ogg is neither.", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    media("key.png", std::string(c.keySize, 'k'));
    const std::size_t before = posts().size();
    const std::string id = "s" + std::to_string(++n);
    submit(waiting(id, keyframePlan(c.extra)));
    const json now = library.stored(id);
    if (c.failure) {
      EXPECT_EQ(now["status"], "failed");
      EXPECT_EQ(now["message"], preparationFailed + *c.failure);
      EXPECT_FALSE(now.contains("clientRef"));
      EXPECT_EQ(posts().size(), before);
    } else {
      EXPECT_EQ(now["status"], "queued");
      const auto sent = posts();
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_NE(sent.back().body.find(c.inBody), std::string::npos);
    }
  }
  for (const auto& request : library.requests())
    EXPECT_EQ(request.body.find("SECRET-MOVIE-BYTES"), std::string::npos);
}

TEST_F(FalSubmission, PictureModeSendsOnlyItsPictures) {
  media("ref1.png", "first reference");
  media("end.png", "closing picture");
  vb::test::speakTake(library.dir.path() / vb::test::chapterA / "media" / "take.wav", "Dawn.");
  struct Case {
    const char* name;
    json plan;
    std::string path;
    std::vector<std::string> keys;  // the data addresses of the body
  };
  json pictureOnly = keyframePlan({{"endKeyframe", {{"file", "end.png"}}}});
  const std::vector<Case> cases = {
      {"opening and closing picture", pictureOnly, imagePath, {"end_image_url", "image_url"}},
      {"references, audio and the keyframe",
       keyframePlan({{"references", json::array({json{{"file", "ref1.png"}}})}, {"useAudio", true}, {"sourceClip", "take.wav"}}),
       referencePath, {"audio_urls", "image_urls"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    submit(waiting(id, c.plan));
    const auto sent = posts();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().path, c.path);
    const json body = json::parse(sent.back().body);
    std::vector<std::string> keys;
    for (const auto& [name, value] : body.items())
      if (value.dump().find("data:") != std::string::npos) keys.push_back(name);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(sent.back().header("Authorization"), "Key fal-key");
    EXPECT_EQ(library.stored(id)["serverID"], "fal");
  }
  // The audio is a WAV of the billed seconds.
  const json body = json::parse(posts().back().body);
  const std::string audio = body["audio_urls"][0];
  ASSERT_EQ(audio.rfind("data:audio/wav;base64,", 0), 0u);
}

// The take's audio goes as a WAV of the seconds fal bills: the plan's billed seconds, else its
// duration rounded up within the model's range (4 to 15 seconds for Seedance 2.0).
TEST_F(FalSubmission, TheTakeAudioLastsItsBilledSeconds) {
  vb::test::speakTake(library.dir.path() / vb::test::chapterA / "media" / "take.wav", "Dawn.");
  struct Case {
    const char* name;
    json plan;
    double seconds;
  };
  json unbilled = keyframePlan({{"useAudio", true}, {"sourceClip", "take.wav"}, {"duration", 5.2}});
  unbilled.erase("billedSeconds");
  json shortTake = unbilled;
  shortTake["duration"] = 2.0;
  const std::vector<Case> cases = {
      {"billed seconds", keyframePlan({{"useAudio", true}, {"sourceClip", "take.wav"}, {"billedSeconds", 7}}), 7},
      {"a duration just past a whole second", unbilled, 6},
      {"a take shorter than the model renders", shortTake, 4},
  };
  vb::test::TempDir work;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    submit(waiting("w" + std::to_string(++n), c.plan));
    const auto sent = posts();
    ASSERT_FALSE(sent.empty());
    const std::string address = json::parse(sent.back().body)["audio_urls"][0];
    const std::string prefix = "data:audio/wav;base64,";
    ASSERT_EQ(address.rfind(prefix, 0), 0u);
    const auto wav = vb::platform::Crypto::base64Decode(std::string_view(address).substr(prefix.size()));
    ASSERT_TRUE(wav.has_value());
    const fs::path file = work / ("take-" + std::to_string(n) + ".wav");
    vb::test::writeFile(file, *wav);
    EXPECT_NEAR(std::stod(vb::test::probeMedia(file)["format"]["duration"].get<std::string>()), c.seconds, 0.05);
  }
}

TEST_F(FalSubmission, EveryAnswerIsRecorded) {
  struct Case {
    const char* name;
    ProviderReply reply;
    std::string status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"credit", ProviderReply::text(403, ""), "failed",
       "fal returned HTTP 403. Add credit to your fal account (or check the key), then render the take again."},
      {"refused", ProviderReply::json(422, {{"detail", "bad size"}}), "failed", "fal returned HTTP 422: bad size."},
      {"busy", ProviderReply::text(503, ""), "submission_unknown", std::string("fal returned HTTP 503.") + notConfirmed},
      {"rate limited", ProviderReply::text(429, ""), "submission_unknown",
       std::string("fal returned HTTP 429.") + notConfirmed},
      {"no request id", ProviderReply::text(200, "{}"), "submission_unknown", noRequestID},
      {"a number for an id", ProviderReply::json(200, {{"request_id", 7}}), "submission_unknown", noRequestID},
      {"not JSON", ProviderReply::text(200, "<html>"), "submission_unknown", noRequestID},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queueAnswer = [&](const ProviderRequest&) { return c.reply; };
    const std::size_t before = posts().size();
    const std::string id = "a" + std::to_string(++n);
    submit(waiting(id, keyframePlan()));
    EXPECT_EQ(posts().size(), before + 1);
    const json now = library.stored(id);
    EXPECT_EQ(now["status"], c.status);
    EXPECT_EQ(now["message"], c.message);
    EXPECT_EQ(now["clientRef"], id);
    EXPECT_FALSE(now.contains("communicationErrors"));
    EXPECT_FALSE(now.contains("nextCheckAt"));
    EXPECT_FALSE(now.contains("promptId"));
  }
}

TEST_F(FalSubmission, AnAcceptedRequestKeepsItsAddresses) {
  struct Case {
    const char* name;
    json reply;
    json falRequest;
  };
  const std::vector<Case> cases = {
      {"defaults from the id", {{"request_id", "r1"}},
       {{"statusURL", "/bytedance/seedance-2.0/requests/r1/status"},
        {"responseURL", "/bytedance/seedance-2.0/requests/r1"},
        {"cancelURL", "/bytedance/seedance-2.0/requests/r1/cancel"}}},
      {"an id that would climb out of the path", {{"request_id", "../x"}},
       {{"statusURL", "/bytedance/seedance-2.0/requests/%2E%2E%2Fx/status"},
        {"responseURL", "/bytedance/seedance-2.0/requests/%2E%2E%2Fx"},
        {"cancelURL", "/bytedance/seedance-2.0/requests/%2E%2E%2Fx/cancel"}}},
      {"fal's own addresses as given",
       {{"request_id", "r2"},
        {"status_url", "https://queue.fal.run/a/b/requests/r2/status"},
        {"response_url", "https://queue.fal.run/a/b/requests/r2"},
        {"cancel_url", "https://queue.fal.run/a/b/requests/r2/cancel"}},
       {{"statusURL", "https://queue.fal.run/a/b/requests/r2/status"},
        {"responseURL", "https://queue.fal.run/a/b/requests/r2"},
        {"cancelURL", "https://queue.fal.run/a/b/requests/r2/cancel"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queueAnswer = [&](const ProviderRequest&) { return ProviderReply::json(200, c.reply); };
    const std::size_t before = posts().size();
    const std::string id = "q" + std::to_string(++n);
    submit(waiting(id, keyframePlan()));
    EXPECT_EQ(posts().size(), before + 1);
    const json now = library.stored(id);
    EXPECT_EQ(now["status"], "queued");
    EXPECT_EQ(now["message"], "Submitted to fal · Seedance 2.0 720p.");
    EXPECT_EQ(now["promptId"], c.reply["request_id"]);
    EXPECT_EQ(now["falRequest"], c.falRequest);
    EXPECT_EQ(now["communicationErrors"], 0);
    EXPECT_TRUE(now["communicationErrors"].is_number_integer());
    EXPECT_EQ(now["nextCheckAt"], 0);
    EXPECT_TRUE(now["nextCheckAt"].is_number_integer());
    EXPECT_EQ(now["submittedAt"], library.clock.load());
  }

  // A job that was submitted before keeps its first submission time.
  queueAnswer = [](const ProviderRequest&) { return ProviderReply::json(200, {{"request_id", "r3"}}); };
  json earlier = waiting("q9", keyframePlan());
  vb::updateRender(*library.engine, "q9", {{"submittedAt", 12.5}});
  submit(earlier);
  EXPECT_EQ(library.stored("q9")["submittedAt"], 12.5);
}

TEST_F(FalSubmission, TheJobIsSavedAsSubmittingBeforeItIsSent) {
  std::optional<json> seen;
  queueAnswer = [&](const ProviderRequest&) {
    vb::NativeEngine reader("vellumbright_desktop", library.dir.path());
    reader.connectReadOnly(false);
    auto found = vb::queueJobs(reader, {{"_id", "b1"}});
    if (!found.empty()) seen = found.front();
    reader.close();
    return ProviderReply::json(200, {{"request_id", "r1"}});
  };
  submit(waiting("b1", keyframePlan()));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["status"], "submitting");
  EXPECT_EQ((*seen)["clientRef"], "b1");
  EXPECT_EQ((*seen)["message"], "Submitting to fal once.");
  EXPECT_EQ((*seen)["serverID"], "fal");
}

TEST_F(FalSubmission, AStopDuringPreparationSendsNothing) {
  media("ref1.png", "first reference");
  struct Case {
    const char* name;
    json change;
  };
  const std::vector<Case> cases = {
      {"cancellation requested", {{"cancelRequested", true}}},
      {"halted", {{"haltedAt", 1.0}}},
      {"archived", {{"archivedAt", 1.0}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "l" + std::to_string(++n);
    // The gate is the last thing that runs before the preparation: the user acts meanwhile.
    InstalledGate gate([&](const vb::NativeCallGate&) { vb::updateRender(*library.engine, id, c.change); });
    submit(waiting(id, keyframePlan()));
    const json now = library.stored(id);
    EXPECT_EQ(now["status"], "waiting");
    EXPECT_EQ(now["message"], preparing);
    EXPECT_FALSE(now.contains("clientRef"));
  }
  EXPECT_TRUE(posts().empty());
}

TEST_F(FalSubmission, AStopWhileThePostIsInFlightCancelsAtFal) {
  struct Case {
    const char* name;
    json change;
    std::string status;
    bool halted;
  };
  const std::vector<Case> cases = {
      {"cancellation requested", {{"cancelRequested", true}}, "cancel_requested", false},
      {"halted", {{"haltedAt", 1.0}}, "halted", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "c" + std::to_string(++n);
    const std::size_t cancelsBefore = library.requests("PUT", "/bytedance/seedance-2.0/requests/r1/cancel").size();
    queueAnswer = [&](const ProviderRequest&) {
      vb::updateRender(*library.engine, id, c.change);
      return ProviderReply::json(200, {{"request_id", "r1"}});
    };
    submit(waiting(id, keyframePlan()));
    const json now = library.stored(id);
    EXPECT_EQ(now["status"], c.status);
    EXPECT_EQ(now["promptId"], "r1");
    EXPECT_EQ(library.requests("PUT", "/bytedance/seedance-2.0/requests/r1/cancel").size(), cancelsBefore + 1);
    EXPECT_EQ(now["message"], "Late submission acknowledged; cancellation requested");
    EXPECT_EQ(now["cancellationSentAt"], library.clock.load());
    if (c.halted) EXPECT_EQ(now["haltCancellation"], "cancellation requested");
    else EXPECT_FALSE(now.contains("haltCancellation"));
  }
}

// The whole way, through the queue and the production transport: fal's queue is played on plain
// sockets so the one POST can be read whole and then lost.
class FalSentOnce : public ::testing::TestWithParam<bool> {
 protected:
  FalSentOnce() : fal([this](const RawRequest& request) { return play(request); }) {
    NativeFal::base.set(fal.base());
    vb::test::writeFile(library.dir.path() / vb::test::chapterA / "media" / "key.png", "opening picture");
  }

  bool dropsTheAnswer() const { return GetParam(); }

  RawAnswer play(const RawRequest& request) {
    if (request.method == "POST") return dropsTheAnswer() ? RawAnswer::closeUnanswered() : RawAnswer::json(503, json::object());
    return RawAnswer::json(200, {{"status", "IN_QUEUE"}});
  }

  void pass() {
    vb::pumpRenderQueue(*library.engine, library.configuration, library.transport());
    vb::waitForRenderWorkers(*library.engine);
  }

  vb::test::ProviderAdapterLibrary library;
  vb::test::RawProviderServer fal;  // stops before what its answers use
};

TEST_P(FalSentOnce, ALostAnswerIsNeverSentAgain) {
  waitingJob(library, "j1", keyframePlan());
  // A connection to fal's host that the transport keeps, and would reuse: the second look goes
  // over the first one's connection.
  vb::platform::HttpRequest probe;
  probe.url = fal.base() + "/probe";
  for (int i = 0; i < 2; ++i) ASSERT_EQ(library.transport().fetch(probe, {}).second, 200);
  const auto probes = fal.requests("GET", "/probe");
  ASSERT_EQ(probes.size(), 2u);
  ASSERT_EQ(probes[0].connection, probes[1].connection);

  pass();
  ASSERT_EQ(fal.requests("POST", imagePath).size(), 1u);
  const json first = library.stored("j1");
  EXPECT_EQ(first["status"], "submission_unknown");
  EXPECT_EQ(first["clientRef"], "j1");
  const std::string message = first["message"];
  if (dropsTheAnswer()) {
    EXPECT_TRUE(message.starts_with("The answer from fal was lost (")) << message;
    EXPECT_TRUE(message.ends_with(std::string(").") + notConfirmed)) << message;
  } else {
    EXPECT_EQ(message, std::string("fal returned HTTP 503.") + notConfirmed);
  }

  for (int i = 0; i < 20; ++i) {
    library.clock = library.clock.load() + 150;
    pass();
  }
  library.engine->close();
  library.engine->connect();
  for (int i = 0; i < 5; ++i) {
    library.clock = library.clock.load() + 150;
    pass();
  }
  EXPECT_EQ(fal.requests("POST", imagePath).size(), 1u);
  const json now = library.stored("j1");
  EXPECT_EQ(now["status"], first["status"]);
  EXPECT_EQ(now["message"], first["message"]);
}

INSTANTIATE_TEST_SUITE_P(AnswerLost, FalSentOnce, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? std::string("ConnectionClosed") : std::string("ServerError");
});

}  // namespace
