/*
 * Runs completeRender from start to end against a chapter library, a loopback web server and
 * rendered clips, and checks the job document, the chapter and the media folder afterwards. A job
 * goes from running through downloading and finishing to completed, failed or cancelled; a raw
 * render already in the media folder skips the download. Tests steer the way through hooks:
 * duringDownload acts in the middle of the request, and callbacks in NativeRenderTransport replace
 * the encode or the audio separation. The last test also orders threads by the engine's queue.
 */
#include "VellumbrightCore/Finishing/RenderCompletion.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Media.hpp"
#include "Platform/Wait.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/FloatWave.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/FairMutex.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderFinishing.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vb::test::chapterA;

const char* const plainDone = "Rendered, finished with the take audio and added to the take’s versions.";
const char* const demucsMissing = "Vocal removal needs Demucs. Install it in Settings → Vocal Removal.";

// Rendered clips made once for the suite.
class RenderCompletion : public ::testing::Test {
 protected:
  // The folder is a static pointer because gtest makes a new fixture object for each test, while
  // the clips must outlive them all. It is created first since clip() dereferences it.
  static void SetUpTestSuite() {
    clips_ = new vb::test::TempDir;
    vb::test::makeRenderedClip(clip("plain.mp4"), 4.0);
    vb::test::makeRenderedClip(clip("toned.mp4"), 4.0, 300);
    // A clip whose sound is there but silent.
    vb::test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc=size=320x180:rate=24:duration=4", "-f", "lavfi", "-i",
                          "anullsrc=r=48000:cl=stereo", "-t", "4", "-c:v", "libx264", "-preset", "ultrafast",
                          "-pix_fmt", "yuv420p", "-c:a", "aac", clip("hushed.mp4").string()});
    vb::test::speakTake(clip("take.wav"));
    vb::test::writeFloatWave(clip("bed.wav"), vb::test::sine(620, 5.0, 0.5f, 2), 48000, 2);
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  static fs::path clip(const std::string& name) { return *clips_ / name; }

  RenderCompletion() : runtime_("XDG_RUNTIME_DIR", runtimeDir.path().string()) {
    vb::save(*library.engine, vb::test::chapterDocument(chapterA, 2), 0);
    fs::create_directories(mediaFolder());
    fs::copy_file(clip("take.wav"), mediaFolder() / "take.wav");
    server.id = "srv-1";
    server.name = "Box";
    // The handler runs on a thread of the server while completeRender waits for the response,
    // hence the atomic counter. The hook runs before the content is set, so whatever it changes in
    // the library is in place before the download ends.
    http.server().Get("/jobs/p1/video", [this](const httplib::Request&, httplib::Response& response) {
      ++gets;
      if (duringDownload) duringDownload();
      response.set_content(vb::test::readFile(served), "video/mp4");
    });
    http.start();
    video.url = http.url("/jobs/p1/video");
    video.direct = true;
  }

  fs::path mediaFolder() const { return library.dir.path() / chapterA / "media"; }
  // Derived from XDG_RUNTIME_DIR, which the fixture points at its own folder. Tests check that the
  // work folder is gone after success, failure and cancellation alike.
  fs::path workFolder(const std::string& id) const {
    return runtimeDir.path() / "vellumbright" / ("vellumbright-vocals-" + id);
  }

  // The returned job is the document as inserted. Later changes of status are seen only in the
  // library, so the tests read them back with jobDocument.
  json addJob(const std::string& id, const json& plan, const json& extra = json::object()) {
    json job = {{"_id", id},    {"kind", "render"},  {"chapter", chapterA}, {"take", "take-0"},
                {"plan", plan}, {"status", "running"}, {"createdAt", 1'799'000'000.0}};
    job.update(extra);
    library.engine->command({{"insert", "native_render_jobs"}, {"documents", json::array({job})}});
    return job;
  }
  json jobDocument(const std::string& id) {
    auto found = library.rows("native_render_jobs", {{"_id", id}});
    return found.empty() ? json() : found.front();
  }
  json renditions() { return vb::load(*library.engine, chapterA).project.value("renderJobs", json::array()); }
  // The raw render as an earlier attempt left it.
  void placeRaw(const std::string& id, const std::string& name) {
    // The name must match the one completeRender looks for, or the video would be downloaded
    // instead. copy_file throws if the target exists, so a raw render can be placed once per job
    // id.
    fs::copy_file(clip(name), mediaFolder() / ("render-" + id + "-raw.mp4"));
  }

  bool complete(const json& job, const vb::NativeRenderTransport& transport, const json& fields = json::object()) {
    return vb::completeRender(*library.engine, job, server, "p1", fields, transport, video);
  }

  // The order of these members matters: runtimeDir must exist before runtime_ puts its path into
  // the environment, and the variable is set before the library is built. Destruction runs in
  // reverse, so the folder outlives the variable that names it.
  vb::test::TempDir runtimeDir;
  vb::test::ScopedEnv runtime_;
  vb::test::ChapterLibrary library;
  vb::NativeRenderServer server;
  vb::test::LoopbackHttpServer http;
  vb::platform::HttpRequest video;
  fs::path served = clip("plain.mp4");
  std::atomic<int> gets{0};
  std::function<void()> duringDownload;

 private:
  static vb::test::TempDir* clips_;
};
vb::test::TempDir* RenderCompletion::clips_ = nullptr;

TEST_F(RenderCompletion, DownloadsFinishesPublishesAndCompletesOnce) {
  const json job = addJob("j1", {{"sourceClip", "take.wav"}, {"duration", 5.0}});
  json seenWhileDownloading;
  // The hook reads the library from the server's thread in the middle of the download, so
  // completeRender must not hold the engine's lock while it waits for the video.
  duringDownload = [&] { seenWhileDownloading = jobDocument("j1"); };
  library.clock = 1'800'000'123.5;
  // The status in here must lose: the checks below find downloading in its place, while
  // remoteStatus and checkedAt are stored.
  const json fields = {{"remoteStatus", "completed"}, {"checkedAt", 1'800'000'100.0}, {"status", "ignored"}};

  EXPECT_TRUE(complete(job, vb::NativeRenderTransport(), fields));
  EXPECT_EQ(gets, 1);
  EXPECT_EQ(seenWhileDownloading.value("status", ""), "downloading");
  EXPECT_EQ(seenWhileDownloading.value("message", ""), "Downloading the rendered video.");
  EXPECT_EQ(seenWhileDownloading.value("remoteStatus", ""), "completed");
  EXPECT_EQ(seenWhileDownloading.value("checkedAt", 0.0), 1'800'000'100.0);

  const json done = jobDocument("j1");
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["message"], plainDone);
  EXPECT_EQ(done["file"], "render-j1.mp4");
  EXPECT_EQ(done["rawFile"], "render-j1-raw.mp4");
  EXPECT_EQ(done["completedAt"], 1'800'000'123.5);
  EXPECT_EQ(done["vocalsRemoved"], false);
  EXPECT_EQ(done["musicRemoved"], false);
  EXPECT_EQ(done["remoteStatus"], "completed");

  EXPECT_EQ(vb::test::readFile(mediaFolder() / "render-j1-raw.mp4"), vb::test::readFile(clip("plain.mp4")));
  // The raw clip lasts 4 seconds and the plan asks for 5, so finishing has to lengthen the video.
  // The tolerance is about 1.7 ms, while one frame at 24 fps is about 42 ms, so a single missing
  // frame would fail.
  EXPECT_NEAR(vb::platform::Media::duration(mediaFolder() / "render-j1.mp4").value_or(0), 5.0, 1.0 / 600);
  json list = renditions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].size(), 14u);
  EXPECT_EQ(list[0]["id"], "j1");
  EXPECT_EQ(list[0]["file"], "render-j1.mp4");
  EXPECT_EQ(list[0]["promptId"], "p1");
  EXPECT_FALSE(fs::exists(workFolder("j1")));

  // A later run (after a failure on the way, say) finds the raw render and downloads nothing.
  EXPECT_TRUE(complete(job, vb::NativeRenderTransport()));
  // The job handed in is still the copy from the insert, and publishing its id again adds no
  // second rendition.
  EXPECT_EQ(gets, 1);
  EXPECT_EQ(renditions().size(), 1u);
  // Nothing but the take, the raw render and the finished video lies in the media folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(mediaFolder())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"render-j1-raw.mp4", "render-j1.mp4", "take.wav"}));
}

TEST_F(RenderCompletion, KeepsTheRenderersSoundOnlyAsASeparatedBed) {
  struct Case {
    const char* name;
    const char* raw;
    json plan;
    std::optional<std::string> separationFailure;
    const char* called;  // "separate", "separateEffects" or ""
    std::string message;
    bool vocalsRemoved;
    bool musicRemoved;
  };
  // The plan and the sound decide together. includeSoundEffects asks for the renderer's sound, and
  // removeRenderedMusic picks separateEffects over separate; on its own it starts nothing. A
  // silent track skips separation, and a failed separation falls back to the take audio with both
  // flags false, but the job still completes.
  const std::vector<Case> cases = {
      {"silent renderer sound", "hushed.mp4", {{"includeSoundEffects", true}}, std::nullopt, "",
       "The renderer returned no audible sound effects. The finished video uses the original take audio only.", false,
       false},
      {"separation fails", "toned.mp4", {{"includeSoundEffects", true}}, demucsMissing, "separate",
       std::string("Audio separation failed: ") + demucsMissing +
           " The finished video uses the take audio only; the raw render was kept.",
       false, false},
      {"dialogue removed", "toned.mp4", {{"includeSoundEffects", true}}, std::nullopt, "separate",
       "Rendered; dialogue and vocals removed from the renderer’s audio, and its music, ambience and effects mixed "
       "beneath the take’s recording.",
       true, false},
      {"music and dialogue removed", "toned.mp4", {{"includeSoundEffects", true}, {"removeRenderedMusic", true}},
       std::nullopt, "separateEffects",
       "Rendered; music and dialogue removed, with sound effects and ambience mixed beneath the take’s recording.", true,
       true},
      {"music removal alone asks for nothing", "toned.mp4", {{"removeRenderedMusic", true}}, std::nullopt, "", plainDone,
       false, false},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "sep" + std::to_string(++number);
    json plan = c.plan;
    plan["sourceClip"] = "take.wav";
    plan["duration"] = 5.0;
    const json job = addJob(id, plan);
    placeRaw(id, c.raw);
    std::vector<std::string> calls;
    std::vector<json> messages;
    // Builds a fake separator that notes its call and checks its arguments. The name is captured
    // by value because the parameter is gone by the time the inner function runs; the rest is
    // captured by reference and lives until the end of the loop pass.
    auto separation = [&](const char* which) {
      return [&, which](const fs::path& input, const fs::path& work, std::stop_token) {
        calls.push_back(which);
        messages.push_back(jobDocument(id)["message"]);
        EXPECT_EQ(input, mediaFolder() / ("render-" + id + "-raw.mp4"));
        EXPECT_EQ(work, workFolder(id));
        struct stat status {};
        // lstat does not follow links, so the mode is that of the entry itself and not of a folder
        // that a link points to.
        EXPECT_EQ(::lstat(work.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u) << "only this user may enter it";
        if (c.separationFailure) throw vb::NativeFailure(*c.separationFailure);
        fs::copy_file(clip("bed.wav"), work / "bed.wav");
        return work / "bed.wav";
      };
    };
    // The fifth slot, the encode, stays empty, and the finished file checked below is still
    // written, so an empty slot leaves the default step in place.
    const vb::NativeRenderTransport transport({}, {}, {}, {}, {}, separation("separate"), separation("separateEffects"));

    EXPECT_TRUE(complete(job, transport));
    EXPECT_EQ(calls, c.called[0] ? std::vector<std::string>{c.called} : std::vector<std::string>{});
    const json done = jobDocument(id);
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["message"], c.message);
    EXPECT_EQ(done["vocalsRemoved"], c.vocalsRemoved);
    EXPECT_EQ(done["musicRemoved"], c.musicRemoved);
    if (!calls.empty()) {
      EXPECT_EQ(messages[0], c.plan.value("removeRenderedMusic", false)
                                 ? "Removing music and dialogue from rendered audio; keeping sound effects and ambience…"
                                 : "Removing dialogue and vocals from the rendered audio (music, ambience and effects "
                                   "are kept)…");
    }
    EXPECT_TRUE(fs::exists(mediaFolder() / ("render-" + id + "-raw.mp4")));
    EXPECT_TRUE(fs::exists(mediaFolder() / ("render-" + id + ".mp4")));
    EXPECT_FALSE(fs::exists(workFolder(id)));
  }
}

TEST_F(RenderCompletion, FailuresCancellationsAndArchivesOnTheWayAreRecorded) {
  const json plan = {{"sourceClip", "take.wav"}, {"duration", 5.0}};

  {
    SCOPED_TRACE("the encode fails");
    const json job = addJob("f1", plan);
    placeRaw("f1", "plain.mp4");
    // The fifth argument replaces the encode. It gets the raw render, the take audio, the
    // duration, an optional bed, the output path and a stop token.
    const vb::NativeRenderTransport failing({}, {}, {}, {},
                                            [](const fs::path&, const fs::path&, double, const std::optional<fs::path>&,
                                               const fs::path&, std::stop_token) -> bool { throw vb::NativeFailure("x"); });
    EXPECT_FALSE(complete(job, failing));
    const json done = jobDocument("f1");
    EXPECT_EQ(done["status"], "failed");
    EXPECT_EQ(done["message"], "Finishing failed: x The original render was kept.");
    EXPECT_TRUE(fs::exists(mediaFolder() / "render-f1-raw.mp4"));
    EXPECT_TRUE(renditions().empty());
    EXPECT_FALSE(fs::exists(workFolder("f1")));
  }
  {
    SCOPED_TRACE("stopped during the encode, or out of time");
    const json job = addJob("s1", plan);
    placeRaw("s1", "plain.mp4");
    std::stop_source stop;
    const vb::NativeRenderTransport stopping(
        {}, {}, {}, {},
        [&](const fs::path&, const fs::path&, double, const std::optional<fs::path>&, const fs::path&,
            std::stop_token) -> bool {
          // The stop is requested before the throw, so completeRender finds its own token stopped
          // and passes the exception on instead of recording a failure.
          stop.request_stop();
          throw vb::platform::TaskCancelled();
        });
    // The program stopping its work is no fault of the render: the job waits for the next check.
    EXPECT_THROW(vb::completeRender(*library.engine, job, server, "p1", json::object(), stopping, video, stop.get_token()),
                 vb::platform::TaskCancelled);
    EXPECT_EQ(jobDocument("s1")["status"], "finishing");
    EXPECT_FALSE(fs::exists(workFolder("s1")));

    // The same exception without a stop request counts as a failed encode: complete passes no
    // token, so nobody asked for the stop, and the job ends as failed.
    const json late = addJob("s2", plan);
    placeRaw("s2", "plain.mp4");
    const vb::NativeRenderTransport outOfTime({}, {}, {}, {},
                                              [](const fs::path&, const fs::path&, double, const std::optional<fs::path>&,
                                                 const fs::path&, std::stop_token) -> bool {
                                                throw vb::platform::TaskCancelled();
                                              });
    EXPECT_FALSE(complete(late, outOfTime));
    EXPECT_EQ(jobDocument("s2")["status"], "failed");
    EXPECT_EQ(jobDocument("s2")["message"], "Finishing failed: The operation was cancelled. The original render was kept.");
  }
  {
    SCOPED_TRACE("no duration to finish");
    const json job = addJob("f2", {{"sourceClip", "take.wav"}});
    placeRaw("f2", "plain.mp4");
    EXPECT_FALSE(complete(job, vb::NativeRenderTransport()));
    EXPECT_EQ(jobDocument("f2")["message"],
              "Finishing failed: The take has no duration to finish. The original render was kept.");
  }
  {
    SCOPED_TRACE("cancelled while the video downloads");
    const json job = addJob("c1", plan);
    // Kept to prove that a cancelled job leaves the chapter alone: the same revision means that it
    // was not saved even with equal content.
    const auto before = vb::load(*library.engine, chapterA);
    // Sets the flag while the request is open. The download still runs to its end, so the raw file
    // is kept, and the flag is noticed before a finished video is written.
    duringDownload = [&] { library.engine->command({{"update", "native_render_jobs"},
                                                    {"updates", json::array({{{"q", {{"_id", "c1"}}},
                                                                              {"u", {{"$set", {{"cancelRequested", true}}}}}}})}}); };
    EXPECT_FALSE(complete(job, vb::NativeRenderTransport()));
    duringDownload = nullptr;
    const json done = jobDocument("c1");
    EXPECT_EQ(done["status"], "cancelled");
    EXPECT_EQ(done["message"], "Cancelled while finishing. Downloaded media was retained.");
    EXPECT_TRUE(fs::exists(mediaFolder() / "render-c1-raw.mp4"));
    EXPECT_FALSE(fs::exists(mediaFolder() / "render-c1.mp4"));
    const auto after = vb::load(*library.engine, chapterA);
    EXPECT_EQ(after.project, before.project);
    EXPECT_EQ(after.revision, before.revision);
    EXPECT_FALSE(fs::exists(workFolder("c1")));
  }
  {
    SCOPED_TRACE("archived during the encode");
    const json job = addJob("a1", plan);
    placeRaw("a1", "plain.mp4");
    json archived;
    const vb::NativeRenderTransport archiving(
        {}, {}, {}, {},
        [&](const fs::path& raw, const fs::path& audio, double duration, const std::optional<fs::path>& background,
            const fs::path& output, std::stop_token stop) {
          library.engine->command({{"update", "native_render_jobs"},
                                   {"updates", json::array({{{"q", {{"_id", "a1"}}},
                                                             {"u", {{"$set", {{"archivedAt", 1'800'000'050.0}}}}}}})}});
          // Taken right after the update, so the comparison below shows that completion writes
          // nothing more to an archived job, not even a status.
          archived = jobDocument("a1");
          return vb::NativeRenderFinishing::finish(raw, audio, duration, background, output, true, stop);
        });
    const auto before = vb::load(*library.engine, chapterA);
    EXPECT_FALSE(complete(job, archiving));
    EXPECT_EQ(jobDocument("a1"), archived);
    EXPECT_EQ(vb::load(*library.engine, chapterA).revision, before.revision);
    EXPECT_TRUE(fs::exists(mediaFolder() / "render-a1.mp4")) << "written, not published";
    EXPECT_FALSE(fs::exists(workFolder("a1")));
  }
}

TEST_F(RenderCompletion, NamesThatCouldLeaveTheMediaFolderAreRefusedBeforeAnything) {
  struct Case {
    const char* name;
    json job;
  };
  // The id becomes part of file and folder names and the chapter names a folder, so a slash in the
  // one or a chapter that is no UUID must stop the job.
  const std::vector<Case> cases = {
      {"job id with a path", {{"_id", "../x"}, {"kind", "render"}, {"chapter", chapterA}, {"status", "running"}}},
      {"chapter not a UUID", {{"_id", "u2"}, {"kind", "render"}, {"chapter", "not-a-uuid"}, {"status", "running"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    library.engine->command({{"insert", "native_render_jobs"}, {"documents", json::array({c.job})}});
    const auto before = library.collections();
    try {
      complete(c.job, vb::NativeRenderTransport(), {{"remoteStatus", "completed"}});
      ADD_FAILURE() << "accepted";
    } catch (const vb::NativeFailure& failure) {
      EXPECT_EQ(failure.message, "Unsafe media reference.");
    }
    EXPECT_EQ(gets, 0);
    EXPECT_EQ(library.collections(), before);
  }
  // Without an id or a chapter there is nothing to complete.
  EXPECT_FALSE(complete(json{{"chapter", chapterA}}, vb::NativeRenderTransport()));
  EXPECT_FALSE(complete(json{{"_id", "j9"}}, vb::NativeRenderTransport()));
  EXPECT_EQ(gets, 0);
}

// Holds the engine's lock on a thread of its own until released.
class LockHolder {
 public:
  // Returns once the thread really has the lock, so callers that queue afterwards stand behind it.
  explicit LockHolder(vb::NativeEngine& engine)
      : thread_([this, &engine] {
          auto lock = engine.serialise();
          held_.set_value();
          release_.get_future().wait();
        }) {
    held_.get_future().wait();
  }
  // Call this once, before the holder is destroyed. A second set_value throws, and without a first
  // one the destructor of thread_ would wait forever in its join.
  void release() {
    release_.set_value();
    thread_.join();
  }

 private:
  // Both promises come before thread_ because the thread starts during construction and uses them
  // at once; on destruction it is joined before they go.
  std::promise<void> held_;
  std::promise<void> release_;
  std::jthread thread_;
};

// The count takes in the holder of the lock as well as those waiting: one holder and one waiter
// make 2. The loop waits for the exact number, so a count that is never reached hangs the test.
void waitQueued(vb::FairMutex& mutex, std::uint64_t count) {
  while (mutex.queued() != count) std::this_thread::yield();
}

TEST_F(RenderCompletion, AChapterSavedElsewhereWhilePublishingLeavesTheJobFinishing) {
  const json job = addJob("r1", {{"sourceClip", "take.wav"}, {"duration", 5.0}});
  placeRaw("r1", "plain.mp4");
  // serialise() returns a lock that is dropped at the end of this statement; only the reference to
  // the mutex stays.
  vb::FairMutex& mutex = *library.engine->serialise().mutex();
  auto elsewhere = vb::load(*library.engine, chapterA);
  elsewhere.project["chapter"] = "Renamed elsewhere";

  // The engine serves callers in arrival order: the other save is made to arrive after
  // publishing has read the chapter and before it saves.
  std::promise<void> encoded;
  std::unique_ptr<LockHolder> first;
  const vb::NativeRenderTransport transport(
      {}, {}, {}, {},
      [&](const fs::path&, const fs::path&, double, const std::optional<fs::path>&, const fs::path& output,
          std::stop_token) {
        vb::test::writeFile(output, "finished");
        // The lock is taken inside the encode, before completeRender can ask for the engine again.
        // The promise is set after first is assigned, so the test thread finds it filled in.
        first = std::make_unique<LockHolder>(*library.engine);
        encoded.set_value();
        return false;
      });
  std::optional<std::string> thrown;
  std::jthread completion([&] {
    try {
      complete(job, transport);
    } catch (const vb::NativeFailure& failure) {
      thrown = failure.message;
    }
  });
  encoded.get_future().wait();
  waitQueued(mutex, 2);  // the check that the job is still wanted
  // A second holder is needed because completeRender takes the lock for the check and again to
  // read the chapter. This one queues behind the check, so after the first release the check runs
  // and the lock is held again before the chapter is read.
  std::jthread secondHolder;
  std::promise<void> secondHeld;
  std::promise<void> secondRelease;
  secondHolder = std::jthread([&] {
    auto lock = library.engine->serialise();
    secondHeld.set_value();
    secondRelease.get_future().wait();
  });
  waitQueued(mutex, 3);
  first->release();
  secondHeld.get_future().wait();
  waitQueued(mutex, 2);  // publishing waits to read the chapter
  // The queue is now second holder, publishing, saver. On release publishing reads the old
  // revision, the saver stores a new one, and the save by publishing is refused.
  std::jthread saver([&] { vb::save(*library.engine, elsewhere.project, elsewhere.revision); });
  waitQueued(mutex, 3);
  secondRelease.set_value();
  saver.join();
  completion.join();

  ASSERT_TRUE(thrown.has_value());
  EXPECT_EQ(*thrown, "Chapter changed in another window. Refresh before saving.");
  // The conflict goes to the caller and is not recorded as a failure, and both files stay, so a
  // later run can take up the raw render.
  EXPECT_EQ(jobDocument("r1")["status"], "finishing");
  const auto after = vb::load(*library.engine, chapterA);
  EXPECT_EQ(after.project["chapter"], "Renamed elsewhere");
  EXPECT_FALSE(after.project.contains("renderJobs"));
  EXPECT_TRUE(fs::exists(mediaFolder() / "render-r1-raw.mp4"));
  EXPECT_TRUE(fs::exists(mediaFolder() / "render-r1.mp4"));
}

}  // namespace
