// The track inside the timeline window: the first page follows the take number the window was
// opened at, and every sheet's closing reloads the page exactly once.
#include <mutex>

#include <gtest/gtest.h>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QMenu>
#include <QTimer>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QPushButton>
#include <QThreadPool>
#include <QToolButton>

#include "../StudioFixture.hpp"
#include "FakeTimelinePlayer.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"
#include "Vellumbright/NativeTimeline/TimelineClipMenu.hpp"
#include "Vellumbright/NativeTimeline/TimelineNavigation.hpp"
#include "Vellumbright/NativeTimeline/TimelineSelectionActions.hpp"
#include "Vellumbright/NativeTimeline/TimelineSelectionMenu.hpp"
#include "Vellumbright/NativeTimeline/TimelineSheets.hpp"
#include "Vellumbright/NativeTimeline/TimelineStrip.hpp"
#include "Vellumbright/NativeTimeline/TimelineTrack.hpp"
#include "Vellumbright/NativeTimeline/TimelineTrackLayout.hpp"
#include "Vellumbright/NativeTimeline/TimelineViewState.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"

namespace vb {
namespace {

using test::chapterA;
using test::eventually;

// Awaits the task and only then sets the flag, so a task that ends in an exception leaves it
// false. The flag is held by shared pointer because this coroutine may still be suspended when the
// caller has stopped waiting.
QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done) {
  co_await task;
  *done = true;
}

// Turns a coroutine into a plain bool for ASSERT_TRUE: the wait ends once markDone has set the
// flag, and a task that never completes gives false.
bool finish(QCoro::Task<> task) {
  auto done = std::make_shared<bool>(false);
  markDone(std::move(task), done);
  return eventually([&] { return *done; });
}

// The model is given the studio's short-call pool for its reads, so the counter is raised and read
// under the mutex rather than assumed to stay on the test's thread.
struct PageCount {
  std::mutex mutex;
  int reads = 0;
};

// Each test builds its own studio and window, usually through open(), because chapter size and
// opening take differ. The page reader handed to the model counts its calls in `count`; tests
// compare reads() before and after an action to see whether the page was fetched again.
class TimelineTrackWindowTest : public test::StudioFixture {
 protected:
  // Left empty so the base set-up does not run; makeStudio() is called later, by open() or by the
  // test itself.
  void SetUp() override {}
  // The view goes first because it was built on both the model and the studio. The model is closed
  // but kept until the pool has drained and queued results have been delivered, and the base tears
  // the studio down last. The null checks cover a test that stopped before everything was built.
  void TearDown() override {
    view.reset();
    if (model) model->close();
    if (studio) {
      studio->pools().shortCalls->waitForDone();
      test::processPendingEvents();
    }
    model.reset();
    test::StudioFixture::TearDown();
  }

  // Chapter A of `takes` takes, selected, and the window opened at take `number`.
  void open(int takes, std::optional<std::int64_t> number) {
    makeStudio();
    ASSERT_TRUE(startEngine());
    ASSERT_TRUE(settleShortCalls());
    auto chapter = test::chapterDocument(chapterA, takes);
    save(*studio->session().engine(), chapter, 0);
    // The chapter was written straight through the engine, so the session is refreshed before the
    // chapter is selected.
    ASSERT_TRUE(finish(studio->session().refresh()));
    studio->setSelectedChapterID(chapterA);

    TimelineEnvironment environment;
    environment.player = std::make_unique<test::FakeTimelinePlayer>();
    environment.timers = timers;
    environment.pool = studio->pools().shortCalls;
    // The counter is captured as its own shared pointer, so the callback does not reach through
    // the fixture. The lock covers only the increment and is released before the page is read,
    // which keeps reads() from waiting on a whole read.
    environment.pageRead = [count = count](NativeEngine& engine, const std::string& chapterID, std::int64_t offset,
                                           std::optional<std::int64_t> number) {
      {
        std::lock_guard lock(count->mutex);
        ++count->reads;
      }
      return timelinePage(engine, chapterID, offset, number);
    };
    // Every clip lasts 2.5 seconds whatever its path, so no media file has to exist.
    environment.mediaDuration = [](const std::filesystem::path&) -> std::optional<double> { return 2.5; };
    model = std::make_shared<NativeTimelineModel>(studio->session().engine(), chapterA, "Dune \u00b7 Chapter 1",
                                                  std::move(environment));
    view = std::make_unique<NativeTimelineView>(model, *studio, number);
    view->resize(1300, 860);
    view->show();
    // The count rises when a read starts, not when it ends, so the page's arrival is checked
    // separately through loading() and items(). Requiring items means open() suits only chapters
    // with at least one take.
    ASSERT_TRUE(eventually([&] { return reads() >= 1 && !model->loading() && !model->items().empty(); }));
  }

