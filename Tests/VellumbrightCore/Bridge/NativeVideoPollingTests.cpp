/*
 * Drives pollVideoJobs against a fake bridge. A pass asks about unfinished video jobs, by remote
 * id or else by client reference, records the answer, saves a finished movie under .video-results
 * and attaches it to its take; at the end it dispatches waiting jobs from the configuration it was
 * given. The tests prepare the stored job and the bridge's replies, run a pass, and compare the
 * job, the files and the request log. They also pin down which address a job follows, which key
 * accounts it may use, and how a pass behaves when it is called again or loses its lease.
 */
#include "VellumbrightCore/Bridge/NativeVideoPolling.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Bridge/BridgeVideoJobs.hpp"
#include "VellumbrightCore/Bridge/VideoJobLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/KeyringFixture.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::FakeBridge;
using test::FakeBridgeReply;
using test::FakeBridgeRequest;
using test::VideoJobLibrary;

// One text serves several causes, so the tests look at the status as well: a locked take leaves
// result-saved, a job id unfit for a file name leaves running.
const char* const waiting = "Waiting for the bridge, credentials, or an unlocked take. The existing job/result is retained.";
// Has the form of a UUID because the job id also names the result file, and names of another form
// are refused there.
const char* const jobID = "0f8e2c1a-6b7d-4e5f-9a0b-1c2d3e4f5a6b";

// A 2-second test picture made once for the suite.
struct Movie {
  test::TempDir dir;
  std::filesystem::path file = dir / "testsrc.mp4";
  // Held in memory because the bridge serves these bytes and the attached file is compared with
  // them.
  std::string bytes;
  Movie() {
    test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=64x36:rate=10",
                      "-c:v", "libx264", "-pix_fmt", "yuv420p", file.string()});
    bytes = test::readFile(file);
  }
};

// A bridge that knows jobs by remote id and by client reference, and serves finished videos.
struct BridgeJobs {
  std::map<std::string, json> status;   // remote id -> status reply
  std::map<std::string, json> lookup;   // client reference -> lookup reply
  std::map<std::string, std::string> videos;  // remote id -> movie bytes
  // Runs while the bridge handles a GET, before the reply is chosen, so a test can act in the
  // middle of a pass.
  std::function<void(const FakeBridgeRequest&)> seen;

  // The maps are read at the time of a request, so replies set after this call count as well. The
  // rule keeps a pointer to this object, which therefore must not move or go away while the bridge
  // can still be asked.
  void serve(FakeBridge& bridge) {
    bridge.rule([this](const FakeBridgeRequest& request, double) -> std::optional<FakeBridgeReply> {
      // Other methods are left to the fake bridge itself, which is how a dispatched submission
      // still gets its answer.
      if (request.method != "GET") return std::nullopt;
      if (seen) seen(request);
      const std::string prefix = "/v1/jobs/";
      if (request.path == "/v1/jobs") {
        const auto found = lookup.find(request.params.count("client_ref") ? request.params.at("client_ref") : "");
        // A reference the bridge does not know gets status 200 and an empty list, so the poller
        // has to read the list and cannot rely on an error code.
        return FakeBridgeReply::with(200, found == lookup.end() ? "[]" : found->second.dump());
      }
      // Searching from position 0 matches the prefix at the start of the path and nowhere else.
      if (request.path.rfind(prefix, 0) != 0) return std::nullopt;
      std::string rest = request.path.substr(prefix.size());
      // The ending has 7 characters, and more than 7 are required so that an id stands before it:
      // b-1/result has 10, which leaves the 3 of b-1. This has to come before the status lookup,
      // which would take the whole rest for an id.
      if (rest.size() > 7 && rest.substr(rest.size() - 7) == "/result") {
        const auto video = videos.find(rest.substr(0, rest.size() - 7));
        if (video == videos.end()) return FakeBridgeReply::with(404, R"({"error":"not ready"})");
        FakeBridgeReply reply = FakeBridgeReply::with(200, video->second);
        reply.contentType = "video/mp4";
        return reply;
      }
      const auto found = status.find(rest);
      if (found == status.end()) return FakeBridgeReply::with(404, R"({"error":"unknown"})");
      return FakeBridgeReply::with(200, found->second.dump());
    });
  }
};

class VideoPollingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { movie = std::make_unique<Movie>(); }
  static void TearDownTestSuite() { movie.reset(); }

  void SetUp() override { jobs.serve(video.bridge); }

  // The extra fields are merged last, so they can replace a common field as well as add one such
  // as remoteID or serverID.
  json videoJob(const std::string& id, const std::string& status, const json& extra = json::object()) {
    json job = {{"_id", id},        {"kind", "video"},        {"chapter", chapterA}, {"take", VideoJobLibrary::takeID(0)},
                {"status", status}, {"endpoint", video.bridge.base()}};
    job.update(extra);
    return job;
  }

  // Every bridge key is the fake bridge's; the accounts asked for are kept.
  NativeRenderTransport::Credentials credentials() {
    return [this](const std::string& account) {
      asked.push_back(account);
      return std::optional<std::string>(VideoJobLibrary::key);
    };
  }

  // The result is true when the pass attached a movie to a take; a pass that merely records a new
  // status returns false.
  bool poll(const std::optional<NativeRenderConfiguration>& configuration = std::nullopt) {
    return pollVideoJobs(*video.library.engine, configuration, credentials(), {}, {});
  }

  // Paths in the order of arrival. The query is kept apart in params, so a lookup shows here as
  // GET /v1/jobs without its client reference.
  std::vector<std::string> paths() const {
    std::vector<std::string> all;
    for (const auto& request : video.bridge.log()) all.push_back(request.method + " " + request.path);
    return all;
  }

  std::filesystem::path results() const { return video.library.dir.path() / ".video-results"; }
  std::vector<std::string> resultFiles() const {
    std::vector<std::string> names;
    // With an error code a missing folder gives an empty list instead of an exception, because a
    // pass that saved nothing need not have created it.
    std::error_code absent;
    for (const auto& entry : std::filesystem::directory_iterator(results(), absent))
      names.push_back(entry.path().filename().string());
    return names;
  }

  json takeRenders() { return load(*video.library.engine, chapterA).project.value("renderJobs", json::array()); }

  static inline std::unique_ptr<Movie> movie;
  VideoJobLibrary video;
  BridgeJobs jobs;
  std::vector<std::string> asked;
};

TEST_F(VideoPollingTest, AFinishedJobIsDownloadedAttachedAndNotAskedAboutAgain) {
  video.insertJob(videoJob(jobID, "queued", {{"remoteID", "b-1"}}));
  jobs.status["b-1"] = {{"id", "b-1"}, {"status", "completed"}};
  jobs.videos["b-1"] = movie->bytes;

  EXPECT_TRUE(poll());
  // One pass carries the job all the way: it asks for the status first and fetches the movie once
  // that says completed.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /v1/jobs/b-1", "GET /v1/jobs/b-1/result"}));
  for (const auto& request : video.bridge.log()) EXPECT_EQ(request.apiKey, std::optional<std::string>("bridge-key"));
  const json job = video.job(jobID);
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["message"], "Rendered video downloaded and attached to the take.");
  EXPECT_EQ(job["remoteID"], "b-1");
  EXPECT_EQ(job["resultFile"], std::string(jobID) + ".mp4");

  const json renders = takeRenders();
  ASSERT_EQ(renders.size(), 1u);
  // The render takes the job's id, by which a repeated attachment of the same job can be
  // recognised.
  EXPECT_EQ(renders[0]["id"], jobID);
  EXPECT_EQ(renders[0]["shotId"], "take-0");
  EXPECT_EQ(renders[0]["server"]["id"], "comfy-native");
  EXPECT_EQ(test::readFile(video.library.dir.path() / chapterA / "media" / renders[0]["file"].get<std::string>()),
            movie->bytes);
  // The folder remains but the saved copy is gone, since the movie now lies in the chapter's media
  // folder.
  EXPECT_TRUE(std::filesystem::is_directory(results()));
  EXPECT_TRUE(resultFiles().empty());

  const auto before = video.library.collections();
  // The second pass finds the job completed, so the count stays at the first pass's two requests
  // and nothing is written.
  EXPECT_FALSE(poll());
  EXPECT_EQ(video.bridge.requests(), 2);
  EXPECT_EQ(video.library.collections(), before);
}

