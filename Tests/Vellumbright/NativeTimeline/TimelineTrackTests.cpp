/*
 * Checks the timeline track twice over: first the layout and icon rules as plain functions, then
 * the real widgets over a chapter stored in a temporary library. The fixture's tests store a
 * project, build the track, load a page and then send mouse and key events or call the model,
 * comparing what the widgets show with the model and view state. Page reads pass through a shared
 * gate that counts them, can hold them back and can edit their result, which makes loading states
 * and unusual pages repeatable. A project has to be stored and a track made before a page can be
 * loaded, and the results of a load are waited for because the reads run off the main thread.
 */
#include "Vellumbright/NativeTimeline/TimelineTrack.hpp"

#include <cmath>
#include <future>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QThreadPool>

#include "../StudioTestSupport.hpp"
#include "FakeTimelinePlayer.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/TimelineNavigation.hpp"
#include "Vellumbright/NativeTimeline/TimelineRenderIcon.hpp"
#include "Vellumbright/NativeTimeline/TimelineStrip.hpp"
#include "Vellumbright/NativeTimeline/TimelineTrackLayout.hpp"
#include "Vellumbright/NativeTimeline/TimelineViewState.hpp"
#include "Vellumbright/SceneViews/SceneColor.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::chapterDocument;
using test::eventually;
using Layout = TimelineTrackLayout;

// The task is taken by value so that it lives in this coroutine's frame. The flag is shared
// because the coroutine can outlast the caller that polls it.
QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done) {
  co_await task;
  *done = true;
}

// Turns a coroutine into a yes or no for a test. The task returned by markDone is dropped on
// purpose: a QCoro task starts at once and keeps running without its handle, so only the flag is
// needed to see it end.
bool finish(QCoro::Task<> task) {
  auto done = std::make_shared<bool>(false);
  markDone(std::move(task), done);
  return eventually([&] { return *done; });
}

// Every take starts at 10 s, whatever its place in the list, so a layout rule passes only if it
// uses end minus start and not the absolute times. Zero or negative seconds give a take whose end
// is not after its start.
NativeTimelineTake entry(const std::string& id, double seconds, std::optional<std::string> scene = std::nullopt) {
  NativeTimelineTake item;
  item.take.id = id;
  item.take.number = 1;
  item.take.title = id;
  item.take.start = 10;
  item.take.end = 10 + seconds;
  if (scene) {
    NativeTakeFraming framing;
    framing.sceneID = "id-" + *scene;
    framing.sceneLabel = *scene;
    // The scene number comes from the first letter of the label, so "A" is 1 and "B" is 2. The
    // label must not be empty.
    framing.sceneNumber = (*scene)[0] - 'A' + 1;
    item.framing = framing;
  }
  return item;
}

// ---- Pure rules

TEST(TimelineTrackLayout, WidthsFollowTheTakeDurations) {
  // The takes last 10 s in all, so 800 points give 80 per second: 160 for 2 s and 320 for 4 s.
  const std::vector<NativeTimelineTake> items{entry("a", 2), entry("b", 2), entry("c", 4), entry("d", 2)};
  EXPECT_EQ(Layout::clipWidths(items, 800), (std::vector<double>{160, 160, 320, 160}));
  // A take whose end is not after its start still has a millisecond and a sliver of width.
  const std::vector<NativeTimelineTake> uneven{entry("a", 100), entry("b", -3), entry("c", 0)};
  // Takes b and c count as 0.001 s each, which makes the total 100.002 s. Their share of 10 points
  // would be about 0.0001, so the minimum width of 0.1 applies; the widths can therefore add up to
  // slightly more than the track.
  const auto widths = Layout::clipWidths(uneven, 10);
  EXPECT_NEAR(widths[0], 10 * 100 / 100.002, 1e-9);
  EXPECT_EQ(widths[1], 0.1);
  EXPECT_EQ(widths[2], 0.1);

  // Content width is the visible width times the zoom, but at least 1, so a track with no width
  // yet still has something to lay out.
  EXPECT_EQ(Layout::contentWidth(800, 12), 9600);
  EXPECT_EQ(Layout::contentWidth(0.05, 1), 1);
  EXPECT_EQ(Layout::contentWidth(0, 12), 1);
  // An empty chapter lasts 0.001 s and not 0, which keeps a division by the total defined.
  EXPECT_EQ(Layout::totalDuration({}), 0.001);
  EXPECT_EQ(Layout::totalDuration(NativeTimelineSpan::make({2, 2, 4, 2})), 10);
  // The ruler has six times, from zero to the total in fifths of it.
  EXPECT_EQ(Layout::rulerTimes(10), (std::vector<double>{0, 2, 4, 6, 8, 10}));
  // The last field of a run is its length in seconds: 4 of 10 s on 800 points is 320.
  EXPECT_EQ(Layout::runWidth({0, std::nullopt, std::nullopt, 4}, 800, 10), 320);
}

// The position is width times time over total, held between 0 and width minus 2, so 5 of 10 s on
// 800 gives 400 and the end gives 798. Below a width of 2 that upper limit turns negative and 0
// has to win: width 1.5 at half time would be 0.75 but must give 0. A time that is not a number
// also gives 0.
TEST(TimelineTrackLayout, PlayheadStaysOnTheTrack) {
  struct Case {
    double width, time, total, x;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : std::vector<Case>{{800, 5, 10, 400},
                                         {800, 10, 10, 798},
                                         {800, 12, 10, 798},
                                         {800, -1, 10, 0},
                                         {800, nan, 10, 0},
                                         {1, 0.0005, 0.001, 0},
                                         {1, 5, 10, 0},
                                         {1.5, 5, 10, 0}}) {
    SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.time));
    EXPECT_EQ(Layout::playheadX(c.width, c.time, c.total), c.x);
  }
}

