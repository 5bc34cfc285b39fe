/*
 * Tests the questions asked when the stage app publishes takes and when takes go back to the
 * storyboard. A publication is sent as a real session bus signal, becomes the studio's stage
 * arrival and raises an alert, whose review button opens a keyframe sheet. Switching to the
 * storyboard raises a second dialog, whose answer decides whether the stage basis is cleared and
 * keyframes are restored. The fixture replaces the stage reads and calls with stubs over one
 * mutex-guarded set, so each test can see which calls an answer caused. Signals and calls finish
 * later, hence the waits before the checks.
 */
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "../StudioFixture.hpp"
#include "../StudioTasks.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "TestSupport/RunProgram.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/StudioModel/StageLink.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "Vellumbright/StudioView/StageArrivalPrompts.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/StagePlan/NativeStageReference.hpp"

namespace vb {
namespace {

using test::eventually;
using test::processPendingEvents;
using Arrival = StageLink::StageArrival;

class StageArrivalPromptsTest : public test::StudioFixture {
 protected:
  // The stubs are installed in the constructor, which runs before SetUp, so they are in place
  // before the engine starts.
  StageArrivalPromptsTest() {
    // Every take has a published scene; the basis is what the test's engine calls leave.
    stageReads.scenes = [](NativeEngine&, const std::string&) {
      NativeStageScenes scenes;
      // Covers take-0 to take-5, the six takes that SetUp saves in the arrived chapter.
      for (int i = 0; i < 6; ++i) scenes.current["take-" + std::to_string(i)] = NativeStageReference{};
      return scenes;
    };
    stageReads.basis = [this](NativeEngine&, const std::string&) {
      std::lock_guard lock(mutex);
      return basis;
    };
    // Keeps the shared set as a real engine call would leave it: true adds the ids, false removes
    // them. It records each call and reports all ids as changed.
    stageCalls.setBasis = [this](NativeEngine&, const std::string&, const std::vector<std::string>& ids, bool stage) {
      std::lock_guard lock(mutex);
      basisCalls.push_back(ids);
      for (const auto& id : ids) {
        if (stage) {
          basis.insert(id);
        } else {
          basis.erase(id);
        }
      }
      return ids;
    };
    // Names at most the first two ids, so a switch of three takes has two restorable ones and the
    // tests can tell the two lists apart. The minimum keeps the end iterator inside a shorter
    // list.
    stageCalls.keyframeTakeIDs = [](NativeEngine&, const std::string&, const std::vector<std::string>& ids) {
      return std::vector<std::string>(ids.begin(), ids.begin() + std::min<std::size_t>(2, ids.size()));
    };
    stageCalls.restoreKeyframes = [this](NativeEngine&, const std::string&, const std::vector<std::string>& ids) {
      std::lock_guard lock(mutex);
      restored.push_back(ids);
      return ids;
    };
  }

  void SetUp() override {
    StudioFixture::SetUp();
    {
      // A separate engine fills the library and is closed before the studio's own engine starts,
      // so the two chapters are already there when the studio first reads it.
      std::filesystem::create_directories(mediaRoot());
      NativeEngine writer("vellumbright_desktop", mediaRoot());
      writer.connect();
      save(writer, test::chapterDocument(arrived, 6), 0);
      save(writer, test::chapterDocument(other, 2, "Chapter 2"), 0);
      writer.close();
    }
    view = std::make_unique<StudioView>(*studio);
    view->show();
    prompts = view->findChild<StageArrivalPrompts*>("stageArrivalPrompts");
    ASSERT_TRUE(prompts);
    // Replaces the real keyframe sheet with a bare dialog and notes the arrival it was made for.
    // The dialog has the window as its parent, so Qt deletes it with the window at the latest.
    prompts->setKeyframeSheet([this](StudioModel&, const Arrival& arrival, QWidget* window) -> QDialog* {
      made.push_back(arrival);
      auto* sheet = new QDialog(window);
      sheet->setObjectName("keyframeStandIn");
      return sheet;
    });
    ASSERT_TRUE(startEngine());
    // Both saved chapters must be listed before a test selects one or publishes for it.
    ASSERT_TRUE(eventually([&] { return studio->chapters().size() == 2; }));
  }

