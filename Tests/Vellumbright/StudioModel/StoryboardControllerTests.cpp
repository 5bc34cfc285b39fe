/*
 * Runs storyboard jobs, prompt preparation, board actions and drafts through the studio's
 * controller, with the image service played by a loopback HTTP server. A paid job first raises a
 * cost question; a test reads it, clicks an answer in its panel and waits until the controller is
 * no longer busy. What happened is then read back from the request count, the job result, the
 * activity lines, the storyboard revision and the boards stored in the engine. Jobs and server
 * handlers run beside the test, so a check must follow a wait, and state shared with the handlers
 * is locked or set before a job starts.
 */
#include "Vellumbright/StudioModel/StoryboardController.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include <QApplication>
#include <QLabel>
#include <QToolButton>
#include <QTreeWidget>
#include <QSignalSpy>
#include <nlohmann/json.hpp>

#include "../Costs/CostTestSupport.hpp"
#include "../StudioFixture.hpp"
#include "../StudioTasks.hpp"
#include "Platform/Bitmap.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/TaskContext.hpp"
#include "Platform/UserDefaults.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "Vellumbright/App/AppDelegate.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardGeneration.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardState.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::eventually;

// A PNG of one grey, `width` x `height`.
std::string grey(int width, int height) {
  // Each pixel takes four bytes, all 0x60, so the alpha is 0x60 too. The cast comes first so that
  // the whole product is worked out as size_t: 1536 x 1024 x 4 gives 6,291,456 bytes.
  return platform::Bitmaps::png(platform::Bitmap{width, height, 4, std::string(static_cast<std::size_t>(width) * height * 4, '\x60')});
}

// The two answers to the cost question, as test::click looks them up in the panel. Approving lets
// the job go on to its requests; declining ends it with the text in `declined`.
constexpr const char* approveButton = "c_65daedc7a50c1c1";
constexpr const char* declineButton = "c_18f792bc6d6f0fb6";
constexpr const char* declined = "Cancelled before anything was sent.";
// Compared whole with the job result and the activity line, so a change to the controller's
// wording must be repeated here.
const std::string readyMessage =
    "Storyboard ready. Review the board and extracted frames, then accept to use them. Locked keyframes are preserved.";

// The xAI image API on loopback: counts the board requests, can hold one until it is released,
// can fail chosen ones, and lets a test look at the library while a request is at the server.
struct BoardAPI {
  test::LoopbackHttpServer http;
  // Guards `posts` and `released`, which the handler and the test both touch. The hold, the
  // refusals, the hook and the image are set before a job starts, and must not be changed while
  // one is sending.
  std::mutex mutex;
  std::condition_variable wake;
  int posts = 0;
  // Request numbers start at 1, so 0 holds nothing.
  int holdAt = 0;  // this request (from 1) waits for release()
  // Stays true once set: a request that reaches its hold after release() passes straight through.
  bool released = false;
  std::set<int> refused;  // request numbers answered 500
  std::function<void(int number)> onPost;
  std::string image;

  void start() {
    image = grey(1536, 1024);
    // One handler serves both paths, so the count is the same whether a board is sent as an edit
    // or as a new generation.
    http.server().Post(R"(/v1/images/(edits|generations))", [this](const httplib::Request&, httplib::Response& response) {
      int number = 0;
      {
        std::lock_guard lock(mutex);
        // Numbered under the lock and kept in a local, so a request keeps its own number for the
        // hook, the hold and the refusal even if another arrives meanwhile.
        number = ++posts;
        wake.notify_all();
      }
      // Called without the lock, so a hook may call count(), which would otherwise deadlock on the
      // same mutex. The job is still waiting for its reply here, so the hook sees the library as
      // it stood when the request was sent.
      if (onPost) onPost(number);
      {
        std::unique_lock lock(mutex);
        // The predicate covers a release that came before the wait. After 20 seconds the request
        // is answered anyway, so a test that never releases cannot hang the server for good.
        if (number == holdAt) wake.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
      }
      // Checked after the hold, so a request can be both held and refused. It has already been
      // counted, which means a refused request still shows in count().
      if (refused.count(number)) {
        response.status = 500;
        response.set_content(R"({"error":{"message":"The image service is down."}})", "application/json");
        return;
      }
      response.set_content(json{{"data", json::array({{{"b64_json", platform::Crypto::base64Encode(image)}}})}}.dump(),
                           "application/json");
    });
    http.start();
  }
  void release() {
    // The flag changes under the lock so that a handler between testing the predicate and falling
    // asleep cannot miss the wake.
    std::lock_guard lock(mutex);
    released = true;
    wake.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex);
    return posts;
  }
};

