/*
 * Checks how TakeWindowController loads windows of a chapter's takes and keeps the studio's
 * selection, scenes, keyframes, stage sets and signals in step with the selected chapter. Some
 * tests read through the engine; others install gatedLoad, which records each request and holds
 * its answer until the test calls release, so that late, cancelled and failing answers come in a
 * chosen order. Where a real read has to be caught halfway, the test holds engine()->serialise(),
 * changes the selection and then unlocks. A test makes its studio first, fills it with library,
 * selects a chapter and then loads. The tasks run on the event loop, so finish and eventually
 * handle events while they wait.
 */
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"

#include <algorithm>
#include <mutex>

#include <QPromise>
#include <QThreadPool>
#include <QSignalSpy>
#include <QCoro/QCoroFuture>

#include "../StudioFixture.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/RunProgram.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Keyframes/SceneFraming.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"
#include "VellumbrightCore/Services/ProviderServer.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/TakeWindows.hpp"

namespace vb {
namespace {

using test::chapterA;
using test::chapterB;
using test::eventually;

// Runs a task to its end, handling events meanwhile.
QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done) {
  // The flag is shared because this coroutine may outlive a finish that gave up waiting. If the
  // task throws, the next line is not reached and the flag stays false.
  co_await std::move(task);
  *done = true;
}

// The task returned by markDone is dropped on purpose: the coroutine has already started and goes
// on without it. The result is false when the task does not end in the time eventually allows, or
// ends by throwing.
bool finish(QCoro::Task<> task) {
  auto done = std::make_shared<bool>(false);
  markDone(std::move(task), done);
  return eventually([&] { return *done; });
}

// One call of the test's window loader; its answer waits until the test releases it.
struct LoaderCall {
  std::string chapterID;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  // Finished by release; until then gatedLoad stays suspended on this promise's future.
  QPromise<void> gate;
  // When set before the gate opens, the load throws this message instead of reading the takes.
  std::optional<std::string> failure;
};

// Shared by the fixture and the waiting coroutines, so a call released after the studio is gone
// still finds its record and an engine to read from.
struct GatedLoader {
  std::vector<std::shared_ptr<LoaderCall>> calls;
  std::shared_ptr<NativeEngine> engine;
};

// The arguments are taken by value because the coroutine is still suspended after the caller's own
// variables have gone.
QCoro::Task<NativeTakeWindow> gatedLoad(std::shared_ptr<GatedLoader> loader, std::string chapterID, std::int64_t offset,
                                        std::int64_t limit) {
  auto call = std::make_shared<LoaderCall>();
  call->chapterID = chapterID;
  call->offset = offset;
  call->limit = limit;
  call->gate.start();
  // Recorded before the first wait, so a test can count the calls as soon as loadTakeWindow
  // returns.
  loader->calls.push_back(call);
  auto future = call->gate.future();
  co_await future;
  if (call->failure) throw NativeFailure(*call->failure);
  // The read happens after the release, so the answer shows the chapter as it is stored then, not
  // as it was at the time of the request.
  co_return takeWindow(*loader->engine, chapterID, offset, limit);
}

class TakeWindowTest : public test::StudioFixture {
 protected:
  void SetUp() override {}  // each test makes its studio, with or without a loader

  void makeWithLoader() {
    // Has to be set before makeStudio, which builds the studio with the loader in place. The
    // lambda holds its own share of the gated state.
    takeWindowLoader = [loader = gated](std::string chapterID, std::int64_t offset, std::int64_t limit) {
      return gatedLoad(loader, std::move(chapterID), offset, limit);
    };
    makeStudio();
  }

