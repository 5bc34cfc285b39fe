#include "VellumbrightCore/ProviderAdapters/HeyGenSubmission.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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
#include "VellumbrightCore/Services/NativeProviderKey.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vb::NativeHeyGen;
using vb::test::ProviderReply;
using vb::test::ProviderRequest;
using vb::test::RawAnswer;
using vb::test::RawRequest;

const char* const uploading = "Uploading the take’s pictures and audio to HeyGen.";
const char* const uploadFailed = "Uploading to HeyGen failed before anything was submitted: ";
const char* const submitting = "Submitting to HeyGen once; the request key is saved for recovery.";
const char* const createPath = "/v3/models/videos";

struct InstalledGate {
  explicit InstalledGate(vb::NativeMeter::Gate gate) { vb::NativeMeter::setGate(std::move(gate)); }
  ~InstalledGate() { vb::NativeMeter::setGate(std::nullopt); }
  InstalledGate(const InstalledGate&) = delete;
  InstalledGate& operator=(const InstalledGate&) = delete;
};

json keyframePlan(const json& extra = json::object()) {
  json plan = {{"provider", "heygen"},
               {"prompt", "A lighthouse at dawn."},
               {"duration", 3.2},
               {"resolution", "768p"},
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
                    {"target", "server:heygen"},
                    {"createdAt", library.clock.load()},
                    {"plan", plan}};
  library.insert(job);
  return job;
}

class HeyGenSubmission : public ::testing::Test {
 protected:
  HeyGenSubmission() : server(library.serverEntry("heygen")) {
    library.answerWith([this](const ProviderRequest& request) { return play(request); });
    media("key.png", "opening picture");
  }

  ProviderReply play(const ProviderRequest& request) {
    if (request.method == "POST" && request.path == "/v3/assets") {
      if (assetAnswer) return assetAnswer(request);
      return ProviderReply::json(200, {{"data", {{"asset_id", "as-" + std::to_string(++assets)}}}});
    }
    if (request.method == "POST" && request.path == createPath) {
      if (createAnswer) return createAnswer(request);
      return ProviderReply::json(200, {{"data", {{"video_id", "v1"}}}});
    }
    return ProviderReply::text(404, "{}");
  }

  json waiting(const std::string& id, const json& plan) { return waitingJob(library, id, plan); }
  void submit(const json& job) { vb::submitHeyGen(*library.engine, job, server, library.transport()); }
  void submit(const json& job, const vb::NativeRenderTransport& transport) {
    vb::submitHeyGen(*library.engine, job, server, transport);
  }

  fs::path media(const std::string& name, const std::string& bytes) {
    const fs::path file = library.dir.path() / vb::test::chapterA / "media" / name;
    vb::test::writeFile(file, bytes);
    return file;
  }
  fs::path stageFolder() const { return library.dir.path() / "VellumbrightStage" / vb::test::chapterA / "references"; }

  std::vector<ProviderRequest> uploads() { return library.requests("POST", "/v3/assets"); }
  std::vector<std::string> uploadedNames(std::size_t from = 0) {
    std::vector<std::string> names;
    const auto all = uploads();
    for (std::size_t i = from; i < all.size(); ++i)
      names.push_back(all[i].parts.empty() ? std::string("?") : all[i].parts.front().filename);
    return names;
  }
  std::vector<ProviderRequest> creates() { return library.requests("POST", createPath); }

  vb::test::ProviderAdapterLibrary library;
  vb::NativeRenderServer server;
  std::atomic<int> assets{0};
  std::function<ProviderReply(const ProviderRequest&)> assetAnswer;
  std::function<ProviderReply(const ProviderRequest&)> createAnswer;
};