// Gives each test a running engine, one selected chapter of 19 takes in the style "Watercolour",
// and image requests that go to `api`. The helpers below cover the usual round: build a request,
// read the question, answer it, wait for the end.
class StoryboardControllerTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    // Started before the studio, as the services hook below reads its base address when a job asks
    // for it.
    api.start();
    StudioFixture::SetUp();
    ASSERT_TRUE(startEngine());
    json document = test::chapterDocument(chapterA, 19);
    document["style"] = "Watercolour";
    save(*engine(), document, 0);
    std::filesystem::create_directories(mediaRoot() / chapterA / "media");
    // The chapter was written straight through the engine, so the session has to reload before the
    // studio lists it. Selecting waits for that list.
    studio->session().refresh();
    ASSERT_TRUE(eventually([&] { return !studio->chapters().empty(); }));
    studio->setSelectedChapterID(chapterA);
    // With the limit at zero even a run of 0 images raises the question, which the tests wait for.
    // This is a stored default rather than part of the fixture, so TearDown removes it again.
    platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
    CostAnchors::clear();
    // Replaces the stored credentials with a fixed key and points the image requests at the
    // loopback server, leaving the other services as they were.
    boards().adjustServices = [this](NativeStoryboardGeneration::Services& services) {
      services.credentials = [](const std::string&) { return std::optional<std::string>("xai-test"); };
      services.image.request.endpoints.xAI = api.http.base();
    };
    // Keeps the texts in order without direct repeats. The signal also fires when the job text is
    // cleared; that empty state is not recorded, so `statuses` still holds the progress after a
    // job has ended.
    QObject::connect(&boards(), &StoryboardController::storyboardJobChanged, [this] {
      const auto job = boards().storyboardJob();
      if (job && (statuses.empty() || statuses.back() != *job)) statuses.push_back(*job);
    });
  }

  void TearDown() override {
    // Released first, or a job still held at the server would keep the wait below from ending. The
    // server itself stops last, once nothing should be sending to it.
    api.release();
    // GoogleTest calls TearDown even when an assertion in SetUp failed, so there may be no studio
    // yet.
    if (studio) {
      eventually([&] { return !boards().busy(); });
      for (auto* widget : QApplication::topLevelWidgets()) {
        // A test that stopped early can leave its question on screen, where the next test's
        // promptPanel() might find it.
        if (widget->objectName().startsWith("cost")) delete widget;
      }
    }
    platform::UserDefaults::standard().remove("costs.confirmAbove");
    StudioFixture::TearDown();
    api.http.stop();
  }

  // The opening frames of the first `count` takes.
  NativeStoryboardRequest request(int count) {
    // request(3) asks for take-0, take-1 and take-2, each at 16:9. request(0) has no frames and
    // serves as plain settings for the starters that are given takes or a count instead.
    NativeStoryboardRequest made;
    for (int i = 0; i < count; ++i) made.frames.push_back({"take-" + std::to_string(i), "16:9", std::nullopt});
    made.approach = "direct";
    return made;
  }
  std::vector<std::string> takeIDs(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back("take-" + std::to_string(i));
    return ids;
  }

  // The open cost question's title and the detail of its first line ("3 images × …").
  std::pair<std::string, std::string> question() {
    // Some callers ignore the pair and use this only to wait until the job stands at its question.
    // On a timeout, another kind of prompt or an empty estimate it returns empty strings, so a
    // caller's comparisons fail without reading a missing value.
    EXPECT_TRUE(eventually([&] { return studio->costs.prompt().has_value(); })) << studio->error().value_or("");
    if (!studio->costs.prompt()) return {};
    const auto* run = std::get_if<CostPromptRun>(&studio->costs.prompt()->kind);
    if (!run || run->estimate.lines.empty()) return {};
    return {run->estimate.title, run->estimate.lines.front().detail};
  }
  void answer(const char* button) {
    // The prompt can be set in the model before its panel is on screen, so this waits for the
    // widget as well.
    ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; })) << studio->error().value_or("");
    QWidget* panel = test::promptPanel();
    test::click(panel, button);
    // Waits for the clicked panel to go, not for there to be none: a following question with its
    // own panel also ends the wait. The old pointer is only compared, never followed, as the panel
    // may be deleted by then.
    ASSERT_TRUE(eventually([&] { return test::promptPanel() != panel; }));
  }
  // A failed assertion leaves only this helper, so the calling test still runs its own checks
  // afterwards.
  void finishJob() { ASSERT_TRUE(eventually([&] { return !boards().busy(); })); }

  std::vector<NativeStoryboard> stored() { return storyboardState(*engine(), chapterA).boards; }
  std::string chapterStyle() { return load(*engine(), chapterA).project.value("style", ""); }
  void setChapterStyle(const std::string& style) {
    // Loads first so that the save carries the current revision and keeps the rest of the chapter.
    // It is also called from the server's thread, through the onPost hook.
    auto loaded = load(*engine(), chapterA);
    loaded.project["style"] = style;
    save(*engine(), loaded.project, loaded.revision);
  }

  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }
  StoryboardController& boards() { return studio->storyboards(); }

  BoardAPI api;
  std::vector<std::string> statuses;
};

