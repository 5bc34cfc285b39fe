// Script revisions from the studio: a chapter of a real library in a temporary folder, its
// script model on loopback, the cost question answered through its panel.
#include "Vellumbright/StudioModel/RevisionController.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "../../VellumbrightCore/ScriptMode/RevisionChapter.hpp"
#include "../../VellumbrightCore/ScriptMode/ScriptModelServer.hpp"
#include "../Costs/CostTestSupport.hpp"
#include "../StudioFixture.hpp"
#include "../StudioTasks.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/ScriptMode/RevisionReview.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::eventually;
using test::ScriptedReply;
using test::ScriptModelServer;

const char* const approveButton = "c_65daedc7a50c1c1";
const char* const declineButton = "c_18f792bc6d6f0fb6";
const std::string declined = "Cancelled before anything was sent.";
const std::string stopped = "Stopped. Proposals already returned are kept; resume to finish the rest.";
const std::string ready = "Script revision ready for review.";

// Tests here start from a running studio with one chapter of thirty takes and a scripted model
// whose replies come from answer(). A test starts a revision, answers the cost question through
// answerWith(), waits in ended(), and then compares the failure text, the change counter, the
// activity log and the revisions read back from the library. The model's replies and the test meet
// over mutex, holding and the two condition variables.
class RevisionControllerTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    model.answer([this](const json& input) { return answer(input); });
    // The model hook and the key are in place before makeStudio() builds the studio.
    scriptSend = model.send();
    scriptCredentials = [](const std::string&) -> std::optional<std::string> { return "sk-test"; };
    // A threshold of zero, with the anchors cleared, keeps the cost question coming for the runs
    // started here; answerWith() waits for that panel and fails without it.
    platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
    CostAnchors::clear();
    makeStudio();
    ASSERT_TRUE(startEngine());
    json chapter = test::revisionChapter();
    chapter["shots"] = json::array();
    // Thirty takes are six batches of five, one more than the engine sends at once.
    for (int number = 1; number <= 30; ++number) chapter["shots"].push_back(test::revisionTake(number));
    save(*engine(), chapter, 0);
    // The chapter was saved straight through the engine, so the session has to read the library
    // again before the chapter is selected and its takes are loaded.
    ASSERT_TRUE(test::tasks::finish(studio->session().refresh()).value);
    studio->setSelectedChapterID(chapterA);
    ASSERT_TRUE(test::tasks::finish(studio->loadTakes()).value);
  }
  void TearDown() override {
    {
      // A request may still be waiting in answer(). Letting it go first allows the run to end, so
      // the wait below does not last until that request's own time limit.
      std::lock_guard guard(mutex);
      holding = false;
    }
    released.notify_all();
    if (studio) eventually([&] { return !revisions().running(); });
    // topLevelWidgets() hands back a list of its own, so deleting a widget does not alter the list
    // being walked.
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName().startsWith("cost")) delete widget;
    }
    platform::UserDefaults::standard().remove("costs.confirmAbove");
    test::StudioFixture::TearDown();
  }

  // Every take gets a new prompt; while `holding`, each request waits until it is let go.
  ScriptedReply answer(const json& input) {
    {
      // The count goes up before the wait, so a test can see that a request has arrived while its
      // reply is still held. Waiting gives up the mutex, which lets further requests in and lets
      // the test change holding. After 20 seconds the reply goes out even if holding is still set.
      std::unique_lock guard(mutex);
      ++asked;
      arrived.notify_all();
      released.wait_for(guard, std::chrono::seconds(20), [&] { return !holding; });
    }
    json takes = json::array();
    for (const json& take : input["selectedTakes"]) {
      json entry = {{"shotId", take["id"]}, {"reason", "Sharper."}, {"videoPrompt", "A new prompt for " + take["id"].get<std::string>() + "."}};
      // These fields are returned as they came, so the video prompt is the only text a proposal
      // changes: take-1 gets "A new prompt for take-1.", which the keeping test looks for later.
      for (const char* key : {"title", "visual", "style", "voiceDirection", "continuity"}) entry[key] = take[key];
      takes.push_back(entry);
    }
    return ScriptModelServer::output(json({{"takes", takes}}));
  }

  static NativeRevisionRequest request(std::vector<std::string> ids) {
    NativeRevisionRequest made(std::move(ids), "Sharpen every take.", "gpt-6.1-sol");
    // answer() builds its reply from selectedTakes alone, so the run is kept to plain take
    // revisions.
    made.scanLinks = false;
    return made;
  }
  // ids(3) gives take-1, take-2 and take-3. The names have to match the takes that SetUp() puts
  // into the chapter.
  static std::vector<std::string> ids(int count) {
    std::vector<std::string> made;
    for (int number = 1; number <= count; ++number) made.push_back("take-" + std::to_string(number));
    return made;
  }

  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }
  RevisionController& revisions() { return studio->revisions(); }

  // A fatal assertion cannot be used in a function that returns a value, so a missing question, or
  // one of another kind, yields an empty title and the caller's comparison fails instead of a null
  // being read.
  std::string questionTitle() {
    EXPECT_TRUE(eventually([&] { return studio->costs.prompt().has_value(); }));
    if (!studio->costs.prompt()) return "";
    const auto* run = std::get_if<CostPromptRun>(&studio->costs.prompt()->kind);
    return run ? run->estimate.title : "";
  }
  void answerWith(const char* button) {
    ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; })) << studio->error().value_or("");
    QWidget* panel = test::promptPanel();
    test::click(panel, button);
    // Waiting until this very panel is gone, or another has taken its place, keeps a later call
    // from clicking a question that was already answered.
    ASSERT_TRUE(eventually([&] { return test::promptPanel() != panel; }));
  }
  bool ended() { return eventually([&] { return !revisions().running(); }, 20000); }
  std::vector<std::string> activitySince(std::size_t from) const {
    const auto& all = studio->activity();
    // Clamping keeps the range valid if the log is now shorter than the mark: with from at 5 and
    // three lines left, both ends meet at 3 and the result is empty.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  // Reads the library itself rather than the controller's state, so the tests check what was
  // really stored.
  std::vector<NativeScriptRevision> stored() { return NativeScriptRevisions::scriptRevisions(*engine(), chapterA); }

  ScriptModelServer model;
  std::mutex mutex;
  std::condition_variable arrived;
  std::condition_variable released;
  int asked = 0;
  // Part of the wait condition in answer(): change it under mutex and call notify_all() on
  // released afterwards, or a held request sleeps on until its time limit.
  bool holding = false;
};