TEST_F(VideoPollingTest, BridgeAnswersAreRecordedAndUnusableOnesChangeNothing) {
  struct Case {
    const char* name;
    json stored;                 // fields of the job besides the common ones
    std::optional<json> lookup;  // the bridge's answer to the client reference
    std::optional<json> status;  // its answer about "b-9"
    std::vector<std::string> requests;
    json expected;  // the fields after the pass; none: the document stays byte for byte
  };
  const std::string lookupPath = "GET /v1/jobs";
  // Jobs start as submission-unknown. Without a remote id the pass looks them up by reference;
  // with one it asks directly. A queued or missing status is stored as running, with the bridge's
  // own word in the message, while failed and cancelled are stored as they are. An id of 129
  // characters or an answer of the wrong shape changes nothing. The remote id a/b is refused
  // before a request is made, and that does write the waiting message.
  const std::vector<Case> cases = {
      {"nothing known by the reference", json::object(), json::array(), std::nullopt, {lookupPath}, nullptr},
      {"found queued by the reference",
       json::object(),
       json::array({{{"id", "b-9"}, {"status", "queued"}}}),
       std::nullopt,
       {lookupPath},
       {{"status", "running"}, {"remoteID", "b-9"}, {"message", "Bridge status: queued"}}},
      {"found without a status",
       json::object(),
       json::array({{{"id", "b-9"}}}),
       std::nullopt,
       {lookupPath},
       {{"status", "running"}, {"remoteID", "b-9"}, {"message", "Bridge status: unknown"}}},
      {"found with an id too long", json::object(), json::array({{{"id", std::string(129, 'a')}, {"status", "queued"}}}),
       std::nullopt, {lookupPath}, nullptr},
      {"a lookup answer that lists no objects", json::object(), json::array({"b-9"}), std::nullopt, {lookupPath}, nullptr},
      {"failed by its remote id",
       {{"remoteID", "b-9"}},
       std::nullopt,
       json{{"id", "b-9"}, {"status", "failed"}},
       {"GET /v1/jobs/b-9"},
       {{"status", "failed"}, {"remoteID", "b-9"}, {"message", "Bridge reported failed. Check its job details before retrying."}}},
      {"cancelled by its remote id",
       {{"remoteID", "b-9"}},
       std::nullopt,
       json{{"id", "b-9"}, {"status", "cancelled"}},
       {"GET /v1/jobs/b-9"},
       {{"status", "cancelled"}, {"remoteID", "b-9"}, {"message", "Bridge reported cancelled. Check its job details before retrying."}}},
      {"a status answer that is a list", {{"remoteID", "b-9"}}, std::nullopt, json::array(), {"GET /v1/jobs/b-9"}, nullptr},
      {"a remote id that would leave the jobs path", {{"remoteID", "a/b"}}, std::nullopt, std::nullopt, {},
       {{"message", waiting}}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Each case has its own library and bridge, so the request log holds this case's calls alone.
    VideoJobLibrary library;
    BridgeJobs bridge;
    if (item.lookup) bridge.lookup[jobID] = *item.lookup;
    if (item.status) bridge.status["b-9"] = *item.status;
    bridge.serve(library.bridge);
    json job = {{"_id", jobID},         {"kind", "video"}, {"chapter", chapterA}, {"take", "take-0"},
                {"status", "submission-unknown"}, {"endpoint", library.bridge.base()}};
    job.update(item.stored);
    library.insertJob(job);
    const std::string before = library.job(jobID).dump();

    // No case attaches a movie, so the pass reports false even when it records an end such as
    // failed.
    EXPECT_FALSE(pollVideoJobs(*library.library.engine, std::nullopt, library.credentials(), {}, {}));
    std::vector<std::string> sent;
    for (const auto& request : library.bridge.log()) {
      sent.push_back(request.method + " " + request.path);
      if (request.path == "/v1/jobs") {
        // The job's own id is the client reference, and it is the single parameter sent.
        EXPECT_EQ(request.params, (std::map<std::string, std::string>{{"client_ref", jobID}}));
      }
    }
    EXPECT_EQ(sent, item.requests);
    if (item.expected.is_null()) {
      EXPECT_EQ(library.job(jobID).dump(), before);
      continue;
    }
    // Laying the expected fields over the earlier document also catches a change to a field the
    // case does not name.
    json expected = json::parse(before);
    expected.update(item.expected);
    EXPECT_EQ(library.job(jobID), expected);

    // A finished job is never asked about again.
    const int requests = library.bridge.requests();
    pollVideoJobs(*library.library.engine, std::nullopt, library.credentials(), {}, {});
    // Jobs stored as running are left out because they may be asked about again. The contains
    // check must come first: reading a missing key from a const json object is not allowed.
    if (item.expected.contains("status") && item.expected["status"] != "running") {
      EXPECT_EQ(library.bridge.requests(), requests);
    }
  }
}

TEST_F(VideoPollingTest, JobsThatAreFinishedOrStillOwnedElsewhereAreLeftAlone) {
  // The remote id they share is reported as completed, so polling one of them by mistake would
  // send a request and change the library.
  for (const char* status : {"completed", "failed", "cancelled", "uploading", "waiting-local"})
    video.insertJob(videoJob(std::string("job-") + status, status, {{"remoteID", "b-1"}}));
  // Its status is open and its remote id is known, yet without an endpoint there is no address to
  // ask.
  json withoutEndpoint = videoJob("no-endpoint", "queued", {{"remoteID", "b-1"}});
  withoutEndpoint.erase("endpoint");
  video.insertJob(withoutEndpoint);
  jobs.status["b-1"] = {{"id", "b-1"}, {"status", "completed"}};
  const auto before = video.library.collections();
  EXPECT_FALSE(poll());
  EXPECT_EQ(video.bridge.requests(), 0);
  EXPECT_EQ(video.library.collections(), before);
}

TEST_F(VideoPollingTest, ALockedTakeKeepsTheSavedResultUntilItIsUnlocked) {
  // Locked before the pass, so the movie can be fetched but not attached.
  video.setTake(0, "renderLocked", true);
  video.insertJob(videoJob(jobID, "running", {{"remoteID", "b-1"}}));
  jobs.status["b-1"] = {{"id", "b-1"}, {"status", "completed"}};
  jobs.videos["b-1"] = movie->bytes;

  EXPECT_FALSE(poll());
  json job = video.job(jobID);
  // The download is kept and recorded in the job even though the take refuses it, so a later pass
  // need not fetch it again.
  EXPECT_EQ(job["status"], "result-saved");
  EXPECT_EQ(job["message"], waiting);
  EXPECT_EQ(job["resultFile"], std::string(jobID) + ".mp4");
  EXPECT_EQ(resultFiles(), std::vector<std::string>{std::string(jobID) + ".mp4"});

  EXPECT_FALSE(poll());
  EXPECT_EQ(video.bridge.requests(), 2) << "the saved file is attached without asking the bridge";
  EXPECT_EQ(video.job(jobID)["status"], "result-saved");

  video.setTake(0, "renderLocked", false);
  // Unlocking is all it takes: the next pass attaches the saved file, removes it from the results
  // folder and reports true, still at two requests.
  EXPECT_TRUE(poll());
  EXPECT_EQ(video.bridge.requests(), 2);
  EXPECT_EQ(video.job(jobID)["status"], "completed");
  EXPECT_TRUE(resultFiles().empty());
  EXPECT_EQ(takeRenders().size(), 1u);
}

TEST_F(VideoPollingTest, AFileAlreadyAtTheResultsPlaceKeepsItsBytes) {
  // The lock keeps the job from being attached, which would remove the file this test wants to
  // read.
  video.setTake(0, "renderLocked", true);
  test::writeFile(results() / (std::string(jobID) + ".mp4"), "earlier bytes");
  video.insertJob(videoJob(jobID, "running", {{"remoteID", "b-1"}}));
  jobs.status["b-1"] = {{"id", "b-1"}, {"status", "completed"}};
  jobs.videos["b-1"] = movie->bytes;

  EXPECT_FALSE(poll());
  // The job moves on to result-saved although the file already there was kept and the downloaded
  // bytes were not put in its place.
  EXPECT_EQ(video.job(jobID)["status"], "result-saved");
  EXPECT_EQ(test::readFile(results() / (std::string(jobID) + ".mp4")), "earlier bytes");
  EXPECT_EQ(resultFiles().size(), 1u) << "no temporary file is left beside it";
}

TEST_F(VideoPollingTest, AJobIdThatCannotNameAResultFileWritesNothing) {
  // As a file name this id would give ../x.mp4, which lies one level above the results folder,
  // exactly where the last check of this test looks.
  video.insertJob(videoJob("../x", "running", {{"remoteID", "b-1"}}));
  jobs.status["b-1"] = {{"id", "b-1"}, {"status", "completed"}};
  jobs.videos["b-1"] = movie->bytes;

  EXPECT_FALSE(poll());
  EXPECT_EQ(video.job("../x")["message"], waiting);
  EXPECT_EQ(video.job("../x")["status"], "running");
  // The bridge reports the job as completed, but the name is refused before the movie is
  // requested, so the status call is the only one.
  EXPECT_EQ(paths(), std::vector<std::string>{"GET /v1/jobs/b-1"});
  EXPECT_TRUE(resultFiles().empty());
  EXPECT_FALSE(std::filesystem::exists(video.library.dir.path() / "x.mp4"));
}

TEST_F(VideoPollingTest, AStoredResultNameOutsideTheResultsFormIsIgnored) {
  // The first name climbs out of the folder, the second lacks the form of an id, and the third
  // adds more path after a valid name.
  const std::vector<std::string> names = {"../escape.mp4", "not-a-uuid.mp4", std::string(jobID) + ".mp4/.."};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    VideoJobLibrary library;
    BridgeJobs bridge;
    bridge.status["b-1"] = {{"id", "b-1"}, {"status", "queued"}};
    bridge.serve(library.bridge);
    library.insertJob({{"_id", jobID}, {"kind", "video"}, {"chapter", chapterA}, {"take", "take-0"},
                       {"status", "result-saved"}, {"endpoint", library.bridge.base()}, {"remoteID", "b-1"},
                       {"resultFile", name}});
    EXPECT_FALSE(pollVideoJobs(*library.library.engine, std::nullopt, library.credentials(), {}, {}));
    EXPECT_EQ(library.bridge.requests(), 1) << "the bridge is asked again";
    // With the name ignored the job is polled by its remote id, and the queued reply takes it from
    // result-saved back to running.
    EXPECT_EQ(library.job(jobID)["status"], "running");
  }
}