// The whole text must be one optional sign followed by ASCII digits, and the value must fit in 64
// signed bits. Spaces, trailing letters and overflow give no number at all, not a shortened or
// clamped one.
TEST(TimelineTrackLayout, TakeNumbersParseExactly) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"12", 12},
      {"+12", 12},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1.5", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // an Arabic-Indic digit one
      {"9223372036854775807", max},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", min},
      {"-9223372036854775809", std::nullopt},
  };
  for (const auto& [text, number] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Layout::parseTakeNumber(text), number);
    // Go asks only whether the text parses, while a jump also needs a number above zero. "0" and
    // "-3" therefore enable Go but have no target.
    EXPECT_EQ(Layout::goEnabled(text, false, false), number.has_value());
    EXPECT_EQ(Layout::jumpTarget(text), number && *number > 0 ? number : std::nullopt);
  }
  // Either flag disables Go, even though "12" parses.
  EXPECT_FALSE(Layout::goEnabled("12", true, false));
  EXPECT_FALSE(Layout::goEnabled("12", false, true));
}

TEST(TimelineTrackLayout, ScenesRunWhileTheSceneStaysTheSame) {
  using Run = Layout::SceneRun;
  // Take 4 returns to scene A after B, so it must open a new run and not join the first one. Takes
  // 5 and 6 have no scene and form a run of their own.
  const std::vector<NativeTimelineTake> items{entry("1", 2, "A"), entry("2", 2, "A"), entry("3", 4, "B"),
                                              entry("4", 2, "A"), entry("5", -1), entry("6", 1)};
  // Each run holds its first take's index, the scene's label and number, and its seconds. The last
  // run is 1.001 s long because take 5, which ends before it starts, counts as 0.001 s beside the
  // 1 s of take 6.
  EXPECT_EQ(Layout::sceneRuns(items), (std::vector<Run>{{0, "A", 1, 4}, {2, "B", 2, 4}, {3, "A", 1, 2},
                                                        {4, std::nullopt, std::nullopt, 1.001}}));
  EXPECT_TRUE(Layout::sceneRuns({}).empty());
  const auto none = Layout::sceneRuns({entry("1", 2), entry("2", 3)});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(Layout::sceneText(none[0]), "No scene");
  EXPECT_EQ(Layout::sceneToolTip(none[0]),
            "Scenes haven\u2019t been found for these takes. Detect scenes from the takes toolbar.");
}

TEST(TimelineTrackLayout, ScrubLandsOnTheTakeUnderThePlayhead) {
  // The spans cover 0 to 2, 2 to 4, 4 to 8 and 8 to 10 s. A landing holds the take's index, the
  // time within that take, and whether it is the take that was already current, given as the last
  // argument.
  const auto spans = NativeTimelineSpan::make({2, 2, 4, 2});
  using Landing = Layout::ScrubLanding;
  EXPECT_EQ(Layout::scrubLanding(spans, 10, 0), (Landing{3, 2, false}));
  // Times outside the chapter are pulled to its ends: 11 s lands 2 s into the last take, and -2 s
  // lands at the start of the first.
  EXPECT_EQ(Layout::scrubLanding(spans, 11, 3), (Landing{3, 2, true}));
  // A time on a boundary belongs to the take that starts there, so 4 s is the start of take index
  // 2 and not the end of index 1.
  EXPECT_EQ(Layout::scrubLanding(spans, 4, 1), (Landing{2, 0, false}));
  EXPECT_EQ(Layout::scrubLanding(spans, 3, 1), (Landing{1, 1, true}));
  EXPECT_EQ(Layout::scrubLanding(spans, -2, 0), (Landing{0, 0, true}));
  // With no takes there is nowhere to land, so callers have to handle an empty result.
  EXPECT_EQ(Layout::scrubLanding({}, 3, 0), std::nullopt);
}

// Previous needs an offset above zero. Next needs the offset plus the takes on the page to stay
// below the total: 50 + 50 is below 120, while 100 + 20 is not. Either of the two flags turns a
// button off.
TEST(TimelineTrackLayout, PagingRules) {
  EXPECT_FALSE(Layout::previousEnabled(0, false, false));
  EXPECT_TRUE(Layout::previousEnabled(50, false, false));
  EXPECT_FALSE(Layout::previousEnabled(50, true, false));
  EXPECT_FALSE(Layout::previousEnabled(50, false, true));
  EXPECT_TRUE(Layout::nextEnabled(50, 50, 120, false, false));
  EXPECT_FALSE(Layout::nextEnabled(100, 20, 120, false, false));
  EXPECT_FALSE(Layout::nextEnabled(50, 50, 100, false, false));
  EXPECT_FALSE(Layout::nextEnabled(0, 50, 50, false, false));
  EXPECT_FALSE(Layout::nextEnabled(0, 0, 0, false, false));
  EXPECT_FALSE(Layout::nextEnabled(50, 50, 120, true, false));
}

