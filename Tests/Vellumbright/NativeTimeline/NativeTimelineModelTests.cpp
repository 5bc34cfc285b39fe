/*
 * Drives the timeline model through paging, activation, rendition refreshes, playback and closing,
 * with a fake player, a hand-moved clock and answers that can be held back. Page reads and media
 * lengths are asked on a thread pool and pass through shared gates, so a test decides in which
 * order they come back. Tasks are started or awaited through small coroutine helpers, and then the
 * model's state is compared with the calls the fake player recorded. A test stores its chapter
 * before it makes the model; later edits go straight to the library and reach the model through a
 * load or a refresh.
 */
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"

#include <future>
#include <map>
#include <mutex>
#include <set>

#include <QSignalSpy>
#include <QThreadPool>

#include "../StudioFixture.hpp"
#include "FakeTimelinePlayer.hpp"
#include "Platform/Media.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/RunProgram.hpp"
#include "Vellumbright/NativeTimeline/TimelinePlayer.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::chapterDocument;
using test::eventually;

constexpr double tick = NativeTimelineModel::tick;

// Both arguments are taken by value, so the coroutine's frame owns them: start() drops the
// returned task and goes out of scope while this may still be waiting. If the task throws, the
// flag stays false.
QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done) {
  co_await task;
  *done = true;
}

// Starts a task; the flag turns true when it has ended.
std::shared_ptr<bool> start(QCoro::Task<> task) {
  auto done = std::make_shared<bool>(false);
  markDone(std::move(task), done);
  return done;
}

// Returns false when the task has not ended within the time eventually() allows. True says only
// that it ended, not that it succeeded.
bool finish(QCoro::Task<> task) {
  auto done = start(std::move(task));
  return eventually([&] { return *done; });
}

// The outer optional tells whether the task has ended, the inner one is its answer, so "no such
// take" can be told from "not finished yet".
QCoro::Task<> keep(QCoro::Task<std::optional<Take>> task, std::shared_ptr<std::optional<std::optional<Take>>> result) {
  auto value = co_await task;
  *result = std::move(value);
}

// A task that does not end in time also returns nullopt, but the expectation above the return has
// then already marked the test as failed.
std::optional<Take> finishStep(QCoro::Task<std::optional<Take>> task) {
  auto result = std::make_shared<std::optional<std::optional<Take>>>();
  keep(std::move(task), result);
  EXPECT_TRUE(eventually([&] { return result->has_value(); }));
  return result->value_or(std::nullopt);
}

// All renditions carry the same createdAt, so the date cannot decide which of two is the latest.
// Tests that append r2 after r1 expect r2.
json rendition(const std::string& id, const std::string& take, const std::string& file) {
  return {{"id", id}, {"shotId", take}, {"status", "completed"}, {"file", file}, {"createdAt", "2027-01-01T00:00:00Z"}};
}

// Answers the test holds back until it releases them: page reads by call number, media
// lengths by file name. Both are asked on the pool's threads.
struct Gates {
  // Guards the fields below, which the pool's threads read while the test thread changes them.
  std::mutex mutex;
  // Counts the reads begun so far, failing and held ones included. As calls are numbered from 0,
  // the current count is also the number of the next call, which is why tests pass pageReads() to
  // holdPage.
  int pageReads = 0;
  std::map<int, std::shared_future<void>> heldPages;
  // Held once, for the next read of that offset: reads on the pool may start in either order.
  std::map<std::int64_t, std::shared_future<void>> heldOffsets;
  std::set<int> failingPages;
  // A file missing here and a file stored with nullopt give the same answer: no known length.
  std::map<std::string, std::optional<double>> durations;
  std::map<std::string, std::shared_future<void>> heldMedia;
};