TEST_F(VideoPollingTest, TheNoKeyAccountOfAJobIsComfyAndAnEmptyKeyIsNotSent) {
  video.insertJob(videoJob(jobID, "queued", {{"remoteID", "b-1"}}));
  jobs.status["b-1"] = {{"id", "b-1"}, {"status", "queued"}};
  poll();
  // The stored job names no credentialAccount, so the pass falls back on this one.
  EXPECT_EQ(asked, std::vector<std::string>{"comfy"});
  ASSERT_EQ(video.bridge.requests(), 1);
  EXPECT_EQ(video.bridge.log()[0].apiKey, std::optional<std::string>("bridge-key"));

  // A second bridge of its own keeps the request without a key apart from those sent to the
  // fixture's bridge.
  FakeBridge open;
  BridgeJobs openJobs;
  openJobs.status["b-2"] = {{"id", "b-2"}, {"status", "queued"}};
  openJobs.serve(open);
  video.insertJob(videoJob("second", "queued", {{"remoteID", "b-2"}, {"endpoint", open.base()}, {"credentialAccount", "render-server-x"}}));
  // No key is found for any account here, and the request must then go out without one instead of
  // being held back. The first job is still open and may be polled too, but at its own bridge, so
  // it does not add to the count below.
  pollVideoJobs(*video.library.engine, std::nullopt, [](const std::string&) { return std::optional<std::string>(); },
                {}, {});
  ASSERT_EQ(open.requests(), 1);
  EXPECT_EQ(open.log()[0].apiKey, std::nullopt);
}

