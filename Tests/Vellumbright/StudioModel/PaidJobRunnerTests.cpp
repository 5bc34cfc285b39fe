/*
 * Steps PaidJobRunner through the life of a paid job: estimate, cost question, work with progress
 * and a stop token, and an outcome. The work is a script shared with the test; it halts at two
 * gates, and the test opens each one after checking the state in between. A start needs an engine
 * and a selected chapter, which SetUp provides, and TearDown opens the gates before it drops the
 * runner, so no work is left waiting. The last test leaves the runner aside and pins texts and
 * flags of the ready-made kinds.
 */
#include "Vellumbright/StudioModel/PaidJobRunner.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <QApplication>

#include "../Costs/CostTestSupport.hpp"
#include "../StudioFixture.hpp"
#include "Platform/TaskContext.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Wait.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "VellumbrightCore/Billing/NativeRunEstimates.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb {
namespace {

using test::chapterA;
using test::eventually;

constexpr const char* approveButton = "c_65daedc7a50c1c1";
constexpr const char* declineButton = "c_18f792bc6d6f0fb6";

// A job's work that the test steps through: it reports what it is told and waits at each gate.
struct Script {
  // Guards the fields below, which the work writes off the test's thread. Tests read `context`,
  // `progress` and `tokenStopped` without it only after the job has ended.
  std::mutex mutex;
  std::condition_variable wake;
  int calls = 0;
  int reached = 0;  // gates the work has reached
  int opened = 0;   // gates the test has opened
  std::optional<NativeMeterContext> context;
  bool tokenStopped = false;
  std::optional<PaidJobProgress> progress;

  // Openings are counted, so one made before the work arrives is not lost.
  void open() {
    std::lock_guard lock(mutex);
    ++opened;
    wake.notify_all();
  }
  // Called by the work: marks the gate as reached and waits until the test opens it.
  void gate() {
    std::unique_lock lock(mutex);
    // Each arrival takes the next number and waits for that many openings. With one job, the first
    // open() lets gate 1 pass while gate 2, holding number 2, still waits. Jobs that share a
    // script draw from the same numbers.
    const int mine = ++reached;
    wake.wait(lock, [&] { return opened >= mine; });
  }
  int gatesReached() {
    std::lock_guard lock(mutex);
    return reached;
  }
};

// A kind of its own, so the runner is seen apart from the studio's kinds.
PaidJobKind testKind() {
  PaidJobKind kind;
  kind.name = "test work";
  kind.failurePrefix = "Test work needs attention: ";
  kind.stoppedOutcome = "Stopped. Test work kept.";
  // With this kind the revision is 1 after the first report, and 2 once the second report and the
  // end have both passed.
  kind.countsProgress = true;
  return kind;
}

class PaidJobRunnerTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    StudioFixture::SetUp();
    ASSERT_TRUE(startEngine());
    // The document goes straight into the engine, so the session has to refresh before the chapter
    // shows up in the list and can be selected.
    save(*studio->session().engine(), test::chapterDocument(chapterA, 3), 0);
    studio->session().refresh();
    ASSERT_TRUE(eventually([&] { return !studio->chapters().empty(); }));
    studio->setSelectedChapterID(chapterA);
    // Every paid step asks.
    platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
    CostAnchors::clear();
    runner = std::make_unique<PaidJobRunner>(*studio, testKind());
  }

  void TearDown() override {
    // Two jobs with two gates each take at most four numbers, so six openings release them all,
    // even after a test that failed halfway.
    for (int i = 0; i < 6; ++i) script->open();
    // Waits for both keys the tests use, the default one and "b".
    if (runner) eventually([&] { return !runner->running() && !runner->running("b"); });
    // The runner works on the studio, so it goes before the base class tears the studio down.
    runner.reset();
    // A cost window left open would otherwise still be there for a later test that expects no
    // question.
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName().startsWith("cost")) delete widget;
    }
    platform::UserDefaults::standard().remove("costs.confirmAbove");
    StudioFixture::TearDown();
  }

  // Builds a job with an estimate, so it asks before it runs; tests that want no question reset
  // `estimate`. The empty default key is the one running() and status() look at when called
  // without a key.
  PaidJobRunner::Job job(std::string key = {}) {
    PaidJobRunner::Job made;
    made.key = std::move(key);
    made.title = {"Preparing test work…", std::nullopt};
    made.anchors = {"take:take-0"};
    made.estimate = [](NativeEngine& engine, const std::string& chapterID) {
      return estimateImages(engine, chapterID, "Test work", 1, "gpt-image-2", "medium");
    };
    // The copied pointer keeps the script alive for as long as the work holds it.
    made.work = [script = script](NativeEngine&, const std::string&, const PaidJobProgress& progress,
                                  std::stop_token stop) -> std::string {
      {
        std::lock_guard lock(script->mutex);
        ++script->calls;
        // Read inside the work, because the context is bound to the running task and not to the
        // test's thread.
        script->context = TaskContext::get<NativeMeterContext>();
        script->progress = progress;
      }
      progress("First step");
      script->gate();
      progress("Second step");
      script->gate();
      {
        std::lock_guard lock(script->mutex);
        // Read after the second gate, so a stop made while the work waited at either gate is seen.
        // A stop wins over a planned failure.
        script->tokenStopped = stop.stop_requested();
      }
      if (stop.stop_requested()) throw platform::TaskCancelled();
      if (script->failure) throw NativeFailure(*script->failure);
      return "Test work done.";
    };
    return made;
  }

  // Records a failure and returns null if no question appears in time.
  QWidget* waitForQuestion() {
    EXPECT_TRUE(eventually([] { return test::promptPanel() != nullptr; }));
    return test::promptPanel();
  }

  int calls() {
    std::lock_guard lock(script->mutex);
    return script->calls;
  }

  struct Shared : Script {
    // Set before start(), since the work reads it without the lock; when empty, the work succeeds.
    std::optional<std::string> failure;
  };
  std::shared_ptr<Shared> script = std::make_shared<Shared>();
  std::unique_ptr<PaidJobRunner> runner;
};