  // Starts the engine and stores chapters A and B with the given numbers of takes.
  void library(int takesA, int takesB = 3) {
    ASSERT_TRUE(startEngine());
    // The reload that follows the start finishes first, so it takes no request over.
    QThreadPool* pool = studio->pools().shortCalls;
    // The pool is looked at before and after the events are handled, because an event may start
    // another short call. Idle at both looks means that the reload has ended and that its answer
    // started nothing new.
    ASSERT_TRUE(eventually([&] {
      const bool idle = pool->activeThreadCount() == 0;
      test::processPendingEvents();
      return idle && pool->activeThreadCount() == 0;
    }));
    gated->engine = engine();
    auto first = test::chapterDocument(chapterA, takesA);
    first["title"] = "Moby";
    // Revision 0 goes with a chapter that is stored for the first time. Later edits in these tests
    // pass the revision they have just loaded.
    save(*engine(), first, 0);
    save(*engine(), test::chapterDocument(chapterB, takesB, "Chapter 2"), 0);
    // The chapters were written straight to the engine, so the studio learns of them through this
    // refresh.
    ASSERT_TRUE(finish(studio->session().refresh()));
  }

  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }
  TakeWindowController& window() { return studio->takeWindow(); }

  // Loads a window to its end; a reload the engine start still runs may take the request over.
  bool loadWindow(std::int64_t start, std::int64_t count, bool force = false) {
    return finish(window().loadTakeWindow(start, count, force)) && eventually([&] { return !studio->loading(); });
  }

  // The index is the place of the call in the order of requests, counted over the whole test; at()
  // throws for a call that was never made.
  void release(std::size_t index, std::optional<std::string> failure = std::nullopt) {
    auto& call = *gated->calls.at(index);
    // The failure has to be in place before the gate opens, since the coroutine reads it as soon
    // as it resumes.
    call.failure = std::move(failure);
    call.gate.finish();
    // The waiting coroutine resumes through the event loop, so events are handled here and callers
    // can check the outcome at once.
    test::processPendingEvents();
  }

  std::shared_ptr<GatedLoader> gated = std::make_shared<GatedLoader>();
};

// ---- Window loads through the engine

TEST_F(TakeWindowTest, WindowsAreClampedAndTheFirstTakeIsSelected) {
  makeStudio();
  library(250, 0);
  studio->setSelectedChapterID(chapterA);
  // A start of -5 becomes 0 and a count of 500 becomes 96, the largest window, so 96 of the 250
  // takes are loaded. As nothing was selected, the first take becomes the selection.
  ASSERT_TRUE(loadWindow(-5, 500));
  EXPECT_FALSE(studio->error()) << *studio->error();
  EXPECT_EQ(studio->desiredTakeStart(), 0);
  EXPECT_EQ(studio->desiredTakeCount(), 96);
  EXPECT_EQ(studio->takes().size(), 96u);
  EXPECT_EQ(studio->totalTakes(), 250);
  EXPECT_EQ(studio->selectedTakeID(), std::optional<std::string>("take-0"));
  ASSERT_TRUE(studio->selectedTakeSnapshot());
  EXPECT_EQ(studio->selectedTakeSnapshot()->id, "take-0");
  EXPECT_EQ(studio->detailFocus().kind, StudioModel::DetailFocus::Kind::take);
  EXPECT_FALSE(studio->loading());

  struct Case {
    std::int64_t start, count;
    std::int64_t desiredCount;
    std::size_t takes;
    std::int64_t windowStart;
  };
  // Counts of 0 and -3 are raised to 1. From 240 on, the wish for 96 stays as it is, but 250 - 240
  // leaves 10 takes to show.
  const std::vector<Case> cases = {{0, 0, 1, 1, 0}, {0, -3, 1, 1, 0}, {240, 96, 96, 10, 240}};
  for (const Case& item : cases) {
    SCOPED_TRACE(std::to_string(item.start) + " " + std::to_string(item.count));
    ASSERT_TRUE(loadWindow(item.start, item.count));
    EXPECT_EQ(studio->desiredTakeCount(), item.desiredCount);
    EXPECT_EQ(studio->takes().size(), item.takes);
    EXPECT_EQ(studio->takeWindowStart(), item.windowStart);
    // take-0 lies outside the window that starts at 240 and still has to stay selected.
    EXPECT_EQ(studio->selectedTakeID(), std::optional<std::string>("take-0"));
  }

  // Chapter B was stored without takes. An empty chapter clears the selection and is no error.
  studio->setSelectedChapterID(chapterB);
  ASSERT_TRUE(loadWindow(0, 96));
  EXPECT_TRUE(studio->takes().empty());
  EXPECT_EQ(studio->totalTakes(), 0);
  EXPECT_FALSE(studio->selectedTakeID());
  EXPECT_FALSE(studio->takeWindowError());
}