TEST_F(VideoPollingTest, ARentedServersNewAddressIsFollowedAndAnOrdinaryOneIsNot) {
  // Both bridges know both jobs, so either address would give a good answer and the request logs
  // show which one was used.
  FakeBridge moved(std::string(VideoJobLibrary::key));
  BridgeJobs movedJobs;
  movedJobs.status["b-1"] = {{"id", "b-1"}, {"status", "queued"}};
  movedJobs.status["b-2"] = {{"id", "b-2"}, {"status", "queued"}};
  movedJobs.serve(moved);
  jobs.status["b-1"] = {{"id", "b-1"}, {"status", "queued"}};
  jobs.status["b-2"] = {{"id", "b-2"}, {"status", "queued"}};

  NativeRenderConfiguration configuration;
  // Both configured servers have the new address while the stored jobs still name the old one.
  // What sets the rented server apart is its instance id.
  NativeRenderServer rented = VideoJobLibrary::server("rented", "Rented", moved.address(), 1);
  rented.vastInstanceID = 4711;
  configuration.servers = {VideoJobLibrary::server("plain", "Plain", moved.address(), 1), rented};
  video.insertJob(videoJob("on-rented", "queued", {{"remoteID", "b-1"}, {"serverID", "rented"}}));
  video.insertJob(videoJob("on-plain", "queued", {{"remoteID", "b-2"}, {"serverID", "plain"}}));

  poll(configuration);
  // The new address is also written into the job, so the stored endpoint stays in step with the
  // server.
  EXPECT_EQ(video.job("on-rented")["endpoint"], moved.base());
  EXPECT_EQ(video.job("on-plain")["endpoint"], video.bridge.base());
  ASSERT_EQ(moved.requests(), 1);
  EXPECT_EQ(moved.log()[0].path, "/v1/jobs/b-1");
  EXPECT_EQ(paths(), std::vector<std::string>{"GET /v1/jobs/b-2"});
}