TEST(TimelineRenderIcon, ShowsThePhaseAndThePlaceInTheQueue) {
  using Phase = NativeTakeRenderState::Phase;
  struct Case {
    NativeTakeRenderState state;
    QString symbol;
    std::string toolTip;
    std::string accessibleName;
  };
  const QColor accent = QApplication::palette().color(QPalette::Highlight);
  // The note about halted rendering is added to the tooltip alone; the accessible name keeps just
  // the phase and the place in the queue. A queued state without a place leaves the number out.
  const std::vector<Case> cases = {
      {{Phase::queued, 3, std::nullopt, false, {}}, "clock.fill", "In queue \u00b7 #3", "In queue \u00b7 #3"},
      {{Phase::queued, std::nullopt, std::nullopt, false, {}}, "clock.fill", "In queue", "In queue"},
      {{Phase::queued, 12, std::nullopt, true, {}}, "clock.fill", "In queue \u00b7 #12 \u00b7 rendering halted",
       "In queue \u00b7 #12"},
      {{Phase::rendering, std::nullopt, std::nullopt, true, {}}, "play.rectangle.fill",
       "Rendering \u00b7 rendering halted", "Rendering"},
      {{Phase::rendering, std::nullopt, std::nullopt, false, {}}, "play.rectangle.fill", "Rendering", "Rendering"},
      {{Phase::finishing, std::nullopt, std::nullopt, false, {}}, "waveform", "Finishing", "Finishing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toolTip);
    const auto icon = TimelineRenderIcon::of(c.state);
    EXPECT_EQ(icon.symbol, c.symbol);
    EXPECT_EQ(icon.toolTip, c.toolTip);
    EXPECT_EQ(icon.accessibleName, c.accessibleName);
    // A queued take has a fixed orange disc, and the other phases follow the palette's highlight
    // colour.
    EXPECT_EQ(icon.disc, c.state.phase == Phase::queued ? QColor(255, 149, 0) : accent);
  }
}

TEST(TimelineTrackLayout, ClipTexts) {
  Take take;
  take.number = 7;
  take.title = "The harbour";
  // The title pads the take number to three digits, while the help text and the accessible name
  // use it unpadded.
  EXPECT_EQ(Layout::clipTitle(take), "007 \u00b7 The harbour");
  EXPECT_EQ(Layout::clipHelp(take), "Take 7: The harbour. Ctrl-click to toggle; Shift-click for a range.");
  EXPECT_EQ(Layout::clipAccessibleName(take), "Take 7, The harbour");
  take.number = 1234;
  // Three digits is a minimum width, so a longer number is shown whole.
  EXPECT_EQ(Layout::clipTitle(take), "1234 \u00b7 The harbour");
  EXPECT_STREQ(Layout::footerText,
               "Chapter order \u00b7 Ctrl-click to toggle \u00b7 Shift-click for a range \u00b7 Space to play/pause");
}

// ---- The track over a real library

struct PageGate {
  // Guards the fields below, which the test sets on the main thread while page reads use them on
  // another.
  std::mutex mutex;
  int reads = 0;
  // While this is set, a read waits on it before it touches the library.
  std::optional<std::shared_future<void>> hold;
  // Applied to every page the engine reads, before the model sees it.
  std::function<void(NativeTimelinePage&)> edit;
};

// Owns the engine, model and widgets of one test. Its members depend on one another's lifetimes,
// so both their declaration order and the destructor's steps matter.
class TimelineTrackTest : public ::testing::Test {
 protected:
  TimelineTrackTest() {
    NativeEngineOptions options;
    // A fixed clock keeps results that depend on the time the same from run to run.
    options.now = [] { return 1'800'000'000.0; };
    engine = std::make_shared<NativeEngine>("vellumbright_desktop", dir.path(), options);
    engine->connect();
    // With two threads, a held page read still leaves one free for other work.
    pool.setMaxThreadCount(2);
  }

  ~TimelineTrackTest() override {
    // A test that stops at a failed assertion can leave a read held. It has to be let go first, or
    // the wait for the pool below would never end.
    if (held) held->set_value();
    // The sink captures the fixture, and both the sink and the stored consent are global, so they
    // are cleared here to keep them from reaching later tests.
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
    // The widgets go before the model they show. The pool is then drained and pending events are
    // run while the model still exists, so late results have somewhere to arrive; the engine
    // closes last because pool work may still be reading from it.
    track.reset();
    pool.waitForDone();
    test::processPendingEvents();
    model.reset();
    test::processPendingEvents();
    engine->close();
  }

  void store(const json& project) { save(*engine, project, 0); }

  // Take i lasts seconds[i].
  json timed(const std::vector<double>& seconds) {
    auto project = chapterDocument(chapterA, static_cast<int>(seconds.size()));
    double at = 0;
    for (std::size_t i = 0; i < seconds.size(); ++i) {
      project["shots"][i]["start"] = at;
      project["shots"][i]["end"] = at + seconds[i];
      // A negative length does not move the next start back: lengths 2, -1 and 3 give starts 0, 2
      // and 2, and the second take ends at 1.
      at += std::max(seconds[i], 0.0);
    }
    return project;
  }

  // Builds the model and the visible track over whatever the library holds. It loads no page; a
  // test calls loaded() for that.
  void makeTrack(double width = 800) {
    auto player = std::make_unique<test::FakeTimelinePlayer>();
    // Kept as a plain pointer because ownership moves into the environment on the next lines; the
    // fixture must not delete it.
    fake = player.get();
    TimelineEnvironment environment;
    environment.player = std::move(player);
    environment.timers = timers;
    environment.pool = &pool;
    // The gate is captured by shared pointer, so a read still in progress never depends on the
    // fixture's own copy of it.
    environment.pageRead = [gate = gate](NativeEngine& engine, const std::string& chapterID, std::int64_t offset,
                                         std::optional<std::int64_t> number) {
      std::optional<std::shared_future<void>> wait;
      std::function<void(NativeTimelinePage&)> edit;
      {
        // The settings are copied under the lock and used after it is released. Waiting with the
        // lock held would block reads() and editPages() on the main thread. The count goes up
        // before the wait, so a held read is already counted, and an edit set during the wait does
        // not reach that read.
        std::lock_guard lock(gate->mutex);
        ++gate->reads;
        wait = gate->hold;
        edit = gate->edit;
      }
      if (wait) wait->wait();
      auto page = timelinePage(engine, chapterID, offset, number);
      if (edit) edit(page);
      return page;
    };
    environment.mediaDuration = [](const std::filesystem::path&) -> std::optional<double> { return 10.0; };
    model = std::make_shared<NativeTimelineModel>(engine, chapterA, "Dune \u00b7 Chapter 1", std::move(environment));
    track = std::make_unique<TimelineTrack>(model, state, nullptr, &decoder);
    track->resize(static_cast<int>(width), 300);
    track->show();
    // Lets the first layout and show events run, so that geometry can be measured afterwards.
    test::processPendingEvents();
  }

  // Loads the page at an offset, or the page that holds a take number, and waits for the load to
  // end. The result says only that the load finished; what it brought is read from the model.
  bool loaded(std::optional<std::int64_t> offset, std::optional<std::int64_t> number = std::nullopt) {
    return finish(model->load(offset, number));
  }
  int reads() {
    std::lock_guard lock(gate->mutex);
    return gate->reads;
  }
  // Makes page reads wait until releasePages(). The two calls belong in pairs.
  void holdPages() {
    held.emplace();
    std::lock_guard lock(gate->mutex);
    gate->hold = held->get_future().share();
  }
  void releasePages() {
    // Needs an earlier holdPages(), since there is no promise otherwise. Waiting reads are freed
    // first and the gate is cleared second; a read that starts in between gets a future that is
    // already ready and passes straight through.
    held->set_value();
    held.reset();
    std::lock_guard lock(gate->mutex);
    gate->hold.reset();
  }
  // Affects reads that start from now on, so it normally comes before loaded(). The function runs
  // on the reading thread and must not touch widgets.
  void editPages(std::function<void(NativeTimelinePage&)> edit) {
    std::lock_guard lock(gate->mutex);
    gate->edit = std::move(edit);
  }

  template <class T>
  T* control(const char* id) const {
    // Finds a control by its object name, and gives null if there is none of that type.
    return track->findChild<T*>(id);
  }
  TimelineStrip& strip() const { return *track->stripView()->strip(); }
  TimelineClipButton* clip(int index) const { return strip().clipButtons().at(index); }
  // The current take is a separate thing from the set of selected takes below: a take can be
  // current without being selected.
  std::string currentTitle() const { return model->selected() ? model->selected()->take.title : ""; }
  std::set<std::string> selectedTitles() const {
    std::set<std::string> titles;
    for (const auto& item : model->items()) {
      if (model->selection().count(item.take.id)) titles.insert(item.take.title);
    }
    return titles;
  }
  void type(const std::string& text) {
    auto* field = control<QLineEdit>(TimelineNavigationBar::fieldID);
    field->setFocus();
    field->selectAll();
    // Clears the field with a real key press, because typing an empty text sends no keys and would
    // leave the old text in place.
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, QString::fromStdString(text));
  }
  void recordEvents() {
    // Consent is set before the sink so that the events are let through. Each event is stored
    // before onEvent runs, which lets a test look at the model at that very moment.
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters&) {
      events.push_back(event);
      onEvent();
    };
  }

  // Members are destroyed in reverse order, so the directory outlives the engine that reads from
  // it, and the decoder and view state outlive the track that was given them.
  test::TempDir dir;
  std::shared_ptr<NativeEngine> engine;
  QThreadPool pool;
  std::shared_ptr<ManualSessionTimers> timers = std::make_shared<ManualSessionTimers>();
  std::shared_ptr<PageGate> gate = std::make_shared<PageGate>();
  std::optional<std::promise<void>> held;
  // Every keyframe decodes to a plain picture, as the real decoder would, off the main thread.
  TakeThumbnailDecoder decoder{[](const std::filesystem::path&, int size) -> std::optional<QImage> {
    QImage image(size, size * 9 / 16, QImage::Format_RGB32);
    image.fill(QColor(40, 90, 160));
    return image;
  }};
  TimelineViewState state;
  test::FakeTimelinePlayer* fake = nullptr;
  std::shared_ptr<NativeTimelineModel> model;
  std::unique_ptr<TimelineTrack> track;
  std::vector<std::string> events;
  std::function<void()> onEvent = [] {};
};

