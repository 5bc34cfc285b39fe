// Chapter videos going out from the studio: export runs over a real library whose takes have
// ffmpeg-made renders, and the selected take's video saved through the save panel.
#include "Vellumbright/StudioModel/VideoExports.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QThreadPool>
#include <nlohmann/json.hpp>

#include "../StudioFixture.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/FloatWave.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;

// The tests compare both sentences whole with a failure's text, so rewording either one in the
// product breaks them.
const char* const startFirst = "Start the engine first.";
const char* const alreadyRunning = "An export is already running. Wait for it to finish.";

// What a finished task brought: its value, or the sentence it failed with.
template <class T>
struct Outcome {
  // Set last on both paths, so a reader that sees it true also finds the value or the failure in
  // place.
  bool done = false;
  std::optional<T> value;
  std::optional<std::string> failure;
};

// Both parameters are taken by value, so the coroutine's own frame keeps the task and the outcome
// alive after the caller has moved on. Only NativeFailure is turned into text. With any other
// exception `done` stays false, and the test sees it as a timeout in run().
template <class T>
QCoro::Task<> capture(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome->value.emplace();
    } else {
      outcome->value = co_await std::move(task);
    }
  } catch (const NativeFailure& failure) {
    outcome->failure = failure.message;
  }
  outcome->done = true;
}

// Stands in for void: Outcome holds a std::optional<T>, and std::optional<void> can't be
// instantiated.
struct Done {};

QCoro::Task<Done> asDone(QCoro::Task<> task) {
  co_await std::move(task);
  co_return Done{};
}

template <class T>
Outcome<T> run(QCoro::Task<T> task) {
  // Shared rather than local: if the wait below times out, the coroutine may still finish later
  // and write here after run() has returned.
  auto outcome = std::make_shared<Outcome<T>>();
  // A QCoro task starts at once and isn't cancelled when its handle is dropped, so the result can
  // be discarded and followed through the outcome alone.
  capture(std::move(task), outcome);
  // A timeout fails the test but still returns, with neither a value nor a failure. A caller that
  // checks only for a missing failure would pass that check, so this expectation is what reports
  // the hang.
  EXPECT_TRUE(eventually([&] { return outcome->done; }, 30000));
  return *outcome;
}

// Being no template, this overload wins for a Task<> and routes it through Done.
Outcome<Done> run(QCoro::Task<> task) { return run(asDone(std::move(task))); }

// A book "The Long Road": chapter A with takes t1 and t2, each rendered as a 3 s clip with a
// tone, and chapter B whose one render is not a video at all. An empty export folder beside.
class VideoExportsTest : public test::StudioFixture {
 protected:
  // The two panel hooks are set before the base SetUp, so they are in place for whatever it
  // builds. The library is then filled through a separate engine that is closed again, which
  // leaves the studio's own engine unstarted until a test calls startEngine().
  void SetUp() override {
    presentPanel = [this](const FilePanel& panel, FilePanels::Answer answer) {
      panels.push_back(panel);
      // Answers inside the call itself, with no window shown. An empty `chosen` plays the part of
      // a cancelled panel.
      answer(chosen);
    };
    reportPanel = [this](const std::string& controlID, const std::string& value) {
      reports.push_back(controlID + " " + value);
    };
    test::StudioFixture::SetUp();
    fs::create_directories(mediaRoot());
    fs::create_directories(out.path());
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    // Must come before the chapters are built, because chapter() writes this id into each
    // document.
    book = ensureBook(writer, "The Long Road").id;
    save(writer, chapter(test::chapterA, "Ch", 2, true), 0);
    save(writer, chapter(test::chapterB, "Broken", 1, false), 0);
    writer.close();
  }