TEST_F(VideoPollingTest, ACallDuringAPassReturnsFalseAndSendsNothing) {
  video.insertJob(videoJob(jobID, "queued", {{"remoteID", "b-1"}}));
  jobs.status["b-1"] = {{"id", "b-1"}, {"status", "queued"}};
  std::optional<bool> nested;
  // Starts at a value no count can have, so a hook that never ran cannot pass for one that saw no
  // requests.
  int requestsMeanwhile = -1;
  jobs.seen = [&](const FakeBridgeRequest&) {
    // Set after the first run, so a further request would not start another nested pass.
    if (nested) return;
    const int before = video.bridge.requests();
    // The outer pass is waiting for this very reply, so a nested call that waited for its turn
    // would never return; it has to give up at once.
    nested = poll();
    requestsMeanwhile = video.bridge.requests() - before;
  };
  EXPECT_FALSE(poll());
  EXPECT_EQ(nested, std::optional<bool>(false));
  EXPECT_EQ(requestsMeanwhile, 0);
  EXPECT_EQ(video.bridge.requests(), 1);
}

TEST_F(VideoPollingTest, ALeaseLostDuringAPassStopsItBeforeTheNextJobAndTheDispatchStillRuns) {
  video.insertJob(videoJob("first", "queued", {{"remoteID", "b-1"}}));
  video.insertJob(videoJob("second", "queued", {{"remoteID", "b-2"}}));
  jobs.status["b-1"] = {{"id", "b-1"}, {"status", "queued"}};
  jobs.status["b-2"] = {{"id", "b-2"}, {"status", "queued"}};
  // Lives outside the hook so that the second engine still owns the library after the pass and can
  // read it.
  std::unique_ptr<NativeEngine> other;
  jobs.seen = [&](const FakeBridgeRequest&) {
    if (other) return;
    // Another engine takes the library over once this one's lease has run out.
    video.library.clock += 60;
    NativeEngineOptions options;
    // Both engines read the same test clock, so the 60 s step counts for the old lease and for the
    // new owner alike.
    options.now = [this] { return video.library.clock; };
    other = std::make_unique<NativeEngine>("vellumbright_desktop", video.library.dir.path(), options);
    other->connect();
  };
  // The dispatch at the end of the pass is what meets the lost lease.
  EXPECT_THROW(poll(video.configuration), NativeLeaseLost);
  // The request for the first job is the only one; the second job is not asked about once the
  // lease is gone.
  EXPECT_EQ(video.bridge.requests(), 1);
  EXPECT_FALSE(video.library.engine->owned());
  // The flag must be released even when the pass ends in an exception; left set, it would make
  // later passes return false at once.
  EXPECT_EQ(video.library.engine->state<BridgeVideoJobs>().pollingVideos.load(), false);
  // Read through the new owner, because the first engine no longer holds the library.
  const auto remaining = other->find("native_render_jobs", {{"_id", "second"}});
  ASSERT_EQ(remaining.size(), 1u);
  EXPECT_EQ(remaining[0]["status"], "queued");
  other->close();
}