// ---- Jobs

TEST_F(StoryboardControllerTest, OneBoardIsPricedDrawnReportedAndReloaded) {
  QSignalSpy renderJobs(studio.get(), &StudioModel::renderJobsChanged);
  const auto revision = studio->storyboardRevision();
  boards().generateStoryboard(request(3));
  // Read without waiting: the first status is set before the starter returns, ahead of the
  // question and of any request.
  EXPECT_EQ(boards().storyboardJob(), "Preparing storyboard\u2026");
  EXPECT_FALSE(boards().storyboardResult());
  EXPECT_TRUE(studio->busy());
  const auto [title, detail] = question();
  EXPECT_EQ(title, "Storyboard");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // closing space matters: "1 image " does not match "1 images", and the price after it is left
  // open.
  EXPECT_EQ(detail.rfind("1 image ", 0), 0u) << detail;
  answer(approveButton);
  finishJob();

  EXPECT_EQ(api.count(), 1);
  EXPECT_EQ(boards().storyboardResult(), (PaidJobOutcome{readyMessage, false}));
  EXPECT_EQ(studio->activity().back(), readyMessage);
  EXPECT_GE(renderJobs.count(), 1);
  // Exactly one step, so a job that reloaded the boards twice would fail here.
  EXPECT_EQ(studio->storyboardRevision(), revision + 1);
  EXPECT_EQ(stored().size(), 1u);
  for (const auto& status : statuses) {
    EXPECT_EQ(status.rfind("Storyboard 1 of", 0), std::string::npos) << "a single board's texts pass unchanged";
  }
  EXPECT_FALSE(studio->busy());
  EXPECT_FALSE(studio->error());
}

TEST_F(StoryboardControllerTest, ALaterBoardsFailureCountsTheSavedBoardsAndTheStyleIsSavedOnce) {
  // 19 single takes make boards of 9, 9 and 1 frames.
  NativeStoryboardRequest made = request(19);
  made.visualStyle = "Ink";
  made.saveChapterStyle = true;
  // Requests 1 and 2 succeed and 3 gets a 500, which gives "2 of 3" in the message. The count of
  // exactly 3 below also shows that the failed board is not sent again.
  api.refused = {3};
  std::vector<std::string> styles;  // the chapter's style as each board request arrives
  api.onPost = [&](int number) {
    styles.push_back(chapterStyle());
    // Put the old style back: a later board that saved the style again would show it.
    if (number == 1) setChapterStyle("Watercolour");
  };
  boards().generateStoryboard(made);
  EXPECT_EQ(boards().storyboardJob(), "Preparing 3 storyboards\u2026");
  const auto [title, detail] = question();
  EXPECT_EQ(title, "3 storyboards");
  EXPECT_EQ(detail.rfind("3 images ", 0), 0u) << detail;
  answer(approveButton);
  finishJob();

  ASSERT_EQ(api.count(), 3);
  const auto result = boards().storyboardResult();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->failed);
  EXPECT_EQ(result->message.rfind("2 of 3 storyboards saved. ", 0), 0u) << result->message;
  // Longer than the prefix alone, so the reason for the failure has to follow the count.
  EXPECT_GT(result->message.size(), std::string("2 of 3 storyboards saved. ").size());
  EXPECT_EQ(studio->activity().back(), "Storyboard needs attention: " + result->message);
  // The style is saved before the first board is sent, so request 1 finds "Ink". The hook then
  // restores "Watercolour", and requests 2 and 3 still find it because nothing saved the style
  // again.
  EXPECT_EQ(styles, (std::vector<std::string>{"Ink", "Watercolour", "Watercolour"}));
  EXPECT_EQ(stored().size(), 2u) << "the boards already made stay";
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(),
                          [](const std::string& s) { return s.rfind("Storyboard 2 of 3: ", 0) == 0; }));
}