  // Writes the chapter's media to disk and returns the document that refers to it; the caller
  // saves it. Clip and render names are built from the same number in both places, so they have to
  // change together.
  json chapter(const std::string& id, const std::string& label, int takes, bool playable) {
    const fs::path media = mediaRoot() / id / "media";
    fs::create_directories(media);
    json document = test::chapterDocument(id, 0, label);
    document["title"] = "The Long Road";
    document["bookId"] = book;
    document["shots"] = json::array();
    document["renderJobs"] = json::array();
    // Takes lie end to end, 3 s each: number 2 becomes t2, running from 3.0 to 6.0, with
    // take-2.wav and render-2.mp4.
    for (int number = 1; number <= takes; ++number) {
      const std::string n = std::to_string(number);
      json take = test::takeObject(number - 1);
      take["id"] = "t" + n;
      take["mode"] = "DIALOGUE";
      take["clip"] = "take-" + n + ".wav";
      take["start"] = (number - 1) * 3.0;
      take["end"] = number * 3.0;
      document["shots"].push_back(take);
      test::writeFloatWave(media / ("take-" + n + ".wav"), test::sine(220, 3, 0.2f, 2));
      if (playable) {
        test::makeRenderedClip(media / ("render-" + n + ".mp4"), 3, 440);
        fs::copy_file(media / ("render-" + n + ".mp4"), media / ("render-" + n + "-raw.mp4"));
      } else {
        // The file exists under the expected name but holds plain text, so the export is accepted
        // at the start and fails only while it runs.
        test::writeFile(media / ("render-" + n + ".mp4"), "not a video");
        test::writeFile(media / ("render-" + n + "-raw.mp4"), "not a video");
      }
      // The job ties the render to its take through shotId and is already completed, so no
      // rendering is needed before an export.
      document["renderJobs"].push_back({{"id", "r" + n}, {"shotId", "t" + n}, {"status", "completed"},
                                        {"file", "render-" + n + ".mp4"}, {"rawFile", "render-" + n + "-raw.mp4"},
                                        {"plan", {{"duration", 3.0}}}});
    }
    return document;
  }

  NativeVideoExportRequest request(const std::string& chapterID = test::chapterA) const {
    NativeVideoExportRequest request;
    request.chapterIDs = {chapterID};
    request.folder = out.path().string();
    request.filename = "out.mp4";
    return request;
  }

  VideoExports& exports() { return studio->exports(); }
  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }
  // Waits for the end of a run whichever way it ended; the tests then read the activity or the
  // records to learn which it was.
  bool idle() { return eventually([&] { return !exports().running(); }, 30000); }
  std::vector<std::string> lines(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& line : studio->activity()) {
      // rfind with position 0 can match only at the very start, which makes this a prefix test.
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    // A directory is iterated in no particular order, so the names are sorted to be comparable
    // with a fixed list.
    std::sort(found.begin(), found.end());
    return found;
  }

  test::TempDir out;
  std::string book;
  std::vector<FilePanel> panels;
  std::vector<std::string> reports;  // the usage events of the panels' answers
  // What the next panel answers; empty means cancelled.
  std::optional<fs::path> chosen;
};

TEST_F(VideoExportsTest, AChapterExportRunsToItsFileAndSaysHowItEnded) {
  EXPECT_EQ(run(exports().startVideoExport(request())).failure, startFirst);
  EXPECT_EQ(run(exports().videoExports("The Long Road")).failure, startFirst);
  EXPECT_EQ(run(exports().clearVideoExportHistory("The Long Road")).failure, startFirst);
  ASSERT_TRUE(startEngine());
  // Later checks count from this value, so they don't depend on what starting the engine did to
  // it.
  const auto revision = exports().exportRevision();

  // The task completes once the export is under way, not when it ends, which is why running()
  // still holds just below.
  auto started = run(exports().startVideoExport(request()));
  ASSERT_FALSE(started.failure) << *started.failure;
  EXPECT_TRUE(exports().running());
  EXPECT_TRUE(studio->busy());
  EXPECT_EQ(exports().exportRevision(), revision + 1);
  // One export at a time: a second start is refused before the engine is asked.
  NativeVideoExportRequest second = request();
  second.filename = "second.mp4";
  EXPECT_EQ(run(exports().startVideoExport(second)).failure, alreadyRunning);
  ASSERT_TRUE(idle());
  EXPECT_FALSE(studio->error()) << *studio->error();
  EXPECT_EQ(lines("Video export "),
            (std::vector<std::string>{"Video export started: out.mp4", "Video export finished: out.mp4"}));
  EXPECT_EQ(exports().exportRevision(), revision + 2);
  EXPECT_FALSE(studio->busy());
  const auto probe = test::probeMedia(out.path() / "out.mp4");
  // Two takes of 3 s give 6 s; the 0.2 s allows for rounding to whole frames and audio packets.
  EXPECT_NEAR(std::stod(probe["format"].value("duration", "0")), 6.0, 0.2);
  // The listing is exact, so it also shows that no partial file stays behind and that the refused
  // second.mp4 was never begun.
  EXPECT_EQ(names(out.path()), std::vector<std::string>{"out.mp4"});

  const auto records = run(exports().videoExports("The Long Road"));
  ASSERT_TRUE(records.value);
  ASSERT_EQ(records.value->size(), 1u);
  EXPECT_EQ(records.value->front().status, "completed");
  EXPECT_EQ(records.value->front().filename, "out.mp4");
  const auto cleared = run(exports().clearVideoExportHistory("The Long Road"));
  EXPECT_EQ(cleared.value, std::optional<std::int64_t>(1));
  EXPECT_EQ(exports().exportRevision(), revision + 3);
  EXPECT_EQ(run(exports().clearVideoExportHistory("The Long Road")).value, std::optional<std::int64_t>(0));
  EXPECT_EQ(exports().exportRevision(), revision + 4) << "clearing nothing still raises the revision";
}

