/*
 * Drives the keyframe controller of a running studio from request to result, with a loopback
 * server standing in for the image provider. The fixture stores one chapter, points the
 * controller's services at that server and then lets tests start jobs, answer the cost question
 * and wait for the controller's flags to settle. A single job is followed through its job entry,
 * result and activity line; a batch through its items, which stay out of use until they are
 * applied. Work runs asynchronously, so tests poll with eventually() between steps and set server
 * holds or refusals before starting the job they should affect. The last test follows the same
 * path through the real window, sidebar and quit alert.
 */
#include "Vellumbright/StudioModel/KeyframeController.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QToolButton>
#include <QTreeWidget>
#include <nlohmann/json.hpp>

#include "../Costs/CostTestSupport.hpp"
#include "../StudioFixture.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/TaskContext.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Wait.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "Vellumbright/App/AppDelegate.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeEditor.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "LoopbackImageAPI.hpp"
#include "VellumbrightCore/StagePlan/NativeStageReference.hpp"
#include "VellumbrightCore/StagePlan/StageTestImage.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::eventually;
using test::ImageAPI;

// Control names that answer() passes to test::click to approve or decline the cost question.
constexpr const char* approveButton = "c_65daedc7a50c1c1";
constexpr const char* declineButton = "c_18f792bc6d6f0fb6";
constexpr const char* imageModel = "gpt-image-2.5-flare";

// What a finished task brought: its value, or the failure it threw.
template <class T>
struct Finished {
  // Set after the other fields, so a test that has seen it true can read value, failure and
  // cancelled without a further wait.
  bool done = false;
  std::optional<T> value;
  std::optional<std::string> failure;
  bool cancelled = false;
};

// Turns a task's end into data a polling test can read. The task is taken by value so that the
// coroutine frame owns it, and the shared result stays valid even if the test has given up
// waiting. A cancellation is kept apart from a failure because declining a cost question ends the
// task that way. The general handler stands last, since an earlier std::exception clause would
// catch whatever derives from it.
template <class T>
QCoro::Task<> capture(QCoro::Task<T> task, std::shared_ptr<Finished<T>> into) {
  try {
    into->value = co_await std::move(task);
  } catch (const platform::TaskCancelled&) {
    into->cancelled = true;
  } catch (const NativeFailure& failure) {
    into->failure = failure.message;
  } catch (const std::exception& failure) {
    into->failure = failure.what();
  }
  into->done = true;
}

// Catches nothing: if the task throws, done stays false and the wait in run() fails the test.
QCoro::Task<> captureVoid(QCoro::Task<> task, std::shared_ptr<bool> done) {
  co_await std::move(task);
  *done = true;
}