// Owns the library, the pool, the clock and the gates of one test. The model is made separately by
// makeModel, after the test has stored its chapter.
class TimelineModelTest : public ::testing::Test {
 protected:
  TimelineModelTest() {
    NativeEngineOptions options;
    // A fixed time, so that anything the engine measures against the present is the same on each
    // run.
    options.now = [] { return 1'800'000'000.0; };
    engine = std::make_shared<NativeEngine>("vellumbright_desktop", dir.path(), options);
    engine->connect();
    // More than one thread is needed because a held read blocks its thread: a later read must
    // still be able to start and finish while an earlier one waits.
    pool.setMaxThreadCount(4);
  }

  ~TimelineModelTest() override {
    // The order matters. Promises still open are fulfilled first, or waitForDone would wait
    // forever for a held read; those in released are skipped because a second set_value throws.
    // Late answers are then delivered while the model still exists, and the engine is closed once
    // nothing uses it.
    for (auto& [key, promise] : promises) {
      if (!released.count(key)) promise.set_value();
    }
    pool.waitForDone();
    test::processPendingEvents();
    model.reset();
    test::processPendingEvents();
    engine->close();
  }

  // The model takes ownership of the player, so fake is valid only as long as the model lives. The
  // gates are captured as shared pointers because the lambdas run on the pool's threads. With
  // realDurations the length reader is left at its default and the files themselves are examined.
  void makeModel(bool realDurations = false) {
    auto player = std::make_unique<test::FakeTimelinePlayer>();
    fake = player.get();
    TimelineEnvironment environment;
    environment.player = std::move(player);
    environment.timers = timers;
    environment.pool = &pool;
    environment.pageRead = [gates = gates](NativeEngine& engine, const std::string& chapterID, std::int64_t offset,
                                           std::optional<std::int64_t> number) {
      std::shared_future<void> wait;
      bool failing = false;
      {
        std::lock_guard lock(gates->mutex);
        // Number, hold and failure are looked up under one lock, so two reads that start together
        // get different numbers. If both the number and the offset are held, the offset's hold is
        // the one waited for.
        const int call = gates->pageReads++;
        if (auto held = gates->heldPages.find(call); held != gates->heldPages.end()) wait = held->second;
        if (auto held = gates->heldOffsets.find(offset); held != gates->heldOffsets.end()) {
          wait = held->second;
          gates->heldOffsets.erase(held);
        }
        failing = gates->failingPages.count(call) > 0;
      }
      // Waits after the lock is released. Waiting inside it would block the other reads, and
      // pageReads() on the test thread, until the hold ends.
      if (wait.valid()) wait.wait();
      if (failing) throw NativeFailure("The chapter could not be read.");
      return timelinePage(engine, chapterID, offset, number);
    };
    if (!realDurations) {
      environment.mediaDuration = [gates = gates](const std::filesystem::path& file) -> std::optional<double> {
        std::shared_future<void> wait;
        std::optional<double> seconds;
        {
          std::lock_guard lock(gates->mutex);
          const std::string name = file.filename().string();
          if (auto held = gates->heldMedia.find(name); held != gates->heldMedia.end()) wait = held->second;
          if (auto known = gates->durations.find(name); known != gates->durations.end()) seconds = known->second;
        }
        if (wait.valid()) wait.wait();
        return seconds;
      };
    }
    model = std::make_unique<NativeTimelineModel>(engine, chapterA, "Dune · Chapter 1", std::move(environment));
  }

  // Saves against revision 0, as for a chapter that is not in the library yet. Later edits go
  // through change().
  void store(const json& project) { save(*engine, project, 0); }

  // Edits the stored chapter behind the model's back, saving against the revision just loaded. The
  // model shows the edit only after a load or a refresh.
  void change(const std::function<void(json&)>& edit) {
    LoadedChapter loaded = load(*engine, chapterA);
    edit(loaded.project);
    save(*engine, loaded.project, loaded.revision);
  }

  // A file in the chapter's media folder, `seconds` long as the injected reader tells it.
  std::filesystem::path media(const std::string& name, std::optional<double> seconds) {
    const auto path = dir.path() / chapterA / "media" / name;
    test::writeFile(path, "x");
    std::lock_guard lock(gates->mutex);
    gates->durations[name] = seconds;
    return path;
  }

  std::filesystem::path file(const std::string& name) const { return dir.path() / chapterA / "media" / name; }

  // Must be called before the read begins, since a read looks for its hold once, at the start. A
  // promise gives out its future a single time, so the same call number cannot be held twice.
  void holdPage(int call) {
    std::lock_guard lock(gates->mutex);
    gates->heldPages[call] = promises["page" + std::to_string(call)].get_future().share();
  }
  void releasePage(int call) { release("page" + std::to_string(call)); }
  void holdOffset(std::int64_t offset) {
    std::lock_guard lock(gates->mutex);
    gates->heldOffsets[offset] = promises["offset" + std::to_string(offset)].get_future().share();
  }
  // Forgets the key after releasing it, so that the same offset can be held again with a new
  // promise. OnlyTheLatestLoadIsTaken holds offset 0 twice.
  void releaseOffset(std::int64_t offset) {
    const std::string key = "offset" + std::to_string(offset);
    release(key);
    promises.erase(key);
    released.erase(key);
  }
  void holdMedia(const std::string& name) {
    std::lock_guard lock(gates->mutex);
    gates->heldMedia[name] = promises["media" + name].get_future().share();
  }
  void releaseMedia(const std::string& name) { release("media" + name); }
  // The key must have been held before: at() throws otherwise. It is noted in released so that the
  // destructor does not fulfil the promise a second time.
  void release(const std::string& key) {
    promises.at(key).set_value();
    released.insert(key);
  }
  int pageReads() {
    std::lock_guard lock(gates->mutex);
    return gates->pageReads;
  }

  // True means that the load has ended. A load that found no such take number, or was refused by a
  // closed model, ends as well, so tests check the page or the message separately.
  bool loaded(std::optional<std::int64_t> offset, std::optional<std::int64_t> number = std::nullopt) {
    return finish(model->load(offset, number));
  }
  bool ready() { return eventually([&] { return model->mediaReady(); }); }
  // One tick of the session clock, and the passes it wakes.
  void ticks(int count = 1) {
    // Events are processed after each tick, so the work one tick wakes has run before the clock
    // moves again.
    for (int i = 0; i < count; ++i) {
      timers->advance(tick);
      test::processPendingEvents();
    }
  }
  // Used where a late answer should change nothing and so gives no sign of its arrival. Events are
  // processed on each try so that finished reads are also delivered.
  bool poolIdle() {
    return eventually([&] {
      test::processPendingEvents();
      return pool.activeThreadCount() == 0;
    });
  }

  // Declared first and therefore destroyed last, after the engine and the model that use files in
  // it.
  test::TempDir dir;
  std::shared_ptr<NativeEngine> engine;
  QThreadPool pool;
  std::shared_ptr<ManualSessionTimers> timers = std::make_shared<ManualSessionTimers>();
  std::shared_ptr<Gates> gates = std::make_shared<Gates>();
  std::map<std::string, std::promise<void>> promises;
  std::set<std::string> released;
  test::FakeTimelinePlayer* fake = nullptr;
  std::unique_ptr<NativeTimelineModel> model;
};

// ---- Pages

TEST_F(TimelineModelTest, PagesComeFiftyTakesAtATime) {
  store(chapterDocument(chapterA, 130));
  makeModel();
  struct Case {
    std::int64_t offset;
    std::int64_t pageOffset;
    std::size_t items;
  };
  // With 130 takes the pages start at 0, 50 and 100, and the last one holds 30. Offset 120 falls
  // back to 100, 200 lies past the end and gives the last page, -5 gives the first, and 51 gives
  // 50.
  for (const Case& item : std::vector<Case>{{120, 100, 30}, {200, 100, 30}, {-5, 0, 50}, {51, 50, 50}}) {
    SCOPED_TRACE(item.offset);
    ASSERT_TRUE(loaded(item.offset));
    EXPECT_EQ(model->offset(), item.pageOffset);
    EXPECT_EQ(model->items().size(), item.items);
    EXPECT_EQ(model->total(), 130);
    EXPECT_FALSE(model->loading());
    EXPECT_FALSE(model->message());
  }

  // A number on another page moves there and makes that take current.
  ASSERT_TRUE(loaded(std::nullopt, 75));
  EXPECT_EQ(model->offset(), 50);
  ASSERT_TRUE(model->selected());
  EXPECT_EQ(model->selected()->take.number, 75);
  EXPECT_EQ(model->anchor(), model->selectedIndex());

  // A number no take has keeps the page and says so.
  ASSERT_TRUE(loaded(std::nullopt, 999));
  EXPECT_EQ(model->message(), std::optional<std::string>("Take number not found in this chapter."));
  EXPECT_EQ(model->offset(), 50);
  EXPECT_EQ(model->items().size(), 50u);
  EXPECT_EQ(model->selected()->take.number, 75);
  EXPECT_FALSE(model->loading());
}

TEST_F(TimelineModelTest, EmptyChapterHasNothingCurrent) {
  store(chapterDocument(chapterA, 0));
  makeModel();
  // A selection made before the load names a take the chapter does not have, so the load must
  // clear it.
  model->setSelection({"take-1"});
  ASSERT_TRUE(loaded(0));
  EXPECT_TRUE(model->items().empty());
  EXPECT_EQ(model->offset(), 0);
  EXPECT_EQ(model->total(), 0);
  EXPECT_TRUE(model->selection().empty());
  EXPECT_EQ(model->selectedIndex(), 0);
  EXPECT_EQ(model->anchor(), 0);
  EXPECT_EQ(model->selected(), nullptr);
  EXPECT_TRUE(model->spans().empty());
  // Without spans there is nothing before the current take to add, so the position equals the
  // local time.
  EXPECT_EQ(model->position(), model->localTime());
  EXPECT_FALSE(model->mediaReady());
  EXPECT_FALSE(fake->item);
  for (const auto& opened : fake->opened) EXPECT_FALSE(opened);
}

TEST_F(TimelineModelTest, PositionsAndSpansFollowThePage) {
  auto project = chapterDocument(chapterA, 130);
  // One take of no length and one that ends before it starts. Both are given a span of 0.001 s, so
  // no span is empty or runs backwards.
  project["shots"][100]["end"] = project["shots"][100]["start"];
  project["shots"][101]["end"] = project["shots"][101]["start"].get<double>() - 1.0;
  store(project);
  makeModel();
  ASSERT_TRUE(loaded(100));
  // Positions count from 1 over the whole chapter: take-102 is the 103rd. A take on another page
  // has none, even though the chapter contains it.
  EXPECT_EQ(model->position("take-102"), std::optional<std::int64_t>(103));
  EXPECT_EQ(model->position("take-100"), std::optional<std::int64_t>(101));
  EXPECT_EQ(model->position("take-5"), std::nullopt);

  const auto spans = model->spans();
  ASSERT_EQ(spans.size(), 30u);
  EXPECT_DOUBLE_EQ(spans[0].end - spans[0].start, 0.001);
  EXPECT_DOUBLE_EQ(spans[1].end - spans[1].start, 0.001);
  EXPECT_DOUBLE_EQ(spans[2].end - spans[2].start, 2.5);
  EXPECT_DOUBLE_EQ(spans[2].start, 0.002);
  // The spans before this take add up to 0.002 s, and one second into it gives 1.002.
  model->activate(2, 1.0, false, false);
  EXPECT_DOUBLE_EQ(model->position(), 1.002);
}

TEST_F(TimelineModelTest, OnlyTheLatestLoadIsTaken) {
  store(chapterDocument(chapterA, 130));
  makeModel();

  // The first answer comes first: it is dropped and the model keeps loading.
  holdOffset(0);
  holdOffset(100);
  auto first = start(model->load(0, std::nullopt));
  auto second = start(model->load(100, std::nullopt));
  // Both loads are under way and each is held by its offset, so the test alone decides which
  // answer arrives first.
  EXPECT_TRUE(model->loading());
  releaseOffset(0);
  ASSERT_TRUE(eventually([&] { return *first; }));
  EXPECT_TRUE(model->items().empty());
  EXPECT_TRUE(model->loading());
  releaseOffset(100);
  ASSERT_TRUE(eventually([&] { return *second; }));
  EXPECT_EQ(model->offset(), 100);
  EXPECT_EQ(model->items().size(), 30u);
  EXPECT_FALSE(model->loading());

  // The first answer comes last: the second page stays.
  holdOffset(0);
  holdOffset(50);
  first = start(model->load(0, std::nullopt));
  second = start(model->load(50, std::nullopt));
  releaseOffset(50);
  ASSERT_TRUE(eventually([&] { return *second; }));
  EXPECT_EQ(model->offset(), 50);
  EXPECT_FALSE(model->loading());
  releaseOffset(0);
  ASSERT_TRUE(eventually([&] { return *first; }));
  EXPECT_EQ(model->offset(), 50);
  EXPECT_EQ(model->selected()->take.id, "take-50");
  EXPECT_FALSE(model->loading());
}

TEST_F(TimelineModelTest, ReloadKeepsTheCurrentTakeAndDropsSelectionsThatLeft) {
  store(chapterDocument(chapterA, 130));
  makeModel();
  ASSERT_TRUE(loaded(0));
  model->activate(5, 0, false, false);
  model->setSelection({"take-1", "take-7"});

  // Removes take-1 and puts two takes in front. take-5 therefore moves from index 5 to 6, two up
  // and one down, and of the selected takes only take-7 remains.
  change([](json& project) {
    auto& shots = project["shots"];
    shots.erase(1);
    auto added = test::takeObject(500);
    added["id"] = "take-new";
    shots.insert(shots.begin(), added);
    added["id"] = "take-newer";
    shots.insert(shots.begin(), added);
  });
  ASSERT_TRUE(loaded(std::nullopt));
  ASSERT_TRUE(model->selected());
  EXPECT_EQ(model->selected()->take.id, "take-5");
  EXPECT_EQ(model->selectedIndex(), 6);
  EXPECT_EQ(model->anchor(), 6);
  EXPECT_EQ(model->selection(), std::set<std::string>{"take-7"});
}

TEST_F(TimelineModelTest, NeighboursCrossPageEdges) {
  store(chapterDocument(chapterA, 130));
  makeModel();

  ASSERT_TRUE(loaded(50));
  auto step = finishStep(model->neighbour(model->items()[0].take.id, -1));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->number, 50);
  EXPECT_EQ(model->offset(), 0);
  EXPECT_EQ(model->selectedIndex(), 49);