TEST_F(StoryboardControllerTest, AStopEndsTheJobAtTheNextBoard) {
  // Holding the first request fixes the moment of the stop: board 1 is under way and boards 2 and
  // 3 have not been sent.
  api.holdAt = 1;
  boards().generateStoryboard(request(19));
  answer(approveButton);
  ASSERT_TRUE(eventually([&] { return api.count() == 1; }));
  boards().stop();
  EXPECT_EQ(boards().storyboardJob(), "Stopping after the current storyboard\u2026");
  // Counted after the stop notice has been recorded, so any later progress text from the held
  // board would raise the number.
  const auto seen = statuses.size();
  api.release();
  finishJob();

  EXPECT_EQ(api.count(), 1);
  // The board in flight is finished and saved, and the outcome is not marked as failed.
  EXPECT_EQ(boards().storyboardResult(),
            (PaidJobOutcome{"Stopped after 1 of 3 storyboards. Review the saved boards, then accept to use them.", false}));
  EXPECT_EQ(statuses.size(), seen) << "progress after the stop leaves the notice";
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(StoryboardControllerTest, EachStarterPricesItsBoardsAndADeclineSendsNothing) {
  struct Case {
    const char* name;
    std::function<void()> start;
    std::string status;
    std::string title;
    std::string images;
  };
  NativeStoryboardRequest settings = request(0);
  // The takes and chapter titles fit six takes to a board, rounded up, and at least one: 13 gives
  // 3, 7 gives 2, 12 gives 2 and 0 gives 1. Without a count the chapter is priced at 4. A
  // regeneration uses the number of boards it is given; 0 stays in the title but is priced as one
  // image.
  const std::vector<Case> cases = {
      {"13 chosen takes", [&] { boards().generateTakeStoryboards(takeIDs(13), settings, "", true); },
       "Preparing keyframe updates\u2026", "Keyframes for 13 takes (about 3 boards)", "3 images "},
      {"7 chosen takes", [&] { boards().generateTakeStoryboards(takeIDs(7), settings, "", true); },
       "Preparing keyframe updates\u2026", "Keyframes for 7 takes (about 2 boards)", "2 images "},
      {"1 chosen take", [&] { boards().generateTakeStoryboards(takeIDs(1), settings, "", true); },
       "Preparing keyframe updates\u2026", "Keyframes for 1 takes (about 1 boards)", "1 image "},
      {"1 board over 2 takes", [&] { boards().regenerateStoryboards(takeIDs(2), true, false, 1, settings, "", true); },
       "Preparing storyboards\u2026", "1 storyboard for 2 takes", "1 image "},
      {"1 board over 1 take", [&] { boards().regenerateStoryboards(takeIDs(1), false, false, 1, settings, "", true); },
       "Preparing storyboards\u2026", "1 storyboard for 1 take", "1 image "},
      {"0 boards over 4 takes", [&] { boards().regenerateStoryboards(takeIDs(4), false, false, 0, settings, "", true); },
       "Preparing storyboards\u2026", "0 storyboards for 4 takes", "1 image "},
      {"chapter of 12 takes", [&] { boards().generateChapterStoryboards(settings, "", true, false, 12); },
       "Preparing chapter storyboards\u2026", "Chapter storyboards (about 2)", "2 images "},
      {"chapter of 0 takes", [&] { boards().generateChapterStoryboards(settings, "", true, false, 0); },
       "Preparing chapter storyboards\u2026", "Chapter storyboards (about 1)", "1 image "},
      {"chapter without a count", [&] { boards().generateChapterStoryboards(settings, "", true, false); },
       "Preparing chapter storyboards\u2026", "Chapter storyboards (about 4)", "4 images "},
  };
  QSignalSpy renderJobs(studio.get(), &StudioModel::renderJobsChanged);
  // Taken once, ahead of the loop, so the checks at the end cover every case together. Each case
  // must end before the next starts, because a start during a running job is ignored.
  const auto lines = studio->activity();
  const auto revision = studio->storyboardRevision();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.start();
    EXPECT_EQ(boards().storyboardJob(), c.status);
    const auto [title, detail] = question();
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(detail.rfind(c.images, 0), 0u) << detail;
    answer(declineButton);
    finishJob();
    // A decline counts as a failed outcome, yet unlike other failures it adds no line to the
    // activity.
    EXPECT_EQ(boards().storyboardResult(), (PaidJobOutcome{declined, true}));
  }
  EXPECT_EQ(api.count(), 0);
  EXPECT_EQ(studio->activity(), lines);
  EXPECT_EQ(renderJobs.count(), 0);
  EXPECT_EQ(studio->storyboardRevision(), revision);
}

