/*
 * Runs takes through the Higgsfield submission against local servers that play the provider, then
 * checks which requests left and what the job record says afterwards. Most tests store a waiting
 * job, submit it through the fixture and read it back by its id; the gate and the answers to the
 * estimate and the generation request are where a test steps in midway. The order being held to is
 * model and key, gate, uploads, estimate, saved request, generation request. The last suite goes
 * through the render queue pump instead, loses the answer to a paid request and follows the job
 * until it is queued under the provider's id.
 */
#include "VellumbrightCore/ProviderAdapters/HiggsfieldSubmission.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ProviderAdapters/ProviderAdapterLibrary.hpp"
#include "VellumbrightCore/ProviderAdapters/RawProviderServer.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPump.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vb::NativeHiggsfield;
using vb::test::ProviderReply;
using vb::test::ProviderRequest;
using vb::test::RawAnswer;
using vb::test::RawRequest;

// The three model paths are compared with the path of the generation request. With "/estimate" in
// front, the same path is where the price is asked.
const char* const referencePath = "/bytedance/seedance-2.0/reference-to-video";
const char* const imagePath = "/bytedance/seedance-2.0/image-to-video";
const char* const klingPath = "/kling-video/v3.0/pro/image-to-video";
const char* const uploading = "Uploading the take’s pictures and audio to Higgsfield.";
// A prefix: the reason for the failed upload follows directly, so tests compare the whole message
// as this text plus the reason.
const char* const uploadFailed = "Uploading to Higgsfield failed before anything was submitted: ";
const char* const modelGone = "This render’s Higgsfield model is no longer available. Render the take again.";
const char* const submitting = "Submitting to Higgsfield once; the request key is saved for recovery.";
// Compared as an ending, so the part of the message that comes before it is left open.
const char* const resentTail = ". It is sent again with the same request key, so Higgsfield will not render it twice.";

// The meter's gate for one test.
struct InstalledGate {
  // The gate is set through a static function and outlives the test body unless it is removed.
  // Clearing it in the destructor keeps a later submission from calling a lambda whose captured
  // locals are gone, also when an ASSERT leaves the test early.
  explicit InstalledGate(vb::NativeMeter::Gate gate) { vb::NativeMeter::setGate(std::move(gate)); }
  ~InstalledGate() { vb::NativeMeter::setGate(std::nullopt); }
  // A copy would clear the gate in its own destructor while the original is still in scope.
  InstalledGate(const InstalledGate&) = delete;
  InstalledGate& operator=(const InstalledGate&) = delete;
};

// A take on Higgsfield's Seedance 2.0 that starts from its keyframe.
json keyframePlan(const json& extra = json::object()) {
  json plan = {{"provider", "higgsfield"},
               {"model", "seedance-2.0"},
               {"prompt", "A lighthouse at dawn."},
               {"duration", 5.0},
               {"resolution", "720p"},
               {"keyframe", {{"file", "key.png"}, {"kind", "keyframe"}}}};
  // Keys in extra replace those of the base plan at the top level, and nested objects are swapped
  // whole: {"model": "kling-3.0"} changes the model and leaves the keyframe in place. A key cannot
  // be removed this way.
  plan.update(extra);
  return plan;
}

class HiggsfieldSubmission : public ::testing::Test {
 protected:
  HiggsfieldSubmission() : server(library.serverEntry("higgsfield")) {
    // The handler refers to this fixture, so an answer set by a test later on takes effect without
    // installing a new handler.
    library.answerWith([this](const ProviderRequest& request) { return play(request); });
    // keyframePlan names key.png, so the picture has to exist for a plain plan to get through its
    // uploads.
    media("key.png", "opening picture");
  }

  // Higgsfield as it answers a take that goes well: upload addresses on the test server, the
  // files stored there, a price, and an accepted render.
  ProviderReply play(const ProviderRequest& request) {
    if (request.path == "/files/generate-upload-url") {
      const std::string n = std::to_string(++uploadAddresses);
      return ProviderReply::json(200, {{"upload_url", library.root() + "/store/" + n},
                                       {"public_url", "https://cdn.example/" + n}});
    }
    if (request.method == "PUT") return ProviderReply::text(200, "");
    // The submission is waiting for this answer after its uploads and before the generation
    // request, so a test can use estimateAnswer to change the job at exactly that point.
    if (request.path.rfind("/estimate/", 0) == 0) return estimateAnswer ? estimateAnswer(request) : ProviderReply::json(200, {{"usd", 0.84}});
    // Whatever matched nothing above is taken for a generation request.
    return generationAnswer ? generationAnswer(request) : ProviderReply::json(200, {{"request_id", "r1"}});
  }