TEST_F(TimelineTrackTest, PagesByFiftyAroundTheTakeOpenedAt) {
  // Pages start at multiples of fifty, so 120 takes make pages of 50, 50 and 20, and take 75 is on
  // the page at offset 50.
  store(chapterDocument(chapterA, 120));
  makeTrack();
  auto* previous = control<QPushButton>(TimelineNavigationBar::previousID);
  auto* next = control<QPushButton>(TimelineNavigationBar::nextID);
  ASSERT_TRUE(previous && next);

  ASSERT_TRUE(loaded(std::nullopt, 75));
  EXPECT_EQ(model->offset(), 50);
  EXPECT_EQ(model->selected()->take.number, 75);
  EXPECT_TRUE(previous->isEnabled());
  EXPECT_TRUE(next->isEnabled());

  // Both are disabled while a page loads.
  holdPages();
  QTest::mouseClick(next, Qt::LeftButton);
  // The held read keeps the model loading for as long as the checks need; without it the page
  // could arrive before the buttons are looked at.
  ASSERT_TRUE(eventually([&] { return model->loading(); }));
  EXPECT_FALSE(previous->isEnabled());
  EXPECT_FALSE(next->isEnabled());
  releasePages();
  ASSERT_TRUE(eventually([&] { return !model->loading(); }));
  EXPECT_EQ(model->offset(), 100);
  EXPECT_EQ(model->items().size(), 20u);
  EXPECT_TRUE(previous->isEnabled());
  EXPECT_FALSE(next->isEnabled());

  QTest::mouseClick(previous, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return !model->loading() && model->offset() == 50; }));
  EXPECT_TRUE(next->isEnabled());
  QTest::mouseClick(previous, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return !model->loading() && model->offset() == 0; }));
  EXPECT_FALSE(previous->isEnabled());
}

TEST_F(TimelineTrackTest, LastPageOfAnExactHundredHasNoNext) {
  // On the second page 50 + 50 equals the total, so Next must be off although the page is full.
  store(chapterDocument(chapterA, 100));
  makeTrack();
  ASSERT_TRUE(loaded(50));
  EXPECT_EQ(model->items().size(), 50u);
  EXPECT_FALSE(control<QPushButton>(TimelineNavigationBar::nextID)->isEnabled());
  EXPECT_TRUE(control<QPushButton>(TimelineNavigationBar::previousID)->isEnabled());
}