TEST_F(TakeWindowTest, SelectedTakeStaysShownOutsideTheWindow) {
  makeStudio();
  library(300);
  studio->setSelectedChapterID(chapterA);
  ASSERT_TRUE(loadWindow(0, 96));
  studio->setSelectedTakeID("take-5");
  // This window covers takes 200 to 295, so take-5 is no longer among the loaded takes and
  // selectedTake has to find it elsewhere. Its title is "Take 6" because titles count from 1 and
  // ids from 0.
  ASSERT_TRUE(loadWindow(200, 96));
  EXPECT_EQ(studio->takeWindowStart(), 200);
  ASSERT_TRUE(studio->selectedTake());
  EXPECT_EQ(studio->selectedTake()->id, "take-5");
  EXPECT_EQ(studio->selectedTake()->title, "Take 6");

  auto stored = load(*engine(), chapterA);
  stored.project["shots"][5]["title"] = "The whale";
  save(*engine(), stored.project, stored.revision);
  // Loading a window that contains the selected take must also renew the copy kept of it, or the
  // old title would stay on show.
  ASSERT_TRUE(loadWindow(0, 96));
  ASSERT_TRUE(studio->selectedTake());
  EXPECT_EQ(studio->selectedTake()->title, "The whale");
  EXPECT_EQ(studio->selectedTakeSnapshot()->title, "The whale");
}

// ---- Requests through a loader the test releases

TEST_F(TakeWindowTest, RequestsStartOnlyTheLoadsTheyNeed) {
  makeWithLoader();
  library(100);
  studio->setSelectedChapterID(chapterA);

  // Two requests for the window under way make one call.
  window().loadTakeWindow(0, 96, false);
  window().loadTakeWindow(0, 96, false);
  EXPECT_EQ(gated->calls.size(), 1u);
  EXPECT_TRUE(studio->loading());
  // Force cancels it and loads again; the cancelled answer changes nothing.
  window().loadTakeWindow(0, 96, true);
  ASSERT_EQ(gated->calls.size(), 2u);
  release(0);
  EXPECT_TRUE(studio->takes().empty());
  EXPECT_TRUE(studio->loading());
  release(1);
  EXPECT_EQ(studio->takes().size(), 96u);
  EXPECT_FALSE(studio->loading());

  struct Case {
    std::string name;
    std::int64_t loaded;  // takes of the chapter loaded from 90 on before the request
    std::int64_t start;
    std::size_t calls;
  };
  // The chapter has 100 takes, so 10 exist from 90 on. With all ten loaded, a request for 96 from
  // 90 has nothing left to fetch. With nine, take 99 is missing and one call is made. A start of
  // 150 lies outside the loaded takes, so it makes a call as well.
  const std::vector<Case> cases = {{"all ten loaded", 10, 90, 0}, {"nine loaded", 9, 90, 1}, {"past the end", 10, 150, 1}};
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    const std::size_t before = gated->calls.size();
    // Forced, so that this step makes exactly one call whatever the case before it left loaded.
    window().loadTakeWindow(90, item.loaded, true);
    release(gated->calls.size() - 1);
    ASSERT_EQ(studio->takes().size(), static_cast<std::size_t>(item.loaded));
    const std::size_t made = gated->calls.size();
    ASSERT_EQ(made, before + 1);
    window().loadTakeWindow(item.start, 96, false);
    EXPECT_EQ(gated->calls.size() - made, item.calls);
    // A call made by the request has to be answered, or the loading flag would stay up into the
    // next case.
    if (gated->calls.size() > made) release(gated->calls.size() - 1);
    EXPECT_FALSE(studio->loading());
  }
}