  // Stores the job and hands back the same content, since the submission takes the job as an
  // argument while the tests judge it by the stored record. The chapter, take and run given here
  // are what the gate is later expected to be told.
  json waiting(const std::string& id, const json& plan) {
    const json job = {{"_id", id},
                      {"kind", "render"},
                      {"chapter", vb::test::chapterA},
                      {"take", "take-1"},
                      {"runID", "run-1"},
                      {"title", "Take 1"},
                      {"status", "waiting"},
                      {"target", "server:higgsfield"},
                      {"createdAt", library.clock.load()},
                      {"plan", plan}};
    library.insert(job);
    return job;
  }
  // The submission runs on the calling thread, so the stored job can be read as soon as this
  // returns.
  void submit(const json& job) { vb::submitHiggsfield(*library.engine, job, server, library.transport()); }
  void submit(const json& job, const vb::NativeRenderTransport& transport) {
    vb::submitHiggsfield(*library.engine, job, server, transport);
  }

  // Writes where a plan's bare file names are looked up, the media folder of the chapter. Writing
  // the file is enough to make a name such as "end.png" usable in a plan.
  fs::path media(const std::string& name, const std::string& bytes) {
    const fs::path file = library.dir.path() / vb::test::chapterA / "media" / name;
    vb::test::writeFile(file, bytes);
    return file;
  }
  // A plan's "video" is a full path rather than a bare name, and this is the folder from which
  // such a file is accepted.
  fs::path stageFolder() const { return library.dir.path() / "VellumbrightStage" / vb::test::chapterA / "references"; }

  // The generation requests: every POST but uploads and estimates.
  std::vector<ProviderRequest> generations() {
    // Reads the whole log anew at each call. The log grows throughout a test, so tests that submit
    // several jobs compare with a count taken before.
    std::vector<ProviderRequest> found;
    for (auto& request : library.requests())
      if (request.method == "POST" && request.path.rfind("/files/", 0) != 0 && request.path.rfind("/estimate/", 0) != 0)
        found.push_back(request);
    return found;
  }
  std::vector<ProviderRequest> stored() {
    std::vector<ProviderRequest> found;
    for (auto& request : library.requests())
      if (request.method == "PUT") found.push_back(request);
    return found;
  }
  // Bodies come in the order in which they were stored, so within a fresh fixture entry i belongs
  // to /store/(i + 1).
  std::vector<std::string> storedBodies() {
    std::vector<std::string> bodies;
    for (auto& request : stored()) bodies.push_back(request.body);
    return bodies;
  }

  // The server entry is taken from the library during construction, so library has to stay
  // declared before server.
  vb::test::ProviderAdapterLibrary library;
  vb::NativeRenderServer server;
  std::atomic<int> uploadAddresses{0};
  // Both hooks are empty unless a test sets them; play then answers with a price of 0.84 and an
  // accepted render r1.
  std::function<ProviderReply(const ProviderRequest&)> estimateAnswer;
  std::function<ProviderReply(const ProviderRequest&)> generationAnswer;
};