TEST_F(TimelineTrackTest, JumpsOnlyToTypedTakeNumbers) {
  store(chapterDocument(chapterA, 120));
  makeTrack();
  ASSERT_TRUE(loaded(50, 75));
  auto* go = control<QPushButton>(TimelineNavigationBar::goID);
  auto* field = control<QLineEdit>(TimelineNavigationBar::fieldID);
  ASSERT_TRUE(go && field);

  struct Case {
    std::string text;
    bool goEnabled;
  };
  for (const Case& c : std::vector<Case>{{" 12", false}, {"12a", false}, {"", false}, {"0", true}, {"-3", true}}) {
    SCOPED_TRACE(c.text);
    type(c.text);
    EXPECT_EQ(state.jump(), c.text);
    EXPECT_EQ(go->isEnabled(), c.goEnabled);
    // An unchanged count after Return and a click shows that no page was read at all, which the
    // unchanged offset and take alone could not tell from a reload of the same page.
    const int before = reads();
    QTest::keyClick(field, Qt::Key_Return);
    if (go->isEnabled()) QTest::mouseClick(go, Qt::LeftButton);
    test::processPendingEvents();
    EXPECT_EQ(reads(), before);
    EXPECT_EQ(model->offset(), 50);
    EXPECT_EQ(model->selected()->take.number, 75);
  }

  for (const std::string text : {"12", "+12"}) {
    SCOPED_TRACE(text);
    // Goes back to the second page each time. The first jump ends at offset 0, so without this the
    // wait below would already be true for "+12" and prove nothing.
    ASSERT_TRUE(loaded(50, 75));
    type(text);
    EXPECT_TRUE(go->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return !model->loading() && model->offset() == 0; }));
    EXPECT_EQ(model->selected()->take.number, 12);
    EXPECT_EQ(field->text().toStdString(), text) << "the text stays in the field";
  }

  // The chapter ends at 120, so the jump finds no take: a message appears and take 12 stays
  // current.
  type("130");
  QTest::mouseClick(go, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return model->message().has_value(); }));
  EXPECT_EQ(*model->message(), "Take number not found in this chapter.");
  EXPECT_EQ(model->selected()->take.number, 12);

  // Return jumps even while a load keeps Go disabled.
  holdPages();
  QTest::mouseClick(control<QPushButton>(TimelineNavigationBar::nextID), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return model->loading(); }));
  type("101");
  EXPECT_FALSE(go->isEnabled());
  QTest::keyClick(field, Qt::Key_Return);
  releasePages();
  // Two loads compete here. Next from offset 0 would end on the page at 50, so take 101 at offset
  // 100 shows that the later jump wins.
  ASSERT_TRUE(eventually([&] { return !model->loading() && model->selected()->take.number == 101; }));
  EXPECT_EQ(model->offset(), 100);
}

TEST_F(TimelineTrackTest, SceneLaneShowsRunsAndTakesWithoutScenes) {
  store(timed({2, 2, 4, 2, 1}));
  editPages([](NativeTimelinePage& page) {
    const std::vector<std::optional<std::string>> scenes{"A", "A", "B", "A", std::nullopt};
    for (std::size_t i = 0; i < page.items.size() && i < scenes.size(); ++i) {
      // Framing from the library is removed first, so the scenes come from the list above alone
      // and the fifth take has none.
      page.items[i].framing.reset();
      if (!scenes[i]) continue;
      NativeTakeFraming framing;
      framing.sceneID = "scene-" + *scenes[i];
      framing.sceneLabel = *scenes[i];
      framing.sceneNumber = *scenes[i] == "A" ? 1 : 2;
      page.items[i].framing = framing;
    }
  });
  makeTrack();
  ASSERT_TRUE(loaded(0));
  const auto& cells = strip().sceneCells();
  // Five takes make four cells: the first two share scene A, and the later A stands alone after B.
  ASSERT_EQ(cells.size(), 4u);
  std::vector<QString> texts;
  for (const auto& cell : cells) texts.push_back(cell.text);
  EXPECT_EQ(texts, (std::vector<QString>{"A", "B", "A", "No scene"}));
  // Each cell lines up with the clips of its run.
  const auto& clips = strip().clips();
  // Cells are counted by run and clips by take, so cell 1 starts at clip 2 and cell 3 matches clip
  // 4.
  EXPECT_DOUBLE_EQ(cells[1].frame.left(), clips[2].frame.left());
  EXPECT_DOUBLE_EQ(cells[3].frame.left(), clips[4].frame.left());
  EXPECT_DOUBLE_EQ(cells[3].frame.right(), clips[4].frame.right());

  EXPECT_EQ(strip().toolTipAt(cells[3].frame.center()),
            "Scenes haven\u2019t been found for these takes. Detect scenes from the takes toolbar.");
  EXPECT_EQ(strip().toolTipAt(cells[1].frame.center()), "B");
  EXPECT_NEAR(strip().sceneFill(3).alphaF(), 0.08, 0.005);
  // rgb() leaves out the transparency, so the base colour is compared here and the strength of the
  // fill separately. A cell without a scene is fainter, 0.08 against 0.25.
  EXPECT_EQ(strip().sceneFill(3).rgb(), SceneColor::of(std::nullopt).rgb());
  EXPECT_NEAR(strip().sceneFill(0).alphaF(), 0.25, 0.005);
  EXPECT_EQ(strip().sceneFill(1).rgb(), SceneColor::of(2).rgb());
}