TEST_F(StoryboardControllerTest, NoChosenTakesAskNothingAndTheEngineSaysWhatToChoose) {
  boards().generateTakeStoryboards({}, request(0), "", true);
  // There is nothing to answer: with no takes the job ends by itself, before any question. Its
  // failure does go into the activity, unlike a decline.
  finishJob();
  EXPECT_FALSE(studio->costs.prompt());
  EXPECT_EQ(boards().storyboardResult(), (PaidJobOutcome{"Select takes to update their keyframes.", true}));
  EXPECT_EQ(studio->activity().back(), "Storyboard needs attention: Select takes to update their keyframes.");
  EXPECT_EQ(api.count(), 0);
}

TEST_F(StoryboardControllerTest, ARequestWithoutFramesDrawsNothingAndIsReady) {
  boards().generateStoryboard(request(0));
  EXPECT_EQ(boards().storyboardJob(), "Preparing storyboard\u2026");
  const auto [title, detail] = question();
  EXPECT_EQ(title, "Storyboard");
  // The question is still asked for a run of no images, and it must be approved before the job
  // ends as ready.
  EXPECT_EQ(detail.rfind("0 images ", 0), 0u) << detail;
  answer(approveButton);
  finishJob();
  EXPECT_EQ(boards().storyboardResult(), (PaidJobOutcome{readyMessage, false}));
  EXPECT_EQ(api.count(), 0);
  EXPECT_TRUE(stored().empty());
}

TEST_F(StoryboardControllerTest, ASecondStartWhileAJobRunsChangesNothing) {
  boards().generateStoryboard(request(2));
  // Called only to wait: the first job now stands at its question and is sure to be running when
  // the second start comes.
  question();
  const auto lines = studio->activity();
  boards().generateChapterStoryboards(request(0), "", true, false, 12);
  EXPECT_EQ(boards().storyboardJob(), "Preparing storyboard\u2026");
  EXPECT_EQ(studio->activity(), lines);
  answer(declineButton);
  finishJob();
}

TEST_F(StoryboardControllerTest, AJobEndingOnAnotherChapterReloadsRenderJobsOnly) {
  api.holdAt = 1;
  boards().generateStoryboard(request(1));
  answer(approveButton);
  ASSERT_TRUE(eventually([&] { return api.count() == 1; }));
  // Read before the chapter changes, so neither the switch nor the end of the job may raise it.
  const auto revision = studio->storyboardRevision();
  studio->setSelectedChapterID(std::string("another-chapter"));
  // Created after the switch, so a signal caused by selecting the other chapter cannot satisfy the
  // check below.
  QSignalSpy renderJobs(studio.get(), &StudioModel::renderJobsChanged);
  api.release();
  finishJob();
  EXPECT_EQ(boards().storyboardResult(), (PaidJobOutcome{readyMessage, false}));
  EXPECT_GE(renderJobs.count(), 1);
  EXPECT_EQ(studio->storyboardRevision(), revision);
}

// ---- Prompt preparation

TEST_F(StoryboardControllerTest, APromptIsPreparedWithoutAQuestionOrARecord) {
  const auto lines = studio->activity();
  auto prepared = test::tasks::finish(boards().prepareStoryboardPrompt(request(5)));
  ASSERT_TRUE(prepared.value) << prepared.failure.value_or("");
  EXPECT_EQ(prepared.value->rfind("STORYBOARD \u2014 EXACT IMAGE RENDER PROMPT", 0), 0u);
  // The text is gone once the task has finished, so it is looked for among the recorded statuses
  // and not in the current job.
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Preparing the storyboard prompt\u2026"), statuses.end());
  EXPECT_FALSE(boards().storyboardJob());
  EXPECT_FALSE(boards().storyboardResult());
  EXPECT_FALSE(studio->costs.prompt());
  EXPECT_EQ(studio->activity(), lines);
  EXPECT_EQ(api.count(), 0);
  EXPECT_TRUE(stored().empty());
}