TEST_F(HiggsfieldSubmission, ModelAndKeyAreCheckedBeforeTheGate) {
  struct Case {
    const char* name;
    json plan;
    std::optional<std::string> key;
    std::string message;
    // Tells whether the key lookup was reached. It separates a refusal over the model, which comes
    // first, from one over the key.
    bool keyAsked;
  };
  json modelless = keyframePlan();
  // Erased by hand because keyframePlan can add or replace keys but not take one out.
  modelless.erase("model");
  const std::vector<Case> cases = {
      {"no model", modelless, "key-id:key-secret", modelGone, false},
      {"a model no longer offered", keyframePlan({{"model", "seedance-1.0"}}), "key-id:key-secret", modelGone, false},
      {"a key without a colon", keyframePlan(), "abcdef",
       "The Higgsfield key must be the key ID and secret joined by a colon (KEY_ID:KEY_SECRET). Update it in "
       "Settings → Connections.",
       true},
  };
  int gateCalls = 0;
  InstalledGate gate([&](const vb::NativeCallGate&) { ++gateCalls; });
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    // Replaces the key lookup with one that counts its calls and returns the key of the case.
    const vb::NativeRenderTransport transport({}, {}, [&](const std::string&) {
      ++asked;
      return c.key;
    });
    const json job = waiting("m" + std::to_string(++n), c.plan);
    submit(job, transport);
    const json now = library.stored(job["_id"]);
    EXPECT_EQ(now["status"], "failed");
    EXPECT_EQ(now["message"], c.message);
    // Checks whether the key was asked for, not how often, so reading it more than once would
    // still pass.
    EXPECT_EQ(asked > 0, c.keyAsked);
  }
  EXPECT_EQ(gateCalls, 0);
  EXPECT_TRUE(library.requests().empty());

  // A job without its plan is not the submission's to touch.
  json planless = waiting("p1", keyframePlan());
  // The plan is missing just from the copy that is handed in. The stored record keeps its plan,
  // and comparing all jobs before and after shows any write to it.
  planless.erase("plan");
  const auto before = library.allJobs();
  int asked = 0;
  EXPECT_NO_THROW(submit(planless, vb::NativeRenderTransport({}, {}, [&](const std::string&) {
                           ++asked;
                           return std::optional<std::string>("key-id:key-secret");
                         })));
  EXPECT_EQ(library.allJobs(), before);
  EXPECT_EQ(asked, 0);

  // A keyring that cannot be read is the caller's to report; the job is not touched.
  const json locked = waiting("k1", keyframePlan());
  const auto unread = library.allJobs();
  // Makes the key lookup throw. Unlike a badly formed key, which marks the job failed, this error
  // has to come out of submit unchanged, since nothing is wrong with the job itself.
  library.credentialFailure = "The keyring is locked.";
  EXPECT_EQ(vb::test::failureMessage([&] { submit(locked); }), "The keyring is locked.");
  library.credentialFailure.reset();
  EXPECT_EQ(library.allJobs(), unread);
  EXPECT_EQ(gateCalls, 0);
  EXPECT_TRUE(library.requests().empty());
}

TEST_F(HiggsfieldSubmission, TheGateIsAskedBeforeAnythingLeaves) {
  std::vector<vb::NativeCallGate> asked;
  InstalledGate gate([&](const vb::NativeCallGate& call) {
    asked.push_back(call);
    // Throwing is how a gate refuses a call. The text becomes the job's message as it stands,
    // without the prefix used for failed uploads.
    throw vb::NativeFailure("Budget reached.");
  });
  // The reference is not even there: the gate comes before any file is looked for.
  const json job = waiting("g1", keyframePlan({{"references", json::array({json{{"file", "missing.png"}, {"kind", "character"}}})}}));
  submit(job);

  const json now = library.stored("g1");
  EXPECT_EQ(now["status"], "failed");
  EXPECT_EQ(now["message"], "Budget reached.");
  // A refused job must not look as if it had been handed to a server.
  EXPECT_FALSE(now.contains("serverID"));
  EXPECT_TRUE(library.requests().empty());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].provider, "Higgsfield");
  // The gate is told the route, not the plan's short model name. Because the plan has a reference,
  // that is the reference route, and substr(1) drops its leading slash.
  EXPECT_EQ(asked[0].model, std::string(referencePath).substr(1));
  EXPECT_EQ(asked[0].step, vb::NativeCostStep::video);
  // Chapter, take and run come from the job, so a cost can be traced back to the take it was for.
  EXPECT_EQ(asked[0].context,
            (vb::NativeMeterContext{std::nullopt, vb::test::chapterA, "take-1", "run-1", vb::NativeCostStep::video}));
}

TEST_F(HiggsfieldSubmission, TheLibraryIsNotHeldWhileTheGateWaits) {
  std::promise<void> entered;
  std::promise<void> answered;
  // The gate blocks on this until the test has finished looking at the library from another
  // thread.
  std::shared_future<void> answer = answered.get_future().share();
  InstalledGate gate([&](const vb::NativeCallGate&) {
    // A promise can be fulfilled once, so a second call of the gate within this submission would
    // throw here.
    entered.set_value();
    answer.wait();
  });
  const json job = waiting("w1", keyframePlan());
  std::thread submission([&] { submit(job); });
  entered.get_future().wait();

  auto other = std::async(std::launch::async, [&] { return library.stored("w1"); });
  // The result is kept rather than asserted at once. An ASSERT returns from the test, and
  // destroying a thread that has not been joined ends the process, so the gate is released and the
  // thread joined first. The 20 seconds merely bound the wait if the library is blocked.
  const bool finished = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  answered.set_value();
  submission.join();
  ASSERT_TRUE(finished) << "another engine operation waited for the gate";
  // This read took place while the gate was still waiting, so the job must not have moved on yet.
  EXPECT_EQ(other.get()["status"], "waiting");
  EXPECT_EQ(library.stored("w1")["status"], "queued");
  EXPECT_EQ(generations().size(), 1u);
}

