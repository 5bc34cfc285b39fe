/*
 * Renders are submitted here to a FakeBridge through the render queue, and two things are compared
 * afterwards: what arrived at the bridge and what the stored job says. A round writes a waiting
 * job into the library, pumps the queue and then reads the bridge log and the job document; the
 * last test calls submitRender directly instead. Several tests run a table of cases against the
 * same library and bridge, so request counts are taken relative to a snapshot or per client
 * reference. Each table round ends by giving its job a final status, so that later pumps don't act
 * on it again.
 */
#include "VellumbrightCore/Bridge/NativeBridgeSubmission.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/RenderQueueLibrary.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"

namespace {

using nlohmann::json;
using vb::test::FakeBridge;
using vb::test::FakeBridgeReply;
using vb::test::jobID;
using vb::test::queueChapter;

// The leading space lets it follow directly on a sentence that already has its full stop.
const std::string lookingUp = " Looking up the saved submission reference; no resubmission.";

class BridgeSubmission : public ::testing::Test {
 protected:
  // The bridge belongs to the library and answers as server "B" with the key "k1"; the fixture
  // only keeps a reference to it.
  BridgeSubmission() : bridge(library.bridge("B", "k1")) {}
  void TearDown() override { library.expectBridgesHeld(); }

  // Plans name these files by bare file name, so the folder has to be the chapter's own media
  // folder.
  std::filesystem::path media(const std::string& name, const std::string& bytes) {
    const auto path = library.dir.path() / queueChapter / "media" / name;
    vb::test::writeFile(path, bytes);
    return path;
  }
  // Stage videos live under a root of their own, and plans name them by full path instead of by
  // file name.
  std::filesystem::path stageFile(const std::string& name, const std::string& bytes) {
    const auto path = library.dir.path() / "VellumbrightStage" / queueChapter / "references" / name;
    vb::test::writeFile(path, bytes);
    return path;
  }