  // Three on from index 48 would be take-51, but a step across the edge lands on the first take of
  // the next page: take-50, number 51.
  step = finishStep(model->neighbour(model->items()[48].take.id, 3));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->number, 51);
  EXPECT_EQ(model->offset(), 50);
  EXPECT_EQ(model->selectedIndex(), 0);

  step = finishStep(model->neighbour(model->items()[10].take.id, 2));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->number, 63);
  EXPECT_EQ(model->selectedIndex(), 12);
  // The page keeps its own entry whole: the answer is a copy of it.
  ASSERT_TRUE(model->selected());
  EXPECT_EQ(model->selected()->take, *step);
  EXPECT_EQ(model->selected()->take.id, "take-62");
  // Thirteen back from index 12 is index -1, one before the page, so the step lands on the last
  // take of the page before.
  step = finishStep(model->neighbour("take-62", -13));
  ASSERT_TRUE(step);
  EXPECT_EQ(model->offset(), 0);
  EXPECT_EQ(model->selected()->take, *step);
  EXPECT_EQ(model->items().back().take.id, "take-49");

  // The chapter's last take has no next one, and nothing moves.
  ASSERT_TRUE(loaded(100));
  model->activate(29, 0, false, false);
  // Neither an impossible step nor an unknown take may cost a page read or a changed signal, so
  // both are counted from here.
  const int reads = pageReads();
  QSignalSpy changes(model.get(), &NativeTimelineModel::changed);
  EXPECT_EQ(finishStep(model->neighbour("take-129", 1)), std::nullopt);
  EXPECT_EQ(finishStep(model->neighbour("take-unknown", 1)), std::nullopt);
  EXPECT_EQ(changes.count(), 0);
  EXPECT_EQ(pageReads(), reads);
  EXPECT_EQ(model->offset(), 100);
  EXPECT_EQ(model->selectedIndex(), 29);
}

