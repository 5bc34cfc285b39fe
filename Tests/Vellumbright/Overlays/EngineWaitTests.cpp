/*
 * Drives a tracker that decides when a working user is waiting for the engine, using a clock that
 * moves only when a test advances it. The usual path is a click, a hold on the engine's lock, an
 * advance to the next probe and then one through the grace, after which the waiting flag is read.
 * Probes answer on other threads, so changes that depend on them are awaited with eventually() and
 * not read at once. The later tests cover starting twice, which input events count, and how the
 * studio passes its engine to its own tracker.
 */
#include "Vellumbright/Overlays/EngineWait.hpp"

#include <cmath>
#include <map>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

#include "../StudioFixture.hpp"
#include "OverlayTestSupport.hpp"

namespace vb {
namespace {

using test::eventually;
using test::processPendingEvents;

// A widget that notes every event type it was handed, to show that none was swallowed.
class Recorder : public QWidget {
 public:
  // Read through operator[], so a type that was not received reads as 0.
  std::map<QEvent::Type, int> seen;

 protected:
  // Counts before handing on to QWidget, so an event the base class ignores is noted as well.
  bool event(QEvent* event) override {
    ++seen[event->type()];
    return QWidget::event(event);
  }
};

class EngineWaitTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    StudioFixture::SetUp();
    target.setMouseTracking(true);
    target.resize(200, 100);
    target.show();
  }
  // The tracker was built on the studio's pool and timers, so it goes before the base class takes
  // its fixture down.
  void TearDown() override {
    wait.reset();
    StudioFixture::TearDown();
  }
  // A tracker of its own over the session's engine, started, its first probe answered.
  void watchEngine() {
    // The ASSERT macros need a function returning void, which is why this helper reports failure
    // through them and not through a result.
    ASSERT_TRUE(startEngine());
    ASSERT_TRUE(settleShortCalls());
    wait = std::make_unique<EngineWait>(timers, studio->pools().shortCalls);
    wait->setEngine(studio->session().engine());
    wait->start();
    // Tests begin between two probes; otherwise a later probing() could still mean this first one.
    ASSERT_TRUE(eventually([&] { return !wait->probing(); }));
  }
  void click() { QTest::mouseClick(&target, Qt::LeftButton); }
  // Moves the clock and lets whatever woke run.
  void advance(double seconds) {
    timers->advance(seconds);
    processPendingEvents();
  }
  // The clock reaches the next probe, which the engine does not answer.
  bool nextProbeHeld(double seconds) {
    // Needs an EngineHold already in place. Without one the probe could be answered before
    // probing() is looked at.
    advance(seconds);
    return eventually([&] { return wait->probing(); });
  }

  Recorder target;
  std::unique_ptr<EngineWait> wait;
};

TEST_F(EngineWaitTest, AWorkingUserWaitsFromTheGraceOnUntilTheEngineAnswers) {
  watchEngine();
  EXPECT_FALSE(wait->waiting());
  {
    SCOPED_TRACE("input 1 s before the probe");
    click();
    test::EngineHold hold(*studio->session().engine());
    ASSERT_TRUE(nextProbeHeld(1.0));
    // The grace is 0.8 s: at 0.79 s the flag must still be down, and the next 0.01 s completes it.
    advance(0.79);
    EXPECT_FALSE(wait->waiting());
    advance(0.01);
    ASSERT_TRUE(eventually([&] { return wait->waiting(); }));
    // No time-out: it stays up as long as the engine is held.
    advance(30);
    EXPECT_TRUE(wait->waiting());
    hold.release();
    ASSERT_TRUE(eventually([&] { return !wait->waiting(); }));
    EXPECT_FALSE(wait->probing());
  }
  {
    SCOPED_TRACE("input 5 s old at the check, and more input during the probe");
    click();
    test::EngineHold hold(*studio->session().engine());
    // The probe starts 4.2 s after the click and the grace ends 0.8 s later, so the input is
    // exactly 5 s old at the check. That age no longer counts as working.
    ASSERT_TRUE(nextProbeHeld(4.2));
    advance(0.8);
    EXPECT_FALSE(wait->waiting());
    // Input is judged once, when the grace ends. These later clicks are fresh, yet they must not
    // raise the flag for the probe already under way.
    click();
    advance(5);
    click();
    advance(1);
    EXPECT_FALSE(wait->waiting());
    hold.release();
    ASSERT_TRUE(eventually([&] { return !wait->probing(); }));
    EXPECT_FALSE(wait->waiting());
  }
  {
    SCOPED_TRACE("a probe answered within the grace");
    click();
    // No hold this time, so the probe is answered while the clock stands still, and passing the
    // whole grace afterwards must change nothing.
    advance(0.5);
    ASSERT_TRUE(eventually([&] { return !wait->probing(); }));
    advance(0.8);
    EXPECT_FALSE(wait->waiting());
  }
}