TEST_F(TakeWindowTest, LateAnswersAndFailures) {
  makeWithLoader();
  library(100);
  studio->setSelectedChapterID(chapterA);
  window().loadTakeWindow(0, 96, false);

  // Another chapter was selected and asked for.
  studio->setSelectedChapterID(chapterB);
  window().loadTakeWindow(0, 96, false);
  ASSERT_EQ(gated->calls.size(), 2u);
  // This failure belongs to the request for chapter A. It may not show as an error, nor lower the
  // loading flag, which now stands for the request for chapter B.
  release(0, "The old chapter failed.");
  EXPECT_TRUE(studio->takes().empty());
  EXPECT_FALSE(studio->error());
  EXPECT_FALSE(studio->takeWindowError());
  EXPECT_TRUE(studio->loading());
  release(1);
  EXPECT_EQ(studio->takes().size(), 3u);
  EXPECT_FALSE(studio->loading());

  // A newer request retires the older one.
  studio->setSelectedChapterID(chapterA);
  window().loadTakeWindow(0, 10, false);
  window().loadTakeWindow(10, 10, false);
  // Calls 0 and 1 were answered above, so 2 is the window from 0 and 3 the window from 10. The
  // takes are empty at this point because the chapter switch cleared the three of chapter B.
  release(2);
  EXPECT_TRUE(studio->takes().empty());
  EXPECT_TRUE(studio->loading());
  release(3);
  ASSERT_EQ(studio->takes().size(), 10u);
  EXPECT_EQ(studio->takeWindowStart(), 10);

  // A failing load keeps the takes shown.
  window().loadTakeWindow(10, 10, true);
  release(4, "Take index is incomplete.");
  EXPECT_EQ(studio->takeWindowError(), std::optional<std::string>("Take index is incomplete."));
  EXPECT_EQ(studio->error(), std::optional<std::string>("Take index is incomplete."));
  EXPECT_EQ(studio->takes().size(), 10u);
  EXPECT_FALSE(studio->loading());
}

// A studio closed while it loads a chapter's takes: the answers still on their way arrive after
// it, and nothing of the load may go on.
TEST_F(TakeWindowTest, AnswersArrivingAfterTheStudioClosedAreDropped) {
  makeWithLoader();
  library(100);
  studio->setSelectedChapterID(chapterA);
  // The task is kept so that its end can be checked after the studio has gone.
  auto loading = studio->loadTakes();
  ASSERT_EQ(gated->calls.size(), 1u);
  ASSERT_TRUE(studio->session().engine());
  studio->session().stop();
  // The studio is destroyed once the session has stopped, and the answer is released after that.
  // The fixture's loader state keeps the engine alive, so the late read itself can still succeed
  // and its result is what has to be dropped.
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  studio.reset();
  release(0);
  test::processPendingEvents();
  EXPECT_TRUE(loading.isReady());  // it ended at the answer, without going on
}

// ---- Chapter state and media

TEST_F(TakeWindowTest, LoadTakesFillsAssetsAndTheSelectedTakesRecord) {
  makeStudio();
  library(5);
  auto chapter = test::chapterDocument(chapterA, 5);
  // The chapter's references are what the studio shows as assets.
  chapter["references"] = nlohmann::json::array({{{"id", "ref-1"}, {"name", "Lantern"}, {"kind", "object"}}});
  chapter["title"] = "Moby";
  save(*engine(), chapter, load(*engine(), chapterA).revision);
  studio->setSelectedChapterID(chapterA);
  ASSERT_TRUE(finish(studio->loadTakes()));
  ASSERT_EQ(studio->assets().size(), 1u);
  EXPECT_EQ(studio->assets().front().name, "Lantern");
  EXPECT_EQ(studio->selectedTakeSnapshot()->id, "take-0");

  // A chapter switch before the reads return drops them.
  auto held = engine()->serialise();  // its reads wait until the switch is made
  auto pending = studio->loadTakes();
  studio->setSelectedChapterID(chapterB);
  held.unlock();
  ASSERT_TRUE(finish(std::move(pending)));
  // The loaded chapter may differ from the selected one for a while: A and its single asset stay
  // until a load for B has run to its end.
  EXPECT_EQ(studio->loadedChapterID(), std::optional<std::string>(chapterA));
  EXPECT_EQ(studio->assets().size(), 1u);
  ASSERT_TRUE(finish(studio->loadTakes()));
  EXPECT_TRUE(studio->assets().empty());
  EXPECT_EQ(studio->loadedChapterID(), std::optional<std::string>(chapterB));
}