// Each test gets a started engine, one selected chapter and its own loopback image server. Helpers
// holding ASSERT checks return void, and a failed one leaves just the helper, so the test body
// carries on after it.
class KeyframeControllerTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    api.start();
    // Answers the file panel within the call itself, with whatever panelAnswer holds at that
    // moment, so a test has to set the answer before it triggers the panel.
    presentPanel = [this](const FilePanel& panel, FilePanels::Answer answer) {
      panels.push_back(panel);
      answer(panelAnswer);
    };
    reportPanel = [this](const std::string& control, const std::string& value) {
      reported.push_back(control + " " + value);
    };
    StudioFixture::SetUp();
    ASSERT_TRUE(startEngine());
    // The chapter is stored before the session refreshes, so that the refreshed list has it and it
    // can be selected by its id.
    save(*engine(), chapter(), 0);
    std::filesystem::create_directories(mediaRoot() / chapterA / "media");
    studio->session().refresh();
    ASSERT_TRUE(eventually([&] { return !studio->chapters().empty(); }));
    studio->setSelectedChapterID(chapterA);
    // Tests that call answer() need the cost question to appear even for cheap jobs, hence a
    // threshold of zero.
    platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
    CostAnchors::clear();
    KeyframeServices services;
    // Reads keys when a credential is asked for, not when the service is installed, so a test may
    // clear the flag after SetUp and still get a missing key.
    services.credentials = [this](const std::string& provider) -> std::optional<std::string> {
      if (!keys) return std::nullopt;
      return "sk-test-" + provider;
    };
    NativeImageEndpoints endpoints;
    // Sends image requests to the local server, whose counters and recorded paths the tests check.
    endpoints.openAI = api.http.base();
    services.endpoints = endpoints;
    keyframes().services = services;
  }

  void TearDown() override {
    // Held requests have to be let go first; otherwise the jobs behind them would stay busy and
    // the wait below would run to its limit.
    api.release();
    // studio can be null here when SetUp stopped early, as TearDown still runs after a failed
    // assertion there.
    if (studio) {
      eventually([&] { return !keyframes().busy() && !keyframes().keyframeBatchRunning(); });
      for (auto* widget : QApplication::topLevelWidgets()) {
        // A test that ended with a question still open would otherwise leave its window to the
        // next one.
        if (widget->objectName().startsWith("cost")) delete widget;
      }
    }
    // User defaults reach beyond one fixture, so the zero threshold is taken out again.
    platform::UserDefaults::standard().remove("costs.confirmAbove");
    StudioFixture::TearDown();
    api.http.stop();
  }

  // Takes 3, 4, 5, 7 and 12; take 7 is framed with opening and closing frames.
  json chapter() {
    // The numbers have gaps and reach two digits on purpose of ordering checks: by number the
    // takes run 3, 7, 12, while as text "t12" would come before "t3".
    json document = test::chapterDocument(chapterA, 5);
    const std::vector<std::pair<std::string, int>> takes = {{"t3", 3}, {"t4", 4}, {"t5", 5}, {"t7", 7}, {"t12", 12}};
    for (std::size_t i = 0; i < takes.size(); ++i) {
      document["shots"][i]["id"] = takes[i].first;
      document["shots"][i]["number"] = takes[i].second;
      document["shots"][i]["title"] = "Take " + std::to_string(takes[i].second);
    }
    // Index 3 is t7, the fourth entry of the list above. Its two frames make it cost two image
    // requests where the other takes cost one.
    document["shots"][3]["frameMode"] = "firstLast";
    return document;
  }

  // Changes the stored take `id` with `change`.
  void changeTake(const std::string& id, const std::function<void(json&)>& change) {
    // Loads afresh and saves against the revision just read, so the change builds on what is
    // stored now. Take values a test copied earlier keep their old content and become stale. An id
    // that matches no take saves the document as it was.
    auto loaded = load(*engine(), chapterA);
    json document = loaded.project;
    for (auto& take : document["shots"]) {
      if (take["id"] == id) change(take);
    }
    save(*engine(), document, loaded.revision);
  }

  // Batch tests pass an empty take id, because the batch gets its takes as a separate list.
  // autoSelect is on for all requests made here: a single job then selects its frame, while a
  // batch still leaves the active keyframe alone.
  NativeKeyframeRequest request(const std::string& takeID, NativeKeyframeSlot slot = NativeKeyframeSlot::start) {
    NativeKeyframeRequest made;
    made.takeID = takeID;
    made.slot = slot;
    made.model = imageModel;
    made.quality = "high";
    made.fallbackQuality = "low";
    made.textModel = "gpt-pg13-outside-the-list";
    made.notes = "Make it dusk.";
    made.autoSelect = true;
    return made;
  }

  // Waits for the cost question and answers it with `button`.
  void answer(const char* button) {
    ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; })) << studio->error().value_or("");
    QWidget* panel = test::promptPanel();
    test::click(panel, button);
    // Waits for a different panel rather than for none, because the next queued question may
    // already have replaced this one. Without the wait, two answers in a row could both click the
    // first panel.
    ASSERT_TRUE(eventually([&] { return test::promptPanel() != panel; }));
  }

  // Reads the open question without answering it. No prompt, or one of another kind, gives an
  // empty title, so the caller's comparison fails instead of the test crashing.
  std::string questionTitle() {
    EXPECT_TRUE(eventually([&] { return studio->costs.prompt().has_value(); }));
    if (!studio->costs.prompt()) return "";
    const auto* run = std::get_if<CostPromptRun>(&studio->costs.prompt()->kind);
    return run ? run->estimate.title : "";
  }

  NativeKeyframeEditorState state(const std::string& takeID) { return keyframeEditor(*engine(), chapterA, takeID); }

  // Watches the running flag and not the batch record, since a declined batch ends with no record
  // at all.
  void finishBatch() {
    ASSERT_TRUE(eventually([&] { return !keyframes().keyframeBatchRunning(); }));
  }

  // Returns a reference into the current batch, or to an empty item when there is no batch or no
  // such id. Look the item up again after starting another batch instead of keeping the reference.
  const KeyframeBatchItem& itemOf(const std::string& id) {
    static const KeyframeBatchItem none;
    if (!keyframes().keyframeBatch()) return none;
    for (const auto& entry : keyframes().keyframeBatch()->items) {
      if (entry.id == id) return entry;
    }
    return none;
  }

  void run(QCoro::Task<> task) {
    // Shared with the coroutine, so a task that finishes after the wait has timed out still writes
    // to live memory.
    auto done = std::make_shared<bool>(false);
    captureVoid(std::move(task), done);
    ASSERT_TRUE(eventually([&] { return *done; }));
  }

  // Counts whole lines that match exactly; a line that merely contains the text does not count.
  int count(const std::string& line) const {
    const auto& lines = studio->activity();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  // Asked of the session at each call, because a test can restart the studio on another library.
  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }
  KeyframeController& keyframes() { return studio->keyframes(); }

  ImageAPI api;
  bool keys = true;
  // Empty means the user cancelled the panel.
  std::optional<std::filesystem::path> panelAnswer;
  std::vector<FilePanel> panels;
  std::vector<std::string> reported;
};

// ---- One keyframe

TEST_F(KeyframeControllerTest, AnApprovedKeyframeIsSentOnceStoredAndSelected) {
  // The job entry, the activity line and the busy state are checked straight after the call,
  // before any answer: they must be in place as soon as generateKeyframe returns. The request
  // count of 1 at the end shows that approval sent one request and no repeat.
  QSignalSpy renderJobs(studio.get(), &StudioModel::renderJobsChanged);
  keyframes().generateKeyframe(request("t3"), 3);
  EXPECT_EQ(keyframes().keyframeJobs().at("t3"), "Preparing opening keyframe\u2026");
  EXPECT_EQ(studio->activity().back(), "Generating a keyframe for take 3\u2026");
  EXPECT_TRUE(studio->busy());
  EXPECT_EQ(questionTitle(), "Keyframe for take 3");
  answer(approveButton);
  ASSERT_TRUE(eventually([&] { return keyframes().keyframeJobs().empty(); }));
  EXPECT_EQ(api.count(), 1);
  EXPECT_EQ(keyframes().keyframeResults().at("t3"), (PaidJobOutcome{"Keyframe ready and selected.", false}));
  EXPECT_EQ(studio->activity().back(), "Take 3: Keyframe ready and selected.");
  EXPECT_GE(renderJobs.count(), 1);
  const auto stored = state("t3");
  ASSERT_EQ(stored.versions.size(), 1u);
  EXPECT_EQ(stored.selectedID, stored.versions[0].id);
  EXPECT_FALSE(studio->busy());
  EXPECT_FALSE(studio->error());
}