  void TearDown() override {
    // The view was built on a reference to the studio, so it has to go before the base fixture
    // tears down. The prompts pointer is a child of the view and is invalid from here on.
    view.reset();
    StudioFixture::TearDown();
  }

  // The stage app's publication, as it goes out on the session bus.
  void publish(const std::vector<std::string>& takes, bool published, bool video) {
    // Builds the dictionary in GVariant text form. For take-0 and take-1 with both flags set it
    // reads {'takeIDs': <['take-0', 'take-1']>, 'publish': <true>, 'mode': <'video'>}. A false
    // flag leaves its key out instead of sending false.
    std::string list;
    for (const auto& take : takes) list += (list.empty() ? "'" : ", '") + take + "'";
    std::string info = "{'takeIDs': <[" + list + "]>";
    if (published) info += ", 'publish': <true>";
    if (video) info += ", 'mode': <'video'>";
    info += "}";
    // The signal is sent by another process and arrives through the event loop, so callers have to
    // wait for its effect even though the program has already run. The chapter id carries its own
    // quotes because gdbus parses each argument as GVariant text.
    test::runProgram({"gdbus", "emit", "--session", "--object-path", StageLink::busPath, "--signal",
                      std::string(StageLink::busInterface) + "." + StageLink::busMember, "'" + arrived + "'", info});
  }

  // The id is the button's object name. A null box gives a null button, as does an id that is not
  // found.
  static QPushButton* button(QMessageBox* box, const char* id) { return box ? box->findChild<QPushButton*>(id) : nullptr; }

  // Takes the lock itself, so it must not be called while the caller holds the mutex: std::mutex
  // is not recursive.
  std::set<std::string> basisNow() {
    std::lock_guard lock(mutex);
    return basis;
  }