TEST_F(EngineWaitTest, WithoutInputOrWithoutAnEngineTheFlagNeverRises) {
  watchEngine();
  {
    SCOPED_TRACE("no input since the start");
    // Before any input the time of the last one is infinite, so no age computed from it falls
    // within the limit.
    EXPECT_TRUE(std::isinf(wait->lastInput()));
    test::EngineHold hold(*studio->session().engine());
    ASSERT_TRUE(nextProbeHeld(0.5));
    advance(10);
    EXPECT_FALSE(wait->waiting());
  }
  // The hold ended with its block. The probe it kept back has to be answered first, or the
  // probing() check below would see that one.
  ASSERT_TRUE(eventually([&] { return !wait->probing(); }));
  {
    SCOPED_TRACE("no engine");
    wait->setEngine(nullptr);
    click();
    test::EngineHold hold(*studio->session().engine());
    // Six half-second steps make 3 s, with events processed after each, so a loop that still
    // probed would have had several chances to show it.
    for (int pass = 0; pass < 6; ++pass) advance(0.5);
    EXPECT_FALSE(wait->probing());
    EXPECT_FALSE(wait->waiting());
  }
}

TEST_F(EngineWaitTest, ClearingTheEngineWhileUpLetsTheOutstandingProbeLowerTheFlag) {
  watchEngine();
  click();
  // Kept in a local because the test goes on holding this engine after the tracker has been told
  // to forget it.
  auto engine = studio->session().engine();
  auto hold = std::make_unique<test::EngineHold>(*engine);
  ASSERT_TRUE(nextProbeHeld(1.0));
  advance(0.8);
  ASSERT_TRUE(eventually([&] { return wait->waiting(); }));
  wait->setEngine(nullptr);
  // Clearing the engine does not call the probe back, so its answer is what lowers the flag. The
  // release also frees the lock for the second hold, whose constructor waits until it has that
  // lock.
  hold->release();
  ASSERT_TRUE(eventually([&] { return !wait->waiting(); }));
  // Later passes only sleep.
  hold = std::make_unique<test::EngineHold>(*engine);
  click();
  for (int pass = 0; pass < 4; ++pass) advance(0.5);
  EXPECT_FALSE(wait->probing());
  EXPECT_FALSE(wait->waiting());
}

TEST_F(EngineWaitTest, StartingTwiceLeavesOneHookAndOneLoop) {
  EngineWait tracker(timers, studio->pools().shortCalls);
  EXPECT_FALSE(tracker.started());
  EXPECT_EQ(tracker.monitor(), nullptr);
  // Other loops may already sleep on the same timers, so the test compares with this count and not
  // with zero.
  const int before = timers->sleepers();
  tracker.start();
  const QObject* hook = tracker.monitor();
  ASSERT_NE(hook, nullptr);
  ASSERT_TRUE(eventually([&] { return timers->sleepers() == before + 1; }));
  tracker.start();
  processPendingEvents();
  EXPECT_EQ(tracker.monitor(), hook);
  EXPECT_EQ(timers->sleepers(), before + 1);
  // The loop wakes, makes its pass and sleeps again. With a tracker that has no engine the number
  // of sleepers comes back to the same value.
  advance(0.5);
  EXPECT_EQ(timers->sleepers(), before + 1);
}