  // Must stay declared before the reference below: members are initialised in declaration order,
  // and the constructor calls into the library to obtain the bridge.
  vb::test::RenderQueueLibrary library;
  FakeBridge& bridge;
};

// One part of the multipart form. The defaulted equality covers all four fields, so a wrong file
// name or content type fails a comparison just as a wrong value does.
struct Part {
  std::string name;
  std::string content;
  std::string filename = "";
  std::string type = "";
  bool operator==(const Part&) const = default;
};

// Lets GoogleTest print parts readably when two lists differ.
std::ostream& operator<<(std::ostream& out, const Part& part) {
  return out << part.name << "=" << part.content << " [" << part.filename << " " << part.type << "]";
}

// Keeps the order and any repeated names, since both are part of what the form test checks.
std::vector<Part> partsOf(const vb::test::FakeBridgeRequest& request) {
  std::vector<Part> parts;
  for (const auto& part : request.parts) parts.push_back({part.name, part.content, part.filename, part.contentType});
  return parts;
}

// Compares the whole form, part by part, for each workflow. A part that is missing, sent twice or
// out of place makes the lists unequal.
TEST_F(BridgeSubmission, TheFormCarriesEveryInputOnceInItsOrder) {
  media("ref-a.png", "PNG-A");
  media("ref-b.jpg", "JPG-B");
  media("ref-c.png", "PNG-C");
  media("key.png", "KEY");
  media("end.png", "END");
  media("open.png", "OPEN");
  media("clip-7.wav", "RIFF-CLIP");
  const auto stage = stageFile("take-7.mp4", "STAGE-MP4");
  const std::string id = jobID(1);
  // Two of the three references are characters, which is where the expected character_count of 2
  // comes from. The first has no mime and is still expected as image/png.
  const json references = {{{"file", "ref-a.png"}, {"kind", "character"}},
                           {{"file", "ref-b.jpg"}, {"kind", "character"}, {"mime", "image/jpeg"}},
                           {{"file", "ref-c.png"}, {"kind", "object"}}};
  const std::vector<Part> castText = {{"workflow", "cast"},        {"prompt", "Two at the door."},
                                      {"duration", "4.25"},        {"aspect", "16:9"},
                                      {"megapixels", "0.98"},      {"lightning", "true"},
                                      {"free_vram", "false"},      {"client_ref", id},
                                      {"ref_image_size", "match"}, {"character_count", "2"}};
  // All references share the part name "images" and keep the plan's order; the keyframe follows
  // under the singular "image".
  const std::vector<Part> castFiles = {{"images", "PNG-A", "ref-a.png", "image/png"},
                                       {"images", "JPG-B", "ref-b.jpg", "image/jpeg"},
                                       {"images", "PNG-C", "ref-c.png", "image/png"},
                                       {"image", "KEY", "key.png", "image/png"}};
  // The clip is stored as clip-7.wav but goes out as take-7.wav.
  const Part audio = {"audio", "RIFF-CLIP", "take-7.wav", "audio/wav"};
  const auto join = [](std::vector<Part> a, const std::vector<Part>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The null seed must produce no seed part at all, which is why castText has none.
  const json cast = {{"workflow", "cast"},
                     {"prompt", "Two at the door."},
                     {"duration", 4.25},
                     {"seed", nullptr},
                     {"number", 7},
                     {"references", references},
                     {"keyframe", {{"file", "key.png"}}},
                     {"sourceClip", "clip-7.wav"},
                     {"useAudio", true}};
  // The plan is taken by value, so the shared cast plan stays as it was. update replaces whole
  // top-level keys: a keyframe changed to nullptr is present but null, not absent.
  const auto with = [](json plan, const json& changes) {
    plan.update(changes);
    return plan;
  };
  // Needed beside the helper above because an absent key is a different input from a null one.
  const auto without = [](json plan, const char* key) {
    plan.erase(key);
    return plan;
  };

  struct Case {
    const char* name;
    json plan;
    std::vector<Part> parts;
  };
  // Durations are clamped to between 0.2 and 15: a plan without one sends "0.2", one asking for 20
  // sends "15", and 4.25 passes unchanged. Fields a plan leaves out get defaults, such as i2v,
  // 16:9, 0.98 megapixels and lightning on. ref_image_size appears for cast, stage and r2v but not
  // for t2v or i2v. In the last case the opening keyframe has a file on disk and must still not be
  // sent.
  const std::vector<Case> cases = {
      {"cast with audio", cast, join(join(castText, castFiles), {audio})},
      {"no audio when not asked for", with(cast, {{"useAudio", false}}), join(castText, castFiles)},
      {"no duration: the lower end",
       without(with(cast, {{"useAudio", false}, {"references", json::array()}, {"workflow", "t2v"}, {"keyframe", nullptr}}),
               "duration"),
       {{"workflow", "t2v"},
        {"prompt", "Two at the door."},
        {"duration", "0.2"},
        {"aspect", "16:9"},
        {"megapixels", "0.98"},
        {"lightning", "true"},
        {"free_vram", "false"},
        {"client_ref", id}}},
      {"20 s: the upper end, and a seed",
       {{"workflow", "t2v"}, {"duration", 20}, {"seed", 42}, {"lightning", false}, {"freeVram", true}, {"megapixels", 0.5}},
       {{"workflow", "t2v"},
        {"prompt", ""},
        {"duration", "15"},
        {"aspect", "16:9"},
        {"megapixels", "0.5"},
        {"lightning", "false"},
        {"free_vram", "true"},
        {"client_ref", id},
        {"seed", "42"}}},
      {"stage video under its take name",
       {{"workflow", "stage"}, {"duration", 3}, {"number", 7}, {"video", stage.string()}, {"aspect", "9:16"}},
       {{"workflow", "stage"},
        {"prompt", ""},
        {"duration", "3"},
        {"aspect", "9:16"},
        {"megapixels", "0.98"},
        {"lightning", "true"},
        {"free_vram", "false"},
        {"client_ref", id},
        {"ref_image_size", "match"},
        {"video", "STAGE-MP4", "stage-take-7.mp4", "video/mp4"}}},
      {"i2v by default, with its closing frame; a keyframe without a file is left out",
       {{"duration", 2}, {"endKeyframe", {{"file", "end.png"}}}, {"keyframe", {{"mime", "image/png"}}}},
       {{"workflow", "i2v"},
        {"prompt", ""},
        {"duration", "2"},
        {"aspect", "16:9"},
        {"megapixels", "0.98"},
        {"lightning", "true"},
        {"free_vram", "false"},
        {"client_ref", id},
        {"last_image", "END", "end.png", "image/png"}}},
      {"r2v without references sends no opening frame",
       {{"workflow", "r2v"}, {"duration", 2}, {"openingKeyframe", {{"file", "open.png"}}}, {"refImageSize", "512"}},
       {{"workflow", "r2v"},
        {"prompt", ""},
        {"duration", "2"},
        {"aspect", "16:9"},
        {"megapixels", "0.98"},
        {"lightning", "true"},
        {"free_vram", "false"},
        {"client_ref", id},
        {"ref_image_size", "512"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // n numbers the job from 1, and its id, its client reference and its remote id all follow from
    // it.
    json job = library.waitingJob(n);
    job["plan"] = c.plan;
    // The log keeps growing over the cases, so one more entry than before means exactly one
    // request for this job, with no status check or second POST beside it.
    const auto before = bridge.log().size();
    library.insert(job);
    library.pump();
    const auto log = bridge.log();
    ASSERT_EQ(log.size(), before + 1);
    const auto& post = log.back();
    EXPECT_EQ(post.method + " " + post.path, "POST /jobs");
    // The table was built with the id of job 1, so the reference is swapped for that of the
    // current job before comparing.
    auto expected = c.parts;
    for (auto& part : expected)
      if (part.name == "client_ref") part.content = jobID(n);
    EXPECT_EQ(partsOf(post), expected);
    // A fresh boundary per submission: "vellumbright-" and an upper-case UUID.
    ASSERT_TRUE(post.contentType);
    const std::string prefix = "multipart/form-data; boundary=vellumbright-";
    // rfind with position 0 matches only at the very start, making it a prefix test.
    ASSERT_EQ(post.contentType->rfind(prefix, 0), 0u) << *post.contentType;
    const std::string uuid = post.contentType->substr(prefix.size());
    // 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_TRUE(vb::platform::Uuid::isValid(uuid)) << uuid;
    // Rules out lower-case hexadecimal letters, leaving upper case as the only form a valid UUID
    // can have here.
    EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos) << uuid;
    EXPECT_EQ(library.job(n)["status"], "queued");
    // Finishes the job on both sides. If it stayed queued, a status request for it in a later
    // round would upset the count of one request per case.
    bridge.setJob("job-" + std::to_string(n), "completed");
    library.set(n, {{"status", "completed"}});
  }
}

// Follows the plain case from a waiting job to a queued one and checks each field the submission
// writes back.
TEST_F(BridgeSubmission, AnAcceptedJobIsQueuedWithItsRemoteIdAndSeed) {
  library.insert(library.waitingJob(1));
  FakeBridgeReply accepted = FakeBridgeReply::with(200, R"({"prompt_id":"p1","seed":42})");
  // The reply has two sides: the body is what the client reads, while storeJob and jobID decide
  // what the bridge itself keeps and can report on later.
  accepted.storeJob = true;
  accepted.jobID = "p1";
  bridge.script("POST", "/jobs", accepted);

  EXPECT_FALSE(library.pump());

  ASSERT_EQ(bridge.requests(), 1);
  const auto post = bridge.log().front();
  EXPECT_EQ(post.method + " " + post.path, "POST /jobs");
  EXPECT_EQ(post.apiKey, "k1");
  std::map<std::string, std::string> values;
  // A map drops order and repeats, which is enough here because the form test above checks both.
  for (const auto& part : post.parts) values[part.name] = part.content;
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"workflow", "t2v"},
                                                         {"prompt", "A lighthouse at dawn."},
                                                         {"duration", "4.25"},
                                                         {"aspect", "16:9"},
                                                         {"megapixels", "0.98"},
                                                         {"lightning", "true"},
                                                         {"free_vram", "false"},
                                                         {"client_ref", jobID(1)}}));
  const json job = library.job(1);
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["promptId"], "p1");
  // The form carried no seed, so 42 can only have come from the bridge's reply.
  EXPECT_EQ(job["seed"], 42);
  EXPECT_EQ(job["clientRef"], jobID(1));
  EXPECT_EQ(job["serverID"], "B");
  // The library's clock is moved by the tests, so the time can be compared exactly.
  EXPECT_EQ(job["submittedAt"], library.clock.load());
  EXPECT_EQ(job["communicationErrors"], 0);
  EXPECT_EQ(job["serverFailures"], 0);
  EXPECT_EQ(job["message"], "Submitted to B.");
}