// The order pinned here is references, opening picture, closing picture, audio, video. It matters
// because a prompt can only refer to pictures by position if their addresses keep the order of the
// plan.
TEST_F(HiggsfieldSubmission, ReferenceUploadsGoOneAfterAnotherInPlanOrder) {
  media("ref1.png", "first reference");
  media("ref2.png", "second reference");
  media("ref3.jpg", "third reference");
  media("end.png", "closing picture");
  vb::test::speakTake(library.dir.path() / vb::test::chapterA / "media" / "take.wav", "Dawn.");
  const fs::path video = stageFolder() / "take-1.mp4";
  fs::create_directories(stageFolder());
  vb::test::makeRenderedClip(video, 1.0);

  const json plan = keyframePlan({{"references",
                                   json::array({json{{"file", "ref1.png"}, {"kind", "character"}, {"name", "Ada"}},
                                                json{{"file", "ref2.png"}, {"kind", "character"}, {"name", "Bo"}},
                                                json{{"file", "ref3.jpg"}, {"kind", "object"}, {"name", "Lamp"}}})},
                                  {"endKeyframe", {{"file", "end.png"}}},
                                  {"useAudio", true},
                                  {"sourceClip", "take.wav"},
                                  {"video", video.string()}});
  submit(waiting("r1", plan));

  // Each file gets its address, then is stored, before the next one is asked for.
  const auto log = library.requests();
  // Seven files with two requests each make 14. The log may be longer because the estimate and the
  // generation request follow.
  ASSERT_GE(log.size(), 14u);
  // Requests come in pairs: for i = 2, entry 4 asks for an address and entry 5 stores the file at
  // /store/3.
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[2 * i].method, "POST");
    EXPECT_EQ(log[2 * i].path, "/files/generate-upload-url");
    EXPECT_EQ(log[2 * i + 1].method, "PUT");
    EXPECT_EQ(log[2 * i + 1].path, "/store/" + std::to_string(i + 1));
  }
  std::vector<std::string> types;
  for (std::size_t i = 0; i < 7; ++i) types.push_back(json::parse(log[2 * i].body).value("content_type", ""));
  EXPECT_EQ(types, (std::vector<std::string>{"image/png", "image/png", "image/jpeg", "image/png", "image/png",
                                             "audio/wav", "video/mp4"}));
  const auto bodies = storedBodies();
  ASSERT_EQ(bodies.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(bodies.begin(), bodies.begin() + 5),
            (std::vector<std::string>{"first reference", "second reference", "third reference", "opening picture",
                                      "closing picture"}));
  // The pictures and the video must arrive byte for byte, but the audio is cut or filled to the
  // billed length, so just the start of its WAV header is compared.
  EXPECT_EQ(bodies[5].substr(0, 4), "RIFF");
  EXPECT_EQ(bodies[6], vb::test::readFile(video));

  const auto sent = generations();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, referencePath);
  const json body = json::parse(sent[0].body);
  // The addresses are numbered in upload order, so these arrays show both that each file went into
  // the right list and that none changed places.
  EXPECT_EQ(body["image_urls"], json::array({"https://cdn.example/1", "https://cdn.example/2", "https://cdn.example/3",
                                             "https://cdn.example/4", "https://cdn.example/5"}));
  EXPECT_EQ(body["audio_urls"], json::array({"https://cdn.example/6"}));
  EXPECT_EQ(body["video_urls"], json::array({"https://cdn.example/7"}));
  const json now = library.stored("r1");
  EXPECT_EQ(now["serverID"], "higgsfield");
  EXPECT_EQ(now["promptId"], "r1");
}