TEST_F(VideoExportsTest, StoppedFailedAndRefusedExportsSaySo) {
  ASSERT_TRUE(startEngine());
  // A request the engine refuses records nothing and starts nothing.
  NativeVideoExportRequest refused = request();
  // Only the extension differs from the request that succeeds elsewhere, so the refusal can be put
  // down to it.
  refused.filename = "out.mov";
  const auto revision = exports().exportRevision();
  const auto activity = studio->activity().size();
  EXPECT_TRUE(run(exports().startVideoExport(refused)).failure.has_value());
  EXPECT_FALSE(exports().running());
  EXPECT_EQ(exports().exportRevision(), revision);
  EXPECT_EQ(studio->activity().size(), activity);

  // Stopped by the export window.
  ASSERT_FALSE(run(exports().startVideoExport(request())).failure);
  exports().stopExport();
  ASSERT_TRUE(idle());
  EXPECT_EQ(lines("Video export "),
            (std::vector<std::string>{"Video export started: out.mp4", "Video export stopped: out.mp4"}));
  // One step for the start and one for the stop; the refused request before them added none.
  EXPECT_EQ(exports().exportRevision(), revision + 2);
  EXPECT_FALSE(fs::exists(out.path() / "out.mp4"));

  // A run whose record ends failed says so, not "finished".
  ASSERT_FALSE(run(exports().startVideoExport(request(test::chapterB))).failure);
  ASSERT_TRUE(idle());
  EXPECT_EQ(lines("Video export ").back(), "Video export failed: out.mp4");
  const auto records = run(exports().videoExports("The Long Road"));
  ASSERT_TRUE(records.value);
  // The refused request left no record, so there are two, newest first: the failed run of chapter
  // B, then the stopped one.
  ASSERT_EQ(records.value->size(), 2u);
  EXPECT_EQ(records.value->front().status, "failed");
  EXPECT_EQ(records.value->back().status, "cancelled");
  // Two runs, each raising the revision at its start and at its end, make four.
  EXPECT_EQ(exports().exportRevision(), revision + 4);
  EXPECT_FALSE(studio->error()) << "a run's failure stays in its record";
}

TEST_F(VideoExportsTest, AnExportEndingAfterALostConnectionStopsTheEngine) {
  ASSERT_TRUE(startEngine());
  ASSERT_FALSE(run(exports().startVideoExport(request())).failure);
  studio->session().loseConnection("The SQLite library stopped answering.");
  // The stop is asked for while the export still runs. It takes effect only after the run ends,
  // with no second call to stop().
  studio->session().stop();
  EXPECT_TRUE(studio->isRunning()) << "the export holds the session open";
  ASSERT_TRUE(idle());
  EXPECT_TRUE(eventually([&] { return !studio->isRunning(); }));
}

// ---- Saving the take's video