TEST_F(TakeWindowTest, LoadVideoFindsTheTakesMedia) {
  makeStudio();
  library(3);
  const auto media = mediaRoot() / chapterA / "media";
  std::filesystem::create_directories(media);
  // Needs ffmpeg on the machine; it makes a clip of 0.2 seconds. The keyframe holds a single
  // letter, as the test checks its path and not its picture.
  test::runProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=blue:s=64x36:d=0.2", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", (media / "render.mp4").string()});
  test::writeFile(media / "k1.png", "x");
  auto chapter = load(*engine(), chapterA);
  // The render and the keyframe are tied to take-1 through shotId, which leaves take-2 without
  // media for the second part.
  chapter.project["renderJobs"] = nlohmann::json::array(
      {{{"id", "r1"}, {"shotId", "take-1"}, {"status", "completed"}, {"file", "render.mp4"}}});
  chapter.project["keyframes"] = nlohmann::json::array({{{"id", "k1"}, {"shotId", "take-1"}, {"file", "k1.png"}}});
  save(*engine(), chapter.project, chapter.revision);

  studio->setSelectedChapterID(chapterA);
  ASSERT_TRUE(finish(studio->loadTakes()));
  studio->setSelectedTakeID("take-1");
  QSignalSpy media1(studio.get(), &StudioModel::mediaChanged);
  ASSERT_TRUE(finish(studio->loadVideo()));
  EXPECT_EQ(studio->videoURL(), std::optional(media / "render.mp4"));
  EXPECT_EQ(studio->keyframeURL(), std::optional(media / "k1.png"));
  auto* player = dynamic_cast<test::FakeVideoPlayer*>(studio->player());
  ASSERT_TRUE(player);
  EXPECT_EQ(player->loaded, media / "render.mp4");
  // Loading prepares the player but does not start it, and the new video, keyframe and player are
  // announced with one signal.
  EXPECT_FALSE(player->started);
  EXPECT_EQ(media1.count(), 1);

  // A take without media clears both and makes no player.
  studio->setSelectedTakeID("take-2");
  ASSERT_TRUE(finish(studio->loadVideo()));
  EXPECT_FALSE(studio->videoURL());
  EXPECT_FALSE(studio->keyframeURL());
  EXPECT_FALSE(studio->player());

  // A take switch while it waits drops its result.
  studio->setSelectedTakeID("take-1");
  auto held = engine()->serialise();  // its reads wait until the switch is made
  auto pending = studio->loadVideo();
  studio->setSelectedTakeID("take-2");
  held.unlock();
  ASSERT_TRUE(finish(std::move(pending)));
  // The empty values are those that the load for take-2 left above. Had the late answer been used,
  // render.mp4 would be back.
  EXPECT_FALSE(studio->videoURL());
  EXPECT_FALSE(studio->player());
}

// ---- Framing and scenes

TEST_F(TakeWindowTest, FramingChangesReloadWithoutActivity) {
  makeStudio();
  library(4);
  studio->setSelectedChapterID(chapterA);
  ASSERT_TRUE(finish(studio->loadTakes()));
  // Kept to compare at the end: none of the framing changes, nor the failed one, may add a line to
  // the activity.
  const auto lines = studio->activity();
  QSignalSpy scenes(studio.get(), &StudioModel::sceneMapChanged);

  // With no takes given there is nothing to change, so no signal may come.
  ASSERT_TRUE(finish(window().setTakeFrameMode({}, NativeFrameMode::firstLast)));
  EXPECT_EQ(scenes.count(), 0);

  ASSERT_TRUE(finish(window().setTakeFrameMode({"take-1", "take-2"}, NativeFrameMode::firstLast)));
  EXPECT_EQ(studio->sceneMap().takes.at("take-1").override, std::optional<NativeFrameMode>(NativeFrameMode::firstLast));
  // Two takes changed in one call give one signal.
  EXPECT_EQ(scenes.count(), 1);
  // No mode removes the take's own setting, and only for the takes named: take-2 keeps the one it
  // was given above.
  ASSERT_TRUE(finish(window().setTakeFrameMode({"take-1"}, std::nullopt)));
  EXPECT_FALSE(studio->sceneMap().takes.at("take-1").override);
  EXPECT_TRUE(studio->sceneMap().takes.at("take-2").override);

  ASSERT_TRUE(finish(window().setVellumbrights(NativeFrameMode::firstLast, true)));
  EXPECT_EQ(studio->sceneMap().frameMode, NativeFrameMode::firstLast);
  EXPECT_TRUE(studio->sceneMap().chainFrames);
  EXPECT_FALSE(studio->error());

  // An unknown scene is reported through error(), not through the activity and not by throwing, so
  // finish still returns true.
  ASSERT_TRUE(finish(window().setSceneFrames("gone", NativeFrameMode::single, false)));
  EXPECT_EQ(studio->error(), std::optional<std::string>("Scene not found. Detect the chapter\u2019s scenes again."));
  EXPECT_EQ(studio->activity(), lines);
}