TEST_F(HeyGenSubmission, TheKeyIsCheckedBeforeTheGate) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::string message;
  };
  const std::string missing = vb::NativeProviderKey::missingMessage("heygen", "Rendering with HeyGen");
  const std::vector<Case> cases = {
      {"no key", std::nullopt, missing},
      {"a key with a space inside", "ab cd",
       "The HeyGen API key has spaces in it. Paste it again in Settings → Connections."},
  };
  int gateCalls = 0;
  InstalledGate gate([&](const vb::NativeCallGate&) { ++gateCalls; });
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const vb::NativeRenderTransport transport({}, {}, [&](const std::string&) { return c.key; });
    const std::string id = "k" + std::to_string(++n);
    submit(waiting(id, keyframePlan()), transport);
    const json now = library.stored(id);
    EXPECT_EQ(now["status"], "failed");
    EXPECT_EQ(now["message"], c.message);
    EXPECT_FALSE(now.contains("serverID"));
  }
  EXPECT_EQ(gateCalls, 0);
  EXPECT_TRUE(library.requests().empty());

  // A keyring that cannot be read is the caller's to report; the job is not touched.
  const json locked = waiting("k9", keyframePlan());
  const auto before = library.allJobs();
  library.credentialFailure = "The keyring is locked.";
  EXPECT_EQ(vb::test::failureMessage([&] { submit(locked); }), "The keyring is locked.");
  library.credentialFailure.reset();
  EXPECT_EQ(library.allJobs(), before);
}

TEST_F(HeyGenSubmission, TheGateIsAskedBeforeAnythingLeaves) {
  std::vector<vb::NativeCallGate> asked;
  InstalledGate gate([&](const vb::NativeCallGate& call) {
    asked.push_back(call);
    throw vb::NativeFailure("Budget reached.");
  });
  submit(waiting("g1", keyframePlan({{"references", json::array({json{{"file", "missing.png"}, {"kind", "character"}}})}})));
  const json now = library.stored("g1");
  EXPECT_EQ(now["status"], "failed");
  EXPECT_EQ(now["message"], "Budget reached.");
  EXPECT_FALSE(now.contains("serverID"));
  EXPECT_TRUE(library.requests().empty());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].context,
            (vb::NativeMeterContext{std::nullopt, vb::test::chapterA, "take-1", "run-1", vb::NativeCostStep::video}));
}

