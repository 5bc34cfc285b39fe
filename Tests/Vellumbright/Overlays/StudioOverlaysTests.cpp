/*
 * Checks the two overlays laid over a studio window: the busy card, which lets clicks through, and
 * the audio batch card, which takes them. The busy card is raised by holding the engine and
 * advancing the clock, the batch card by a real batch whose encoder is held at its second take.
 * Clicks go through the window so that stacking and mouse transparency decide who gets them, and
 * the recorded usage events show which control answered. The wording of the batch card is tested
 * apart from this, on an overlay fed with ready-made values and a fixed time.
 */
#include "Vellumbright/Overlays/StudioOverlays.hpp"

#include <chrono>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include "../StudioModel/AudioBatchSupport.hpp"
#include "OverlayTestSupport.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Overlays/AudioBatchOverlay.hpp"
#include "Vellumbright/Overlays/EngineWait.hpp"
#include "Vellumbright/Overlays/EngineWaitOverlay.hpp"

namespace vb {
namespace {

using test::eventually;
using test::processPendingEvents;
using Clock = std::chrono::system_clock;

// The object name by which the toolbar's Refresh button is found.
constexpr const char* refreshID = "c_4d1dd75923fd09d4";

// A studio window over a chapter of takes with renders, with both overlays laid over it as the
// app lays them.
class StudioOverlaysTest : public test::AudioBatchFixture {
 protected:
  // The encoder is let go first, so a test that ended early does not leave a batch stuck in it.
  // The window refers to the studio and therefore goes before the base class takes its fixture
  // down.
  void TearDown() override {
    encoder.release();
    view.reset();
    AudioBatchFixture::TearDown();
  }
  // The order matters: the chapter is opened first, the window is built on that studio, and the
  // overlays are laid before the window is shown. Clicks and keys need an exposed window, hence
  // the wait at the end.
  void openWindow(int takes) {
    openOn(takes, false);
    view = std::make_unique<StudioView>(*studio);
    view->resize(1100, 700);
    overlays = layOverlays(*studio, view.get());
    view->show();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    processPendingEvents();
  }
  QWidget* refreshButton() const { return view->toolbar()->findChild<QToolButton*>(refreshID); }
  // The point of the window where the Refresh button lies.
  QPoint overRefresh() const { return refreshButton()->mapTo(view.get(), refreshButton()->rect().center()); }
  // A click at `point` of the window, found by the window as a pointer's click is.
  void clickWindow(QPoint point) {
    // Given a widget, QTest would deliver the click straight to it, whatever lies on top. Given
    // the window handle, Qt looks up the widget under the point, so an overlay can catch the click
    // or let it pass.
    QTest::mouseClick(view->windowHandle(), Qt::LeftButton, {}, point);
    processPendingEvents();
  }
  template <class T>
  T* in(QWidget* overlay, const char* name) const {
    // Gives null when no child has both this type and this object name.
    return overlay->findChild<T*>(name);
  }
  // Keeps the order of recording, so a test can compare the whole list and notice an extra event
  // as well as a missing one.
  std::vector<test::UsageEvent> named(const std::string& event) const {
    std::vector<test::UsageEvent> found;
    for (const auto& seen : usage.seen) {
      if (seen.event == event) found.push_back(seen);
    }
    return found;
  }