TEST_F(VideoPollingTest, WithoutJobsNothingIsSentAndTheDispatchStillRuns) {
  video.insertJob(video.waitingJob("waiting-1", 1));
  // A job that still waits locally is not polled, so the pass reports false; it reaches the bridge
  // through the dispatch, which needs the configuration.
  EXPECT_FALSE(poll(video.configuration));
  EXPECT_EQ(video.submitted(), std::vector<std::string>{"waiting-1"});
}

// The job names the key: a library must not be able to send a provider's key to a host of its
// choosing.
class VideoPollingKeyTest : public test::KeyringTest {
 protected:
  VideoJobLibrary video;
};

TEST_F(VideoPollingKeyTest, OnlyBridgeAccountsKeysGoToABridge) {
  // Both keys are really stored, so the refusal below cannot come from a key that is missing.
  NativeSecrets::save("sk-openai-secret", "openai");
  NativeSecrets::save(VideoJobLibrary::key, "comfy");
  FakeBridge stranger;
  video.insertJob({{"_id", "grab"}, {"kind", "video"}, {"chapter", chapterA}, {"take", "take-0"}, {"status", "queued"},
                   {"endpoint", stranger.base()}, {"remoteID", "b-1"}, {"credentialAccount", "openai"}});
  EXPECT_FALSE(pollVideoJobs(*video.library.engine, std::nullopt, {}, {}, {}));
  // The account is checked before a request is made: the host is not contacted at all, not even
  // without a key.
  EXPECT_EQ(stranger.requests(), 0);
  EXPECT_EQ(video.job("grab")["message"], waiting);

  // The accounts a bridge may use.
  struct Case {
    const char* account;
    bool bridge;
  };
  NativeRenderConfiguration configuration;
  NativeRenderServer custom = VideoJobLibrary::server("c", "Custom", stranger.address(), 1);
  // A name outside the two known prefixes is accepted when a configured server gives it as its
  // override.
  custom.credentialOverride = "my-bridge";
  configuration.servers = {custom};
  // A bare prefix is not enough. render-server- needs a name after it and vast-bridge- needs
  // digits, so vast-bridge-12 passes and vast-bridge-1a does not. The last two names fit no rule.
  const std::vector<Case> cases = {{"comfy", true},          {"render-server-box", true}, {"vast-bridge-12", true},
                                   {"my-bridge", true},      {"render-server-", false},   {"vast-bridge-", false},
                                   {"vast-bridge-1a", false}, {"fal", false},             {"dezezeriv", false}};
  for (const auto& item : cases) {
    SCOPED_TRACE(item.account);
    std::vector<std::string> asked;
    VideoJobLibrary library;
    library.insertJob({{"_id", "j"}, {"kind", "video"}, {"chapter", chapterA}, {"take", "take-0"}, {"status", "queued"},
                       {"endpoint", library.bridge.base()}, {"remoteID", "b-1"}, {"credentialAccount", item.account}});
    pollVideoJobs(*library.library.engine, configuration,
                  [&](const std::string& account) {
                    asked.push_back(account);
                    return std::optional<std::string>(VideoJobLibrary::key);
                  },
                  {}, {});
    // A refused account is not even looked up, so its key never leaves the key store; an accepted
    // one is looked up once for the single job.
    EXPECT_EQ(asked.size(), item.bridge ? 1u : 0u);
    EXPECT_EQ(library.bridge.requests() > 0, item.bridge);
  }
}

}  // namespace
}  // namespace vb