// The take's result is still set on a decline, with its flag true. What a decline leaves out is
// the activity line, the renderJobsChanged signal, the request and the stored version.
TEST_F(KeyframeControllerTest, ADeclinedKeyframeSendsNothingAndRecordsNoOutcome) {
  QSignalSpy renderJobs(studio.get(), &StudioModel::renderJobsChanged);
  keyframes().generateKeyframe(request("t3"), 3);
  // Copied after the start, so it already holds the "Generating" line; equality later means that
  // the decline added nothing.
  const auto lines = studio->activity();
  answer(declineButton);
  ASSERT_TRUE(eventually([&] { return keyframes().keyframeJobs().empty(); }));
  EXPECT_EQ(api.count(), 0);
  EXPECT_EQ(keyframes().keyframeResults().at("t3"), (PaidJobOutcome{"Cancelled before anything was sent.", true}));
  EXPECT_EQ(studio->activity(), lines);
  EXPECT_EQ(renderJobs.count(), 0);
  EXPECT_TRUE(state("t3").versions.empty());
}

TEST(KeyframeMessages, EachOutcomeReadsAsTheTableSays) {
  struct Case {
    NativeKeyframeSlot slot;
    NativeKeyframeOutcome outcome;
    std::string message;
  };
  // The first flag of an outcome chooses between "ready" with a hint and "ready and selected" or
  // "chosen". The second adds the sentence about the secondary model, and the third the one about
  // the PG-13 prompt. A listed model appears by its display name, while x-unknown appears as its
  // bare id. With the second flag false the model is not mentioned.
  const std::vector<Case> cases = {
      {NativeKeyframeSlot::end, {"f", false, imageModel, false, false},
       "Closing keyframe ready. Choose Use as Closing Frame to use it."},
      {NativeKeyframeSlot::end, {"f", true, imageModel, false, false}, "Closing keyframe ready and chosen."},
      {NativeKeyframeSlot::start, {"f", false, imageModel, false, false},
       "Keyframe ready. Choose Use Keyframe to select it."},
      {NativeKeyframeSlot::start, {"f", true, "x-unknown", true, true},
       "Keyframe ready and selected. Generated with the secondary model x-unknown. The provider rejected the first "
       "attempt; a PG-13 prompt was used."},
      {NativeKeyframeSlot::start, {"f", true, "gpt-image-2.5-flare", true, false},
       "Keyframe ready and selected. Generated with the secondary model GPT Image 2.5 Flare \u00B7 fast drafts."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(keyframeReadyMessage(c.slot, c.outcome), c.message);
  }
}

// The missing key shows up after approval, so the question still has to be answered. The wording
// is left open; what matters is that the result and the activity line carry the same message.
TEST_F(KeyframeControllerTest, AnEngineFailureIsTheTakesResultAndItsActivityLine) {
  keys = false;
  keyframes().generateKeyframe(request("t3"), 3);
  answer(approveButton);
  ASSERT_TRUE(eventually([&] { return keyframes().keyframeJobs().empty(); }));
  const auto result = keyframes().keyframeResults().at("t3");
  EXPECT_TRUE(result.failed);
  EXPECT_FALSE(result.message.empty());
  EXPECT_EQ(studio->activity().back(), "Keyframe for take 3 needs attention: " + result.message);
  EXPECT_EQ(api.count(), 0) << "without a key nothing is sent";
}

TEST_F(KeyframeControllerTest, OneJobATakeWhileOtherTakesRunBesideIt) {
  // Keeps the first two requests open at the server until release(), so take 3 is sure to be
  // running when the next calls arrive.
  api.hold = 2;
  keyframes().generateKeyframe(request("t3"), 3);
  answer(approveButton);
  ASSERT_TRUE(eventually([&] { return api.count() == 1; }));
  const auto before = keyframes().keyframeJobs();
  const auto lines = studio->activity();
  // Asks for the other slot of the same take. It is ignored all the same, because running jobs are
  // keyed by take and not by slot: no new entry, no activity line.
  keyframes().generateKeyframe(request("t3", NativeKeyframeSlot::end), 3);
  EXPECT_EQ(keyframes().keyframeJobs(), before);
  EXPECT_EQ(studio->activity(), lines);
  keyframes().generateKeyframe(request("t4"), 4);
  answer(approveButton);
  ASSERT_TRUE(eventually([&] { return api.most() == 2; })) << "both requests are at the server at once";
  api.release();
  ASSERT_TRUE(eventually([&] { return keyframes().keyframeJobs().empty(); }));
  EXPECT_EQ(api.count(), 2);
  EXPECT_EQ(count("Take 3: Keyframe ready and selected."), 1);
  EXPECT_EQ(count("Take 4: Keyframe ready and selected."), 1);
}

// ---- Batches

TEST_F(KeyframeControllerTest, ABatchMakesOneFrameAtATimeAndKeepsThemForReview) {
  std::vector<std::string> texts;
  QObject::connect(&keyframes(), &KeyframeController::keyframeBatchChanged, [&] {
    const auto& job = keyframes().keyframeBatchJob();
    // The signal can fire several times with the same text and also once the text is gone, so
    // repeats in a row and empty states are dropped to leave the sequence a user would read.
    if (job && (texts.empty() || texts.back() != *job)) texts.push_back(*job);
  });
  // Two takes make three frames: one for take 4, then an opening and a closing one for take 7.
  // Progress counts frames, so take 4 reads "1 of 3" with 2 more to go, while the title and the
  // closing line count takes, "2 of 2". Take 4 goes first although t7 is passed first.
  keyframes().startKeyframeBatch({"t7", "t4"}, request(""), false, false);
  EXPECT_EQ(keyframes().keyframeBatchJob(), "Preparing keyframe changes\u2026");
  EXPECT_EQ(questionTitle(), "Keyframe changes for 2 takes");
  answer(approveButton);
  finishBatch();
  EXPECT_EQ(texts, (std::vector<std::string>{"Preparing keyframe changes\u2026",
                                             "Keyframe 1 of 3 \u00B7 2 more to go: take 4",
                                             "Keyframe 2 of 3 \u00B7 1 more to go: take 7 opening frame",
                                             "Keyframe 3 of 3 \u00B7 0 more to go: take 7 closing frame"}));
  EXPECT_EQ(studio->activity().back(),
            "Keyframe changes ready to review: 2 of 2. Choose Revise \u2192 Review Keyframe Changes.");
  EXPECT_TRUE(keyframes().keyframeBatchReviewRequested());
  EXPECT_FALSE(keyframes().timelineKeyframeReviewRequested());
  EXPECT_FALSE(keyframes().keyframeBatchJob());
  EXPECT_EQ(api.count(), 3);
  const auto& seven = itemOf("t7");
  EXPECT_EQ(seven.status, "ready");
  EXPECT_FALSE(seven.note) << *seven.note;
  ASSERT_TRUE(seven.newFrameID && seven.newEndFrameID && seven.newFile && seven.newEndFile);
  EXPECT_TRUE(std::filesystem::exists(*seven.newFile));
  // The request had autoSelect on, yet nothing is selected: new frames wait as versions until the
  // review applies them.
  EXPECT_FALSE(state("t4").selectedID) << "the active keyframes stay as they were";
  EXPECT_FALSE(state("t7").selectedID);
  EXPECT_FALSE(state("t7").endSelectedID);
  EXPECT_EQ(state("t7").versions.size(), 2u);
  EXPECT_TRUE(keyframes().keyframeJobs().empty());

  // The review is asked of the timeline while it is open, and of nobody while it is shown.
  keyframes().setKeyframeBatchReviewRequested(false);
  keyframes().timelineOpen = true;
  keyframes().startKeyframeBatch({"t4"}, request(""), false, false);
  answer(approveButton);
  finishBatch();
  EXPECT_TRUE(keyframes().timelineKeyframeReviewRequested());
  EXPECT_FALSE(keyframes().keyframeBatchReviewRequested());
  keyframes().setTimelineKeyframeReviewRequested(false);
  // timelineOpen is still true here, so this shows that a visible review outranks an open
  // timeline.
  keyframes().keyframeBatchReviewVisible = true;
  keyframes().startKeyframeBatch({"t4"}, request(""), false, false);
  answer(approveButton);
  finishBatch();
  EXPECT_FALSE(keyframes().timelineKeyframeReviewRequested());
  EXPECT_FALSE(keyframes().keyframeBatchReviewRequested());
}

// A locked take keeps its place in the list with the status "skipped" but is left out of the
// price: three items, a title for 2 takes and two requests.
TEST_F(KeyframeControllerTest, ABatchOrdersItsItemsAndSkipsLockedTakes) {
  changeTake("t7", [](json& take) { take["renderLocked"] = true; });
  keyframes().startKeyframeBatch({"t12", "t3", "t7"}, request(""), false, false);
  EXPECT_EQ(questionTitle(), "Keyframe changes for 2 takes");
  ASSERT_TRUE(keyframes().keyframeBatch());
  std::vector<std::string> order;
  for (const auto& entry : keyframes().keyframeBatch()->items) order.push_back(entry.id);
  EXPECT_EQ(order, (std::vector<std::string>{"t3", "t7", "t12"}));
  EXPECT_EQ(itemOf("t7").status, "skipped");
  EXPECT_EQ(itemOf("t7").note, "Locked; not changed.");
  answer(approveButton);
  finishBatch();
  EXPECT_EQ(api.count(), 2);
  EXPECT_EQ(itemOf("t7").status, "skipped");
  EXPECT_EQ(itemOf("t3").status, "ready");
  EXPECT_EQ(itemOf("t12").status, "ready");
}

// Either lock, on the render or on the keyframe, is enough to skip a take. With no take left the
// batch ends without a question or an activity line, but its record stays with both skipped items,
// unlike a declined batch.
TEST_F(KeyframeControllerTest, ABatchOfLockedTakesAsksNothing) {
  changeTake("t7", [](json& take) { take["renderLocked"] = true; });
  changeTake("t3", [](json& take) { take["keyframeLocked"] = true; });
  const auto lines = studio->activity();
  keyframes().startKeyframeBatch({"t7", "t3"}, request(""), false, false);
  finishBatch();
  EXPECT_FALSE(studio->costs.prompt());
  ASSERT_TRUE(keyframes().keyframeBatch());
  EXPECT_EQ(keyframes().keyframeBatch()->items.size(), 2u);
  EXPECT_FALSE(keyframes().keyframeBatchJob());
  EXPECT_EQ(studio->activity(), lines);
}

TEST_F(KeyframeControllerTest, ADeclinedBatchLeavesNoRecord) {
  keyframes().startKeyframeBatch({"t3"}, request(""), false, false);
  answer(declineButton);
  finishBatch();
  EXPECT_FALSE(keyframes().keyframeBatch());
  EXPECT_EQ(studio->activity().back(), "Batch keyframe change cancelled before anything was sent.");
  EXPECT_EQ(api.count(), 0);
}

TEST_F(KeyframeControllerTest, AFailedFrameIsNotedOnItsItem) {
  struct Case {
    int refused;
    std::string status;
    std::string prefix;
    int requests;
  };
  // The two frames are made in order and the opening one decides. If request 1 is refused, the
  // closing frame is not tried: one request, "failed". If request 2 is refused, the opening frame
  // exists, so the item is "ready" with a note about the closing one.
  for (const Case& c : {Case{1, "failed", "Opening frame: ", 1}, Case{2, "ready", "Closing frame: ", 2}}) {
    SCOPED_TRACE(c.prefix);
    const int before = api.count();
    {
      std::lock_guard lock(api.mutex);
      // The server's count runs on across both passes, so the refused request is given relative to
      // it. In the second pass one request has been made before, and 1 + 2 refuses the third
      // overall. The lock is needed because the server reads the set while handling requests.
      api.refused = {before + c.refused};
    }
    keyframes().startKeyframeBatch({"t7"}, request(""), false, false);
    answer(approveButton);
    finishBatch();
    EXPECT_EQ(api.count() - before, c.requests);
    EXPECT_EQ(itemOf("t7").status, c.status);
    ASSERT_TRUE(itemOf("t7").note);
    EXPECT_EQ(itemOf("t7").note->rfind(c.prefix, 0), 0u) << *itemOf("t7").note;
  }
}

TEST_F(KeyframeControllerTest, AStopLeavesTheRemainingTakesFailed) {
  QObject::connect(&keyframes(), &KeyframeController::keyframeBatchChanged, [&] {
    // Stops from inside the change signal, at the first moment t3 is ready and before t4 has sent
    // anything. The signal fires again while t3 stays ready, so stopKeyframeBatch has to bear
    // repeated calls.
    if (itemOf("t3").status == "ready") keyframes().stopKeyframeBatch();
  });
  keyframes().startKeyframeBatch({"t3", "t4", "t5"}, request(""), false, false);
  answer(approveButton);
  finishBatch();
  EXPECT_EQ(api.count(), 1);
  EXPECT_EQ(itemOf("t3").status, "ready");
  for (const char* id : {"t4", "t5"}) {
    EXPECT_EQ(itemOf(id).status, "failed");
    EXPECT_EQ(itemOf(id).note, "Stopped before this take.");
  }
  EXPECT_EQ(studio->activity().back(),
            "Keyframe changes ready to review: 1 of 3. Choose Revise \u2192 Review Keyframe Changes.");
  EXPECT_TRUE(keyframes().keyframeJobs().empty());
}

// Covers the ways out of "ready": applied in bulk, kept, or used one by one. Applying selects the
// new frame on the take; keeping selects nothing and leaves the frame as a version.
TEST_F(KeyframeControllerTest, ReviewAppliesKeepsAndUsesItems) {
  keyframes().startKeyframeBatch({"t3", "t12", "t4"}, request(""), false, false);
  answer(approveButton);
  finishBatch();
  run(keyframes().applyKeyframeBatch({"t3", "t12"}));
  EXPECT_EQ(studio->activity().back(), "Applied 2 keyframe changes.");
  for (const char* id : {"t3", "t12"}) {
    EXPECT_EQ(itemOf(id).status, "applied");
    EXPECT_EQ(state(id).selectedID, itemOf(id).newFrameID);
  }
  // An empty list is accepted and still writes its line, with a count of 0.
  run(keyframes().applyKeyframeBatch({}));
  EXPECT_EQ(studio->activity().back(), "Applied 0 keyframe changes.");

  run(keyframes().decideKeyframeBatchItem("t4", false));
  EXPECT_EQ(itemOf("t4").status, "kept");
  EXPECT_EQ(itemOf("t4").note, "Kept the current keyframes; the new ones stay as versions.");
  EXPECT_FALSE(state("t4").selectedID);
  const auto lines = studio->activity();
  // t3 was applied above, so a second decision must change nothing and write no line.
  run(keyframes().decideKeyframeBatchItem("t3", true));
  EXPECT_EQ(studio->activity(), lines) << "an item that is not ready is left alone";

  // t12 was applied in the first batch; a new batch gives it a fresh "ready" item, which can be
  // decided on again.
  keyframes().startKeyframeBatch({"t12"}, request(""), false, false);
  answer(approveButton);
  finishBatch();
  run(keyframes().decideKeyframeBatchItem("t12", true));
  EXPECT_EQ(studio->activity().back(), "Take 12: using the new keyframe.");
  EXPECT_EQ(itemOf("t12").status, "applied");
  EXPECT_EQ(state("t12").selectedID, itemOf("t12").newFrameID);
}

TEST_F(KeyframeControllerTest, ABatchLeavesATakesOwnRunningKeyframeAlone) {
  // Holds just the first request, the single job's. Take 4's request in the batch below is the
  // second, so it gets through and the batch can finish before release().
  api.hold = 1;
  keyframes().generateKeyframe(request("t7"), 7);
  answer(approveButton);
  ASSERT_TRUE(eventually([&] { return api.count() == 1; }));
  // Waits until the progress text has moved on from "Preparing", so the copy taken next is the
  // text the job keeps while it is held. Presence is tested first because at() throws for a
  // missing key.
  ASSERT_TRUE(eventually([&] {
    return keyframes().keyframeJobs().count("t7") && keyframes().keyframeJobs().at("t7").rfind("Preparing", 0) != 0;
  }));
  const std::string progress = keyframes().keyframeJobs().at("t7");
  keyframes().startKeyframeBatch({"t7", "t4"}, request(""), false, false);
  answer(approveButton);
  finishBatch();
  // The clash is recorded on the item when the batch reaches the take; it neither blocks the batch
  // from starting nor touches the single job's entry.
  EXPECT_EQ(itemOf("t7").status, "failed");
  EXPECT_EQ(itemOf("t7").note, "A keyframe for this take is already being generated.");
  EXPECT_EQ(itemOf("t4").status, "ready");
  EXPECT_EQ(keyframes().keyframeJobs().at("t7"), progress) << "the single job keeps its entry and progress";
  EXPECT_TRUE(studio->busy());
  api.release();
  ASSERT_TRUE(eventually([&] { return keyframes().keyframeJobs().empty(); }));
  EXPECT_FALSE(studio->busy());
  EXPECT_EQ(keyframes().keyframeResults().at("t7").message, "Keyframe ready and selected.");
}

TEST_F(KeyframeControllerTest, ABatchThatOutlivesItsConnectionStopsTheLibrary) {
  api.hold = 1;
  keyframes().startKeyframeBatch({"t3"}, request(""), false, false);
  answer(approveButton);
  ASSERT_TRUE(eventually([&] { return api.count() == 1; }));
  studio->session().loseConnection("The library stopped answering.");
  // Gives a stop queued by the lost connection the chance to run; without this the next check
  // would prove nothing.
  test::processPendingEvents();
  EXPECT_FALSE(studio->session().stopping()) << "the batch keeps the library open while it works";
  api.release();
  finishBatch();
  EXPECT_EQ(itemOf("t3").status, "ready");
  // Stopping may already be over when the poll looks, so a library that no longer runs counts as
  // well.
  ASSERT_TRUE(eventually([&] { return studio->session().stopping() || !studio->isRunning(); }));
}

// A published 3-D preview of the take `id` (2.5 s long, as every take here), with a closing still
// when `closing`.
NativeStageReference publishStage(NativeEngine& engine, const std::string& id, bool closing) {
  const auto folder = engine.root() / "VellumbrightStage" / chapterA / "references";
  std::filesystem::create_directories(folder);
  // The pixel string has to match the geometry: 32 x 18 pixels of 4 bytes are 2304 bytes.
  const std::string png = NativeImageEdit::png(platform::Bitmap{32, 18, 4, std::string(32 * 18 * 4, '\x30')});
  test::writeFile(folder / (id + ".mp4"), "not played here");
  test::writeFile(folder / (id + ".png"), png);
  NativeStageReference made;
  made.chapterID = chapterA;
  made.takeID = id;
  made.video = (folder / (id + ".mp4")).string();
  made.still = (folder / (id + ".png")).string();
  if (closing) {
    test::writeFile(folder / (id + "-end.png"), png);
    made.endStill = (folder / (id + "-end.png")).string();
  }
  made.legend = StageLegend{{"Anna", "#FF0000"}};
  made.duration = 2.5;
  made.source = "automatic";
  made.createdAt = 1'800'000'000;
  saveStageReferences(engine, {made});
  return made;
}

TEST_F(KeyframeControllerTest, StageTakesArePricedByTheStageEstimate) {
  changeTake("t12", [](json& take) { take["frameMode"] = "firstLast"; });
  publishStage(*engine(), "t7", true);
  // Confirms that the saved preview counts as current for the take; otherwise the title below
  // would be compared for the wrong reason.
  ASSERT_EQ(stageScenes(*engine(), chapterA).current.count("t7"), 1u);
  NativeKeyframeRequest written = request("");
  written.writeStagePrompt = true;
  keyframes().startKeyframeBatch({"t7", "t12"}, written, true, false);
  const std::string stage = estimateStageKeyframes(*engine(), chapterA, {"t7"}, imageModel, "high").title;
  // Both takes have opening and closing frames, four in all, so the title names the first and
  // counts the other 3. The stage title comes from the estimator itself, so rewording it there
  // does not break this test.
  EXPECT_EQ(questionTitle(), stage + " and 3 more");
  answer(declineButton);
  finishBatch();
  EXPECT_EQ(api.count(), 0);
}

TEST_F(KeyframeControllerTest, StageStillsAreSentAsSupportingImagesOnlyWhenAsked) {
  publishStage(*engine(), "t3", false);
  // The preview stays published in both passes; the useStage argument alone makes the difference
  // between an edit request with the still and a plain generation.
  for (const bool useStage : {true, false}) {
    SCOPED_TRACE(useStage);
    {
      std::lock_guard lock(api.mutex);
      api.paths.clear();
    }
    keyframes().startKeyframeBatch({"t3", "t4"}, request(""), useStage, false);
    answer(approveButton);
    finishBatch();
    // Held to the end of the pass because the server writes paths. A batch sends one frame at a
    // time, take 3 before take 4, so the order of the paths can be compared too.
    std::lock_guard lock(api.mutex);
    const std::vector<std::string> expected = {useStage ? "/v1/images/edits" : "/v1/images/generations",
                                               "/v1/images/generations"};
    EXPECT_EQ(api.paths, expected) << "the still goes along with take 3's request only";
  }
}

// ---- Area erase

TEST_F(KeyframeControllerTest, ErasingAnAreaAsksThenReturnsTheEditedImage) {
  // Buffer lengths follow from the geometry: 4 x 4 x 4 is 64 bytes for an image and 4 x 4 x 1 is
  // 16 for the mask. Each image has its own fill value, so the result can be told from the input.
  platform::Bitmap keyframe{4, 4, 4, std::string(64, '\x40')};
  platform::Bitmap mask{4, 4, 1, std::string(16, '\xff')};
  platform::Bitmap edited{4, 4, 4, std::string(64, '\x7f')};
  std::optional<NativeMeterContext> billed;
  int edits = 0;
  // Replaces the image edit itself, so nothing goes to the server. The billing context is read
  // from inside the call, which shows that the controller has set it around the edit for the right
  // take and chapter.
  keyframes().services.edit = [&](const platform::Bitmap& image, const platform::Bitmap&, const std::string& model,
                                  const std::string&, const std::string& instruction,
                                  const std::vector<NativeImageEditReference>&) {
    ++edits;
    billed = TaskContext::get<NativeMeterContext>();
    EXPECT_EQ(image.pixels, keyframe.pixels);
    EXPECT_EQ(model, "zz");
    EXPECT_EQ(instruction, "Remove the lamp.");
    return edited;
  };
  const auto erase = [&](std::vector<std::string> references) {
    auto into = std::make_shared<Finished<platform::Bitmap>>();
    capture(keyframes().eraseKeyframeArea("t5", 5, keyframe, mask, "zz", "high", "Remove the lamp.", references), into);
    return into;
  };

  // The same reference twice is refused before any cost question: the task finishes although
  // nobody answers.
  auto twice = erase({"character:Anna", "character:Anna"});
  ASSERT_TRUE(eventually([&] { return twice->done; }));
  EXPECT_EQ(twice->failure, "Select each reference only once.");

  auto declined = erase({});
  EXPECT_EQ(questionTitle(), "Edit part of take 5\u2019s keyframe");
  const auto lines = studio->activity();
  answer(declineButton);
  ASSERT_TRUE(eventually([&] { return declined->done; }));
  // A decline reaches the caller as a cancellation, not as a failure with a message.
  EXPECT_TRUE(declined->cancelled);
  EXPECT_EQ(edits, 0);
  EXPECT_EQ(studio->activity(), lines);

  auto approved = erase({});
  answer(approveButton);
  ASSERT_TRUE(eventually([&] { return approved->done; }));
  ASSERT_TRUE(approved->value) << approved->failure.value_or("");
  EXPECT_EQ(approved->value->pixels, edited.pixels);
  EXPECT_EQ(studio->activity().back(), "Take 5: edited part of a keyframe with zz.");
  ASSERT_TRUE(billed);
  EXPECT_EQ(billed->takeID, "t5");
  EXPECT_EQ(billed->chapterID, chapterA);
}

// ---- Video and lock

TEST_F(KeyframeControllerTest, ReplacingAVideoTakesAnMP4AndKeepsTheOldOne) {
  studio->setSelectedTakeID(std::string("t3"));
  const auto lines = studio->activity();
  // Called without an id, it works on the selected take. panelAnswer is still empty, so this is
  // the cancelled panel: it is reported, but no work starts and nothing is logged.
  keyframes().replaceVideo();
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0].controlID, "c_c692bcf9ec693203");
  EXPECT_EQ(panels[0].extensions, std::vector<std::string>{"mp4"});
  EXPECT_EQ(reported, std::vector<std::string>{"c_c692bcf9ec693203 cancel"});
  EXPECT_FALSE(studio->working());
  EXPECT_EQ(studio->activity(), lines);

  const auto movie = folder.path() / "new take.mp4";
  test::makeRenderedClip(movie, 1);
  panelAnswer = movie;
  keyframes().replaceVideo("t3");
  EXPECT_TRUE(studio->working());
  ASSERT_TRUE(eventually([&] { return !studio->working(); }));
  EXPECT_EQ(reported.back(), "c_c692bcf9ec693203 confirm");
  EXPECT_FALSE(studio->error());
  EXPECT_EQ(studio->activity().back(), "Video replaced. The previous version was retained.");
  ASSERT_TRUE(studio->videoURL());
  EXPECT_TRUE(std::filesystem::exists(*studio->videoURL()));
  // The contents are compared byte for byte, so the file must be stored as chosen, without
  // conversion.
  EXPECT_EQ(test::readFile(*studio->videoURL()), test::readFile(movie));

  const auto wave = folder.path() / "voice.wav";
  test::writeFile(wave, "RIFF....WAVEfmt ");
  // The panel filter is not the last word: a chosen file of another kind is checked again and ends
  // in an error.
  panelAnswer = wave;
  keyframes().replaceVideo("t3");
  ASSERT_TRUE(eventually([&] { return !studio->working(); }));
  EXPECT_EQ(studio->error(), "Choose an MP4 video. Additional format conversion is still being implemented.");
}