TEST_F(StoryboardControllerTest, APromptWaitsForNoRunningJobAndNeedsAChapter) {
  boards().generateStoryboard(request(2));
  question();
  const auto lines = studio->activity();
  auto refused = test::tasks::finish(boards().prepareStoryboardPrompt(request(2)));
  // A refused preparation reports to its caller only; the running job keeps its status and no line
  // is recorded.
  EXPECT_EQ(refused.failure, "A storyboard is already generating.");
  EXPECT_EQ(boards().storyboardJob(), "Preparing storyboard\u2026");
  EXPECT_EQ(studio->activity(), lines);
  answer(declineButton);
  finishJob();

  // A failure of the engine comes back to the caller and frees the lock.
  NativeStoryboardRequest unknown = request(1);
  unknown.frames[0].shotID = "no-such-take";
  auto failed = test::tasks::finish(boards().prepareStoryboardPrompt(unknown));
  EXPECT_TRUE(failed.failure);
  // An empty job text after the failure, and the next call failing for want of a chapter rather
  // than as already generating, show that the lock was given back.
  EXPECT_FALSE(boards().storyboardJob());

  studio->setSelectedChapterID(std::nullopt);
  auto missing = test::tasks::finish(boards().prepareStoryboardPrompt(request(2)));
  EXPECT_EQ(missing.failure, "Start the engine and select a chapter first.");
}

TEST_F(StoryboardControllerTest, APromptBeingPreparedHoldsTheLockAndIsBilledToTheChapter) {
  // The panel direction of the script model, held at the server until released.
  test::LoopbackHttpServer openAI;
  std::mutex mutex;
  std::condition_variable wake;
  bool arrived = false;
  bool released = false;
  openAI.server().Post("/v1/responses", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    arrived = true;
    wake.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    response.set_content(
        R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"Panel 1: the quay."}]}]})",
        "application/json");
  });
  openAI.start();
  std::vector<NativeMeterContext> contexts;  // the metering context of each request sent
  // The capture copies the fixture's hook before the assignment replaces it, so calling `standard`
  // runs the old one and not this one again.
  boards().adjustServices = [&, standard = boards().adjustServices](NativeStoryboardGeneration::Services& services) {
    standard(services);
    services.pg13.endpoints.openAI = openAI.base();
    // Any pause the services ask for returns at once, so the test does not spend real time on it.
    services.pg13.wait = [](double) {};
    // Wraps the real send, held by copy because `services` is only a reference for the length of
    // the hook. The context is read where the request is sent, since it belongs to the task
    // running there.
    services.send = [&, send = services.send](const platform::HttpRequest& request) {
      {
        std::lock_guard lock(mutex);
        contexts.push_back(TaskContext::current().value<NativeMeterContext>());
      }
      return send(request);
    };
  };
  NativeStoryboardRequest directed = request(2);
  directed.approach = "zovod";
  auto preparing = std::make_shared<test::tasks::Outcome<std::string>>();
  // Collected rather than finished, as finishing would block the test until the reply, which comes
  // only after the release below. The shared outcome is filled in later and its `done` flag is
  // polled.
  test::tasks::collect(boards().prepareStoryboardPrompt(directed), preparing);
  const auto holding = [&] {
    std::lock_guard lock(mutex);
    return arrived;
  };
  ASSERT_TRUE(eventually(holding));
  ASSERT_TRUE(eventually([&] { return boards().storyboardJob() == "gpt-6.1-sol is directing the storyboard\u2026"; }))
      << boards().storyboardJob().value_or("");
  EXPECT_TRUE(studio->busy());

  // Meanwhile a job does not start and a second preparation is refused.
  boards().generateStoryboard(request(1));
  // A preparation makes the studio busy and holds the lock, but does not count as a running
  // storyboard job. The ignored start leaves the status text as it was.
  EXPECT_FALSE(boards().storyboardRunning());
  EXPECT_EQ(boards().storyboardJob(), "gpt-6.1-sol is directing the storyboard\u2026");
  auto second = test::tasks::finish(boards().prepareStoryboardPrompt(request(1)));
  EXPECT_EQ(second.failure, "A storyboard is already generating.");

  {
    std::lock_guard lock(mutex);
    released = true;
    wake.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return preparing->done; }));
  ASSERT_TRUE(preparing->value) << preparing->failure.value_or("");
  EXPECT_NE(preparing->value->find("Panel 1: the quay."), std::string::npos);
  EXPECT_FALSE(boards().storyboardJob());
  EXPECT_FALSE(studio->busy());
  // One request in total, so neither the ignored start nor the refused second preparation reached
  // the network.
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(contexts[0].chapterID, chapterA);
  EXPECT_FALSE(contexts[0].bookID);
  EXPECT_FALSE(contexts[0].takeID);
  EXPECT_FALSE(contexts[0].runID);
  EXPECT_EQ(api.count(), 0) << "nothing is drawn";
  openAI.stop();
}