TEST_F(EngineWaitTest, ClicksKeyPressesAndTheWheelCountAndEveryEventGoesOn) {
  struct Case {
    const char* name;
    std::function<void(QWidget&)> send;
    QEvent::Type type;
    // Whether the event must set the time of the last input. Delivery to the widget is expected
    // either way.
    bool counts;
  };
  const QPointF at(20, 20);
  const auto mouse = [at](QEvent::Type type, Qt::MouseButton button) {
    return [at, type, button](QWidget& widget) {
      // Qt reports the buttons still down after the event: none once the only button is released,
      // and none during a plain move. A press or double click includes its own button.
      const Qt::MouseButtons held = type == QEvent::MouseButtonRelease || type == QEvent::MouseMove ? Qt::NoButton : button;
      QMouseEvent event(type, at, widget.mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : button, held,
                        Qt::NoModifier);
      QApplication::sendEvent(&widget, &event);
    };
  };
  const auto key = [](QEvent::Type type, int code, const QString& text) {
    return [type, code, text](QWidget& widget) {
      QKeyEvent event(type, code, Qt::NoModifier, text);
      QApplication::sendEvent(&widget, &event);
    };
  };
  const std::vector<Case> cases = {
      {"left press", mouse(QEvent::MouseButtonPress, Qt::LeftButton), QEvent::MouseButtonPress, true},
      {"right press", mouse(QEvent::MouseButtonPress, Qt::RightButton), QEvent::MouseButtonPress, true},
      {"double click", mouse(QEvent::MouseButtonDblClick, Qt::LeftButton), QEvent::MouseButtonDblClick, true},
      {"middle press", mouse(QEvent::MouseButtonPress, Qt::MiddleButton), QEvent::MouseButtonPress, false},
      {"release", mouse(QEvent::MouseButtonRelease, Qt::LeftButton), QEvent::MouseButtonRelease, false},
      {"move", mouse(QEvent::MouseMove, Qt::NoButton), QEvent::MouseMove, false},
      {"key press", key(QEvent::KeyPress, Qt::Key_A, "a"), QEvent::KeyPress, true},
      {"key release", key(QEvent::KeyRelease, Qt::Key_A, "a"), QEvent::KeyRelease, false},
      {"shift alone", key(QEvent::KeyPress, Qt::Key_Shift, ""), QEvent::KeyPress, false},
      {"wheel",
       [at](QWidget& widget) {
         // An angle delta of 120 is one notch of an ordinary wheel; the pixel delta is left empty,
         // as it is optional.
         QWheelEvent event(at, widget.mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                           Qt::NoScrollPhase, false);
         QApplication::sendEvent(&widget, &event);
       },
       QEvent::Wheel, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tracker for each case starts with an infinite last input, so an event that does not
    // count leaves a value that can be recognised.
    EngineWait tracker(timers, studio->pools().shortCalls);
    tracker.start();
    // Moves the clock off the starting time, so an equal lastInput() below must come from the
    // event and not from start().
    timers->advance(3);
    target.seen.clear();
    c.send(target);
    EXPECT_EQ(target.seen[c.type], 1);
    if (c.counts) {
      // Exact equality holds because the clock does not move between the event and this line.
      EXPECT_EQ(tracker.lastInput(), timers->now());
    } else {
      EXPECT_TRUE(std::isinf(tracker.lastInput()));
    }
  }
}

TEST_F(EngineWaitTest, TheStudioHandsItsTrackerEveryEngineItSetsOrClears) {
  EngineWait& tracker = studio->engineWait();
  EXPECT_EQ(tracker.engine(), nullptr);
  ASSERT_TRUE(startEngine());
  ASSERT_NE(studio->session().engine(), nullptr);
  EXPECT_EQ(tracker.engine(), studio->session().engine());
  // Stopping ends in the background, so the tracker's engine is read only after the studio reports
  // that it no longer runs.
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  EXPECT_EQ(tracker.engine(), nullptr);
}

}  // namespace
}  // namespace vb