// The bridge takes the job but the client doesn't learn its id. Sending it again would render it
// twice, so the job has to be found through its client reference.
TEST_F(BridgeSubmission, ALostAnswerIsLookedUpByItsReferenceAndNeverSentAgain) {
  struct Case {
    const char* name;
    FakeBridgeReply reply;
    std::string prefix;
  };
  FakeBridgeReply cut = FakeBridgeReply::with(200, R"({"prompt_id":"p1","seed":42})");
  cut.cut = true;
  // A success status with an empty body: the exchange itself works, but there is no id to read.
  FakeBridgeReply empty = FakeBridgeReply::with(200, std::string());
  const std::vector<Case> cases = {
      {"reply cut off", cut, "Submission interrupted: "},
      {"no job id", empty, "Bridge returned no job ID."},
  };
  int n = 0;
  // Copied rather than referenced, because each round fills in the remote id on its own reply.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string id = jobID(n);
    // Makes the bridge keep the job although the client gets no usable answer, so that there is
    // something for the later lookup to find.
    c.reply.storeJob = true;
    c.reply.jobID = "p" + std::to_string(n);
    bridge.script("POST", "/jobs", c.reply);
    library.insert(library.waitingJob(n));
    library.pump();

    json job = library.job(n);
    EXPECT_EQ(job["status"], "reconnecting");
    const std::string message = job["message"];
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
    // The cut reply puts the transport's own wording in the middle, so only the start and the tail
    // are fixed; the other message has to match in full.
    EXPECT_TRUE(message.ends_with("." + lookingUp) || message == c.prefix + lookingUp) << message;
    EXPECT_EQ(job["clientRef"], id);
    EXPECT_FALSE(job.contains("promptId"));
    EXPECT_EQ(job["nextCheckAt"], library.clock.load() + 20);

    // Nothing is due before the back-off ends.
    const auto before = trail(bridge).size();
    // The check is due 20 seconds after the failure. A step of 15 leaves the job 5 seconds short,
    // and the step of 5 below reaches the due time exactly.
    library.pumpAt(15);
    EXPECT_EQ(trail(bridge).size(), before);
    // At the next check the reference finds the job and its status is asked in the same check.
    library.pumpAt(5);
    const auto lines = trail(bridge);
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], "GET /v1/jobs?client_ref=" + id);
    EXPECT_EQ(lines[before + 1], "GET /jobs/p" + std::to_string(n));
    job = library.job(n);
    EXPECT_EQ(job["promptId"], "p" + std::to_string(n));
    EXPECT_EQ(job["status"], "queued");
    // Counts the submissions that carried this reference over the whole round, the lookup
    // included.
    EXPECT_EQ(bridge.posts(id), 1);
    bridge.setJob("p" + std::to_string(n), "completed");
    library.set(n, {{"status", "completed"}});
  }
}