TEST_F(HiggsfieldSubmission, TheRouteDecidesWhichPicturesGo) {
  media("end.png", "closing picture");
  struct Case {
    const char* name;
    json plan;
    std::vector<std::string> stored;
    std::string path;
  };
  // The second and third case use the same model, yet asking for audio moves the take to the
  // reference route. With no source clip there is nothing to upload for it, so the request must go
  // without audio_urls.
  const std::vector<Case> cases = {
      {"Kling takes no closing picture", keyframePlan({{"model", "kling-3.0"}, {"endKeyframe", {{"file", "end.png"}}}}),
       {"opening picture"}, klingPath},
      {"other image models take it", keyframePlan({{"endKeyframe", {{"file", "end.png"}}}}),
       {"opening picture", "closing picture"}, imagePath},
      {"recorded audio without a clip", keyframePlan({{"useAudio", true}}), {"opening picture"}, referencePath},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both counts are taken before submitting, because the log still holds the requests of the
    // earlier cases.
    const std::size_t before = stored().size();
    const std::size_t sentBefore = generations().size();
    const std::string id = "i" + std::to_string(++n);
    submit(waiting(id, c.plan));
    const auto bodies = storedBodies();
    // Skips the uploads of earlier cases and compares what this one stored, in order.
    EXPECT_EQ(std::vector<std::string>(bodies.begin() + static_cast<std::ptrdiff_t>(before), bodies.end()), c.stored);
    const auto sent = generations();
    ASSERT_EQ(sent.size(), sentBefore + 1);
    EXPECT_EQ(sent.back().path, c.path);
    EXPECT_FALSE(json::parse(sent.back().body).contains("audio_urls"));
    EXPECT_EQ(library.stored(id)["status"], "queued");
  }
}

TEST_F(HiggsfieldSubmission, MediaThatCannotGoFailsTheJobBeforeAnythingIsSubmitted) {
  media("clip.webm", "webm bytes");
  vb::test::TempDir elsewhere;
  const fs::path secret = elsewhere / "secret.mp4";
  vb::test::writeFile(secret, "SECRET-MOVIE-BYTES");
  fs::create_directories(stageFolder());
  // The link itself lies in the accepted folder while its target does not, so checking the path as
  // written would let the outside file through.
  fs::create_symlink(secret, stageFolder() / "link.mp4");

  struct Case {
    const char* name;
    json plan;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a clip among the pictures", keyframePlan({{"references", json::array({json{{"file", "clip.webm"}}})}}),
       "Higgsfield accepts JPEG, PNG, WebP or GIF pictures and MP4 video; clip.webm is neither."},
      {"a reference without a file", keyframePlan({{"references", json::array({json{{"kind", "character"}, {"name", "Ada"}}})}}),
       "Unsafe media reference."},
      {"a stage video outside the library", keyframePlan({{"video", secret.string()}}), "Media is missing or unsafe."},
      {"a link in the stage references folder", keyframePlan({{"video", (stageFolder() / "link.mp4").string()}}),
       "Media is missing or unsafe."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "f" + std::to_string(++n);
    submit(waiting(id, c.plan));
    const json now = library.stored(id);
    EXPECT_EQ(now["status"], "failed");
    EXPECT_EQ(now["message"], uploadFailed + c.reason);
    // clientRef is written together with the saved request, so its absence shows that the job did
    // not get as far as sending.
    EXPECT_FALSE(now.contains("clientRef"));
  }
  EXPECT_TRUE(generations().empty());
  // Looks through the uploads too, not just the generation requests: no price may be asked for a
  // take whose media failed, and the bytes of the outside file must not appear in any body.
  for (const auto& request : library.requests()) {
    EXPECT_TRUE(request.path.rfind("/estimate/", 0) != 0) << request.path;
    EXPECT_EQ(request.body.find("SECRET-MOVIE-BYTES"), std::string::npos) << request.path;
  }
}

// The same short recording is used for every case while the expected length runs from 6 to 15
// seconds, so the uploaded length has to come from the plan and not from the clip.
TEST_F(HiggsfieldSubmission, TheAudioLastsTheBilledSeconds) {
  vb::test::speakTake(library.dir.path() / vb::test::chapterA / "media" / "take.wav", "Dawn.");
  struct Case {
    const char* name;
    json plan;
    double seconds;
  };
  // A duration is rounded up to whole seconds with a small tolerance: 7.0005 stays 7, 5.2 becomes
  // 6. 20 is capped at 15, and a planned billedSeconds of 7 wins over a duration of 3.
  const std::vector<Case> cases = {
      {"a millisecond over is not billed", keyframePlan({{"duration", 7.0005}}), 7.0},
      {"a started second is", keyframePlan({{"duration", 5.2}}), 6.0},
      {"longer than the model renders", keyframePlan({{"duration", 20.0}}), 15.0},
      {"the planned billed seconds", keyframePlan({{"duration", 3.0}, {"billedSeconds", 7}}), 7.0},
  };
  vb::test::TempDir work;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json plan = c.plan;
    // Both keys are needed for audio to be uploaded; useAudio without a source clip sends none.
    plan["useAudio"] = true;
    plan["sourceClip"] = "take.wav";
    const std::size_t before = stored().size();
    submit(waiting("a" + std::to_string(++n), plan));
    const auto bodies = storedBodies();
    ASSERT_EQ(bodies.size(), before + 2);  // the keyframe, then the audio
    const fs::path wav = work / ("upload-" + std::to_string(n) + ".wav");
    vb::test::writeFile(wav, bodies.back());
    const json probe = vb::test::probeMedia(wav);
    // The probe reports the duration as a string, hence the conversion before comparing.
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), c.seconds, 0.001);
  }
}