TEST_F(PaidJobRunnerTest, ADeclineRecordsNothingAndClearsTheJob) {
  // Taken before the start, so that equality at the end shows the whole job added no activity
  // line.
  const auto lines = studio->activity();
  ASSERT_TRUE(runner->start(job()));
  ASSERT_TRUE(runner->running());
  EXPECT_EQ(runner->status()->text, "Preparing test work…");
  // The studio is busy while the question is still open, before anything is approved.
  EXPECT_TRUE(studio->busy());
  test::click(waitForQuestion(), declineButton);
  ASSERT_TRUE(eventually([&] { return !runner->running(); }));
  // Declining counts as failed in the result, but leaves the activity, the error and the revision
  // untouched.
  EXPECT_EQ(runner->result(), (PaidJobOutcome{"Cancelled before anything was sent.", true}));
  EXPECT_EQ(studio->activity(), lines);
  EXPECT_EQ(runner->revision(), 0);
  EXPECT_TRUE(runner->jobs().empty());
  EXPECT_FALSE(studio->busy());
  EXPECT_EQ(calls(), 0);
  EXPECT_FALSE(studio->error());
}

TEST_F(PaidJobRunnerTest, AFailingEstimateEndsAsDeclinedWithItsTextInTheError) {
  const auto lines = studio->activity();
  auto failing = job();
  failing.estimate = [](NativeEngine&, const std::string&) -> NativeCostEstimate {
    throw NativeFailure("Prices could not be read.");
  };
  ASSERT_TRUE(runner->start(std::move(failing)));
  ASSERT_TRUE(eventually([&] { return !runner->running(); }));
  // The outcome reads the same as a decline; only the studio's error carries the reason, and no
  // question was shown.
  EXPECT_EQ(runner->result(), (PaidJobOutcome{"Cancelled before anything was sent.", true}));
  EXPECT_EQ(studio->error(), "Prices could not be read.");
  EXPECT_EQ(studio->activity(), lines);
  EXPECT_EQ(runner->revision(), 0);
  EXPECT_EQ(calls(), 0);
  EXPECT_EQ(test::promptPanel(), nullptr);
}