TEST_F(TakeWindowTest, SceneMapFollowsTheSelectedChapter) {
  makeStudio();
  library(4);
  // Written straight to the engine so that chapter A's map differs from the empty one. Otherwise a
  // wrongly kept answer for A would look the same as the right result for B.
  setVellumbrights(*engine(), chapterA, NativeFrameMode::firstLast, false);
  studio->setSelectedChapterID(chapterA);
  auto held = engine()->serialise();  // its read waits until the switch is made
  auto pending = window().refreshScenes();
  studio->setSelectedChapterID(chapterB);
  held.unlock();
  ASSERT_TRUE(finish(std::move(pending)));
  EXPECT_EQ(studio->sceneMap(), NativeSceneMap::empty());

  ASSERT_TRUE(finish(studio->loadTakes()));
  studio->setSelectedChapterID(chapterA);
  // The same stored map does arrive once A is selected while its load runs, so the empty map above
  // was not a failed write.
  ASSERT_TRUE(finish(studio->loadTakes()));
  EXPECT_EQ(studio->sceneMap().frameMode, NativeFrameMode::firstLast);

  // An unreadable map becomes the empty map, silently.
  studio->setSelectedChapterID("no-such-chapter");
  ASSERT_TRUE(finish(window().refreshScenes()));
  EXPECT_EQ(studio->sceneMap(), NativeSceneMap::empty());
}

TEST_F(TakeWindowTest, KeyframesChangedRefreshesTheFilteredMaps) {
  makeStudio();
  library(4);
  auto chapter = load(*engine(), chapterA);
  chapter.project["keyframes"] = nlohmann::json::array({{{"id", "k1"}, {"shotId", "take-1"}, {"file", "k1.png"}}});
  save(*engine(), chapter.project, chapter.revision);
  test::writeFile(mediaRoot() / chapterA / "media" / "k1.png", "x");
  studio->setSelectedChapterID(chapterA);
  ASSERT_TRUE(finish(studio->loadTakes()));

  // Without a filter nothing is looked up.
  ASSERT_TRUE(finish(window().keyframesChanged()));
  EXPECT_TRUE(studio->filteredKeyframes().empty());

  // takes()[1] is take-1, which has the keyframe, and takes()[2] is take-2, which has none. A take
  // without a keyframe gets no entry, so the map has one element, and no end keyframe was stored.
  studio->setFilteredTakes(std::vector<Take>{studio->takes()[1], studio->takes()[2]});
  ASSERT_TRUE(finish(window().keyframesChanged()));
  EXPECT_EQ(studio->filteredKeyframes().size(), 1u);
  EXPECT_EQ(studio->filteredKeyframes().at("take-1"), mediaRoot() / chapterA / "media" / "k1.png");
  EXPECT_TRUE(studio->filteredEndKeyframes().empty());
}