// ---- Accept, re-cut and import

TEST_F(StoryboardControllerTest, AcceptRecutAndImportRecordTheirLinesAndReload) {
  boards().generateStoryboard(request(4));
  answer(approveButton);
  finishJob();
  ASSERT_EQ(stored().size(), 1u);
  const std::string four = stored()[0].id;
  boards().generateStoryboard(request(1));
  answer(approveButton);
  finishJob();
  ASSERT_EQ(stored().size(), 2u);
  // The newest board comes first, so index 0 now names the one-frame board and the four-frame
  // board has moved down. That is why its id was kept above.
  const std::string one = stored()[0].id;

  auto revision = studio->storyboardRevision();
  auto accepted = test::tasks::finish(boards().acceptStoryboard(four, false));
  ASSERT_TRUE(accepted.value) << accepted.failure.value_or("");
  EXPECT_EQ(studio->activity().back(), "Storyboard accepted: 4 keyframe(s) selected. Locked keyframes preserved.");
  // Raised by one for each action that succeeds, so every step expects exactly one reload.
  EXPECT_EQ(studio->storyboardRevision(), ++revision);

  auto recut = test::tasks::finish(boards().recutStoryboard(one));
  ASSERT_TRUE(recut.value) << recut.failure.value_or("");
  EXPECT_EQ(studio->activity().back(), "Storyboard frames cut again: 1 frame now match the panels drawn on the board.");
  EXPECT_EQ(studio->storyboardRevision(), ++revision);

  // Written in its own scope so that the stream is flushed and closed before the import reads the
  // file.
  const auto upload = folder.path() / "board.png";
  {
    std::ofstream out(upload, std::ios::binary);
    out << grey(32, 18);
  }
  auto imported = test::tasks::finish(boards().importStoryboard(upload, request(1).frames, 1));
  ASSERT_TRUE(imported.value) << imported.failure.value_or("");
  EXPECT_EQ(studio->activity().back(), "Storyboard split. Review the frames, then accept them for the selected takes.");
  EXPECT_EQ(studio->storyboardRevision(), ++revision);
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(StoryboardControllerTest, RefusedBoardActionsThrowTheEnginesSentenceAndRecordNothing) {
  const auto large = folder.path() / "large.png";
  {
    std::ofstream out(large, std::ios::binary);
    // A readable PNG followed by 11,000,000 zero bytes. That is above 10 MB counted either way, as
    // 10,000,000 or as 10,485,760 bytes, so the size is what gets it refused.
    out << grey(32, 18) << std::string(11 * 1000 * 1000, '\0');
  }
  const auto lines = studio->activity();
  const auto revision = studio->storyboardRevision();
  auto imported = test::tasks::finish(boards().importStoryboard(large, request(1).frames, 1));
  EXPECT_EQ(imported.failure, "Upload a PNG, JPEG or WebP storyboard up to 10 MB.");
  auto accepted = test::tasks::finish(boards().acceptStoryboard("no-such-board", true));
  EXPECT_EQ(accepted.failure, "Storyboard not found.");
  auto recut = test::tasks::finish(boards().recutStoryboard("no-such-board"));
  // Only the presence of a failure is checked here, not its wording.
  EXPECT_TRUE(recut.failure);
  EXPECT_EQ(studio->activity(), lines);
  EXPECT_EQ(studio->storyboardRevision(), revision);
  EXPECT_TRUE(stored().empty());
}

// ---- As a new user

TEST_F(StoryboardControllerTest, ANewUserStoryboardsAChapterAndSeesTheResultLine) {
  // A fresh library with one twelve-take chapter.
  ASSERT_NO_FATAL_FAILURE(restartOnNewLibrary(
      [&](NativeEngine& writer) { save(writer, test::chapterDocument(chapterA, 12), 0); }, {chapterA}));
  // Set again after the restart, so that the jobs on the new library also go to the loopback
  // server.
  boards().adjustServices = [this](NativeStoryboardGeneration::Services& services) {
    services.credentials = [](const std::string&) { return std::optional<std::string>("xai-test"); };
    services.image.request.endpoints.xAI = api.http.base();
  };
  AppDelegate delegate;
  StudioView view(*studio, &delegate);
  view.show();

  // Start Engine, then the chapter in the sidebar, as a user would.
  QTest::mouseClick(view.findChild<QToolButton*>("c_33952dbe7f19f2e5"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  auto* list = view.sidebar()->list();
  // The list fills some time after the engine connects. It must hold one top-level item with the
  // chapter below it before the row can be looked up.
  ASSERT_TRUE(eventually([&] { return list->topLevelItemCount() == 1 && list->topLevelItem(0)->childCount() == 1; }));
  auto* row = list->topLevelItem(0)->child(0);
  // The tree reports a row's rectangle in viewport coordinates, so the click goes to the viewport
  // and not to the list itself.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(row).center());
  ASSERT_TRUE(eventually([&] { return !studio->loading() && studio->takes().size() == 12; }));
  const auto revision = studio->storyboardRevision();

  boards().generateChapterStoryboards(request(0), "", true, false, 12);
  EXPECT_EQ(question().first, "Chapter storyboards (about 2)");
  answer(approveButton);
  finishJob();

  EXPECT_EQ(api.count(), 2) << "twelve takes make two boards";
  const auto result = boards().storyboardResult();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->failed) << result->message;
  EXPECT_EQ(studio->activity().back(), result->message);
  // Only a rise is asked for, as this run also accepts its boards and may reload more than once.
  EXPECT_GT(studio->storyboardRevision(), revision);
  bool shown = false;
  for (auto* label : view.findChild<QWidget*>("activityPanel")->findChildren<QLabel*>()) {
    // A label counts as visible only when its parents are shown too, so a line in a hidden panel
    // would not pass.
    if (label->text().toStdString() == result->message) shown = label->isVisible();
  }
  EXPECT_TRUE(shown) << "the activity panel shows the result line";
  EXPECT_FALSE(studio->error());
  auto* banner = view.findChild<QWidget*>("errorBanner");
  EXPECT_TRUE(!banner || !banner->isVisible());
  // Accepted as they were drawn: every take opens on a frame of the boards.
  EXPECT_EQ(studio->takeKeyframes().size(), 12u);
  view.close();
}

// ---- Drafts

TEST_F(StoryboardControllerTest, AChaptersDraftIsTheKeptOneElseAFreshOneFromTheSavedSettings) {
  platform::UserDefaults::standard().set("native.storyboard.model", "gpt-image-2.5-flare");
  platform::UserDefaults::standard().set(storyboardAspectsKey(chapterA), json{{"take-1", "9:16"}, {"take-2", "4:3"}});
  const StoryboardDraft fresh = boards().storyboardDraft(chapterA);
  EXPECT_EQ(fresh.model, "gpt-image-2.5-flare");
  // Only the 9:16 choice comes through; the 4:3 saved for take-2 is left out of the draft.
  EXPECT_EQ(fresh.aspects, (std::map<std::string, std::string>{{"take-1", "9:16"}}));
  EXPECT_TRUE(studio->storyboardDrafts().empty()) << "a fresh draft is not kept";

  StoryboardDraft edited = fresh;
  edited.notes = "Dusk over the quay.";
  studio->setStoryboardDrafts({{chapterA, edited}});
  EXPECT_EQ(boards().storyboardDraft(chapterA), edited);
  EXPECT_EQ(boards().storyboardDraft("another-chapter").notes, "");
  // These settings outlive the test and the fixture does not clear them, so a later draft would
  // pick them up if they stayed.
  platform::UserDefaults::standard().remove("native.storyboard.model");
  platform::UserDefaults::standard().remove(storyboardAspectsKey(chapterA));
}

}  // namespace
}  // namespace vb