TEST_F(PaidJobRunnerTest, AnApprovedJobRunsUnderItsContextAndReportsItsOutcome) {
  std::optional<PaidJobEnd> ended;
  bool busyAtEnd = false;
  auto approved = job();
  approved.contextTakeID = "take-0";
  // Notes whether the job still counts as running when this step is reached.
  approved.afterRun = [&](PaidJobEnd end) -> QCoro::Task<> {
    ended = end;
    busyAtEnd = runner->running();
    co_return;
  };
  ASSERT_TRUE(runner->start(std::move(approved)));
  test::click(waitForQuestion(), approveButton);
  ASSERT_TRUE(eventually([&] { return script->gatesReached() == 1; }));
  // The work can reach its gate before its report has been delivered to the runner, so the status
  // needs a wait of its own.
  ASSERT_TRUE(eventually([&] { return runner->status() && runner->status()->text == "First step"; }));
  EXPECT_EQ(runner->revision(), 1);
  script->open();
  ASSERT_TRUE(eventually([&] { return runner->status() && runner->status()->text == "Second step"; }));
  script->open();
  ASSERT_TRUE(eventually([&] { return !runner->running(); }));
  EXPECT_EQ(runner->result(), (PaidJobOutcome{"Test work done.", false}));
  EXPECT_EQ(studio->activity().back(), "Test work done.");
  ASSERT_TRUE(script->context);
  EXPECT_EQ(script->context->chapterID, chapterA);
  EXPECT_EQ(script->context->takeID, "take-0");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->outcome, (PaidJobOutcome{"Test work done.", false}));
  EXPECT_EQ(ended->chapterID, chapterA);
  EXPECT_TRUE(busyAtEnd) << "the refresh runs before the clean-up";
  EXPECT_EQ(runner->revision(), 2);
  EXPECT_FALSE(studio->busy());

  // A report of the ended job does not bring it back.
  (*script->progress)("Late");
  // Gives the late report a chance to be delivered before checking that nothing changed.
  test::processPendingEvents();
  EXPECT_FALSE(runner->running());
  EXPECT_EQ(runner->revision(), 2);
}

TEST_F(PaidJobRunnerTest, WithoutAnEstimateNoQuestionIsAskedAndTheChapterAloneIsBilled) {
  auto free = job();
  // Without an estimate there is no question, even though the threshold of 0 makes priced steps
  // ask.
  free.estimate.reset();
  script->failure = "E";
  ASSERT_TRUE(runner->start(std::move(free)));
  ASSERT_TRUE(eventually([&] { return script->gatesReached() == 1; }));
  EXPECT_EQ(test::promptPanel(), nullptr);
  script->open();
  script->open();
  ASSERT_TRUE(eventually([&] { return !runner->running(); }));
  // No take was set on the job, so the context must equal one that holds the chapter alone.
  NativeMeterContext chapterOnly;
  chapterOnly.chapterID = chapterA;
  EXPECT_EQ(script->context, chapterOnly);
  EXPECT_EQ(runner->result(), (PaidJobOutcome{"E", true}));
  // The result holds the bare text "E", while the activity line puts the kind's prefix before it.
  EXPECT_EQ(studio->activity().back(), "Test work needs attention: E");
}

TEST_F(PaidJobRunnerTest, ProgressAfterAStopLeavesTheStatusAndTheStopHasItsOwnOutcome) {
  const auto lines = studio->activity();
  auto free = job();
  free.estimate.reset();
  ASSERT_TRUE(runner->start(std::move(free)));
  ASSERT_TRUE(eventually([&] { return runner->status() && runner->status()->text == "First step"; }));
  // The gate does not watch the token, so the work stays halted here and goes on to report "Second
  // step" after the stop.
  runner->stop();
  EXPECT_TRUE(runner->stopped());
  script->open();
  // Reaching gate 2 proves the second report was already made, so the unchanged status below is
  // not just a matter of timing.
  ASSERT_TRUE(eventually([&] { return script->gatesReached() == 2; }));
  test::processPendingEvents();
  EXPECT_EQ(runner->status()->text, "First step") << "the report after the stop is dropped";
  EXPECT_EQ(runner->revision(), 1);
  script->open();
  ASSERT_TRUE(eventually([&] { return !runner->running(); }));
  EXPECT_TRUE(script->tokenStopped) << "the work's token carries the stop";
  EXPECT_EQ(runner->result(), (PaidJobOutcome{"Stopped. Test work kept.", true}));
  EXPECT_EQ(studio->activity(), lines);
}