TEST_F(HiggsfieldSubmission, AMissingEstimateNeverHoldsTheRenderBack) {
  vb::NativeRenderTransport refusing = library.transport();
  // Copied out before fetch is replaced. Calling refusing.fetch from inside the new function would
  // call itself.
  const auto production = refusing.fetch;
  refusing.fetch = [production](const vb::platform::HttpRequest& request, std::stop_token stop) {
    vb::platform::HttpRequest changed = request;
    // Nobody listens on port 1: the estimate's connection is refused.
    if (changed.url.find("/estimate/") != std::string::npos) changed.url = "http://127.0.0.1:1/estimate";
    return production(changed, stop);
  };
  struct Case {
    const char* name;
    ProviderReply reply;
    bool refused;
    json cost;
  };
  // An answer counts as a price when the status is good and usd is a number. The 404 carries a
  // valid price and the string "0.84" looks like one, yet both must leave the cost null.
  const std::vector<Case> cases = {
      {"a price", ProviderReply::json(200, {{"usd", 0.84}}), false, 0.84},
      {"not found", ProviderReply::json(404, {{"usd", 0.84}}), false, nullptr},
      {"not JSON", ProviderReply::text(200, "<html>0.84</html>"), false, nullptr},
      {"no price in it", ProviderReply::json(200, {{"usd", "0.84"}}), false, nullptr},
      {"a refused connection", ProviderReply::json(200, {{"usd", 0.84}}), true, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    estimateAnswer = [&](const ProviderRequest&) { return c.reply; };
    const std::size_t before = generations().size();
    const std::string id = "e" + std::to_string(++n);
    submit(waiting(id, keyframePlan()), c.refused ? refusing : library.transport());
    const json now = library.stored(id);
    EXPECT_EQ(now["costUSD"], c.cost);
    // JSON numbers compare equal across integer and floating types, so the type is checked
    // separately.
    EXPECT_EQ(now["costUSD"].type(), c.cost.type());
    // Exactly one more generation request, with or without a price.
    EXPECT_EQ(generations().size(), before + 1);
    EXPECT_EQ(now["status"], "queued");
  }

  // The estimate asks about exactly the request that is then sent.
  const auto estimates = library.requests("POST", std::string("/estimate") + imagePath);
  ASSERT_FALSE(estimates.empty());
  const auto sent = generations();
  EXPECT_EQ(json::parse(estimates.front().body), json::parse(sent.front().body));
  EXPECT_EQ(estimates.front().header("Authorization"), "Key key-id:key-secret");
  // The request key belongs to the paid request. The estimate carries the authorization but not
  // the key.
  EXPECT_FALSE(estimates.front().hasHeader("Idempotency-Key"));
}

TEST_F(HiggsfieldSubmission, TheRequestIsSavedBeforeItIsSent) {
  std::optional<json> seen;
  // The submission is still waiting for this answer, so whatever the reader finds was already
  // stored when the request went out. Without that record, a crash at this moment would leave a
  // paid render that no job knows of.
  generationAnswer = [&](const ProviderRequest&) {
    // A second connection, read-only, as another program would look at the library.
    vb::NativeEngine reader("vellumbright_desktop", library.dir.path());
    reader.connectReadOnly(false);
    auto found = vb::queueJobs(reader, {{"_id", "s1"}});
    if (!found.empty()) seen = found.front();
    reader.close();
    return ProviderReply::json(200, {{"request_id", "r1"}});
  };
  submit(waiting("s1", keyframePlan()));

  const auto sent = generations();
  ASSERT_EQ(sent.size(), 1u);
  // The job's own id serves as the request key, so sending the job again yields the same key
  // without storing a new one.
  EXPECT_EQ(sent[0].header("Idempotency-Key"), "s1");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["status"], "submitting");
  EXPECT_EQ((*seen)["clientRef"], "s1");
  EXPECT_EQ((*seen)["message"], submitting);
  EXPECT_EQ((*seen)["costUSD"], 0.84);
  EXPECT_EQ((*seen)["higgsfieldRequest"]["path"], sent[0].path);
  // The stored body has to match what was sent, because a later attempt repeats the saved request.
  EXPECT_EQ((*seen)["higgsfieldRequest"]["body"], json::parse(sent[0].body));
  // The job is s1 and the answer says r1, so this shows that promptId is taken from the provider's
  // answer.
  EXPECT_EQ(library.stored("s1")["promptId"], "r1");
}