  // Other test processes share the session bus; this chapter id is this process's own.
  const std::string arrived = "arrivals-" + std::to_string(::getpid());
  const std::string other = "others-" + std::to_string(::getpid());
  std::unique_ptr<StudioView> view;
  StageArrivalPrompts* prompts = nullptr;
  std::vector<Arrival> made;
  // Guards basis, basisCalls and restored, which the stubs change while the test reads them.
  std::mutex mutex;
  std::set<std::string> basis;
  std::vector<std::vector<std::string>> basisCalls;
  std::vector<std::vector<std::string>> restored;
};

TEST_F(StageArrivalPromptsTest, ThePublicationIsOfferedForKeyframesInTheStageAppsWords) {
  struct Case {
    std::vector<std::string> takes;
    bool published;
    bool video;
    std::string message;
    std::string review;
  };
  // The flags pick the wording. Published with video promises 3D mode, published without it
  // storyboard mode, and an unpublished set of scenes gets the longer text and its own button
  // title. One take switches "they render" to "it renders".
  const std::vector<Case> cases{
      {{"take-0", "take-1", "take-2"}, true, true,
       "Stage published 3 takes with the 3D video: they render in 3D mode. Make their keyframes from the 3D scenes now? "
       "You\u2019ll see the cost before anything is generated.",
       "Review\u2026"},
      {{"take-3"}, true, true,
       "Stage published 1 take with the 3D video: it renders in 3D mode. Make its keyframe from the 3D scenes now? "
       "You\u2019ll see the cost before anything is generated.",
       "Review\u2026"},
      {{"take-0", "take-1"}, true, false,
       "Stage published 2 takes as keyframes only: they render in storyboard mode. Make their keyframes from the 3D "
       "scenes now? You\u2019ll see the cost before anything is generated.",
       "Review\u2026"},
      {{"take-0", "take-1", "take-2", "take-3"}, false, false,
       "Stage sent 4 scenes. Render their keyframes now, using each take\u2019s 3D scene at its start as the baseline, "
       "with every figure linked to its character or object picture? You\u2019ll see the cost and can turn the "
       "baseline off before anything is generated. Video renders also offer the 3D scenes.",
       "Review Keyframes\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    publish(c.takes, c.published, c.video);
    // A newer arrival rebuilds the alert that is up.
    ASSERT_TRUE(eventually([&] {
      return prompts->arrivalAlert() && prompts->arrivalAlert()->informativeText().toStdString() == c.message;
    }));
    // Fetched again in each round, since the alert of the round before may be gone. The wait above
    // compares the whole message and so cannot be satisfied by the older alert.
    QMessageBox* alert = prompts->arrivalAlert();
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->text(), StageArrivalPrompts::alertTitle);
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(button(alert, StageArrivalPrompts::reviewID)->text().toStdString(), c.review);
    EXPECT_EQ(button(alert, StageArrivalPrompts::notNowID)->text(), "Not Now");
    EXPECT_EQ(studio->stage().stageArrival()->takeIDs, c.takes);
  }

  QTest::mouseClick(button(prompts->arrivalAlert(), StageArrivalPrompts::notNowID), Qt::LeftButton);
  processPendingEvents();
  EXPECT_FALSE(studio->stage().stageArrival());
  EXPECT_FALSE(prompts->arrivalAlert());
  // Not Now drops the arrival without turning it into stage keyframes, the state that would bring
  // up the sheet.
  EXPECT_FALSE(studio->stage().stageKeyframes());
  EXPECT_TRUE(made.empty()) << "Not Now opens nothing";
}

TEST_F(StageArrivalPromptsTest, ReviewingSelectsTheArrivalsChapterAndOpensItsKeyframeSheet) {
  // A book and the other chapter are selected first, so the checks after the click prove that
  // reviewing moves to the arrival's chapter and clears the book.
  studio->setSelectedBookID(std::string("a-book"));
  studio->setSelectedChapterID(other);
  publish({"take-0"}, false, false);
  ASSERT_TRUE(eventually([&] { return prompts->arrivalAlert() != nullptr; }));
  // A newer publication replaces the one shown: the buttons act on the newer one.
  const std::string first = studio->stage().stageArrival()->id;
  publish({"take-1", "take-4"}, true, false);
  // An alert is already up, so its presence says nothing about the second publication. The changed
  // arrival id does.
  ASSERT_TRUE(eventually([&] { return studio->stage().stageArrival()->id != first; }));
  ASSERT_TRUE(prompts->arrivalAlert());
  EXPECT_EQ(button(prompts->arrivalAlert(), StageArrivalPrompts::reviewID)->text(), "Review\u2026");
  // A copy, because the click clears the studio's arrival and the test still needs it to compare
  // with the stage keyframes.
  const Arrival shown = *studio->stage().stageArrival();

  QTest::mouseClick(button(prompts->arrivalAlert(), StageArrivalPrompts::reviewID), Qt::LeftButton);
  processPendingEvents();
  EXPECT_FALSE(studio->stage().stageArrival());
  EXPECT_EQ(studio->selectedChapterID(), arrived);
  EXPECT_FALSE(studio->selectedBookID());
  ASSERT_TRUE(studio->stage().stageKeyframes());
  EXPECT_EQ(*studio->stage().stageKeyframes(), shown);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made.front().takeIDs, (std::vector<std::string>{"take-1", "take-4"}));
  EXPECT_TRUE(made.front().publish);
  EXPECT_FALSE(made.front().withVideo);
  QDialog* sheet = prompts->keyframeSheet();
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);

  // Closing the sheet by hand also clears the stage keyframes, and the count of made sheets stays
  // at one, so nothing reopens it.
  sheet->reject();
  processPendingEvents();
  EXPECT_FALSE(studio->stage().stageKeyframes());
  EXPECT_FALSE(prompts->keyframeSheet());
  EXPECT_EQ(made.size(), 1u);
}