TEST_F(TimelineTrackTest, ClipsAndRulerFollowDurationsAndZoom) {
  store(timed({2, 2, 4, 2}));
  makeTrack(800);
  ASSERT_TRUE(loaded(0));
  // The exact widths below hold only if the view takes up no space of its own, so this is checked
  // first.
  ASSERT_EQ(track->stripView()->viewport()->width(), 800);
  std::vector<double> widths;
  for (const auto& clip : strip().clips()) widths.push_back(clip.frame.width());
  EXPECT_EQ(widths, (std::vector<double>{160, 160, 320, 160}));
  EXPECT_EQ(strip().rulerLabels(),
            (std::vector<QString>{"00:00.0", "00:02.0", "00:04.0", "00:06.0", "00:08.0", "00:10.0"}));
  EXPECT_EQ(strip().clips()[2].duration, "00:04.0");
  // The name is the number followed by the title, and the stored title is itself "Take 2".
  EXPECT_EQ(clip(1)->accessibleName(), "Take 2, Take 2");
  EXPECT_EQ(clip(1)->toolTip(), "Take 2: Take 2. Ctrl-click to toggle; Shift-click for a range.");
  EXPECT_EQ(clip(1)->objectName(), TimelineStrip::clipID);
  EXPECT_EQ(clip(2)->geometry().left(), 320);
  EXPECT_EQ(clip(2)->geometry().width(), 320);

  // The zoom slider widens the content up to twelve times; Fit brings it back.
  auto* zoom = control<QSlider>(TimelineNavigationBar::zoomID);
  ASSERT_TRUE(zoom);
  zoom->setFocus();
  QTest::keyClick(zoom, Qt::Key_End);
  EXPECT_EQ(state.zoom(), 12);
  // 800 points times zoom 12 is 9600, and the last take's 2 of 10 s then take up 1920.
  EXPECT_EQ(strip().contentWidth(), 9600);
  EXPECT_EQ(strip().width(), 9600);
  EXPECT_EQ(strip().clips()[3].frame.width(), 1920);
  QTest::mouseClick(control<QPushButton>(TimelineNavigationBar::fitID), Qt::LeftButton);
  EXPECT_EQ(state.zoom(), 1);
  // The slider works in whole steps, and zoom 1 is the step equal to zoomSteps, not zero.
  EXPECT_EQ(zoom->value(), TimelineNavigationBar::zoomSteps);
  EXPECT_EQ(strip().contentWidth(), 800);
}

TEST_F(TimelineTrackTest, EmptyChapterHasNoClipsAndAZeroRuler) {
  store(chapterDocument(chapterA, 0));
  makeTrack();
  ASSERT_TRUE(loaded(0));
  EXPECT_TRUE(strip().clips().empty());
  EXPECT_TRUE(strip().clipButtons().empty());
  EXPECT_TRUE(strip().sceneCells().empty());
  // The six ruler times all lie within the 0.001 s of an empty chapter, so each is shown as zero.
  for (const auto& label : strip().rulerLabels()) EXPECT_EQ(label, "00:00.0");
  EXPECT_EQ(strip().rulerLabels().size(), 6u);
  auto* scrubber = control<QSlider>(TimelineScrubber::scrubberID);
  ASSERT_TRUE(scrubber);
  EXPECT_FALSE(scrubber->isEnabled());
  // The scrubber counts in milliseconds, so the smallest total gives it a maximum of 1.
  EXPECT_EQ(scrubber->maximum(), 1) << "0 to 0.001 s";
}

TEST_F(TimelineTrackTest, ClicksSelectWithCtrlAndShift) {
  store(chapterDocument(chapterA, 6));
  makeTrack();
  ASSERT_TRUE(loaded(0));
  recordEvents();
  // The event is recorded before the click reaches the model.
  std::vector<std::set<std::string>> seenAtRecord;
  onEvent = [&] { seenAtRecord.push_back(selectedTitles()); };

  QTest::mouseClick(clip(1), Qt::LeftButton);
  EXPECT_EQ(selectedTitles(), (std::set<std::string>{"Take 2"}));
  EXPECT_EQ(currentTitle(), "Take 2");
  // Shift selects everything from the last clicked take, here 2, up to take 4.
  QTest::mouseClick(clip(3), Qt::LeftButton, Qt::ShiftModifier);
  EXPECT_EQ(selectedTitles(), (std::set<std::string>{"Take 2", "Take 3", "Take 4"}));
  QTest::mouseClick(clip(2), Qt::LeftButton, Qt::ControlModifier);
  EXPECT_EQ(selectedTitles(), (std::set<std::string>{"Take 2", "Take 4"}));
  // Ctrl-click takes take 3 out of the selection yet makes it the current take and the new anchor.
  EXPECT_EQ(currentTitle(), "Take 3");
  EXPECT_FALSE(model->playing());
  EXPECT_EQ(model->localTime(), 0);
  // Shift with Ctrl acts as Shift: from the anchor (now take 3) to take 5.
  QTest::mouseClick(clip(4), Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier);
  // The range joins the selection and does not replace it: takes 2 and 4 together with 3 to 5 give
  // 2 to 5.
  EXPECT_EQ(selectedTitles(), (std::set<std::string>{"Take 2", "Take 3", "Take 4", "Take 5"}));

  EXPECT_EQ(events, std::vector<std::string>(4, "select_timeline_take"));
  // Each entry is the selection left by the click before. The first is empty because loading a
  // page makes a take current without selecting it.
  EXPECT_EQ(seenAtRecord, (std::vector<std::set<std::string>>{{},
                                                              {"Take 2"},
                                                              {"Take 2", "Take 3", "Take 4"},
                                                              {"Take 2", "Take 4"}}));
}

TEST_F(TimelineTrackTest, CurrentClipIsCentredWhenTheCurrentTakeChanges) {
  store(chapterDocument(chapterA, 50));
  makeTrack(400);
  ASSERT_TRUE(loaded(0, 30));
  state.setZoom(12);
  // A track shown over a current take stays where it is.
  track.reset();
  track = std::make_unique<TimelineTrack>(model, state, nullptr, &decoder);
  track->resize(400, 300);
  track->show();
  test::processPendingEvents();
  auto* bar = track->stripView()->horizontalScrollBar();
  EXPECT_EQ(bar->value(), 0);

  model->select(40, Qt::NoModifier);
  test::processPendingEvents();
  const auto& frame = strip().clips()[40].frame;
  // The scroll value is the left edge of the visible part, so half the viewport is added to reach
  // its middle. Scroll positions are whole numbers, hence the tolerance of one point.
  const double visibleCentre = bar->value() + track->stripView()->viewport()->width() / 2.0;
  EXPECT_NEAR(visibleCentre, frame.center().x(), 1.0);
  EXPECT_GT(bar->value(), 0);
}