TEST_F(KeyframeControllerTest, TheLockToggleLocksUnlocksAndRefusesAChangedTake) {
  run(studio->loadTakes());
  // Returns a copy, or an empty Take when the id is unknown. A copy does not follow later changes,
  // which the stale-take step below depends on.
  const auto takeNamed = [&](const std::string& id) {
    for (const auto& take : studio->takes()) {
      if (take.id == id) return take;
    }
    return Take();
  };
  Take three = takeNamed("t3");
  ASSERT_EQ(three.id, "t3");
  EXPECT_FALSE(three.renderLocked);
  keyframes().toggleTakeLock(three);
  EXPECT_TRUE(studio->working());
  ASSERT_TRUE(eventually([&] { return !studio->working(); }));
  EXPECT_FALSE(studio->error());
  EXPECT_EQ(takeNamed("t3").renderLocked, true);
  // Looks the take up again because the first toggle changed it; the old copy in three would no
  // longer match what is stored.
  keyframes().toggleTakeLock(takeNamed("t3"));
  ASSERT_TRUE(eventually([&] { return !studio->working(); }));
  EXPECT_EQ(takeNamed("t3").renderLocked, false);

  // Copied before the title is changed in the store, so the toggle is given an outdated take and
  // must refuse it.
  Take four = takeNamed("t4");
  changeTake("t4", [](json& take) { take["title"] = "Renamed elsewhere"; });
  keyframes().toggleTakeLock(four);
  ASSERT_TRUE(eventually([&] { return !studio->working(); }));
  EXPECT_EQ(studio->error(), "The take changed. Refresh before locking it.");

  studio->setError(std::nullopt);
  // Simulates other work in progress. The toggle must be dropped without an error and without
  // clearing a working flag that is not its own. The takes are then loaded again, so the last
  // check looks at stored data.
  studio->setWorking(true);
  keyframes().toggleTakeLock(takeNamed("t5"));
  test::processPendingEvents();
  EXPECT_TRUE(studio->working());
  EXPECT_FALSE(studio->error());
  studio->setWorking(false);
  run(studio->loadTakes());
  EXPECT_FALSE(takeNamed("t5").renderLocked.value_or(false));
}