TEST_F(HiggsfieldSubmission, AJobStoppedDuringItsUploadsIsNotSent) {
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
    // The change lands after the uploads, during the last request before the paid one. It passes
    // only if the job is looked at again at that point instead of relying on the copy handed in.
    estimateAnswer = [&](const ProviderRequest&) {
      vb::updateRender(*library.engine, id, c.change);
      return ProviderReply::json(200, {{"usd", 0.84}});
    };
    submit(waiting(id, keyframePlan()));
    const json now = library.stored(id);
    // The stop is not a failure: status and message stay as the uploads left them, and no request
    // is saved that a later pass could send.
    EXPECT_EQ(now["status"], "waiting");
    EXPECT_EQ(now["message"], uploading);
    EXPECT_FALSE(now.contains("clientRef"));
    EXPECT_FALSE(now.contains("higgsfieldRequest"));
  }
  EXPECT_TRUE(generations().empty());
}

TEST_F(HiggsfieldSubmission, AnEngineClosingDuringTheUploadsSendsNothingAndFailsNothing) {
  media("ref1.png", "first reference");
  media("ref2.png", "second reference");
  const json plan = keyframePlan({{"references", json::array({json{{"file", "ref1.png"}}, json{{"file", "ref2.png"}}})}});
  const json job = waiting("c1", plan);
  std::atomic<bool> closed{false};
  library.answerWith([&](const ProviderRequest& request) {
    // Closes the engine once, at the first request for an address; exchange returns true for later
    // ones. The request is still answered normally, so the closing is noticed by the submission
    // and not through a failed upload.
    if (request.path == "/files/generate-upload-url" && !closed.exchange(true)) library.engine->close();
    return play(request);
  });
  submit(job);

  // The file already under way is stored, and the other two uploads of this plan do not start.
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_TRUE(generations().empty());
  EXPECT_TRUE(library.requests("POST", std::string("/estimate") + referencePath).empty());
  // Opened again just to read the record. The job must still be waiting, with the message written
  // before the engine closed.
  library.engine->connect();
  const json now = library.stored("c1");
  EXPECT_EQ(now["status"], "waiting");
  EXPECT_EQ(now["message"], uploading);
}

// The whole way, over the real transport: Higgsfield's API is played on plain sockets so the
// first paid POST can be read whole and then lost; the upload goes to the TLS test server.
class HiggsfieldSentOnce : public ::testing::TestWithParam<bool> {
 protected:
  HiggsfieldSentOnce() : higgsfield([this](const RawRequest& request) { return play(request); }) {
    NativeHiggsfield::base.set(higgsfield.base());
    // This server takes uploads and refuses the rest, so an API call sent here by mistake cannot
    // pass for a success.
    library.answerWith([](const ProviderRequest& request) {
      return request.method == "PUT" ? ProviderReply::text(200, "") : ProviderReply::text(404, "{}");
    });
    vb::test::writeFile(library.dir.path() / vb::test::chapterA / "media" / "key.png", "opening picture");
  }

  // The parameter picks how the answer is lost: true leaves the request open until the client
  // gives up, false closes the connection without a reply.
  bool holdsTheFirstPost() const { return GetParam(); }

  RawAnswer play(const RawRequest& request) {
    if (request.method == "POST" && request.target == "/files/generate-upload-url")
      return RawAnswer::json(200, {{"upload_url", library.root() + "/store/1"}, {"public_url", "https://cdn.example/1"}});
    if (request.method == "POST" && request.target == std::string("/estimate") + imagePath)
      return RawAnswer::json(200, {{"usd", 0.84}});
    if (request.method == "POST" && request.target == imagePath) {
      // Like Higgsfield, a key is rendered once; later requests under it get that render.
      std::lock_guard lock(mutex);
      // insert reports true for a key it has not seen, so the first request under a key is lost
      // and a repeat gets r1. Had the job been sent again under a new key, that request would be
      // lost as well and the key would show up in the set.
      if (keys.insert(request.header("Idempotency-Key")).second)
        return holdsTheFirstPost() ? RawAnswer::holdUnanswered() : RawAnswer::closeUnanswered();
      return RawAnswer::json(200, {{"request_id", "r1"}});
    }
    // The render stays queued at the provider, so the job can be followed for many passes without
    // finishing.
    if (request.method == "GET" && request.target == "/requests/r1/status")
      return RawAnswer::json(200, {{"status", "queued"}});
    return RawAnswer::json(404, json::object());
  }