class DownloadVideoTest : public VideoExportsTest {
 protected:
  // An ASSERT in a helper leaves only the helper, so callers wrap this in ASSERT_NO_FATAL_FAILURE
  // to end the test too. The steps depend on each other: takes need a chapter, and the video needs
  // a selected take.
  void selectTake() {
    ASSERT_TRUE(startEngine());
    studio->setSelectedChapterID(std::string(test::chapterA));
    run(studio->loadTakes());
    // The chapter switch starts a load of its own, which the explicit one may join rather than repeat.
    ASSERT_TRUE(eventually([&] { return studio->takes().size() == 2u && !studio->loading(); }));
    studio->setSelectedTakeID(std::string("t1"));
    run(studio->loadVideo());
    ASSERT_TRUE(studio->videoURL());
    source = *studio->videoURL();
  }

  fs::path source;
};

TEST_F(DownloadVideoTest, ANewCopyReplacesTheOldFileInOneRename) {
  ASSERT_NO_FATAL_FAILURE(selectTake());
  const fs::path target = out.path() / "mine.mp4";
  test::writeFile(target, "old video");
  // A second name for the old file: a copy written over it in place would show through here.
  const fs::path link = out.path() / "link";
  ASSERT_EQ(::link(target.c_str(), link.c_str()), 0);
  chosen = target;
  run(exports().downloadVideo());
  EXPECT_FALSE(studio->error()) << *studio->error();
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0].kind, FilePanel::Kind::save);
  EXPECT_EQ(panels[0].controlID, "c_e399794c386390cd");
  EXPECT_EQ(panels[0].suggestedName, source.filename().string());
  EXPECT_EQ(test::readFile(target), test::readFile(source));
  EXPECT_EQ(test::readFile(link), "old video");
  // Besides the link and the new copy nothing is left, so any temporary file used for the rename
  // is gone.
  EXPECT_EQ(names(out.path()), (std::vector<std::string>{"link", "mine.mp4"}));

  // To a new name, and a cancelled panel copies nothing.
  chosen = out.path() / "new.mp4";
  run(exports().downloadVideo());
  EXPECT_EQ(test::readFile(out.path() / "new.mp4"), test::readFile(source));
  chosen.reset();
  run(exports().downloadVideo());
  EXPECT_EQ(names(out.path()), (std::vector<std::string>{"link", "mine.mp4", "new.mp4"}));
  EXPECT_FALSE(studio->error());
  // Each of the three panels reports one answer under the control's id, the cancelled one
  // included.
  EXPECT_EQ(reports, (std::vector<std::string>{"c_e399794c386390cd confirm", "c_e399794c386390cd confirm",
                                               "c_e399794c386390cd cancel"}));
}

TEST_F(DownloadVideoTest, AFailedCopyLeavesTheOldFileAsItWas) {
  ASSERT_NO_FATAL_FAILURE(selectTake());
  // `before` brings the failure about and `after` undoes it, so that each case starts from a
  // working library and folder.
  struct Case {
    std::string name;
    std::function<void()> before;
    std::function<void()> after;
  };
  // Kept apart from `out`, which takes in the moved video; this folder can then be expected to
  // hold mine.mp4 and nothing else.
  test::TempDir locked;
  std::vector<Case> cases;
  // The superuser writes into any folder: there only the missing video stands for a failure.
  if (::geteuid() != 0) {
    cases.push_back({"a read-only folder", [&] { ::chmod(locked.path().c_str(), 0555); },
                     [&] { ::chmod(locked.path().c_str(), 0755); }});
  }
  const fs::path moved = out.path() / "kept.mp4";
  cases.push_back({"the video gone from the library", [&] { fs::rename(source, moved); }, [&] { fs::rename(moved, source); }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = locked.path() / "mine.mp4";
    // Written before the failure is set up, since a read-only folder would refuse a new file.
    test::writeFile(target, "old video");
    // Clears the error of the previous case, which would otherwise satisfy the check below.
    studio->setError(std::nullopt);
    c.before();
    chosen = target;
    run(exports().downloadVideo());
    // Undone before the first ASSERT, which would return at once and leave the folder locked or
    // the video missing.
    c.after();
    ASSERT_TRUE(studio->error());
    // Only the start is compared, because what follows the colon depends on the cause.
    EXPECT_EQ(studio->error()->rfind("Couldn\u2019t save the video to mine.mp4: ", 0), 0u) << *studio->error();
    EXPECT_EQ(test::readFile(target), "old video");
    EXPECT_EQ(names(locked.path()), std::vector<std::string>{"mine.mp4"});
  }
}

}  // namespace
}  // namespace vb