  int reads() {
    std::lock_guard lock(count->mutex);
    return count->reads;
  }
  // Pending events are handled before each check, so a finished read can reach the model and any
  // read that this starts is waited for too. Call it before comparing read counts.
  bool settled() {
    return eventually([&] {
      test::processPendingEvents();
      return !model->loading() && studio->pools().shortCalls->activeThreadCount() == 0;
    });
  }
  TimelineTrack* track() const { return view->findChild<TimelineTrack*>(); }
  QPushButton* button(const char* id) const { return view->findChild<QPushButton*>(id); }

  std::shared_ptr<PageCount> count = std::make_shared<PageCount>();
  std::shared_ptr<ManualSessionTimers> timers = std::make_shared<ManualSessionTimers>();
  std::shared_ptr<NativeTimelineModel> model;
  std::unique_ptr<NativeTimelineView> view;
};

// With 120 takes in pages of 50, take 75 falls on the middle page, at offset 50. There are pages
// on both sides, so both paging buttons are enabled.
TEST_F(TimelineTrackWindowTest, OpensOnThePageOfTheTakeItWasOpenedAt) {
  open(120, 75);
  ASSERT_TRUE(track());
  // Exactly one read shows that the window goes straight to the right page instead of loading the
  // first page and then jumping.
  EXPECT_EQ(reads(), 1);
  EXPECT_EQ(model->offset(), 50);
  ASSERT_TRUE(model->selected());
  EXPECT_EQ(model->selected()->take.number, 75);
  EXPECT_TRUE(button(TimelineNavigationBar::previousID)->isEnabled());
  EXPECT_TRUE(button(TimelineNavigationBar::nextID)->isEnabled());
  EXPECT_EQ(track()->stripView()->strip()->clipButtons().size(), 50);
  // The strip spans the window's track area.
  EXPECT_GT(track()->stripView()->viewport()->width(), 1000);
}

TEST_F(TimelineTrackWindowTest, ASecondaryClickOnAClipOpensItsMenu) {
  open(12, 1);
  ASSERT_TRUE(track());
  const auto clips = track()->stripView()->strip()->clipButtons();
  // Guards the use of clips[2] below.
  ASSERT_GE(clips.size(), 3);
  QStringList seen;
  // The menu runs its own loop: read it and close it from inside that loop.
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    for (QAction* action : menu->actions()) seen << action->objectName();
    menu->close();
  });
  QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5), clips[2]->mapToGlobal(QPoint(5, 5)));
  // This call does not return until the menu has closed, which is why the timer had to be queued
  // beforehand. If no menu opens, `seen` stays empty and the expectation fails.
  QApplication::sendEvent(clips[2], &click);
  EXPECT_TRUE(seen.contains(clipAudioEditID)) << seen.join(", ").toStdString();
}