TEST_F(TakeWindowTest, SceneDetectionAgainstTheScriptModel) {
  test::ProviderServer server;
  const std::string geminiBase = "https://generativelanguage.googleapis.com/";
  // Requests to the model's address go to the local server with the rest of the path unchanged;
  // other addresses pass through as they are.
  platform::HttpSend loopback = [&server, geminiBase](platform::HttpRequest request) {
    if (request.url.rfind(geminiBase, 0) == 0) request.url = server.base() + request.url.substr(geminiBase.size());
    return platform::Http::send(request);
  };
  scriptSend = NativeScriptModels::makeDefaultSend(loopback, [](double) {});
  scriptCredentials = [](const std::string&) -> std::optional<std::string> { return "key"; };
  // Lets the recorder below be called from a thread other than the test's.
  std::mutex mutex;
  std::vector<NativeBillingEntry> billed;
  makeStudio();
  library(3);
  auto chapter = load(*engine(), chapterA);
  // The chapter's script model decides which service is asked, so it has to be one whose address
  // the redirection above catches.
  chapter.project["scriptModel"] = "gemini-2.5-flash";
  save(*engine(), chapter.project, chapter.revision);
  studio->setSelectedChapterID(chapterA);
  ASSERT_TRUE(finish(studio->loadTakes()));

  // When the flag drops, everything it waited for is reloaded.
  std::optional<std::size_t> scenesWhenDone;
  QObject::connect(studio.get(), &StudioModel::sceneMapChanged, [&] {
    // Keeps the scene count at the first signal that finds the flag down. If the flag dropped
    // before the map was reloaded, this would be 0 instead of 1.
    if (!studio->detectingScenes() && !scenesWhenDone) scenesWhenDone = studio->sceneMap().scenes.size();
  });
  const auto reply = [](const nlohmann::json& scenes) {
    // The scenes travel as JSON text inside a JSON field, so they are dumped once here and again
    // with the whole answer.
    const std::string text = nlohmann::json{{"scenes", scenes}}.dump();
    return nlohmann::json{{"candidates", {{{"content", {{"parts", {{{"text", text}}}}}}, {"finishReason", "STOP"}}}},
                          {"usageMetadata", {{"promptTokenCount", 1000}, {"candidatesTokenCount", 100}}}}
        .dump();
  };
  server.reply(200, reply(nlohmann::json::array(
                        {{{"firstShotId", "take-0"}, {"continuesOpenScene", false}, {"title", "Harbour"}, {"setting", "S"}}})));
  // The paid call goes out without a cost question, as after "Don't ask again".
  platform::UserDefaults::standard().set("costs.alwaysAsk", false);
  // The destructor removes the setting also when an ASSERT leaves the test early, so it does not
  // carry over into other tests.
  struct AskAgain {
    ~AskAgain() { platform::UserDefaults::standard().remove("costs.alwaysAsk"); }
  } askAgain;
  // Installed after the engine started, in place of the cost model's own recorder.
  NativeMeter::setRecorder([&](const NativeBillingEntry& entry) {
    std::lock_guard hold(mutex);
    billed.push_back(entry);
  });
  const std::size_t before = studio->activity().size();
  window().detectScenes();
  // The flag has to be up as soon as detectScenes returns, since it is what turns away the second
  // call below.
  EXPECT_TRUE(studio->detectingScenes());
  window().detectScenes();  // a second start meanwhile records nothing
  ASSERT_TRUE(eventually([&] { return !studio->detectingScenes(); }));
  // The recorder refers to local variables of this test. It is taken out before they go and before
  // billed is read without the lock.
  NativeMeter::setRecorder(std::nullopt);
  // Takes just the lines added since the detection began; the count of the first one then proves
  // that the second start added none.
  std::vector<std::string> lines(studio->activity().begin() + static_cast<std::ptrdiff_t>(before), studio->activity().end());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Finding the chapter\u2019s scenes\u2026");
  EXPECT_EQ(lines.back(), "Found 1 scene.");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lines.front()), 1);
  EXPECT_EQ(scenesWhenDone, std::optional<std::size_t>(1));
  EXPECT_FALSE(studio->error());
  ASSERT_FALSE(billed.empty());
  EXPECT_EQ(billed.front().chapterID, std::optional<std::string>(chapterA));

  // A failure goes to the error and records no found line.
  server.reply(400, R"({"error":{"message":"Bad request."}})");
  const std::size_t again = studio->activity().size();
  window().detectScenes();
  ASSERT_TRUE(eventually([&] { return !studio->detectingScenes(); }));
  EXPECT_TRUE(studio->error());
  // rfind with position 0 matches at the start of the line only, so npos means that the line does
  // not begin with "Found".
  for (std::size_t i = again; i < studio->activity().size(); ++i) EXPECT_EQ(studio->activity()[i].rfind("Found", 0), std::string::npos);
}