TEST_F(PaidJobRunnerTest, OneJobAKeyWhileOtherKeysRunBesideIt) {
  PaidJobKind refusing = testKind();
  refusing.refusal = "Test work is already running.";
  runner = std::make_unique<PaidJobRunner>(*studio, refusing);
  auto first = job();
  first.estimate.reset();
  ASSERT_TRUE(runner->start(std::move(first)));
  auto second = job();
  second.estimate.reset();
  EXPECT_FALSE(runner->start(std::move(second)));
  // The refusal becomes the result while the first job keeps running.
  EXPECT_EQ(runner->result(), (PaidJobOutcome{"Test work is already running.", true}));
  auto other = job("b");
  other.estimate.reset();
  ASSERT_TRUE(runner->start(std::move(other)));
  // No gate has been opened, so two arrivals mean one from each job and not two from the first.
  ASSERT_TRUE(eventually([&] { return script->gatesReached() == 2; }));
  EXPECT_EQ(calls(), 2);
  EXPECT_EQ(runner->jobs().size(), 2u);
}

TEST_F(PaidJobRunnerTest, WithoutAnEngineAStartIsIgnoredOrReportedAsTheKindSays) {
  // Deselecting the chapter is enough for the runner to refuse a start; with the default setting
  // it does so silently, without a result.
  studio->setSelectedChapterID(std::nullopt);
  const auto lines = studio->activity();
  EXPECT_FALSE(runner->start(job()));
  EXPECT_FALSE(runner->result());
  EXPECT_EQ(studio->activity(), lines);
  PaidJobKind reporting = testKind();
  reporting.reportsMissingEngine = true;
  runner = std::make_unique<PaidJobRunner>(*studio, reporting);
  EXPECT_FALSE(runner->start(job()));
  EXPECT_EQ(runner->result(), (PaidJobOutcome{"Start the engine and select a chapter first.", true}));
  EXPECT_EQ(studio->activity().back(), "Start the engine and select a chapter first.");
}

TEST_F(PaidJobRunnerTest, ALostConnectionStopsTheLibraryAfterTheCleanUp) {
  auto free = job();
  free.estimate.reset();
  ASSERT_TRUE(runner->start(std::move(free)));
  ASSERT_TRUE(eventually([&] { return script->gatesReached() == 1; }));
  studio->session().loseConnection("The library stopped answering.");
  test::processPendingEvents();
  EXPECT_TRUE(studio->session().engine()) << "a running job keeps the library open";
  EXPECT_FALSE(studio->session().stopping());
  script->open();
  script->open();
  // Stopping may already be over between two checks, so a library that no longer runs counts as
  // well.
  ASSERT_TRUE(eventually([&] { return studio->session().stopping() || !studio->isRunning(); }));
  EXPECT_FALSE(runner->running());
  // The lost connection did not cut the job short: it ended with its normal outcome.
  EXPECT_EQ(runner->result(), (PaidJobOutcome{"Test work done.", false}));
}

// Needs no fixture, as it reads only the table and starts no studio or job.
TEST(PaidJobKindsTable, EachKindKeepsItsOwnTexts) {
  EXPECT_EQ(PaidJobKinds::castWork.failurePrefix, "Sheet rendering needs attention: ");
  EXPECT_TRUE(PaidJobKinds::castWork.countsProgressAfterStop);
  EXPECT_EQ(PaidJobKinds::takeTool.refusal,
            "A take tool is already running. Stop it or wait for its remaining requests.");
  EXPECT_EQ(PaidJobKinds::takeTool.failedWhenContains, "Not changed");
  EXPECT_EQ(PaidJobKinds::scriptRevision.successLine, "Script revision ready for review.");
  EXPECT_FALSE(PaidJobKinds::scriptRevision.makesBusy);
  EXPECT_TRUE(PaidJobKinds::scriptRevision.countsEveryEnd);
  EXPECT_EQ(PaidJobKinds::storyboardWork.failurePrefix, "Storyboard needs attention: ");
  EXPECT_EQ(PaidJobKinds::voiceWork.stoppedOutcome, "Stopped. Finished work is kept.");
  EXPECT_FALSE(PaidJobKinds::voiceWork.failurePrefix);
  EXPECT_FALSE(PaidJobKinds::keyframe.notify);
  EXPECT_TRUE(PaidJobKinds::keyframe.reloadsRenderJobs);
}

}  // namespace
}  // namespace vb