TEST_F(RevisionControllerTest, ADeclineEndsTheRunAndASuccessIsRecorded) {
  struct Case {
    int takes;
    const char* title;
    const char* button;
  };
  // The declined case has to come first. It expects an empty library and no model request at all,
  // which no longer holds once the approved case has run.
  for (const Case& c : {Case{1, "Revise 1 take", declineButton}, Case{2, "Revise 2 takes", approveButton}}) {
    SCOPED_TRACE(c.title);
    const auto before = revisions().revisionsChanged();
    const std::size_t from = studio->activity().size();
    revisions().reviseTakes(request(ids(c.takes)));
    EXPECT_TRUE(revisions().running());
    // No events are handled between the start and this check, so the first progress value must be
    // set before reviseTakes() returns.
    ASSERT_TRUE(revisions().revisionProgress());
    EXPECT_EQ(revisions().revisionProgress()->message, "Preparing the revision\u2026");
    EXPECT_EQ(revisions().revisionProgress()->stage, "revise");
    EXPECT_FALSE(studio->busy()) << "a revision leaves other work possible";
    EXPECT_EQ(questionTitle(), c.title);
    answerWith(c.button);
    ASSERT_TRUE(ended());
    EXPECT_FALSE(revisions().revisionProgress());
    // Comparing the pointers is enough, because the table stores the very constant that is named
    // here.
    if (c.button == declineButton) {
      EXPECT_EQ(revisions().revisionFailure(), declined);
      // The mark was taken before the start, so starting and declining together add exactly one.
      EXPECT_EQ(revisions().revisionsChanged(), before + 1);
      EXPECT_TRUE(activitySince(from).empty());
      EXPECT_TRUE(stored().empty()) << "nothing was stored";
      EXPECT_EQ(asked, 0);
    } else {
      EXPECT_FALSE(revisions().revisionFailure());
      EXPECT_EQ(activitySince(from), std::vector<std::string>{ready});
      // Only a lower bound is checked, as the number of progress steps is not part of the promise.
      EXPECT_GE(revisions().revisionsChanged(), before + 2) << "progress and the end both count";
      ASSERT_EQ(stored().size(), 1u);
      EXPECT_EQ(stored()[0].proposals.size(), 2u);
    }
  }
}

TEST_F(RevisionControllerTest, WithoutAChapterTheFailureSaysSoAndASecondStartIsSilent) {
  studio->setSelectedChapterID(std::nullopt);
  revisions().reviseTakes(request(ids(1)));
  EXPECT_FALSE(revisions().running());
  EXPECT_EQ(revisions().revisionFailure(), std::optional<std::string>("Start the engine and select a chapter first."));
  // A start that is refused leaves the counter alone, although it does set a failure text.
  EXPECT_EQ(revisions().revisionsChanged(), 0);

  studio->setSelectedChapterID(chapterA);
  revisions().reviseTakes(request(ids(1)));
  EXPECT_FALSE(revisions().revisionFailure()) << "a start clears the last failure";
  const auto changes = revisions().revisionsChanged();
  const auto progress = revisions().revisionProgress();
  revisions().reviseTakes(request(ids(2)));
  // No revision has this ID, yet no failure appears: while a run is going, a resume is ignored
  // before the ID can matter.
  revisions().resumeRevision("other");
  EXPECT_EQ(revisions().revisionProgress(), progress);
  EXPECT_EQ(revisions().revisionsChanged(), changes);
  EXPECT_FALSE(revisions().revisionFailure());
  // The title still speaks of one take, so the second request for two did not replace the first.
  EXPECT_EQ(questionTitle(), "Revise 1 take");
  answerWith(declineButton);
  ASSERT_TRUE(ended());
}