// ---- Stage sets

TEST_F(TakeWindowTest, StageSets) {
  // Switches both readers from made-up answers to the engine's real ones halfway through. The
  // readers are set before the studio is made, so they share this flag instead of being replaced.
  auto least = std::make_shared<bool>(false);
  stageReads.scenes = [least](NativeEngine& engine, const std::string& id) {
    if (*least) return stageScenes(engine, id);
    NativeStageScenes scenes;
    scenes.current = {{"t1", {}}, {"t2", {}}};
    scenes.stale = {"t2"};
    return scenes;
  };
  stageReads.basis = [least](NativeEngine& engine, const std::string& id) {
    if (*least) return stageBasisTakeIDs(engine, id);
    return std::set<std::string>{"t1", "t9"};
  };
  makeStudio();
  library(3);
  studio->setSelectedChapterID(chapterA);
  QSignalSpy sets(studio.get(), &StudioModel::stageSetsChanged);
  ASSERT_TRUE(finish(window().refreshStageScenes()));
  EXPECT_EQ(studio->stageTakeIDs(), (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(studio->staleStageTakeIDs(), (std::set<std::string>{"t2"}));
  // The basis keeps only takes that also have a current scene: of t1 and t9, t9 is in neither t1
  // nor t2 and falls out. A stale take such as t2 still counts among the stage takes.
  EXPECT_EQ(studio->stageBasisIDs(), (std::set<std::string>{"t1"}));

  *least = true;
  const auto lines = studio->activity();
  ASSERT_TRUE(finish(window().refreshStageScenes()));
  EXPECT_TRUE(studio->stageTakeIDs().empty());
  EXPECT_TRUE(studio->staleStageTakeIDs().empty());
  EXPECT_TRUE(studio->stageBasisIDs().empty()) << "no take has a current preview";
  EXPECT_EQ(studio->activity(), lines);
  EXPECT_FALSE(studio->error());
  // The three sets fill and empty again over the two refreshes, yet four signals come, so one
  // signal can stand for more than one set.
  EXPECT_EQ(sets.count(), 4);
}

// ---- Title and signals

TEST_F(TakeWindowTest, TimelineTitle) {
  makeStudio();
  library(3);
  // A chapter that the library does not list has no title to show, so the text starts with the
  // separator and ends in the general word.
  studio->setSelectedChapterID("unlisted");
  EXPECT_EQ(studio->makeTimelineTitle(), " \u00b7 Timeline");
  studio->setSelectedChapterID(chapterA);
  EXPECT_EQ(studio->makeTimelineTitle(), "Moby \u00b7 Chapter 1");
}

TEST_F(TakeWindowTest, OnlyRealChangesAreSignalled) {
  makeStudio();
  library(100);
  QSignalSpy takes(studio.get(), &StudioModel::takesChanged);
  QSignalSpy assets(studio.get(), &StudioModel::assetsChanged);
  QSignalSpy scenes(studio.get(), &StudioModel::sceneMapChanged);
  QSignalSpy media(studio.get(), &StudioModel::mediaChanged);
  QSignalSpy stage(studio.get(), &StudioModel::stageSetsChanged);
  // The order is takes, assets, scenes, media, stage; a failing comparison prints the counts in
  // this order.
  const auto counts = [&] { return std::vector<qsizetype>{takes.count(), assets.count(), scenes.count(), media.count(), stage.count()}; };

  studio->record("A line.");
  // Neither a new activity line nor a refresh that finds the library unchanged may raise one of
  // these five signals.
  ASSERT_TRUE(finish(studio->session().refresh()));
  EXPECT_EQ(counts(), std::vector<qsizetype>(5, 0));

  studio->setSelectedChapterID(chapterA);
  ASSERT_TRUE(loadWindow(0, 96));
  EXPECT_GE(takes.count(), 1);
  // A window load may announce the takes in a few steps, but not once for each of its 96 takes.
  // Media stays silent because no video was asked for.
  EXPECT_LE(takes.count(), 3);
  EXPECT_EQ(media.count(), 0);
}

}  // namespace
}  // namespace vb