TEST_F(TimelineTrackTest, ScrubbingLandsWhereItIsDropped) {
  store(timed({2, 2, 4, 2}));
  makeTrack(800);
  ASSERT_TRUE(loaded(0));
  auto* scrubber = control<QSlider>(TimelineScrubber::scrubberID);
  ASSERT_TRUE(scrubber);
  const int y = scrubber->height() / 2;

  // Paused: a drag to past the end lands on the last take at its end and stays paused.
  QTest::mousePress(scrubber, Qt::LeftButton, {}, QPoint(2, y));
  EXPECT_TRUE(state.scrub().has_value());
  QTest::mouseMove(scrubber, QPoint(scrubber->width() / 2, y));
  ASSERT_TRUE(state.scrub().has_value());
  EXPECT_GT(*state.scrub(), 0);
  // The playhead follows the scrub while the model stays where it was.
  EXPECT_NEAR(strip().playheadX(), 800 * *state.scrub() / 10, 0.01);
  EXPECT_EQ(model->selectedIndex(), 0);
  QTest::mouseMove(scrubber, QPoint(scrubber->width() + 40, y));
  // The pointer is 40 points past the slider, but the scrub stops at the chapter's end.
  EXPECT_EQ(state.scrub(), std::optional<double>(10.0));
  QTest::mouseRelease(scrubber, Qt::LeftButton, {}, QPoint(scrubber->width() + 40, y));
  EXPECT_FALSE(state.scrub().has_value());
  EXPECT_EQ(model->selectedIndex(), 3);
  // The end of the chapter is 2 s into the last take, and its playhead is held 2 points inside the
  // 800.
  EXPECT_DOUBLE_EQ(model->localTime(), 2);
  EXPECT_FALSE(model->playing());
  EXPECT_EQ(strip().playheadX(), 798);

  // Playing: a drag pauses, and playback resumes where it is dropped.
  ASSERT_TRUE(eventually([&] { return model->mediaReady(); }));
  model->activate(0, 0, true, false);
  ASSERT_TRUE(eventually([&] { return model->playing(); }));
  const QPoint middle(scrubber->width() / 2, y);
  QTest::mousePress(scrubber, Qt::LeftButton, {}, middle);
  EXPECT_FALSE(model->playing());
  EXPECT_TRUE(state.resumeAfterScrub());
  // Read before the release, which clears the scrub.
  const double dropped = *state.scrub();
  QTest::mouseRelease(scrubber, Qt::LeftButton, {}, middle);
  // The index does not depend on the current take, so passing 0 is enough here; it affects only
  // the last field, which is not checked.
  const auto landing = Layout::scrubLanding(model->spans(), dropped, 0);
  ASSERT_TRUE(landing);
  EXPECT_EQ(model->selectedIndex(), landing->index);
  EXPECT_NEAR(model->position(), dropped, 1e-9);
  EXPECT_TRUE(eventually([&] { return model->playing(); }));
}

TEST_F(TimelineTrackTest, ScrubbingKeepsTheChosenRenditionOnlyWithinTheTake) {
  auto project = timed({2, 2, 4, 2});
  json jobs = json::array();
  // Ids count from zero and titles from one, so "take-0" is titled Take 1. Each of the first two
  // takes gets two finished versions.
  for (const auto& [id, take] : std::vector<std::pair<std::string, std::string>>{
           {"r1", "take-0"}, {"r2", "take-0"}, {"r3", "take-1"}, {"r4", "take-1"}}) {
    jobs.push_back({{"id", id}, {"shotId", take}, {"status", "completed"}, {"file", id + ".mp4"},
                    {"createdAt", "2027-01-01T00:00:00Z"}});
    test::writeFile(dir.path() / chapterA / "media" / (id + ".mp4"), "x");
  }
  project["renderJobs"] = jobs;
  // Take 2 shows its first version by choice.
  project["shots"][1]["primaryRenderId"] = "r3";
  store(project);
  makeTrack(800);
  ASSERT_TRUE(loaded(0));
  ASSERT_EQ(model->items()[0].versions.size(), 2u);
  // Chooses a version other than the default, so that keeping it and falling back to the default
  // can be told apart.
  model->setRenditionID("r1");
  auto* scrubber = control<QSlider>(TimelineScrubber::scrubberID);
  const int y = scrubber->height() / 2;
  const auto xAt = [&](double seconds) {
    // The handle's centre at that time: the slider maps its groove linearly.
    QStyleOptionSlider option;
    // The option is filled in by hand because QSlider's own initStyleOption() is protected. The
    // style needs the range and orientation to place the groove.
    option.initFrom(scrubber);
    option.minimum = scrubber->minimum();
    option.maximum = scrubber->maximum();
    option.orientation = Qt::Horizontal;
    const QRect groove = scrubber->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, scrubber);
    return groove.left() + static_cast<int>(groove.width() * seconds / 10);
  };
  // A click on the groove inside the current take is a whole scrub that keeps "r1".
  QTest::mouseClick(scrubber, Qt::LeftButton, {}, QPoint(xAt(1.0), y));
  EXPECT_EQ(model->selectedIndex(), 0);
  // The exact time is not compared, since the handle's width shifts it a little from the 1 s aimed
  // at.
  EXPECT_GT(model->localTime(), 0);
  EXPECT_EQ(model->renditionID(), "r1");
  // Onto take 2: its own default, the chosen "r3".
  QTest::mouseClick(scrubber, Qt::LeftButton, {}, QPoint(xAt(3.0), y));
  EXPECT_EQ(model->selectedIndex(), 1);
  EXPECT_EQ(model->renditionID(), "r3");
  // Back onto take 1: its default again, not the "r1" chosen before.
  QTest::mouseClick(scrubber, Qt::LeftButton, {}, QPoint(xAt(1.0), y));
  EXPECT_EQ(model->selectedIndex(), 0);
  // Leaving the take forgets the choice made by hand, so returning gives "latest" and not "r1".
  EXPECT_EQ(model->renditionID(), "latest");
}