TEST_F(TimelineTrackWindowTest, ClosingAnySheetReloadsThePageOnce) {
  open(12, 4);
  // A read left over from opening would otherwise be counted against the first sheet.
  ASSERT_TRUE(settled());
  auto& state = view->state();
  // Taken as a copy, because each closing below reloads the page the item came from.
  Take take = model->items()[3].take;
  const auto set = [] { return TimelineTakeSet::make({"take-3"}); };
  struct Case {
    TimelineSheet sheet;
    std::function<void()> request;
  };
  // Pairs each sheet with the state change that asks for it. Keyframe review is the odd one out:
  // its request goes through the studio's keyframe controller, not the view's state.
  const std::vector<Case> cases = {
      {TimelineSheet::editing, [&] { state.setEditing(take); }},
      {TimelineSheet::reviewingVoices, [&] { state.setReviewingVoices(true); }},
      {TimelineSheet::revision, [&] { state.setRevision(ScriptRevisionRequest{"r-1", {"take-3"}}); }},
      {TimelineSheet::keyframe, [&] { state.setKeyframe(take); }},
      {TimelineSheet::batchKeyframes, [&] { state.setBatchKeyframes(set()); }},
      {TimelineSheet::musicLevel, [&] { state.setMusicLevel(set()); }},
      {TimelineSheet::subjectSwap, [&] { state.setSubjectSwap(set()); }},
      {TimelineSheet::storyboards, [&] { state.setStoryboards(set()); }},
      {TimelineSheet::audioEdit, [&] { state.setAudioEdit(set()); }},
      {TimelineSheet::keyframeReview, [&] { studio->keyframes().setTimelineKeyframeReviewRequested(true); }},
      {TimelineSheet::renderRequest,
       [&] { state.setRenderRequest(RenderController::RenderReviewRequest{"q-1", {"take-3"}, false}); }},
      {TimelineSheet::imagePreview, [&] { state.setImagePreview(KeyframePreview{"p-1", "k.png", "Take 4", "take-3"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.sheet));
    // A stub stands in for every sheet, built or not: closing it unchanged is what is measured.
    view->sheets().bind(c.sheet, [](NativeTimelineView& window) { return new QDialog(&window); });
    // Read afresh for every case, so the reloads of earlier sheets do not add up.
    const int before = reads();
    c.request();
    ASSERT_TRUE(eventually([&] { return view->sheets().sheet(c.sheet) != nullptr; }));
    view->sheets().sheet(c.sheet)->reject();
    // Reaching before + 1 proves only that one reload began. Settling and comparing again
    // afterwards is what would reveal a second one.
    ASSERT_TRUE(eventually([&] { return reads() == before + 1; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(reads(), before + 1);
    EXPECT_FALSE(view->sheets().identity(c.sheet).has_value());
    // The current take stays.
    EXPECT_EQ(model->selected()->take.number, 4);
  }
}

TEST_F(TimelineTrackWindowTest, StacksBannerHeaderPlayheadStripAndFooter) {
  open(130, 101);
  ASSERT_TRUE(settled());
  TimelineTrack* shown = track();
  ASSERT_TRUE(shown);
  // The banner is hidden while nothing is pending, so one change is set to give it a place in the
  // layout before positions are compared.
  view->state().setPendingVoices(1);
  test::processPendingEvents();
  const std::vector<QWidget*> pieces = {shown->voiceBanner(), shown->navigation(), shown->scrubber(),
                                        shown->stripView(), static_cast<QWidget*>(shown->footer())};
  // Every position is mapped into the track's coordinates, since the pieces may have different
  // parents. Each piece must start strictly lower than the one before it.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(pieces[i]->mapTo(shown, QPoint(0, 0)).y(), pieces[i - 1]->mapTo(shown, QPoint(0, 0)).y());
  }
  EXPECT_EQ(shown->stripView()->height(), 161);

  // The header opens with the selection controls: "Selection (n)" on the selection menu, then
  // Render Selected…, ahead of paging and zoom.
  auto* selection = view->findChild<QToolButton*>(TimelineSelectionActions::menuButtonID);
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->menu(), view->selectionMenu().menu());
  model->setSelection({"take-100", "take-101", "take-102"});
  EXPECT_EQ(selection->text(), "Selection (3)");
  auto* render = view->findChild<QPushButton*>(TimelineSelectionActions::renderSelectedID);
  ASSERT_TRUE(render);
  const auto x = [&](QWidget* widget) { return widget->mapTo(shown, QPoint(0, 0)).x(); };
  EXPECT_LT(x(selection), x(render));
  EXPECT_LT(x(render), x(button(TimelineNavigationBar::previousID)));
  model->setSelection({});

  // Offset 100 of 130 is the last page.
  ASSERT_EQ(model->offset(), 100);
  EXPECT_TRUE(button(TimelineNavigationBar::previousID)->isEnabled());
  // A next page would start at 150, past the 130 takes.
  EXPECT_FALSE(button(TimelineNavigationBar::nextID)->isEnabled());
  auto* field = view->findChild<QLineEdit*>(TimelineNavigationBar::fieldID);
  ASSERT_TRUE(field);
  field->setText("12a");
  // QLineEdit's setText() does not emit textEdited, which is reserved for typing, so the signal is
  // sent by hand.
  emit field->textEdited("12a");
  EXPECT_FALSE(button(TimelineNavigationBar::goID)->isEnabled());
  field->setText("0");
  emit field->textEdited("0");
  // Zero parses as a number, so Go is enabled, unlike for "12a"; the click must then neither read
  // a page nor move the offset.
  ASSERT_TRUE(button(TimelineNavigationBar::goID)->isEnabled());
  const int before = reads();
  button(TimelineNavigationBar::goID)->click();
  ASSERT_TRUE(settled());
  EXPECT_EQ(reads(), before) << "0 jumps nowhere";
  EXPECT_EQ(model->offset(), 100);

  button(TimelineNavigationBar::previousID)->click();
  // Waits for each page to finish loading before the next click, so the offset steps from 100 to
  // 50 and then to 0.
  ASSERT_TRUE(eventually([&] { return model->offset() == 50 && !model->loading(); }));
  button(TimelineNavigationBar::previousID)->click();
  ASSERT_TRUE(eventually([&] { return model->offset() == 0 && !model->loading(); }));
  ASSERT_TRUE(settled());
  EXPECT_FALSE(button(TimelineNavigationBar::previousID)->isEnabled());
  EXPECT_TRUE(button(TimelineNavigationBar::nextID)->isEnabled());
}

TEST_F(TimelineTrackWindowTest, TheVoiceBannerShowsWhileChangesWaitForReview) {
  open(6, 1);
  ASSERT_TRUE(settled());
  TimelineTrack* shown = track();
  ASSERT_TRUE(shown);
  EXPECT_EQ(view->state().pendingVoices(), 0);
  // isVisibleTo() asks whether the banner would show if the track did, so the result does not
  // depend on the window being on screen.
  EXPECT_FALSE(shown->voiceBanner()->isVisibleTo(shown));
  view->state().setPendingVoices(1);
  EXPECT_TRUE(shown->voiceBanner()->isVisibleTo(shown));
  // One change takes the singular wording and two the plural, including the verb and the pronoun;
  // both full texts are pinned.
  EXPECT_EQ(shown->voiceBannerText()->text().toStdString(),
            "1 ElevenLabs voice change is waiting for review. Until you keep them, the timeline and new renders use "
            "the original recording.");
  EXPECT_EQ(shown->voiceBannerText()->textFormat(), Qt::PlainText);
  view->state().setPendingVoices(2);
  EXPECT_EQ(shown->voiceBannerText()->text().toStdString(),
            "2 ElevenLabs voice changes are waiting for review. Until you keep them, the timeline and new renders "
            "use the original recording.");
  EXPECT_EQ(TimelineTrackLayout::voiceBannerText(12).substr(0, 36), "12 ElevenLabs voice changes are wait");

  // Playback has to be running first, or the check that the review button stops it would pass
  // without proving anything.
  model->togglePlayback();
  ASSERT_TRUE(model->playing());
  view->findChild<QPushButton*>(TimelineTrack::reviewVoicesID)->click();
  EXPECT_FALSE(model->playing());
  EXPECT_TRUE(view->state().reviewingVoices());
  view->state().setReviewingVoices(false);
  view->state().setPendingVoices(0);
  EXPECT_FALSE(shown->voiceBanner()->isVisibleTo(shown));
}

// Builds the window by hand because open() waits for items, which a chapter of no takes never has.
// No counting page reader is installed, so reads() stays at 0 here and settled() alone marks the
// end of loading.
TEST_F(TimelineTrackWindowTest, AnEmptyPageHasNoPlayhead) {
  makeStudio();
  ASSERT_TRUE(startEngine());
  ASSERT_TRUE(settleShortCalls());
  save(*studio->session().engine(), test::chapterDocument(chapterA, 0), 0);
  ASSERT_TRUE(finish(studio->session().refresh()));
  studio->setSelectedChapterID(chapterA);
  TimelineEnvironment environment;
  environment.player = std::make_unique<test::FakeTimelinePlayer>();
  environment.timers = timers;
  environment.pool = studio->pools().shortCalls;
  model = std::make_shared<NativeTimelineModel>(studio->session().engine(), chapterA, "Dune \u00b7 Chapter 1",
                                                std::move(environment));
  view = std::make_unique<NativeTimelineView>(model, *studio, std::nullopt);
  view->show();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(track());
  EXPECT_TRUE(model->items().empty());
  EXPECT_FALSE(track()->scrubber()->isEnabled());
  // With no takes there is no page on either side, so both paging buttons are disabled.
  EXPECT_FALSE(button(TimelineNavigationBar::previousID)->isEnabled());
  EXPECT_FALSE(button(TimelineNavigationBar::nextID)->isEnabled());
}

}  // namespace
}  // namespace vb