// ---- As a new user

TEST_F(KeyframeControllerTest, ANewUserGeneratesTwoKeyframesAtOnce) {
  // A fresh library with one three-take chapter.
  ASSERT_NO_FATAL_FAILURE(restartOnNewLibrary(
      [&](NativeEngine& writer) { save(writer, test::chapterDocument(chapterA, 3), 0); }, {chapterA}));
  // Installed a second time because the restart happens after SetUp, which set the services on the
  // earlier studio's controller.
  KeyframeServices services;
  services.credentials = [](const std::string&) { return std::optional<std::string>("sk-test"); };
  NativeImageEndpoints endpoints;
  endpoints.openAI = api.http.base();
  services.endpoints = endpoints;
  keyframes().services = services;
  AppDelegate delegate;
  int terminated = 0;
  // Counts instead of ending the process, so a wrongly accepted quit shows up as a failed check.
  delegate.terminate = [&] { ++terminated; };
  StudioView view(*studio, &delegate);
  view.show();

  // Start Engine, then the chapter in the sidebar, as a user would.
  QTest::mouseClick(view.findChild<QToolButton*>("c_33952dbe7f19f2e5"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  auto* list = view.sidebar()->list();
  // The chapter is a child row under a single top-level entry, so both levels have to be filled
  // before it can be clicked.
  ASSERT_TRUE(eventually([&] { return list->topLevelItemCount() == 1 && list->topLevelItem(0)->childCount() == 1; }));
  auto* row = list->topLevelItem(0)->child(0);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(row).center());
  ASSERT_TRUE(eventually([&] { return !studio->loading() && studio->takes().size() == 3; }));
  // Ids count from 0 and take numbers from 1, so take-1 is take 2. It is selected here because the
  // final check expects the studio to show its new keyframe.
  studio->setSelectedTakeID(std::string("take-1"));
  // Holds both requests, so the two jobs are still running when quitting is tried.
  api.hold = 2;

  keyframes().generateKeyframe(request("take-0"), 1);
  keyframes().generateKeyframe(request("take-1"), 2);
  // Both jobs were started before any answer, so their questions come one after the other and each
  // needs its own approval.
  answer(approveButton);
  answer(approveButton);
  ASSERT_TRUE(eventually([&] { return api.count() == 2; }));

  // Quitting now is refused while the paid work runs.
  delegate.requestQuit();
  ASSERT_TRUE(delegate.quitAlert());
  EXPECT_EQ(delegate.quitAlert()->text(), "An operation is still running");
  EXPECT_EQ(terminated, 0);
  QTest::mouseClick(static_cast<QWidget*>(delegate.quitAlert()->button(QMessageBox::Ok)), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return !delegate.showingQuitAlert; }));

  api.release();
  ASSERT_TRUE(eventually([&] { return keyframes().keyframeJobs().empty(); }));
  EXPECT_EQ(count("Take 1: Keyframe ready and selected."), 1);
  EXPECT_EQ(count("Take 2: Keyframe ready and selected."), 1);
  EXPECT_FALSE(studio->error());
  auto* banner = view.findChild<QWidget*>("errorBanner");
  // The banner may not have been created at all, which is as good as hidden.
  EXPECT_TRUE(!banner || !banner->isVisible());
  const auto stored = keyframeEditor(*engine(), chapterA, "take-1");
  ASSERT_EQ(stored.versions.size(), 1u);
  // Polled because the displayed keyframe can follow a little after the job entry has gone.
  ASSERT_TRUE(eventually([&] { return studio->keyframeURL() == stored.versions[0].file; }));
  view.close();
}

}  // namespace
}  // namespace vb