  // The production transport with the user's key; a held request gives up after 0.3 s.
  vb::NativeRenderTransport transport() {
    vb::NativeRenderTransport made = library.transport();
    if (holdsTheFirstPost()) {
      const auto production = made.fetch;
      made.fetch = [production](const vb::platform::HttpRequest& request, std::stop_token stop) {
        vb::platform::HttpRequest changed = request;
        for (const auto& [name, value] : changed.headers)
          if (name == "Idempotency-Key") changed.timeout = 0.3;
        return production(changed, stop);
      };
    }
    return made;
  }

  // Waits for the workers the pump started, so the job record and the request log are settled when
  // this returns.
  void pass() {
    vb::pumpRenderQueue(*library.engine, library.configuration, transport());
    vb::waitForRenderWorkers(*library.engine);
  }
  void passLater() {
    // Moves the library's clock on by 150 instead of sleeping, which lets waits between attempts
    // run out at once. The clock is changed between passes, when no worker is running.
    library.clock = library.clock.load() + 150;
    pass();
  }

  vb::test::ProviderAdapterLibrary library;
  std::mutex mutex;
  std::set<std::string> keys;
  vb::test::RawProviderServer higgsfield;  // stops before what its answers use
};

TEST_P(HiggsfieldSentOnce, ALostAnswerNeverBecomesASecondPaidRender) {
  const json job = {{"_id", "j1"},
                    {"kind", "render"},
                    {"chapter", vb::test::chapterA},
                    {"take", "take-1"},
                    {"title", "Take 1"},
                    {"status", "waiting"},
                    {"target", "server:higgsfield"},
                    {"createdAt", library.clock.load()},
                    {"plan", keyframePlan()}};
  library.insert(job);

  pass();
  ASSERT_EQ(higgsfield.requests("POST", imagePath).size(), 1u);
  json now = library.stored("j1");
  // The provider may have accepted the render, so the job is neither failed nor put back to
  // waiting.
  EXPECT_EQ(now["status"], "reconnecting");
  const std::string message = now["message"];
  EXPECT_TRUE(message.ends_with(resentTail)) << message;
  EXPECT_EQ(library.requests("PUT", "/store/1").size(), 1u);

  // Far more passes than one repeat needs, so that a further request would have the chance to show
  // up. Closing and opening the engine then makes the remaining passes rely on what was stored.
  for (int i = 0; i < 20; ++i) passLater();
  library.engine->close();
  library.engine->connect();
  for (int i = 0; i < 5; ++i) passLater();

  const auto posts = higgsfield.requests("POST", imagePath);
  ASSERT_EQ(posts.size(), 2u);  // the lost one, then the same request again
  for (const auto& post : posts) {
    EXPECT_EQ(post.header("Idempotency-Key"), "j1");
    // The repeat must have the same body as well as the same key, as both stand for one render.
    EXPECT_EQ(post.json(), posts.front().json());
  }
  {
    // The set is shared with the answering code, which changes it under the same lock.
    std::lock_guard lock(mutex);
    EXPECT_EQ(keys, (std::set<std::string>{"j1"}));
  }
  now = library.stored("j1");
  EXPECT_EQ(now["promptId"], "r1");
  EXPECT_EQ(now["status"], "queued");
  EXPECT_FALSE(now.contains("archivedAt"));
  // Recovery continues the same job and does not add a second one for the take.
  EXPECT_EQ(library.allJobs().size(), 1u);
  // Shows that after the repeat the job was followed by asking for its status under r1.
  EXPECT_FALSE(higgsfield.requests("GET", "/requests/r1/status").empty());
}

// Runs the test once for each kind of loss, with names that tell the two apart in the results.
INSTANTIATE_TEST_SUITE_P(AnswerLost, HiggsfieldSentOnce, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("HeldUntilTheTimeOut") : std::string("ConnectionClosed");
                         });

}  // namespace
