// The track inside the timeline window: the first page follows the take number the window was
// opened at, and every sheet's closing reloads the page exactly once.
#include <mutex>

#include <gtest/gtest.h>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QMenu>
#include <QTimer>
#include <QPushButton>
#include <QThreadPool>

#include "../StudioFixture.hpp"
#include "FakeTimelinePlayer.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"
#include "Vellumbright/NativeTimeline/TimelineClipMenu.hpp"
#include "Vellumbright/NativeTimeline/TimelineNavigation.hpp"
#include "Vellumbright/NativeTimeline/TimelineSheets.hpp"
#include "Vellumbright/NativeTimeline/TimelineStrip.hpp"
#include "Vellumbright/NativeTimeline/TimelineTrack.hpp"
#include "Vellumbright/NativeTimeline/TimelineViewState.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"

namespace vb {
namespace {

using test::chapterA;
using test::eventually;

QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done) {
  co_await task;
  *done = true;
}

bool finish(QCoro::Task<> task) {
  auto done = std::make_shared<bool>(false);
  markDone(std::move(task), done);
  return eventually([&] { return *done; });
}

struct PageCount {
  std::mutex mutex;
  int reads = 0;
};

class TimelineTrackWindowTest : public test::StudioFixture {
 protected:
  void SetUp() override {}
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
    ASSERT_TRUE(finish(studio->session().refresh()));
    studio->setSelectedChapterID(chapterA);

    TimelineEnvironment environment;
    environment.player = std::make_unique<test::FakeTimelinePlayer>();
    environment.timers = timers;
    environment.pool = studio->pools().shortCalls;
    environment.pageRead = [count = count](NativeEngine& engine, const std::string& chapterID, std::int64_t offset,
                                           std::optional<std::int64_t> number) {
      {
        std::lock_guard lock(count->mutex);
        ++count->reads;
      }
      return timelinePage(engine, chapterID, offset, number);
    };
    environment.mediaDuration = [](const std::filesystem::path&) -> std::optional<double> { return 2.5; };
    model = std::make_shared<NativeTimelineModel>(studio->session().engine(), chapterA, "Dune \u00b7 Chapter 1",
                                                  std::move(environment));
    view = std::make_unique<NativeTimelineView>(model, *studio, number);
    view->resize(1300, 860);
    view->show();
    ASSERT_TRUE(eventually([&] { return reads() >= 1 && !model->loading() && !model->items().empty(); }));
  }

  int reads() {
    std::lock_guard lock(count->mutex);
    return count->reads;
  }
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

TEST_F(TimelineTrackWindowTest, OpensOnThePageOfTheTakeItWasOpenedAt) {
  open(120, 75);
  ASSERT_TRUE(track());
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
  QApplication::sendEvent(clips[2], &click);
  EXPECT_TRUE(seen.contains(clipAudioEditID)) << seen.join(", ").toStdString();
}

TEST_F(TimelineTrackWindowTest, ClosingAnySheetReloadsThePageOnce) {
  open(12, 4);
  ASSERT_TRUE(settled());
  auto& state = view->state();
  Take take = model->items()[3].take;
  const auto set = [] { return TimelineTakeSet::make({"take-3"}); };
  struct Case {
    TimelineSheet sheet;
    std::function<void()> request;
  };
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
    const int before = reads();
    c.request();
    ASSERT_TRUE(eventually([&] { return view->sheets().sheet(c.sheet) != nullptr; }));
    view->sheets().sheet(c.sheet)->reject();
    ASSERT_TRUE(eventually([&] { return reads() == before + 1; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(reads(), before + 1);
    EXPECT_FALSE(view->sheets().identity(c.sheet).has_value());
    // The current take stays.
    EXPECT_EQ(model->selected()->take.number, 4);
  }
}

}  // namespace
}  // namespace vb