TEST_F(StageArrivalPromptsTest, SwitchingBackToTheStoryboardAsksAboutTheEarlierKeyframes) {
  studio->setSelectedChapterID(arrived);
  const std::vector<std::string> switching{"take-0", "take-1", "take-2"};
  struct Case {
    const char* answer;
    std::set<std::string> basisAfter;
    bool basisCalled;
    bool restoreCalled;
  };
  // Cancel changes nothing, Keep clears the basis for all three takes, and Restore does that and
  // also restores keyframes.
  const std::vector<Case> cases{
      {StageArrivalPrompts::cancelID, {"take-0", "take-1", "take-2"}, false, false},
      {StageArrivalPrompts::keepID, {}, true, false},
      {StageArrivalPrompts::restoreID, {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    {
      std::lock_guard lock(mutex);
      // Each round starts with all three takes on the stage basis, since the answers of earlier
      // rounds may have emptied it.
      basis = {switching.begin(), switching.end()};
      basisCalls.clear();
      restored.clear();
    }
    // The set was changed behind the studio's back, so the studio has to read it again before its
    // own copy matches.
    ASSERT_TRUE(test::tasks::finish(studio->takeWindow().refreshStageScenes()).value);
    ASSERT_EQ(studio->stageBasisIDs(), basisNow());
    ASSERT_TRUE(test::tasks::finish(studio->stage().switchToStoryboard(switching)).value);
    ASSERT_TRUE(eventually([&] { return prompts->switchDialog() != nullptr; }));
    QMessageBox* dialog = prompts->switchDialog();
    EXPECT_EQ(dialog->text(), StageArrivalPrompts::switchTitle);
    const std::string message = dialog->informativeText().toStdString();
    // With position 0, rfind tests for a prefix. The 2 comes from the keyframeTakeIDs stub, not
    // from the three takes being switched.
    EXPECT_EQ(message.rfind("2 of these takes\u2019 active keyframes were made from the 3D scene", 0), 0u) << message;
    const std::string ending =
        "Restore the keyframe each had before? Every version is kept, and locked keyframes are left alone.";
    EXPECT_EQ(message.substr(message.size() - ending.size()), ending);
    EXPECT_EQ(button(dialog, StageArrivalPrompts::restoreID)->text(), "Restore Previous Keyframes");
    EXPECT_EQ(button(dialog, StageArrivalPrompts::keepID)->text(), "Keep the 3D Keyframes");
    EXPECT_EQ(button(dialog, StageArrivalPrompts::cancelID)->text(), "Cancel");
    EXPECT_EQ(dialog->escapeButton(), button(dialog, StageArrivalPrompts::cancelID));

    QTest::mouseClick(button(dialog, c.answer), Qt::LeftButton);
    processPendingEvents();
    EXPECT_FALSE(studio->stage().storyboardSwitch());
    EXPECT_FALSE(prompts->switchDialog());
    // Cancel gives nothing to wait for. For the other answers the stub calls are awaited first,
    // then the studio's own set, which follows them. Restore needs both kinds of call.
    if (c.basisCalled) {
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !basisCalls.empty() && (!c.restoreCalled || !restored.empty());
      }));
      ASSERT_TRUE(eventually([&] { return studio->stageBasisIDs() == c.basisAfter; }));
    }
    // Lets outstanding calls finish, so that a call made by mistake would show up in the checks
    // that expect none. The lock is taken after this, because the stubs need the same mutex to
    // finish.
    ASSERT_TRUE(settleShortCalls());
    EXPECT_EQ(studio->stageBasisIDs(), c.basisAfter);
    std::lock_guard lock(mutex);
    EXPECT_EQ(basisCalls.empty(), !c.basisCalled);
    if (c.basisCalled) {
      EXPECT_EQ(basisCalls.front(), switching) << "every take of the switch, not only the restorable";
    }
    EXPECT_EQ(restored.empty(), !c.restoreCalled);
    if (c.restoreCalled) {
      // Three takes leave the basis, but just the two named by the stub are restored.
      EXPECT_EQ(restored.front(), (std::vector<std::string>{"take-0", "take-1"}));
    }
  }
}