TEST_F(TimelineTrackTest, BadgesAndBorders) {
  auto project = timed({2, 2, 2, 2});
  project["renderJobs"] = json::array({{{"id", "r1"}, {"shotId", "take-1"}, {"status", "completed"},
                                        {"file", "r1.mp4"}, {"createdAt", "2027-01-01T00:00:00Z"}}});
  test::writeFile(dir.path() / chapterA / "media" / "r1.mp4", "x");
  store(project);
  // A waiting job for "take-2", the third clip, gives that clip a place in the render queue.
  engine->command({{"insert", "native_render_jobs"},
                   {"documents", json::array({{{"_id", "job-1"},
                                               {"kind", "render"},
                                               {"chapter", chapterA},
                                               {"take", "take-2"},
                                               {"status", "waiting"},
                                               {"target", "server:A"},
                                               {"createdAt", 1.0}}})}});
  editPages([](NativeTimelinePage& page) {
    // 0: first and last frames without a closing image; 1: chained; 2 and 3: no framing.
    for (auto& item : page.items) item.framing.reset();
    NativeTakeFraming firstLast;
    firstLast.mode = NativeFrameMode::firstLast;
    page.items[0].framing = firstLast;
    page.items[0].endKeyframe.reset();
    NativeTakeFraming chained;
    chained.chained = true;
    page.items[1].framing = chained;
  });
  makeTrack(800);
  ASSERT_TRUE(loaded(0));
  // Render states do not have to arrive with the page, so the test waits for them before it looks
  // at the badges.
  ASSERT_TRUE(eventually([&] { return model->renderStates().count("take-2") > 0; }));
  test::processPendingEvents();
  const auto& clips = strip().clips();
  ASSERT_EQ(clips.size(), 4u);

  ASSERT_TRUE(clips[0].closingBadge);
  EXPECT_FALSE(clips[0].chainBadge);
  EXPECT_EQ(strip().toolTipAt(clips[0].closingBadge->center()), "No closing keyframe yet");
  ASSERT_TRUE(clips[1].chainBadge);
  EXPECT_FALSE(clips[1].closingBadge);
  EXPECT_EQ(strip().toolTipAt(clips[1].chainBadge->center()), "Opens on the previous take\u2019s closing frame");
  for (int i : {2, 3}) {
    EXPECT_FALSE(clips[i].closingBadge);
    EXPECT_FALSE(clips[i].chainBadge);
  }
  ASSERT_TRUE(clips[2].renderBadge);
  EXPECT_EQ(strip().toolTipAt(clips[2].renderBadge->center()), "In queue \u00b7 #1");
  EXPECT_FALSE(clips[3].renderBadge);
  // Away from the badges a clip explains its clicks.
  EXPECT_EQ(strip().toolTipAt(clips[3].thumbnail.center()),
            "Take 4: Take 4. Ctrl-click to toggle; Shift-click for a range.");

  // Take 2 has an unreviewed version: yellow unless it is current; the current take always
  // carries the 2-point accent border.
  const QColor accent = QApplication::palette().color(QPalette::Highlight);
  EXPECT_EQ(model->selectedIndex(), 0);
  EXPECT_EQ(strip().clipBorder(1), QColor(Qt::yellow));
  EXPECT_EQ(strip().clipBorderWidth(1), 1);
  // A take that is neither current nor waiting to be reviewed has a faint border.
  EXPECT_NEAR(strip().clipBorder(3).alphaF(), 0.25, 0.005);
  EXPECT_EQ(strip().clipBorder(0), accent);
  EXPECT_EQ(strip().clipBorderWidth(0), 2);
  QTest::mouseClick(clip(1), Qt::LeftButton);
  // The accent of the current take replaces the yellow of the unreviewed version.
  EXPECT_EQ(strip().clipBorder(1), accent);
  EXPECT_EQ(strip().clipBorderWidth(1), 2);
  // The clicked clip has the stronger fill, and the take that was current before falls back to the
  // plain one.
  EXPECT_NEAR(strip().clipFill(1).alphaF(), 0.23, 0.005);
  EXPECT_NEAR(strip().clipFill(0).alphaF(), 0.10, 0.005);
}

TEST_F(TimelineTrackTest, TrackUnderOnePointWideStillDraws) {
  store(timed({2, 2}));
  makeTrack(1);
  ASSERT_TRUE(loaded(0));
  // Sizes the strip view directly, so the width of 1 does not depend on what the track's layout
  // allows.
  track->stripView()->resize(1, TimelineStripView::bandHeight);
  test::processPendingEvents();
  EXPECT_EQ(strip().contentWidth(), 1);
  EXPECT_EQ(strip().playheadX(), 0);
  // This is 3.5 of 4 s, or 0.875 of a point, but so narrow a track leaves no room and the playhead
  // stays at 0.
  model->activate(1, 1.5, false, false);
  test::processPendingEvents();
  EXPECT_EQ(strip().playheadX(), 0);
  for (const auto& clip : strip().clips()) EXPECT_GE(clip.frame.width(), 0.1);
  QImage image(strip().size(), QImage::Format_ARGB32);
  // Painting has no picture to compare with; the point is that it completes at this size.
  strip().render(&image);
}

TEST_F(TimelineTrackTest, KeyframesDecodeOffTheMainThreadForLivingClipsOnly) {
  auto project = timed({2, 2, 2});
  // With no stored keyframes, the only picture paths are those the edit below adds.
  project["keyframes"] = json::array();
  store(project);
  editPages([this](NativeTimelinePage& page) {
    for (std::size_t i = 0; i < page.items.size(); ++i) {
      // These files are never written; the fixture's decoder ignores the path and returns a plain
      // picture.
      page.items[i].keyframe = dir.path() / ("k" + std::to_string(i) + ".png");
    }
  });
  makeTrack(800);
  ASSERT_TRUE(loaded(0));
  ASSERT_TRUE(eventually([&] { return strip().thumbnailsReady(); }));
  // A new page drops the old clips; their pictures are not used for the new ones.
  editPages({});
  ASSERT_TRUE(loaded(0));
  // Checked without waiting: the new clips have nothing left to decode, and pictures for the old
  // ones must not count.
  EXPECT_TRUE(strip().thumbnailsReady());
  QImage image(strip().size(), QImage::Format_ARGB32);
  strip().render(&image);
}

}  // namespace
}  // namespace vb