TEST_F(TimelineModelTest, NeighbourOverAFailedLoadIsNone) {
  store(chapterDocument(chapterA, 130));
  makeModel();
  ASSERT_TRUE(loaded(50));
  {
    std::lock_guard lock(gates->mutex);
    // The current count is the number of the next call, so the read that neighbour() needs for the
    // previous page is the one that fails. The old page and its current take must survive that.
    gates->failingPages.insert(gates->pageReads);
  }
  EXPECT_EQ(finishStep(model->neighbour("take-50", -1)), std::nullopt);
  EXPECT_EQ(model->message(), std::optional<std::string>("The chapter could not be read."));
  EXPECT_EQ(model->offset(), 50);
  EXPECT_EQ(model->selected()->take.id, "take-50");
}

// ---- Activation

class TimelineActivationTest : public TimelineModelTest {
 protected:
  // 0: 10.0-15.0 with an 8 s video; 1: 15.0-20.0 with a 3 s video; 2: a muted voice's 2 s
  // clip; 3: a muted voice's clip under a 2.5 s video; 4: no media at all.
  void SetUp() override {
    auto project = chapterDocument(chapterA, 5);
    auto& shots = project["shots"];
    shots[0]["start"] = 10.0;
    shots[0]["end"] = 15.0;
    shots[1]["start"] = 15.0;
    shots[1]["end"] = 20.0;
    shots[2]["clip"] = "a2.wav";
    shots[2]["voiceMuted"] = true;
    shots[3]["clip"] = "a3.wav";
    shots[3]["voiceMuted"] = true;
    project["renderJobs"] = json::array({rendition("v8", "take-0", "v8.mp4"), rendition("v3", "take-1", "v3.mp4"),
                                         rendition("v4", "take-3", "v4.mp4")});
    store(project);
    media("v8.mp4", 8.0);
    media("v3.mp4", 3.0);
    media("v4.mp4", 2.5);
    media("a2.wav", 2.0);
    media("a3.wav", 2.5);
    // The chapter and the file lengths are in place before the load, because loading makes the
    // first take current and asks for its media at once.
    makeModel();
    ASSERT_TRUE(loaded(0));
    ASSERT_TRUE(ready());
  }
};

TEST_F(TimelineActivationTest, MediaIsLimitedToTheTake) {
  EXPECT_EQ(fake->item, file("v8.mp4"));
  EXPECT_DOUBLE_EQ(model->mediaDuration(), 5.0);
  EXPECT_DOUBLE_EQ(fake->endTime, 5.0);
  EXPECT_FALSE(model->holding());

  struct Case {
    int index;
    double local;
    double sought;
    double duration;
  };
  // The playable length is the shorter of take and file: 5 s for take 0, whose video has 8 s, and
  // 3 s for take 1, whose video has 3 s in a 5 s take. The requested time is kept between 0 and
  // that length, so 4.0 becomes 3.0, -1.0 becomes 0.0 and 7.0 becomes 5.0.
  for (const Case& item : std::vector<Case>{{1, 4.0, 3.0, 3.0}, {1, -1.0, 0.0, 3.0}, {0, 7.0, 5.0, 5.0}, {0, 2.0, 2.0, 5.0}}) {
    SCOPED_TRACE(std::to_string(item.index) + " at " + std::to_string(item.local));
    model->activate(item.index, item.local, false, false);
    // Activation returns before the length is known and the seek is done, so the model must not
    // call itself ready yet.
    EXPECT_FALSE(model->mediaReady());
    ASSERT_TRUE(ready());
    EXPECT_DOUBLE_EQ(fake->seeks.back(), item.sought);
    EXPECT_DOUBLE_EQ(model->localTime(), item.sought);
    EXPECT_DOUBLE_EQ(model->mediaDuration(), item.duration);
    EXPECT_DOUBLE_EQ(fake->endTime, item.duration);
    EXPECT_EQ(model->selectedIndex(), item.index);
  }
}

TEST_F(TimelineActivationTest, IndexOffThePageDoesNothing) {
  const int calls = fake->calls;
  QSignalSpy changes(model.get(), &NativeTimelineModel::changed);
  // The page has five takes, so index 5 is the first one past its end. Such calls must leave the
  // player alone and send no signal.
  for (int index : {5, -1, 50}) model->activate(index, 0, true, false);
  EXPECT_EQ(fake->calls, calls);
  EXPECT_EQ(changes.count(), 0);
  EXPECT_EQ(model->selectedIndex(), 0);
}

TEST_F(TimelineActivationTest, OnlyTheLastOfQuickActivationsReachesThePlayer) {
  // Take 1's length is held until take 3 is ready, so its answer is certain to arrive after the
  // model has moved on.
  holdMedia("v3.mp4");
  const std::size_t before = fake->opened.size();
  model->activate(1, 0, false, false);
  model->activate(2, 0, false, false);
  model->activate(3, 0, true, false);
  ASSERT_TRUE(ready());
  releaseMedia("v3.mp4");
  // Take 1's late answer is expected to change nothing, so the test waits for the pool to empty
  // before it looks.
  ASSERT_TRUE(poolIdle());
  EXPECT_EQ(fake->item, file("v4.mp4"));
  EXPECT_EQ(model->selectedIndex(), 3);
  EXPECT_TRUE(model->playing());
  // Take 1's media, answered after take 3's, never reached the player.
  for (std::size_t i = before; i < fake->opened.size(); ++i) EXPECT_NE(fake->opened[i], file("v3.mp4"));
  EXPECT_FALSE(model->message());
}

TEST_F(TimelineActivationTest, MutedVoiceStaysSilentOnItsOwnClip) {
  model->activate(2, 0, false, false);
  ASSERT_TRUE(ready());
  EXPECT_EQ(fake->item, file("a2.wav"));
  EXPECT_TRUE(model->silenced());
  EXPECT_EQ(fake->volume, 0.0F);
  // The chosen volume is remembered while the player stays at 0, and take 3 below then plays at it
  // without its being set again.
  model->setVolume(0.4F);
  EXPECT_EQ(model->volume(), 0.4F);
  EXPECT_EQ(fake->volume, 0.0F);

  // The same muted voice under a rendered video plays at the set volume.
  model->activate(3, 0, false, false);
  ASSERT_TRUE(ready());
  EXPECT_EQ(fake->item, file("v4.mp4"));
  EXPECT_FALSE(model->silenced());
  EXPECT_EQ(fake->volume, 0.4F);

  // In the audio preview the take's clip plays, silenced again.
  model->setPreviewMode("audio");
  // The last argument is true here and in ChosenVersionThatStillExistsIsLeftPlaying, where the
  // test has just set a preview mode or a version that this activation must play.
  model->activate(3, 0, false, true);
  ASSERT_TRUE(ready());
  EXPECT_EQ(fake->item, file("a3.wav"));
  EXPECT_EQ(fake->volume, 0.0F);
}