TEST_F(StageArrivalPromptsTest, EscapeIsNotNowAndEveryButtonRecordsItsEvent) {
  std::vector<std::string> events;
  platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
  VellumbrightAnalytics::sink = [&](const std::string& event, const VellumbrightAnalytics::Parameters& parameters) {
    if (std::get<std::string>(parameters.at("view_name")) != "stage_arrival_prompts") return;
    // Event and control id are joined into one string, so the final comparison covers what was
    // recorded, by which button and in what order.
    events.push_back(event + " " + std::get<std::string>(parameters.at("control_id")));
  };
  publish({"take-0"}, true, true);
  ASSERT_TRUE(eventually([&] { return prompts->arrivalAlert() != nullptr; }));
  QTest::keyClick(prompts->arrivalAlert(), Qt::Key_Escape);
  processPendingEvents();
  EXPECT_FALSE(studio->stage().stageArrival());
  EXPECT_FALSE(prompts->arrivalAlert());
  EXPECT_TRUE(made.empty());

  // The same take is published again after being dismissed and must raise a new alert: an earlier
  // Not Now does not silence later arrivals.
  publish({"take-0"}, true, true);
  ASSERT_TRUE(eventually([&] { return prompts->arrivalAlert() != nullptr; }));
  QTest::mouseClick(button(prompts->arrivalAlert(), StageArrivalPrompts::reviewID), Qt::LeftButton);
  processPendingEvents();
  ASSERT_TRUE(prompts->keyframeSheet());
  // Cleared by code, the sheet closes too.
  studio->stage().setStageKeyframes(std::nullopt);
  processPendingEvents();
  EXPECT_FALSE(prompts->keyframeSheet());

  studio->setSelectedChapterID(arrived);
  // No take was put on the stage basis in this test, yet the question is still expected, since the
  // stub names both takes as having keyframes from the scene.
  ASSERT_TRUE(test::tasks::finish(studio->stage().switchToStoryboard({"take-0", "take-1"})).value);
  ASSERT_TRUE(eventually([&] { return prompts->switchDialog() != nullptr; }));
  QTest::keyClick(prompts->switchDialog(), Qt::Key_Escape);
  processPendingEvents();
  EXPECT_FALSE(studio->stage().storyboardSwitch());
  EXPECT_TRUE(basisCalls.empty());
  // Escape is recorded under the id of the button it stands for. The sheet closed by code adds no
  // entry, so three events are expected and not four.
  EXPECT_EQ(events, (std::vector<std::string>{std::string("dismiss ") + StageArrivalPrompts::notNowID,
                                              std::string("open_rerender_keyframes_dialog ") + StageArrivalPrompts::reviewID,
                                              std::string("cancel ") + StageArrivalPrompts::cancelID}));
  // The sink refers to the local events vector and must not outlive it.
  VellumbrightAnalytics::sink = nullptr;
  platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
}

TEST(StageArrivalPromptsText, OneTakeReadsInTheSingular) {
  // The last list holds the takes that can be restored. It has one entry while the switch has two,
  // so the singular follows the restorable takes.
  StageLink::StoryboardSwitch one{"s", {"take-0", "take-1"}, {"take-1"}};
  EXPECT_EQ(StageArrivalPrompts::switchMessage(one),
            "This take\u2019s active keyframe was made from the 3D scene, so storyboard renders would still follow the 3D "
            "composition. Restore the keyframe it had before? Every version is kept, and locked keyframes are left alone.");
  // Both flags are false, so one take gives the "sent" wording with "1 scene" in the singular.
  // Only the opening is compared.
  EXPECT_EQ(StageArrivalPrompts::arrivalMessage(Arrival{"a", "c", {"t"}, false, false}).rfind("Stage sent 1 scene.", 0), 0u);
}

}  // namespace
}  // namespace vb