  // Declared before the window and so destroyed after it; it records from before the window opens
  // until the fixture itself is gone.
  test::UsageEvents usage;
  std::unique_ptr<StudioView> view;
  StudioOverlays overlays;
};

TEST_F(StudioOverlaysTest, TheBusyCardShowsWhileAWorkingUserWaitsAndLetsClicksThrough) {
  openWindow(1);
  EngineWait& wait = studio->engineWait();
  EXPECT_TRUE(wait.started());
  EngineWaitOverlay* card = overlays.wait;
  ASSERT_NE(card, nullptr);
  EXPECT_FALSE(card->showing());
  EXPECT_FALSE(card->isVisible());
  // The first probe must be over, so that the probing() awaited below belongs to the one started
  // while the engine is held.
  ASSERT_TRUE(eventually([&] { return !wait.probing(); }));

  // The user is typing when the engine gets busy.
  QTest::keyClick(view.get(), Qt::Key_A);
  test::EngineHold hold(*engine());
  // The key press is 1 s old when the probe starts and 1.8 s old when the grace of 0.8 s ends,
  // recent enough to count as working.
  timers->advance(1.0);
  ASSERT_TRUE(eventually([&] { return wait.probing(); }));
  timers->advance(0.8);
  ASSERT_TRUE(eventually([&] { return card->showing(); }));
  EXPECT_TRUE(card->isVisible());
  EXPECT_EQ(card->geometry(), view->rect());
  EXPECT_EQ(in<QLabel>(card, "engineWaitTitle")->text(), "Working…");
  auto* bar = in<QProgressBar>(card, "engineWaitBar");
  EXPECT_EQ(bar->width(), 260);
  EXPECT_EQ(bar->maximum(), 0);  // no end: it only says that work goes on
  EXPECT_EQ(in<QLabel>(card, "engineWaitNote")->text(),
            "Vellumbright is busy (often with a long render queue). This closes as soon as it’s ready.");
  EXPECT_TRUE(card->card()->geometry().contains(card->rect().center()));

  // The card lies over the toolbar too, yet the click beside it reaches Refresh.
  ASSERT_TRUE(refreshButton()->isEnabled());
  EXPECT_TRUE(card->geometry().contains(overRefresh()));
  // childAt() passes over widgets that are transparent for mouse events, so it finds the button
  // although the overlay covers it.
  EXPECT_EQ(view->childAt(overRefresh()), refreshButton());
  clickWindow(overRefresh());
  EXPECT_EQ(named("refresh").size(), 1u);

  hold.release();
  // The state and the widget's visibility are awaited one after the other, so the card may stay
  // visible for a while after showing() has turned false.
  ASSERT_TRUE(eventually([&] { return !card->showing(); }));
  ASSERT_TRUE(eventually([&] { return !card->isVisible(); }));
}

TEST_F(StudioOverlaysTest, TheBatchCardWordsItsProgress) {
  openWindow(1);
  const Clock::time_point now = Clock::now();
  // The clock is pinned to the moment the table is built from, so the elapsed time does not depend
  // on how long the test takes.
  AudioBatchOverlay overlay(*studio, view.get(), [now] { return now; });
  struct Case {
    const char* name;
    AudioBatch batch;
    const char* status;
    const char* note;
    // Empty means the elapsed label must be hidden, not merely blank.
    std::optional<const char*> elapsed;
    int width;
    // False expects a bar whose maximum is 0, which Qt draws as busy without an end.
    bool determinate;
  };
  const char* remix = "Rendered takes are remixed from their raw renders; takes with sound effects take longer.";
  // Two rules of precedence show here. With a total of 0 the status stays at finding the takes
  // even while cancelling; with a total of 12, cancelling replaces both the count and the take in
  // progress. The detail replaces the standard note and comes with the wider card and the elapsed
  // time: 4503 s is 75 min 3 s, written 75:03 because minutes do not roll over into hours.
  const std::vector<Case> cases = {
      {"counts only", {"Muting voices", 3, 12, "", false, std::nullopt, now}, "3 of 12 takes done", remix, std::nullopt,
       420, true},
      {"with the take in progress", {"Muting voices", 3, 12, "Take 4", false, std::nullopt, now},
       "3 of 12 takes done · now Take 4", remix, std::nullopt, 420, true},
      {"with a detail", {"Muting voices", 3, 12, "", false, "Remixing renders", now - std::chrono::seconds(4503)},
       "3 of 12 takes done", "Remixing renders", "Elapsed 75:03", 480, true},
      {"finding the takes", {"Muting voices", 0, 0, "", false, std::nullopt, now}, "Finding the takes…", remix,
       std::nullopt, 420, false},
      {"finding the takes while cancelling", {"Muting voices", 0, 0, "", true, std::nullopt, now}, "Finding the takes…",
       remix, std::nullopt, 420, false},
      {"stopping", {"Muting voices", 3, 12, "Take 4", true, std::nullopt, now}, "Stopping after this take…", remix,
       std::nullopt, 420, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One overlay serves all rows, so each call must also undo what the row before it left. The
    // elapsed label shown for the detail has to vanish again in the next row.
    overlay.present(c.batch);
    processPendingEvents();
    EXPECT_TRUE(overlay.showing());
    EXPECT_EQ(overlay.geometry(), view->rect());
    EXPECT_EQ(in<QLabel>(&overlay, "audioBatchTitle")->text(), "Muting voices");
    EXPECT_EQ(in<QLabel>(&overlay, "audioBatchStatus")->text().toStdString(), c.status);
    EXPECT_EQ(in<QLabel>(&overlay, "audioBatchNote")->text().toStdString(), c.note);
    auto* elapsed = in<QLabel>(&overlay, "audioBatchElapsed");
    // Asks about the label's own state relative to the overlay, whatever the state of the window
    // around it.
    EXPECT_EQ(elapsed->isVisibleTo(&overlay), c.elapsed.has_value());
    if (c.elapsed) {
      EXPECT_EQ(elapsed->text().toStdString(), *c.elapsed);
    }
    EXPECT_EQ(overlay.card()->width(), c.width);
    auto* bar = in<QProgressBar>(&overlay, "audioBatchProgress");
    EXPECT_EQ(bar->maximum() > 0, c.determinate);
    if (c.determinate) {
      // Every row with a determinate bar uses 3 of 12.
      EXPECT_EQ(bar->value(), 3);
      EXPECT_EQ(bar->maximum(), 12);
    }
    auto* cancel = in<QPushButton>(&overlay, AudioBatchOverlay::cancelID);
    EXPECT_EQ(cancel->text(), c.batch.cancelling ? "Cancelling…" : "Cancel");
    EXPECT_EQ(cancel->isEnabled(), !c.batch.cancelling);
  }
  overlay.present(std::nullopt);
  EXPECT_FALSE(overlay.showing());
  EXPECT_EQ(AudioBatchOverlay::elapsedLine(59), "Elapsed 0:59");
  EXPECT_EQ(AudioBatchOverlay::elapsedLine(60), "Elapsed 1:00");
  // A start that lies after the present gives a negative count, which is shown as zero.
  EXPECT_EQ(AudioBatchOverlay::elapsedLine(-3), "Elapsed 0:00");
}

TEST_F(StudioOverlaysTest, TheBackdropTakesClicksAndCancelStopsTheBatchAfterTheTakeInProgress) {
  openWindow(3);
  AudioBatchOverlay* overlay = overlays.batch;
  ASSERT_NE(overlay, nullptr);
  EXPECT_FALSE(overlay->showing());
  // The batch stops inside the encoder with one take done and another in progress, which gives the
  // test a steady state to click in.
  encoder.holdAt = 2;
  auto batch = studio->audio().setBackgroundAudio(ids(3), false);
  ASSERT_TRUE(eventually([&] { return encoder.isHeld(); }));
  // showing() is tested first, so the batch is read only once the overlay has one to present.
  ASSERT_TRUE(eventually([&] { return overlay->showing() && studio->audio().audioBatch()->done == 1; }));
  EXPECT_TRUE(overlay->isVisible());
  EXPECT_EQ(in<QLabel>(overlay, "audioBatchTitle")->text(), "Removing background audio");
  // Compares only the beginning, since the name of the take in progress may follow the count.
  EXPECT_EQ(in<QLabel>(overlay, "audioBatchStatus")->text().toStdString().rfind("1 of 3 takes done", 0), 0u);

  {
    SCOPED_TRACE("a backdrop click over the toolbar");
    // Unlike the busy card, this overlay is itself what the window finds over the toolbar. The
    // click is recorded as a dismissal but neither reaches Refresh nor ends the batch.
    EXPECT_EQ(view->childAt(overRefresh()), overlay);
    clickWindow(overRefresh());
    EXPECT_EQ(named("refresh").size(), 0u);
    EXPECT_EQ(named("dismiss"), (std::vector<test::UsageEvent>{{"dismiss", "audio_batch_overlay",
                                                                "c_a75faef8766f7ac9", "on_tap_gesture"}}));
    EXPECT_TRUE(overlay->showing());
    EXPECT_FALSE(studio->audio().audioBatch()->cancelling);
  }
  {
    SCOPED_TRACE("Escape");
    // The key goes to the window and not to the button, yet it must have the effect of Cancel,
    // down to the same usage event.
    QTest::keyClick(view.get(), Qt::Key_Escape);
    processPendingEvents();
    EXPECT_EQ(named("cancel"),
              (std::vector<test::UsageEvent>{{"cancel", "audio_batch_overlay", "c_22b6f87f1229370f", "button"}}));
    ASSERT_TRUE(studio->audio().audioBatch());
    EXPECT_TRUE(studio->audio().audioBatch()->cancelling);
    EXPECT_EQ(in<QLabel>(overlay, "audioBatchStatus")->text(), "Stopping after this take…");
    auto* cancel = in<QPushButton>(overlay, AudioBatchOverlay::cancelID);
    EXPECT_EQ(cancel->text(), "Cancelling…");
    EXPECT_FALSE(cancel->isEnabled());
    // The batch is already cancelling and the button disabled, so a second Escape must record
    // nothing more.
    QTest::keyClick(view.get(), Qt::Key_Escape);
    processPendingEvents();
    EXPECT_EQ(named("cancel").size(), 1u);
  }
  // Cancelling only marks the batch. It can end only after the held encoder goes on, so this has
  // to come before the batch is run to its end.
  encoder.release();
  ASSERT_TRUE(test::run(std::move(batch))->done);
  // The message counts one take, the number that was done when the encoder was held.
  EXPECT_EQ(studio->activity().back(),
            "Removed background audio from 1 take. Cancelled: the remaining takes were left as they were.");
  EXPECT_EQ(studio->audio().audioBatch(), std::nullopt);
  EXPECT_FALSE(overlay->showing());
}

TEST_F(StudioOverlaysTest, TheCancelButtonStopsTheBatch) {
  openWindow(3);
  AudioBatchOverlay* overlay = overlays.batch;
  encoder.holdAt = 2;
  auto batch = studio->audio().setBackgroundAudio(ids(3), false);
  ASSERT_TRUE(eventually([&] { return encoder.isHeld() && overlay->showing(); }));
  auto* cancel = in<QPushButton>(overlay, AudioBatchOverlay::cancelID);
  // The button's centre is mapped into the window, so the click also proves that the card lies
  // above the backdrop: a cancel event is recorded and no dismissal.
  clickWindow(cancel->mapTo(view.get(), cancel->rect().center()));
  EXPECT_EQ(named("cancel").size(), 1u);
  EXPECT_EQ(named("dismiss").size(), 0u);
  EXPECT_TRUE(studio->audio().audioBatch()->cancelling);
  encoder.release();
  ASSERT_TRUE(test::run(std::move(batch))->done);
  EXPECT_EQ(studio->activity().back(),
            "Removed background audio from 1 take. Cancelled: the remaining takes were left as they were.");
  EXPECT_FALSE(overlay->showing());
}

}  // namespace
}  // namespace vb