// Separates answers that end a job from those that leave it open, and checks that bad inputs stop
// a job before any request goes out.
TEST_F(BridgeSubmission, RefusalsAndMissingInputs) {
  media("ref-a.png", "PNG-A");
  const auto outside = library.dir.path() / "elsewhere" / "take-7.mp4";
  vb::test::writeFile(outside, "SECRET");
  // The link sits in the permitted folder under an .mp4 name while its target lies outside, so
  // looking at the path text alone would let it through.
  const auto linked = library.dir.path() / "VellumbrightStage" / queueChapter / "references" / "linked.mp4";
  std::filesystem::create_directories(linked.parent_path());
  std::filesystem::create_symlink(outside, linked);
  // The right folder but the wrong type, so only the file type can be the reason for refusing it.
  const auto published = stageFile("take-7.mov", "MOV");

  struct Case {
    const char* name;
    std::optional<FakeBridgeReply> reply;
    json plan;
    std::string status;
    std::string message;
    int posts;
  };
  const json t2v = {{"workflow", "t2v"}, {"duration", 4}};
  // 400 and 422 are final and fail the job, while 429 and 503 leave it reconnecting under its
  // saved reference. For the 422 the message names the field without its "body" prefix, giving
  // "duration: too long". One reference without a file fails the whole job even though the other
  // is fine, unlike a keyframe without a file, which is just left out. The climbing path begins
  // inside the stage references and leaves them through three ".." steps.
  const std::vector<Case> cases = {
      {"422 with details",
       FakeBridgeReply::with(422, R"({"detail":[{"loc":["body","duration"],"msg":"too long"}]})"), t2v, "failed",
       "Bridge rejected the job (HTTP 422): duration: too long", 1},
      {"429 without a body", FakeBridgeReply::with(429), t2v, "reconnecting", "Bridge returned HTTP 429." + lookingUp, 1},
      {"503 with a detail", FakeBridgeReply::with(503, R"({"detail":"busy"})"), t2v, "reconnecting",
       "Bridge rejected the job (HTTP 503): busy" + lookingUp, 1},
      {"400", FakeBridgeReply::with(400, R"({"detail":"bad workflow"})"), t2v, "failed",
       "Bridge rejected the job (HTTP 400): bad workflow", 1},
      {"a reference without a file", std::nullopt,
       {{"workflow", "cast"}, {"references", {{{"file", "ref-a.png"}}, {{"kind", "character"}}}}}, "failed",
       "Render inputs are missing: Unsafe media reference.", 0},
      {"a clip that is not there", std::nullopt, {{"workflow", "t2v"}, {"useAudio", true}, {"sourceClip", "gone.wav"}},
       "failed", "Render inputs are missing: gone.wav: No such file or directory", 0},
      {"a stage video outside the stage references", std::nullopt,
       {{"workflow", "stage"}, {"video", outside.string()}}, "failed",
       "Render inputs are missing: Media is missing or unsafe.", 0},
      {"a stage video behind a link", std::nullopt, {{"workflow", "stage"}, {"video", linked.string()}}, "failed",
       "Render inputs are missing: Media is missing or unsafe.", 0},
      {"a stage file that is not an MP4", std::nullopt, {{"workflow", "stage"}, {"video", published.string()}},
       "failed", "Render inputs are missing: Media is missing or unsafe.", 0},
      {"a stage path that climbs out", std::nullopt,
       {{"workflow", "stage"},
        {"video", (linked.parent_path() / ".." / ".." / ".." / "elsewhere" / "take-7.mp4").string()}},
       "failed", "Render inputs are missing: Media is missing or unsafe.", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Cases without a reply expect no POST, so nothing is scripted for them.
    if (c.reply) bridge.script("POST", "/jobs", *c.reply);
    json job = library.waitingJob(n);
    job["plan"] = c.plan;
    library.insert(job);
    library.pump();
    const json stored = library.job(n);
    EXPECT_EQ(stored["status"], c.status);
    EXPECT_EQ(stored["message"], c.message);
    EXPECT_EQ(bridge.posts(jobID(n)), c.posts);
    // A job refused before anything went out keeps no reference.
    EXPECT_EQ(stored.contains("clientRef"), c.posts == 1);
    // The 429 and 503 jobs are still reconnecting at this point and would otherwise be looked up
    // in later rounds.
    library.set(n, {{"status", "failed"}});
  }
}

// The bridge has accepted the job, but the library can't record that. The reference saved before
// the POST must be enough to recover it.
TEST_F(BridgeSubmission, AStoreFailureAfterTheReplyLeavesTheJobInFlightForTheChecksToFind) {
  struct Case {
    const char* name;
    // Updates the library refuses while the trigger is in place.
    std::string refused;
    std::string status;
  };
  // The first condition refuses just the write that brings in the remote id, since earlier writes
  // have no promptId yet. The second also refuses the fallback to reconnecting, so the row keeps
  // the submitting status it had when the POST went out.
  const std::vector<Case> cases = {
      {"the accepted write fails", "json_extract(NEW.body,'$.promptId') IS NOT NULL", "reconnecting"},
      {"the retry fails too",
       "json_extract(NEW.body,'$.promptId') IS NOT NULL OR json_extract(NEW.body,'$.status') = 'reconnecting'",
       "submitting"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string remote = "p" + std::to_string(n);
    FakeBridgeReply accepted = FakeBridgeReply::with(200, R"({"prompt_id":")" + remote + R"("})");
    accepted.storeJob = true;
    accepted.jobID = remote;
    bridge.script("POST", "/jobs", accepted);
    library.insert(library.waitingJob(n));
    // RAISE(ABORT) undoes the refused update and reports the given text as the SQLite error, which
    // is how "disk I/O error" ends up in the job's message.
    library.sql("CREATE TRIGGER refuse BEFORE UPDATE ON documents WHEN NEW.collection = 'native_render_jobs' AND (" +
                c.refused + ") BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
    library.pump();
    json job = library.job(n);
    EXPECT_EQ(job["status"], c.status);
    // Present in both cases, which shows that the reference was stored by an earlier write than
    // the refused ones.
    EXPECT_EQ(job["clientRef"], jobID(n));
    EXPECT_FALSE(job.contains("promptId"));
    if (c.status == "reconnecting") {
      EXPECT_EQ(job["message"], "Submission interrupted: SQLite: disk I/O error." + lookingUp);
    }

    // Recovery needs a writable table, and the next round creates a trigger of the same name.
    library.sql("DROP TRIGGER refuse;");
    // Both leftovers, reconnecting and submitting, have to be picked up by this one check.
    library.pumpAt(20);
    job = library.job(n);
    EXPECT_EQ(job["promptId"], remote);
    EXPECT_EQ(job["status"], "queued");
    EXPECT_EQ(bridge.posts(jobID(n)), 1);
    bridge.setJob(remote, "completed");
    library.set(n, {{"status", "completed"}});
  }
}

// The job changes while its POST is still waiting for an answer. The late reply must not turn it
// into a queued job; its remote id is used to stop it.
TEST_F(BridgeSubmission, ACancellationOrHaltDuringThePostStopsTheNewRemoteJobAtOnce) {
  struct Case {
    const char* name;
    json change;
    std::string status;
    std::optional<std::string> haltCancellation;
  };
  const std::vector<Case> cases = {
      {"cancelled", {{"cancelRequested", true}}, "cancel_requested", std::nullopt},
      {"halted", {{"haltedAt", 1'800'000'000.0}}, "halted", "cancellation requested"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string remote = "p" + std::to_string(n);
    FakeBridgeReply held = FakeBridgeReply::with(200, R"({"prompt_id":")" + remote + R"("})");
    held.storeJob = true;
    held.jobID = remote;
    // Keeps the reply back until release(), which opens a window for changing the stored job in
    // the middle of the exchange.
    held.hold = true;
    bridge.script("POST", "/jobs", held);
    library.insert(library.waitingJob(n));
    // Starts the worker without waiting for it, because the worker has to stay blocked in its POST
    // while the test goes on.
    EXPECT_FALSE(vb::pumpRenderQueue(*library.engine, library.configuration, library.transport()));
    while (bridge.holding() == 0) std::this_thread::yield();
    // By now the bridge is holding the request, so the change is certain to fall between sending
    // and answering.
    library.set(n, c.change);
    bridge.release();
    // The worker still has to store the reply and send the DELETE; reading the job sooner would
    // race with it.
    vb::waitForRenderWorkers(*library.engine);

    const json job = library.job(n);
    EXPECT_EQ(job["status"], c.status);
    EXPECT_EQ(job["promptId"], remote);
    EXPECT_EQ(job["message"], "Late submission acknowledged; cancellation requested");
    EXPECT_EQ(job["cancellationSentAt"], library.clock.load());
    // Only a halt records what came of the cancellation in this field; a cancelled job must not
    // have it.
    if (c.haltCancellation) EXPECT_EQ(job["haltCancellation"], *c.haltCancellation);
    else EXPECT_FALSE(job.contains("haltCancellation"));
    const auto lines = trail(bridge);
    ASSERT_GE(lines.size(), 2u);
    // The DELETE has to come straight after the POST, with no status check in between.
    EXPECT_EQ(lines[lines.size() - 2], "POST /jobs");
    EXPECT_EQ(lines.back(), "DELETE /jobs/" + remote);
    EXPECT_EQ(bridge.jobStatus(remote), "cancelled");
    library.set(n, {{"status", "cancelled"}});
  }
}

// The engine is closed during a POST whose reply is being held. The bridge keeps the job, so it
// must turn up by its reference once the engine is connected again.
TEST_F(BridgeSubmission, ClosingTheEngineAbortsAPostInFlightAndTheJobIsFoundAgainLater) {
  FakeBridgeReply held = FakeBridgeReply::with(200, R"({"prompt_id":"p1"})");
  held.storeJob = true;
  held.jobID = "p1";
  held.hold = true;
  bridge.script("POST", "/jobs", held);
  library.insert(library.waitingJob(1));
  EXPECT_FALSE(vb::pumpRenderQueue(*library.engine, library.configuration, library.transport()));
  while (bridge.holding() == 0) std::this_thread::yield();

  // Closing stops the worker: its exchange is aborted, not waited out.
  library.engine->close();
  {
    // The worker list is shared state and is read under the engine's lock; the inner scope gives
    // the lock back before the engine is used again.
    auto guard = library.engine->serialise();
    EXPECT_TRUE(library.engine->state<vb::RenderWorkers>().tasks.empty());
  }
  // Comes after the close on purpose: released earlier, the reply could reach the worker and the
  // job would simply be queued.
  bridge.release();
  library.engine->connect();
  json job = library.job(1);
  EXPECT_EQ(job["status"], "reconnecting");
  const std::string message = job["message"];
  EXPECT_EQ(message.rfind("Submission interrupted: ", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(". Looking up the saved submission reference; no resubmission.")) << message;

  library.pumpAt(20);
  job = library.job(1);
  EXPECT_EQ(job["promptId"], "p1");
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(bridge.posts(jobID(1)), 1);
}

// Calls submitRender directly in two situations where it has to return without a request and
// without leaving a reference on the job.
TEST_F(BridgeSubmission, ACancelledTaskOrAClosingEngineSendsNothing) {
  // The clip exists, so a missing input can't be the reason that nothing is sent.
  media("clip-7.wav", "RIFF");
  json job = library.waitingJob(1);
  job["plan"] = {{"workflow", "t2v"}, {"useAudio", true}, {"sourceClip", "clip-7.wav"}};
  library.insert(job);
  const vb::NativeRenderServer server = library.configuration.servers.front();
  // Stopped before the call, so the token already reports the request when submitRender first
  // looks at it.
  std::stop_source stop;
  stop.request_stop();
  vb::submitRender(*library.engine, job, server, library.transport(), stop.get_token());
  EXPECT_EQ(bridge.requests(), 0);
  EXPECT_EQ(library.job(1)["status"], "waiting");
  EXPECT_FALSE(library.job(1).contains("clientRef"));

  // Held without end (a stalled server): not even admitted.
  {
    auto guard = library.engine->serialise();
    library.engine->state<vb::RenderWorkers>().unavailable["B"] = vb::RenderWorkers::heldIndefinitely;
  }
  // No stop token this time, which leaves the hold on server "B" as the only thing that can
  // prevent the submission.
  vb::submitRender(*library.engine, job, server, library.transport());
  EXPECT_EQ(bridge.requests(), 0);
  EXPECT_FALSE(library.job(1).contains("clientRef"));
}

}  // namespace