TEST_F(HeyGenSubmission, EachModeUploadsItsOwnFilesInOrder) {
  media("ref1.png", "first reference");
  media("ref2.jpg", "second reference");
  vb::test::speakTake(library.dir.path() / vb::test::chapterA / "media" / "take.wav", "Dawn.");
  fs::create_directories(stageFolder());
  const fs::path video = stageFolder() / "take-1.mp4";
  vb::test::makeRenderedClip(video, 1.0);
  const json everything = {{"references", json::array({json{{"file", "ref1.png"}, {"kind", "character"}},
                                                       json{{"file", "ref2.jpg"}, {"kind", "object"}}})},
                           {"useAudio", true},
                           {"sourceClip", "take.wav"},
                           {"video", video.string()}};
  struct Case {
    const char* name;
    json plan;
    std::vector<std::string> names;
  };
  json imageMode = keyframePlan({{"mode", "image_to_video"}, {"useAudio", true}, {"sourceClip", "take.wav"}, {"video", video.string()}});
  json textMode = keyframePlan({{"mode", "text_to_video"}});
  textMode.erase("keyframe");
  const std::vector<Case> cases = {
      {"reference to video", keyframePlan(everything), {"ref1.png", "ref2.jpg", "key.png", "take.wav", "stage.mp4"}},
      {"image to video", imageMode, {"key.png"}},
      {"text to video", textMode, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = uploads().size();
    const std::string id = "u" + std::to_string(++n);
    submit(waiting(id, c.plan));
    EXPECT_EQ(uploadedNames(before), c.names);
    const json now = library.stored(id);
    EXPECT_EQ(now["serverID"], "heygen");
    EXPECT_EQ(now["status"], "queued") << now.dump();
  }

  // The audio lasts HeyGen's shortest billed length for a 3.2-second take.
  const auto all = uploads();
  ASSERT_GE(all.size(), 4u);
  ASSERT_EQ(all[3].parts.size(), 1u);
  EXPECT_EQ(all[3].parts[0].contentType, "audio/wav");
  vb::test::TempDir work;
  const fs::path wav = work / "take.wav";
  vb::test::writeFile(wav, all[3].parts[0].content);
  EXPECT_GE(std::stod(vb::test::probeMedia(wav)["format"]["duration"].get<std::string>()), 5.0);
  EXPECT_EQ(all[4].parts[0].content, vb::test::readFile(video));
}

TEST_F(HeyGenSubmission, AFailedUploadStopsTheRest) {
  media("x.webp", "webp bytes");
  media("ref1.png", "first reference");
  vb::test::TempDir elsewhere;
  const fs::path secret = elsewhere / "secret.mp4";
  vb::test::writeFile(secret, "SECRET-MOVIE-BYTES");
  struct Case {
    const char* name;
    json plan;
    bool assetWithoutID;
    std::string reasonStart;
    std::size_t uploads;
  };
  const std::vector<Case> cases = {
      {"a picture HeyGen does not take",
       keyframePlan({{"references", json::array({json{{"file", "x.webp"}}, json{{"file", "ref1.png"}}})}}), false,
       "HeyGen accepts PNG or JPEG pictures and MP4 video; x.webp is neither.", 0},
      {"an upload without an asset id", keyframePlan({{"references", json::array({json{{"file", "ref1.png"}}})}}), true,
       "Provider returned HTTP 200", 1},
      {"a stage video from elsewhere", keyframePlan({{"video", secret.string()}}), false, "Media is missing or unsafe.", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    assetAnswer = c.assetWithoutID ? std::function<ProviderReply(const ProviderRequest&)>(
                                         [](const ProviderRequest&) { return ProviderReply::json(200, {{"data", json::object()}}); })
                                   : nullptr;
    const std::size_t before = uploads().size();
    const std::string id = "f" + std::to_string(++n);
    submit(waiting(id, c.plan));
    const json now = library.stored(id);
    EXPECT_EQ(now["status"], "failed");
    const std::string message = now["message"];
    EXPECT_TRUE(message.starts_with(uploadFailed + c.reasonStart)) << message;
    EXPECT_EQ(uploads().size(), before + c.uploads);
    EXPECT_FALSE(now.contains("clientRef"));
  }
  EXPECT_TRUE(creates().empty());
  for (const auto& request : library.requests())
    EXPECT_EQ(request.body.find("SECRET-MOVIE-BYTES"), std::string::npos);
}

TEST_F(HeyGenSubmission, TheBodyIsSavedBeforeTheKeyedCreate) {
  std::optional<json> seen;
  createAnswer = [&](const ProviderRequest&) {
    vb::NativeEngine reader("vellumbright_desktop", library.dir.path());
    reader.connectReadOnly(false);
    auto found = vb::queueJobs(reader, {{"_id", "s1"}});
    if (!found.empty()) seen = found.front();
    reader.close();
    return ProviderReply::json(200, {{"data", {{"video_id", "v1"}}}});
  };
  submit(waiting("s1", keyframePlan()));
  const auto sent = creates();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Idempotency-Key"), NativeHeyGen::idempotencyKey("s1"));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["status"], "submitting");
  EXPECT_EQ((*seen)["clientRef"], "s1");
  EXPECT_EQ((*seen)["message"], submitting);
  EXPECT_EQ((*seen)["heygenRequest"], json::parse(sent[0].body));
}

TEST_F(HeyGenSubmission, AJobStoppedDuringItsUploadsIsNotCreated) {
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
    // The keyframe is the last upload of this take.
    assetAnswer = [&](const ProviderRequest&) {
      vb::updateRender(*library.engine, id, c.change);
      return ProviderReply::json(200, {{"data", {{"asset_id", "as-1"}}}});
    };
    submit(waiting(id, keyframePlan()));
    const json now = library.stored(id);
    EXPECT_EQ(now["status"], "waiting");
    EXPECT_EQ(now["message"], uploading);
    EXPECT_FALSE(now.contains("clientRef"));
    EXPECT_FALSE(now.contains("heygenRequest"));
  }
  EXPECT_TRUE(creates().empty());
}

// A take with nothing to upload still says it is uploading: the message is the same for every
// mode. The user stops it right after the gate, so that message is the last one written.
TEST_F(HeyGenSubmission, ATextTakeUploadsNothingYetShowsTheUploadMessage) {
  const json textMode = keyframePlan(
      {{"mode", "text_to_video"}, {"useAudio", true}, {"references", json::array({json{{"file", "key.png"}}})}});
  InstalledGate gate(
      [&](const vb::NativeCallGate&) { vb::updateRender(*library.engine, "t1", {{"cancelRequested", true}}); });
  submit(waiting("t1", textMode));
  const json now = library.stored("t1");
  EXPECT_EQ(now["status"], "waiting");
  EXPECT_EQ(now["message"], uploading);
  EXPECT_EQ(now["serverID"], "heygen");
  EXPECT_FALSE(now.contains("clientRef"));
  EXPECT_TRUE(library.requests().empty());
}

// The whole way, through the queue and the production transport: HeyGen is played on plain
// sockets so the first paid create can be read whole and then lost.
class HeyGenSentOnce : public ::testing::Test {
 protected:
  HeyGenSentOnce() : heygen([this](const RawRequest& request) { return play(request); }) {
    NativeHeyGen::base.set(heygen.base());
    vb::test::writeFile(library.dir.path() / vb::test::chapterA / "media" / "key.png", "opening picture");
  }

  RawAnswer play(const RawRequest& request) {
    if (request.method == "POST" && request.target == "/v3/assets")
      return RawAnswer::json(200, {{"data", {{"asset_id", "as-1"}}}});
    if (request.method == "POST" && request.target == createPath) {
      // Like HeyGen, a key's video is made once; later requests under it get that video.
      std::lock_guard lock(mutex);
      const std::string key = request.header("Idempotency-Key");
      if (++paid[key] == 1) return RawAnswer::closeUnanswered();
      return RawAnswer::json(200, {{"data", {{"video_id", "v1"}}}});
    }
    if (request.method == "GET" && request.target.starts_with("/v3/models/videos/"))
      return RawAnswer::json(200, {{"data", {{"status", "processing"}}}});
    return RawAnswer::json(200, json::object());
  }

  void pass() {
    vb::pumpRenderQueue(*library.engine, library.configuration, library.transport());
    vb::waitForRenderWorkers(*library.engine);
  }

  vb::test::ProviderAdapterLibrary library;
  std::mutex mutex;
  std::map<std::string, int> paid;
  vb::test::RawProviderServer heygen;  // stops before what its answers use
};

TEST_F(HeyGenSentOnce, ALostAnswerIsResentUnderTheSameKey) {
  waitingJob(library, "j1", keyframePlan());
  // A connection to HeyGen's host that the transport keeps, and would reuse.
  vb::platform::HttpRequest probe;
  probe.url = heygen.base() + "/probe";
  for (int i = 0; i < 2; ++i) ASSERT_EQ(library.transport().fetch(probe, {}).second, 200);
  const auto probes = heygen.requests("GET", "/probe");
  ASSERT_EQ(probes.size(), 2u);
  ASSERT_EQ(probes[0].connection, probes[1].connection);

  pass();
  ASSERT_EQ(heygen.requests("POST", createPath).size(), 1u);
  EXPECT_EQ(heygen.requests("POST", "/v3/assets").size(), 1u);
  json now = library.stored("j1");
  EXPECT_EQ(now["status"], "reconnecting");
  const std::string message = now["message"];
  EXPECT_TRUE(message.ends_with(". It is sent again with the same request key, so HeyGen will not render it twice."))
      << message;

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
  const auto sent = heygen.requests("POST", createPath);
  ASSERT_GE(sent.size(), 2u);
  for (const auto& post : sent) {
    EXPECT_EQ(post.header("Idempotency-Key"), NativeHeyGen::idempotencyKey("j1"));
    EXPECT_EQ(post.json(), sent.front().json());
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(paid.size(), 1u);
  }
  EXPECT_EQ(heygen.requests("POST", "/v3/assets").size(), 1u);
  now = library.stored("j1");
  EXPECT_EQ(now["promptId"], "v1");
}

}  // namespace