TEST_F(RevisionControllerTest, AStopKeepsTheProposalsAndAResumeAsksNothing) {
  {
    std::lock_guard guard(mutex);
    // Set before the start, so that not even the first reply can get through before the stop.
    holding = true;
  }
  revisions().reviseTakes(request(ids(30)));
  answerWith(approveButton);
  // The job goes on on the main thread: its events are handled while the test waits.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(mutex);
    return asked >= 1;
  }));
  const std::size_t from = studio->activity().size();
  // The stop comes while replies are still held. Released first, the run could send its remaining
  // batch and finish, leaving nothing to resume.
  revisions().stop();
  {
    std::lock_guard guard(mutex);
    holding = false;
  }
  released.notify_all();
  ASSERT_TRUE(ended());
  EXPECT_EQ(revisions().revisionFailure(), stopped);
  EXPECT_TRUE(activitySince(from).empty());
  ASSERT_EQ(stored().size(), 1u);
  const std::string jobID = stored()[0].id;
  // A stopped revision is stored with the same status as a failed one; the failure text is what
  // tells of the stop.
  EXPECT_EQ(stored()[0].status, "failed");

  revisions().resumeRevision(jobID);
  ASSERT_TRUE(revisions().revisionProgress());
  EXPECT_EQ(revisions().revisionProgress()->message, "Preparing the revision\u2026");
  ASSERT_TRUE(ended());
  EXPECT_FALSE(studio->costs.prompt()) << "a resume asks no question";
  EXPECT_FALSE(revisions().revisionFailure());
  EXPECT_EQ(studio->activity().back(), ready);
  // The resume fills the same stored revision: proposals kept from before the stop and those
  // fetched now add up to all thirty.
  EXPECT_EQ(stored()[0].proposals.size(), 30u);
}

TEST_F(RevisionControllerTest, KeepingReloadsAndFiltersDiscardingOnlyCounts) {
  revisions().reviseTakes(request(ids(3)));
  answerWith(approveButton);
  ASSERT_TRUE(ended());
  ASSERT_EQ(stored().size(), 1u);
  const std::string jobID = stored()[0].id;

  // Discarding counts and does nothing else.
  std::size_t from = studio->activity().size();
  auto changes = revisions().revisionsChanged();
  // Only take-3 is decided here, which leaves take-1 and take-2 open for the keeping step below.
  ASSERT_TRUE(test::tasks::finish(revisions().decideRevision(jobID, {"take-3"}, false)).value);
  EXPECT_EQ(revisions().revisionsChanged(), changes + 1);
  EXPECT_TRUE(activitySince(from).empty());

  // Keeping reloads the window and matches the filter that is on, unapplied so far.
  studio->takeActions().setTakeFilter("square");
  // Setting the filter through the actions does not match it yet, so a result seen after the
  // decision must come from the decision.
  ASSERT_FALSE(studio->filteredTakes());
  changes = revisions().revisionsChanged();
  ASSERT_TRUE(test::tasks::finish(revisions().decideRevision(jobID, {"take-1", "take-2"}, true)).value);
  EXPECT_EQ(revisions().revisionsChanged(), changes + 1);
  EXPECT_EQ(studio->activity().back(), "Saved script changes for 2 takes.");
  ASSERT_FALSE(studio->takes().empty());
  EXPECT_EQ(studio->takes().front().videoPrompt, std::optional<std::string>("A new prompt for take-1."));
  EXPECT_TRUE(studio->filteredTakes()) << "the active filter was matched again";

  // A decision already made is refused with the engine's sentence, recorded nowhere.
  from = studio->activity().size();
  const auto again = test::tasks::finish(revisions().decideRevision(jobID, {"take-1"}, true));
  EXPECT_TRUE(again.failure);
  EXPECT_TRUE(activitySince(from).empty());
}

TEST_F(RevisionControllerTest, TheRequestForTheSheetCarriesAFreshID) {
  revisions().requestRevision({"take-1"});
  ASSERT_TRUE(revisions().revisionRequest());
  // Copied, because the next request replaces the stored one. Both name the same take, so only the
  // ID can tell the second request from the first.
  const auto first = *revisions().revisionRequest();
  EXPECT_EQ(first.takeIDs, std::vector<std::string>{"take-1"});
  revisions().requestRevision({"take-1"});
  EXPECT_NE(revisions().revisionRequest()->id, first.id);
  revisions().setRevisionRequest(std::nullopt);
  EXPECT_FALSE(revisions().revisionRequest());
}

}  // namespace
}  // namespace vb