TEST_F(TimelineActivationTest, TakeWithoutMediaIsHeldAtOnce) {
  // Asking for a number no take has leaves a message behind, so the test can see that activating a
  // take clears it.
  ASSERT_TRUE(loaded(std::nullopt, 999));
  ASSERT_TRUE(model->message());
  model->activate(4, 0, false, false);
  // With no file to open there is nothing to wait for: the take is ready inside the call and lasts
  // its own 2.5 s.
  EXPECT_TRUE(model->holding());
  EXPECT_TRUE(model->mediaReady());
  EXPECT_DOUBLE_EQ(model->mediaDuration(), 2.5);
  EXPECT_FALSE(model->message());
  EXPECT_FALSE(fake->item);
}

TEST_F(TimelineActivationTest, PlayerViewShowsThePlayerWhileItExists) {
  {
    TimelinePlayer view(model.get());
    EXPECT_EQ(fake->view, &view);
    EXPECT_EQ(view.aspectRatioMode(), Qt::KeepAspectRatio);
  }
  EXPECT_EQ(fake->view, nullptr);
}

// ---- Media that can't be played

TEST_F(TimelineModelTest, BrokenMediaSaysWhyAndStaysNotReady) {
  const auto folder = dir.path() / chapterA / "media";
  std::filesystem::create_directories(folder);
  test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=3:size=64x36:rate=10",
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", (folder / "cut.mp4").string()});
  // By default ffmpeg writes an MP4's index at the end of the file, so cutting the file in half
  // leaves one that cannot be opened.
  std::filesystem::resize_file(folder / "cut.mp4", std::filesystem::file_size(folder / "cut.mp4") / 2);
  // A valid WAV file without samples. It opens, but has no length, which leads to the second
  // message.
  test::runProgram({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", (folder / "empty.wav").string(), "trim", "0", "0"});
  std::string openError;
  // The expected text is taken from the media reader itself, so the test does not depend on the
  // wording of the error.
  try {
    platform::Media::duration(folder / "cut.mp4");
  } catch (const std::exception& error) {
    openError = error.what();
  }
  ASSERT_FALSE(openError.empty());

  auto project = chapterDocument(chapterA, 2);
  project["shots"][1]["clip"] = "empty.wav";
  project["renderJobs"] = json::array({rendition("cut", "take-0", "cut.mp4")});
  store(project);
  makeModel(true);
  ASSERT_TRUE(loaded(0));

  struct Case {
    int index;
    std::string message;
  };
  for (const Case& item : std::vector<Case>{{0, "Could not open media: " + openError},
                                            {1, "Could not open media: This media has no playable duration."}}) {
    SCOPED_TRACE(item.index);
    model->activate(item.index, 0, true, false);
    ASSERT_TRUE(eventually([&] { return model->message().has_value(); }));
    EXPECT_EQ(model->message(), std::optional<std::string>(item.message));
    EXPECT_FALSE(model->mediaReady());
    EXPECT_FALSE(fake->item);
    // Once all reads are over the model must still not be ready, so the failure is not overtaken
    // by a late success.
    ASSERT_TRUE(poolIdle());
    EXPECT_FALSE(model->mediaReady());
  }
}

// ---- Renditions

class TimelineRenditionTest : public TimelineModelTest {
 protected:
  // Five takes of 2.5 s; take 0 has one render, take 1 a 4 s clip.
  void SetUp() override {
    auto project = chapterDocument(chapterA, 5);
    project["shots"][1]["clip"] = "a1.wav";
    project["renderJobs"] = json::array({rendition("r1", "take-0", "r1.mp4")});
    store(project);
    media("r1.mp4", 2.5);
    media("r2.mp4", 2.5);
    media("a1.wav", 4.0);
  }
  // Changes only the stored chapter. The file must have been set up by media() as well; SetUp does
  // this for r2.mp4 in advance.
  void addRender(const std::string& id) {
    change([&](json& project) { project["renderJobs"].push_back(rendition(id, "take-0", id + ".mp4")); });
  }
  // Plays take 0 from its start and lets the player reach `seconds`.
  void playTo(double seconds) {
    model->togglePlayback();
    ASSERT_TRUE(model->playing());
    // The fake's time stands still unless a test sets it, and the model picks it up on the next
    // tick.
    fake->time = seconds;
    ticks();
    ASSERT_DOUBLE_EQ(model->localTime(), seconds);
  }
};

TEST_F(TimelineRenditionTest, NewRenderReplacesTheLatestWherePlaybackStood) {
  makeModel();
  ASSERT_TRUE(loaded(0));
  ASSERT_TRUE(ready());
  EXPECT_EQ(model->renditionID(), "latest");
  playTo(1.2);

  addRender("r2");
  ASSERT_TRUE(finish(model->refreshRenders()));
  ASSERT_TRUE(ready());
  EXPECT_EQ(fake->item, file("r2.mp4"));
  EXPECT_DOUBLE_EQ(fake->seeks.back(), 1.2);
  EXPECT_DOUBLE_EQ(model->localTime(), 1.2);
  EXPECT_TRUE(model->playing());
  EXPECT_TRUE(fake->isPlaying);
  EXPECT_FALSE(model->refreshingRenders());
}

TEST_F(TimelineRenditionTest, ChosenVersionThatStillExistsIsLeftPlaying) {
  makeModel();
  ASSERT_TRUE(loaded(0));
  model->setRenditionID("r1");
  model->activate(0, 0, false, true);
  ASSERT_TRUE(ready());
  playTo(0.7);
  // The player's call count must stay the same over the refresh: the new version is added to the
  // take's list while r1 plays on undisturbed.
  const int calls = fake->calls;

  addRender("r2");
  ASSERT_TRUE(finish(model->refreshRenders()));
  test::processPendingEvents();
  EXPECT_EQ(fake->calls, calls);
  EXPECT_EQ(model->renditionID(), "r1");
  EXPECT_EQ(model->currentVersion()->id, "r1");
  EXPECT_EQ(model->items()[0].versions.size(), 2u);
  EXPECT_TRUE(model->playing());
}

TEST_F(TimelineRenditionTest, DeletedChoiceFallsBackToTheDefault) {
  change([](json& project) {
    project["renderJobs"].push_back(rendition("r2", "take-0", "r2.mp4"));
    project["shots"][0]["primaryRenderId"] = "r1";
    project["shots"][0]["primaryRenderChosen"] = true;
  });
  makeModel();
  ASSERT_TRUE(loaded(0));
  ASSERT_TRUE(ready());
  EXPECT_EQ(model->renditionID(), "r1");
  EXPECT_EQ(fake->item, file("r1.mp4"));
  playTo(0.8);

  // r1 is removed from the render jobs, yet the take still names it as its primary render. A
  // choice that cannot be found gives way to "latest", here r2, at the time playback had reached.
  change([](json& project) { project["renderJobs"].erase(0); });
  ASSERT_TRUE(finish(model->refreshRenders()));
  ASSERT_TRUE(ready());
  EXPECT_EQ(model->renditionID(), "latest");
  EXPECT_EQ(fake->item, file("r2.mp4"));
  EXPECT_DOUBLE_EQ(fake->seeks.back(), 0.8);
  EXPECT_TRUE(model->playing());
}

TEST_F(TimelineRenditionTest, SameFileWithANewTakeLengthIsActivatedAgain) {
  makeModel();
  ASSERT_TRUE(loaded(0));
  model->activate(1, 0, false, false);
  ASSERT_TRUE(ready());
  EXPECT_DOUBLE_EQ(model->mediaDuration(), 2.5);
  const std::size_t opened = fake->opened.size();

  // The clip lasts 4 s, so the take's length is the limit: 2.5 s before the change and 3.5 s after
  // it. The file is the same, but the player must get the new end.
  change([](json& project) { project["shots"][1]["end"] = project["shots"][1]["start"].get<double>() + 3.5; });
  ASSERT_TRUE(finish(model->refreshRenders()));
  ASSERT_TRUE(ready());
  EXPECT_GT(fake->opened.size(), opened);
  EXPECT_EQ(fake->item, file("a1.wav"));
  EXPECT_DOUBLE_EQ(model->mediaDuration(), 3.5);
}

TEST_F(TimelineRenditionTest, CurrentTakeGoneReloadsThePage) {
  makeModel();
  ASSERT_TRUE(loaded(0));
  model->activate(3, 0, false, false);
  model->setSelection({"take-3"});
  // The current take itself disappears. The page is then loaded again, its first take becomes
  // current, and the selection loses the missing id.
  change([](json& project) { project["shots"].erase(3); });
  ASSERT_TRUE(finish(model->refreshRenders()));
  EXPECT_EQ(model->items().size(), 4u);
  EXPECT_EQ(model->selectedIndex(), 0);
  EXPECT_EQ(model->selected()->take.id, "take-0");
  EXPECT_TRUE(model->selection().empty());
  EXPECT_FALSE(model->refreshingRenders());
  EXPECT_FALSE(model->loading());
}

TEST_F(TimelineRenditionTest, AnchorStaysOnAPageThatShrank) {
  makeModel();
  ASSERT_TRUE(loaded(0));
  model->activate(4, 0, false, false);
  ASSERT_TRUE(loaded(std::nullopt));  // the range starts at the current take
  ASSERT_EQ(model->anchor(), 4);
  // Moves the current take but leaves the anchor at 4, so that the anchor alone has to be
  // corrected when the page shrinks.
  model->activate(0, 0, false, false);
  // Erased from the back, so that index 3 still means take-3 after the first removal. Three takes
  // remain and the anchor moves from 4 to the last index, 2.
  change([](json& project) { project["shots"].erase(4); project["shots"].erase(3); });
  ASSERT_TRUE(finish(model->refreshRenders()));
  EXPECT_EQ(model->items().size(), 3u);
  EXPECT_EQ(model->anchor(), 2);
}

TEST_F(TimelineRenditionTest, RefreshRunsOnceAtATime) {
  makeModel();
  ASSERT_TRUE(loaded(0));

  // Twice in a row: one read.
  int reads = pageReads();
  holdPage(reads);
  auto first = start(model->refreshRenders());
  auto second = start(model->refreshRenders());
  // The second refresh has ended before any event is processed: it finds the first one running and
  // returns at once.
  EXPECT_TRUE(*second);
  EXPECT_TRUE(model->refreshingRenders());
  releasePage(reads);
  ASSERT_TRUE(eventually([&] { return *first; }));
  EXPECT_EQ(pageReads(), reads + 1);
  EXPECT_FALSE(model->refreshingRenders());

  // While a page loads.
  reads = pageReads();
  holdPage(reads);
  auto loading = start(model->load(0, std::nullopt));
  // Waits until the load's read has taken its number and is blocked, so a read by the refresh
  // would show as a further count.
  ASSERT_TRUE(eventually([&] { return pageReads() == reads + 1; }));
  ASSERT_TRUE(finish(model->refreshRenders()));
  EXPECT_EQ(pageReads(), reads + 1);
  EXPECT_FALSE(model->refreshingRenders());
  releasePage(reads);
  ASSERT_TRUE(eventually([&] { return *loading; }));

  // While a take operation runs.
  reads = pageReads();
  model->setBusy(true);
  ASSERT_TRUE(finish(model->refreshRenders()));
  EXPECT_EQ(pageReads(), reads);
  model->setBusy(false);

  // A page load that starts while the refresh waits wins.
  reads = pageReads();
  holdPage(reads);
  auto refresh = start(model->refreshRenders());
  ASSERT_TRUE(eventually([&] { return pageReads() == reads + 1; }));  // the refresh's read waits
  addRender("r2");
  ASSERT_TRUE(loaded(0));
  ASSERT_TRUE(ready());
  // Counted after the new page is ready, so any later call could only come from the outdated
  // refresh.
  const int calls = fake->calls;
  releasePage(reads);
  ASSERT_TRUE(eventually([&] { return *refresh; }));
  EXPECT_EQ(fake->calls, calls);
  EXPECT_FALSE(model->refreshingRenders());
}

// ---- Transport

TEST_F(TimelineModelTest, AutomaticEndOfThePageOrChapterSaysSo) {
  store(chapterDocument(chapterA, 60));
  makeModel();
  struct Case {
    std::int64_t offset;
    int last;
    std::string message;
  };
  // Of 60 takes the first page holds 50 and the second 10, so the last indexes are 49 and 9. The
  // takes have no media and last 2.5 s; starting at 2.0 leaves half a second to play.
  for (const Case& item : std::vector<Case>{{0, 49, "End of this page. Choose Next 50 to continue."}, {50, 9, "End of chapter."}}) {
    SCOPED_TRACE(item.offset);
    ASSERT_TRUE(loaded(item.offset));
    model->activate(item.last, 2.0, false, false);
    model->togglePlayback();
    ASSERT_TRUE(model->playing());
    // The limit ends the loop if playback does not stop, so the expectation below can fail instead
    // of the test hanging.
    for (int i = 0; i < 40 && model->playing(); ++i) ticks();
    EXPECT_FALSE(model->playing());
    EXPECT_EQ(model->message(), std::optional<std::string>(item.message));
    EXPECT_EQ(model->selectedIndex(), item.last);

    // Stepping on by hand from the last take only pauses.
    const int pauses = fake->pauses;
    model->next(false);
    EXPECT_EQ(fake->pauses, pauses + 1);
    EXPECT_EQ(model->message(), std::optional<std::string>(item.message));
    EXPECT_EQ(model->selectedIndex(), item.last);
  }

  // In the middle of the page a manual step shows the next take paused at its start.
  model->activate(3, 1.0, true, false);
  model->next(false);
  EXPECT_EQ(model->selectedIndex(), 4);
  EXPECT_FALSE(model->playing());
  EXPECT_DOUBLE_EQ(model->localTime(), 0);
}

TEST_F(TimelineModelTest, PlayCurrentTakeStopsAtItsEnd) {
  auto project = chapterDocument(chapterA, 3);
  project["renderJobs"] = json::array({rendition("r0", "take-0", "r0.mp4"), rendition("r1", "take-1", "r1.mp4"),
                                       rendition("r2", "take-2", "r2.mp4")});
  store(project);
  for (const char* name : {"r0.mp4", "r1.mp4", "r2.mp4"}) media(name, 2.5);
  makeModel();
  ASSERT_TRUE(loaded(0));
  // Starts in the middle of the take to show that playCurrentTake() goes back to its beginning:
  // the last seek must be 0.
  model->activate(1, 0.5, false, false);
  ASSERT_TRUE(ready());

  model->playCurrentTake();
  EXPECT_TRUE(model->stopAtTakeEnd());
  ASSERT_TRUE(eventually([&] { return model->mediaReady() && model->playing(); }));
  EXPECT_DOUBLE_EQ(fake->seeks.back(), 0.0);
  fake->time = 1.0;
  ticks();
  EXPECT_TRUE(model->playing());
  fake->time = 2.5;
  ticks();
  EXPECT_FALSE(model->playing());
  EXPECT_DOUBLE_EQ(model->localTime(), model->mediaDuration());
  EXPECT_FALSE(model->stopAtTakeEnd());
  EXPECT_EQ(model->selectedIndex(), 1);

  // Playing again restarts the take and then plays on into the next one.
  model->togglePlayback();
  ASSERT_TRUE(eventually([&] { return model->mediaReady() && model->playing(); }));
  EXPECT_DOUBLE_EQ(fake->seeks.back(), 0.0);
  fake->time = 2.5;
  ticks();
  ASSERT_TRUE(eventually([&] { return model->selectedIndex() == 2 && model->mediaReady(); }));
  EXPECT_TRUE(model->playing());
}

TEST_F(TimelineModelTest, FailedItemStopsPlayback) {
  auto project = chapterDocument(chapterA, 2);
  project["renderJobs"] = json::array({rendition("r0", "take-0", "r0.mp4")});
  store(project);
  media("r0.mp4", 2.5);
  makeModel();
  ASSERT_TRUE(loaded(0));
  ASSERT_TRUE(ready());
  model->togglePlayback();
  fake->time = 0.4;
  fake->failing = true;
  ticks();
  EXPECT_EQ(model->message(), std::optional<std::string>("Playback failed. Use Retry Playback to reload this media."));
  EXPECT_FALSE(model->mediaReady());
  EXPECT_FALSE(model->playing());
  const int plays = fake->plays;
  // After a failure both ways of starting must be refused until the media is loaded again, so the
  // player sees no further play().
  model->togglePlayback();
  model->playCurrentTake();
  EXPECT_EQ(fake->plays, plays);
  EXPECT_FALSE(model->playing());
}

TEST_F(TimelineModelTest, PlayHeadStaysWithinTheTake) {
  auto project = chapterDocument(chapterA, 2);
  project["renderJobs"] = json::array({rendition("r0", "take-0", "r0.mp4")});
  store(project);
  media("r0.mp4", 9.0);
  makeModel();
  ASSERT_TRUE(loaded(0));
  ASSERT_TRUE(ready());
  // The file lasts 9 s but the take 2.5 s, so 7.0 is shown as 2.5 and -0.5 as 0. Playback is not
  // started here: a tick reads the player's time while paused too.
  for (const auto& [time, shown] : std::vector<std::pair<double, double>>{{-0.5, 0.0}, {1.25, 1.25}, {7.0, 2.5}}) {
    SCOPED_TRACE(time);
    fake->time = time;
    ticks();
    EXPECT_DOUBLE_EQ(model->localTime(), shown);
  }
}

// ---- Held stills

class TimelineStillTest : public TimelineModelTest {
 protected:
  // Takes without media of 2 s, 2 s, 0.01 s and 2 s.
  void SetUp() override {
    auto project = chapterDocument(chapterA, 4);
    // The third take is shorter than a tick, to show that even such a take stays for one tick and
    // is not skipped.
    const double lengths[] = {2.0, 2.0, 0.01, 2.0};
    double start = 0;
    for (int i = 0; i < 4; ++i) {
      project["shots"][i]["start"] = start;
      project["shots"][i]["end"] = start + lengths[i];
      start += lengths[i];
    }
    store(project);
    makeModel();
    ASSERT_TRUE(loaded(0));
  }
  // Ticks until the take at `index` is no longer current; the number of ticks it took.
  int ticksUntilLeft(int index, int limit = 400) {
    int count = 0;
    while (model->selectedIndex() == index && count < limit) {
      ticks();
      ++count;
    }
    return count;
  }
};

TEST_F(TimelineStillTest, StillsLastTheirLengthAtTheChosenSpeed) {
  struct Case {
    int index;
    float speed;
    double seconds;
  };
  // The time on the clock is the take's length divided by the speed: 2 s at 2.0 takes 1 s, and 2 s
  // at 0.5 takes 4 s. Whole ticks are counted, so the result may be off by one tick.
  for (const Case& item : std::vector<Case>{{0, 2.0F, 1.0}, {1, 0.5F, 4.0}, {2, 1.0F, tick}}) {
    SCOPED_TRACE(item.index);
    // The case before leaves the next take playing, so playback is paused before the speed changes
    // and a new take starts.
    model->pause();
    model->setSpeed(item.speed);
    model->activate(item.index, 0, true, false);
    ASSERT_TRUE(model->holding());
    ASSERT_TRUE(model->playing());
    const int count = ticksUntilLeft(item.index);
    EXPECT_NEAR(count * tick, item.seconds, tick + 1e-9);
    EXPECT_EQ(model->selectedIndex(), item.index + 1);
    EXPECT_TRUE(model->playing());
  }
  model->activate(2, 0, true, false);
  EXPECT_EQ(ticksUntilLeft(2), 1);
}

TEST_F(TimelineStillTest, PausedTimeIsNotCounted) {
  model->activate(0, 0, true, false);
  ticks(10);
  const double reached = model->localTime();
  EXPECT_NEAR(reached, 10 * tick, 1e-9);
  model->togglePlayback();
  EXPECT_FALSE(model->playing());
  // The clock jumps 5 s, more than the take's whole length, so any counting while paused would end
  // the take.
  timers->advance(5.0);
  test::processPendingEvents();
  EXPECT_DOUBLE_EQ(model->localTime(), reached);
  model->togglePlayback();
  ASSERT_TRUE(model->playing());
  const int count = ticksUntilLeft(0);
  // The ticks before and after the pause together must make up the take's 2 s.
  EXPECT_NEAR((10 + count) * tick, 2.0, tick + 1e-9);
}

TEST_F(TimelineStillTest, PlayingATakeAloneStopsAtItsEnd) {
  model->activate(1, 0, false, false);
  model->playCurrentTake();
  ASSERT_TRUE(model->playing());
  const int count = ticksUntilLeft(1, 80);
  EXPECT_EQ(count, 80);
  EXPECT_FALSE(model->playing());
  EXPECT_DOUBLE_EQ(model->localTime(), 2.0);
  EXPECT_FALSE(model->stopAtTakeEnd());
}

// ---- Closing

TEST_F(TimelineModelTest, ClosedModelDoesNothingMore) {
  auto project = chapterDocument(chapterA, 3);
  project["renderJobs"] = json::array({rendition("r0", "take-0", "r0.mp4")});
  store(project);
  media("r0.mp4", 2.5);
  makeModel();
  ASSERT_TRUE(loaded(0));
  ASSERT_TRUE(ready());
  model->togglePlayback();
  model->setSelection({"take-1"});

  model->close();
  EXPECT_TRUE(model->closed());
  EXPECT_TRUE(model->items().empty());
  EXPECT_FALSE(fake->item);
  EXPECT_FALSE(model->mediaReady());
  EXPECT_FALSE(model->playing());
  EXPECT_FALSE(model->loading());
  // Closing clears the page and the player's item but keeps the selection, so it can still be read
  // from a closed model.
  EXPECT_EQ(model->selection(), std::set<std::string>{"take-1"});

  QSignalSpy changes(model.get(), &NativeTimelineModel::changed);
  const int reads = pageReads();
  const int calls = fake->calls;
  // The tasks must still end on a closed model, so that callers awaiting them do not hang, but
  // without a page read, a player call or a signal. The second close() must be just as quiet.
  ASSERT_TRUE(loaded(0));
  model->activate(0, 0, true, false);
  model->togglePlayback();
  model->playCurrentTake();
  ASSERT_TRUE(finish(model->refreshRenders()));
  ASSERT_TRUE(finish(model->refreshRenderStates()));
  ticks(5);
  model->close();
  EXPECT_EQ(changes.count(), 0);
  EXPECT_EQ(pageReads(), reads);
  EXPECT_EQ(fake->calls, calls);
  // No pass of the model may still be waiting on the clock after close().
  EXPECT_EQ(timers->sleepers(), 0);
}

TEST_F(TimelineModelTest, AnswersForAClosedModelAreDropped) {
  store(chapterDocument(chapterA, 3));
  makeModel();
  // The first read is held so that the model is closed while its answer is outstanding. The load
  // must still end, and its page is thrown away.
  holdPage(0);
  auto loading = start(model->load(0, std::nullopt));
  model->close();
  releasePage(0);
  ASSERT_TRUE(eventually([&] { return *loading; }));
  EXPECT_TRUE(model->items().empty());
  EXPECT_FALSE(model->loading());
  EXPECT_FALSE(model->message());
}

// ---- Render states

TEST_F(TimelineModelTest, RenderStatesComeWithThePage) {
  auto project = chapterDocument(chapterA, 3);
  store(project);
  // The job is created 1000 s before the engine's fixed time of 1,800,000,000, so its age is the
  // same on each run.
  engine->command({{"insert", "native_render_jobs"},
                   {"documents", json::array({{{"_id", "job-1"}, {"kind", "render"}, {"chapter", chapterA}, {"take", "take-1"},
                                               {"status", "queued"}, {"createdAt", 1'799'999'000.0}}})}});
  makeModel();
  ASSERT_TRUE(loaded(0));
  EXPECT_EQ(model->renderStates().count("take-1"), 1u);
  EXPECT_EQ(model->renderStates(), takeRenderStates(*engine, chapterA));
}

// ---- Made by the studio

class TimelineStudioTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    // The studio asks for a player through this hook, which is set before the studio is made. fake
    // points into the timeline's player and is valid only while that timeline lives.
    makeTimelinePlayer = [this] {
      auto player = std::make_unique<test::FakeTimelinePlayer>();
      fake = player.get();
      return player;
    };
    makeStudio();
  }
  test::FakeTimelinePlayer* fake = nullptr;
};

TEST_F(TimelineStudioTest, StudioMakesTheTimelineOfTheSelectedChapter) {
  EXPECT_EQ(studio->makeTimeline(), nullptr);
  // A chapter alone is not enough, nor is an engine alone: makeTimeline() returns null until both
  // are there, and each is tried without the other.
  studio->setSelectedChapterID(chapterA);
  EXPECT_EQ(studio->makeTimeline(), nullptr);  // no engine
  studio->setSelectedChapterID(std::nullopt);
  ASSERT_TRUE(startEngine());
  EXPECT_EQ(studio->makeTimeline(), nullptr);  // no chapter

  auto engine = studio->session().engine();
  save(*engine, chapterDocument(chapterA, 3), 0);
  // The chapter was saved directly through the engine, so the session must refresh before the
  // studio can find it.
  ASSERT_TRUE(finish(studio->session().refresh()));
  studio->setSelectedChapterID(chapterA);
  auto timeline = studio->makeTimeline();
  ASSERT_TRUE(timeline);
  EXPECT_EQ(timeline->chapterID(), chapterA);
  EXPECT_EQ(timeline->title(), "Dune · Chapter 1");
  // A new timeline is empty until its first load; making it does not read the page.
  EXPECT_TRUE(timeline->items().empty());
  ASSERT_TRUE(finish(timeline->load(std::nullopt, std::nullopt)));
  EXPECT_EQ(timeline->items().size(), 3u);
  EXPECT_TRUE(timeline->holding());
  EXPECT_EQ(&timeline->player(), fake);
  timeline->close();
  timeline.reset();
}

}  // namespace
}  // namespace vb
