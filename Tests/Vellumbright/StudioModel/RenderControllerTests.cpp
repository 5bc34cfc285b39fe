/*
 * Drives the studio's render queue through its controller and compares the jobs, the queue
 * revision, the activity lines and the signals left behind. Asynchronous calls are started as
 * tasks and awaited through shared outcomes, while hooks in place of the scheduler's pump and poll
 * write to one locked record that the cases read. A studio case saves the servers it needs, calls
 * library() to start the engine with two chapters, and then acts; scheduler passes are brought on
 * by advancing the fixture's timers. The last cases leave the studio out and send requests through
 * vastDefaultSend.
 */
#include "Vellumbright/StudioModel/RenderController.hpp"

#include <atomic>
#include <mutex>

#include <QSignalSpy>
#include <QThreadPool>
#include <nlohmann/json.hpp>

#include "../Costs/CostTestSupport.hpp"
#include "../StudioFixture.hpp"
#include "Platform/Http.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/ClosingServer.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"
#include "Vellumbright/StudioModel/RenderScheduler.hpp"
#include "Vellumbright/StudioModel/StalledServers.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "Vellumbright/Vast/VastModel.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Keyframes/SceneFraming.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPump.hpp"
#include "VellumbrightCore/RenderQueue/NativeServerActions.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::chapterB;
using test::eventually;

// What a finished task brought: its value, or the sentence it failed with.
template <class T>
struct Outcome {
  // Set last on success and after either handled exception, so a waiter that sees it true can read
  // the other two fields.
  bool done = false;
  // Empty when the task failed. Where the task itself yields an optional, there are two layers: a
  // review request made with no engine gives a value that holds an empty optional, hence
  // `.value.value()` in the cases below.
  std::optional<T> value;
  std::optional<std::string> failure;
};

// Both parameters are taken by value because a coroutine keeps its parameters in its own frame;
// references could dangle once the caller has gone on. The shared outcome likewise stays alive if
// the task ends after the caller stopped waiting.
template <class T>
QCoro::Task<> capture(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
  try {
    outcome->value = co_await std::move(task);
  } catch (const NativeFailure& failure) {
    // This exception's sentence is read from its `message` field, so it has its own handler ahead
    // of the general one, which can only ask for what().
    outcome->failure = failure.message;
  } catch (const std::exception& failure) {
    outcome->failure = failure.what();
  }
  outcome->done = true;
}

// A task without a result has nothing to store, so `true` stands for success and lets the callers
// test `value` the same way as for other tasks.
QCoro::Task<> captureVoid(QCoro::Task<> task, std::shared_ptr<Outcome<bool>> outcome) {
  try {
    co_await std::move(task);
    // Reached only if the await did not throw, so value and failure are never both set.
    outcome->value = true;
  } catch (const NativeFailure& failure) {
    outcome->failure = failure.message;
  } catch (const std::exception& failure) {
    outcome->failure = failure.what();
  }
  outcome->done = true;
}

// Starts the task and waits until its outcome is done. If the wait runs out, the expectation fails
// and the copy returned has neither value nor failure, so a later `.value.value()` throws.
template <class T>
Outcome<T> run(QCoro::Task<T> task) {
  auto outcome = std::make_shared<Outcome<T>>();
  // The returned task object is dropped on purpose: a QCoro coroutine starts when called and
  // carries on without it, reporting through the outcome alone.
  capture(std::move(task), outcome);
  EXPECT_TRUE(eventually([&] { return outcome->done; }));
  return *outcome;
}

// The template above also matches a task without a result, but overload resolution prefers this
// plain function, which goes through captureVoid.
Outcome<bool> run(QCoro::Task<> task) {
  auto outcome = std::make_shared<Outcome<bool>>();
  captureVoid(std::move(task), outcome);
  EXPECT_TRUE(eventually([&] { return outcome->done; }));
  return *outcome;
}

// Each server starts with the same loopback address. Cases that need submissions to arrive replace
// it with the address of a FakeBridge.
NativeRenderServer bridgeServer(const std::string& id, const std::string& name, const std::string& group = "") {
  NativeRenderServer server;
  server.id = id;
  server.name = name;
  server.group = group;
  server.address = "127.0.0.1:9";
  return server;
}

// Fixture whose studio pumps and polls through recording hooks. The hooks hold their own reference
// to the record, so it outlives the fixture object if a hook is still held elsewhere.
class RenderControllerTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    // Counts every pass the loops start; a test may script the answers.
    renderCalls.pump = [calls = calls](NativeEngine& engine, const NativeRenderConfiguration& configuration,
                                       const NativeRenderTransport& transport) {
      {
        // The lock covers only the record and the scripted answers. It is released before the
        // engine's own pump runs, so pumps() does not have to wait for that work.
        std::lock_guard lock(calls->mutex);
        // Recorded before the failure is thrown, so a failing pass counts too; the case with three
        // failing pumps waits on exactly this number.
        calls->pumps.push_back(configuration);
        // A scripted failure wins over realPump, and realPump wins over the scripted answer.
        if (calls->pumpFailure) throw NativeFailure(*calls->pumpFailure);
        if (!calls->realPump) return calls->pumpAnswer;
      }
      return pumpRenderQueue(engine, configuration, transport);
    };
    // Polls are only counted. The answer is the same each time, so a change seen after a pass
    // comes from the pump's side.
    renderCalls.poll = [calls = calls](NativeEngine&, const NativeRenderConfiguration&) {
      std::lock_guard lock(calls->mutex);
      ++calls->polls;
      return false;
    };
    makeStudio();
    // Gives each case the same starting configuration, whatever an earlier one saved. Cases that
    // need servers save their own over it.
    studio->renderServers.persist(NativeRenderConfiguration().withDefaultGroup());
  }

  // Starts the engine with chapter A (5 takes) and chapter B (3 takes of other ids) and selects A.
  void library() {
    // The ASSERT macros return without a value when they fail, so this helper has to be void.
    ASSERT_TRUE(startEngine());
    QThreadPool* pool = studio->pools().shortCalls;
    // Handling events can itself start new short calls, so the pool counts as idle only if it is
    // empty both before and after the events are processed.
    ASSERT_TRUE(eventually([&] {
      const bool idle = pool->activeThreadCount() == 0;
      test::processPendingEvents();
      return idle && pool->activeThreadCount() == 0;
    }));
    // Chapter A holds take-0 to take-4; the cases below rely on these ids and on their order.
    auto first = test::chapterDocument(chapterA, 5);
    for (auto& shot : first["shots"]) {
      // Each take has its processed audio, so it can be planned for a render.
      const std::string clip = "clip-" + shot["id"].get<std::string>() + ".wav";
      shot["clip"] = clip;
      shot["mode"] = "VOICE_OVER";
      test::writeFile(mediaRoot() / chapterA / "media" / clip, "RIFF clip");
    }
    save(*engine(), first, 0);
    auto other = test::chapterDocument(chapterB, 3, "Chapter 2");
    // The prefix keeps the two chapters' ids apart: "b-take-0" can only mean a take of chapter B,
    // which lets cases ask for a take outside the selected chapter.
    for (auto& shot : other["shots"]) shot["id"] = "b-" + shot["id"].get<std::string>();
    save(*engine(), other, 0);
    // Both chapters were saved straight to the engine, so the session is refreshed before one of
    // them is selected.
    ASSERT_TRUE(run(studio->session().refresh()).value);
    studio->setSelectedChapterID(chapterA);
  }

  // Writes the job straight into the engine's collection, without planning or pricing, so a case
  // can pick any status, target or server. `kind` replaces a kind already present in the document.
  void insertJob(const json& job, const std::string& kind = "render") {
    json document = job;
    document["kind"] = kind;
    engine()->command({{"insert", "native_render_jobs"}, {"documents", json::array({document})}});
  }

  // The hook appends to this list under the same mutex, so the size must be read under it as well.
  int pumps() {
    std::lock_guard lock(calls->mutex);
    return static_cast<int>(calls->pumps.size());
  }

  // Counts lines equal to the whole text; a line that merely contains it does not count. The cases
  // use this to show that a message was recorded exactly once.
  int count(const std::string& line) const {
    const auto& activity = studio->activity();
    return static_cast<int>(std::count(activity.begin(), activity.end(), line));
  }

  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }
  RenderController& renders() { return studio->renders(); }

  // What the hooks record and what they answer. The mutex is held by both hooks while they use
  // these fields.
  struct Calls {
    std::mutex mutex;
    std::vector<NativeRenderConfiguration> pumps;
    int polls = 0;
    // Returned by the pump hook when neither a failure nor the real pump is asked for. True makes
    // the pass behave as if a render had completed, which leads to a reload of the takes.
    bool pumpAnswer = false;
    // While set, each pump throws this sentence as a NativeFailure.
    std::optional<std::string> pumpFailure;
    // The engine's own pump, which talks to the configured bridges.
    bool realPump = false;
  };
  // Created with the fixture object, before SetUp copies the pointer into the hooks.
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
};

// ---- Review requests

TEST_F(RenderControllerTest, ReviewRequestsListTheChaptersTakesInOrder) {
  EXPECT_FALSE(run(renders().renderReviewRequest({"take-1"})).value.value()) << "no engine gives none";
  library();
  // The input is out of order, names take-2 twice and adds a take of chapter B. The request keeps
  // take-2 and take-4, once each and in chapter order.
  auto first = run(renders().renderReviewRequest({"take-4", "take-2", "take-2", "b-take-0"})).value.value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->takeIDs, (std::vector<std::string>{"take-2", "take-4"}));
  EXPECT_FALSE(first->stage);
  auto second = run(renders().renderReviewRequest({"take-4", "take-2"})).value.value();
  ASSERT_TRUE(second);
  EXPECT_NE(first->id, second->id) << "a new request each time";
  // When no take of the selected chapter is left there is no request, whether the list was empty
  // or held only chapter B's takes.
  EXPECT_FALSE(run(renders().renderReviewRequest({})).value.value());
  EXPECT_FALSE(run(renders().renderReviewRequest({"b-take-1"})).value.value());

  QSignalSpy reviews(studio.get(), &StudioModel::renderReviewChanged);
  run(renders().reviewRender({"take-0"}, true));
  ASSERT_TRUE(renders().renderReview());
  EXPECT_TRUE(renders().renderReview()->stage);
  EXPECT_EQ(renders().renderReview()->takeIDs, std::vector<std::string>{"take-0"});
  EXPECT_EQ(reviews.count(), 1);
  // This asks for a take outside the selected chapter, so no new request replaces the one for
  // take-0 and the signal count stays at 1.
  run(renders().reviewRender({"b-take-0"}, true));
  EXPECT_EQ(reviews.count(), 1) << "nothing to review changes nothing";
}

// ---- Queue window

TEST_F(RenderControllerTest, QueueCallsNeedARunningEngine) {
  // library() is not called here, so no engine is running. Each call has to stop with this
  // sentence before it raises the revision or pumps.
  const std::string startFirst = "Start the engine first.";
  EXPECT_EQ(run(renders().queueStatus()).failure, startFirst);
  EXPECT_EQ(run(renders().renderHistory(true, "all")).failure, startFirst);
  EXPECT_EQ(run(renders().queuedRenders()).failure, startFirst);
  EXPECT_EQ(run(renders().queueAction({})).failure, startFirst);
  EXPECT_EQ(run(renders().moveQueuedRenders({"j"}, "group:Farm")).failure, startFirst);
  EXPECT_EQ(studio->queueRevision(), 0);
  EXPECT_EQ(pumps(), 0);
}

// The revision tells the queue's viewers that something changed, so an accepted action raises it
// by one and a refused action leaves it alone.
TEST_F(RenderControllerTest, QueueActionsRaiseTheRevisionOnlyWhenTheyWork) {
  library();
  const auto before = studio->queueRevision();
  RenderController::QueueAction refused;
  refused.kind = RenderController::QueueAction::Kind::deleteHistory;
  refused.chapterID = chapterA;
  // Neither of the two scopes that the refusal below names, so nothing may be deleted.
  refused.scope = "some";
  EXPECT_EQ(run(renders().queueAction(refused)).failure, "Choose errors or all history.");
  EXPECT_EQ(studio->queueRevision(), before);

  RenderController::QueueAction reset;
  reset.kind = RenderController::QueueAction::Kind::resetSpeed;
  EXPECT_TRUE(run(renders().queueAction(reset)).value);
  EXPECT_EQ(studio->queueRevision(), before + 1);
  EXPECT_EQ(pumps(), 0) << "the scheduler picks the change up";

  RenderController::QueueAction halt;
  halt.kind = RenderController::QueueAction::Kind::halt;
  EXPECT_TRUE(run(renders().queueAction(halt)).value);
  // The halt is read back from the engine rather than from the controller, which shows that it was
  // stored where rendering looks for it.
  EXPECT_TRUE(renderingHalted(*engine()));
  RenderController::QueueAction resume;
  resume.kind = RenderController::QueueAction::Kind::resume;
  EXPECT_TRUE(run(renders().queueAction(resume)).value);
  EXPECT_FALSE(renderingHalted(*engine()));
  // Reset, halt and resume were accepted and count one each; the refused deletion added nothing,
  // hence 3.
  EXPECT_EQ(studio->queueRevision(), before + 3);
}

TEST_F(RenderControllerTest, MovingNoJobsStillRecordsPumpsAndRefreshes) {
  NativeRenderConfiguration configuration = NativeRenderConfiguration().withDefaultGroup();
  // The move targets "group:Farm", so a server of that group is configured first.
  configuration.servers = {bridgeServer("f", "Farm box", "Farm")};
  studio->renderServers.persist(configuration);
  library();
  const auto before = studio->queueRevision();
  const auto moved = run(renders().moveQueuedRenders({"missing"}, "group:Farm"));
  ASSERT_TRUE(moved.value) << moved.failure.value_or("");
  // The id matches no job, yet the call succeeds with a count of 0 and still leaves its line, one
  // pump and one revision step.
  EXPECT_EQ(moved.value->moved, 0);
  EXPECT_EQ(count("Moved 0 queued takes to group Farm."), 1);
  EXPECT_EQ(pumps(), 1);
  EXPECT_EQ(calls->pumps.back(), configuration);
  EXPECT_EQ(studio->queueRevision(), before + 1);
}

TEST_F(RenderControllerTest, RetargetingRecordsTheJobsItMoved) {
  library();
  // A job's target carries the "group:" prefix, while the rename map further down uses bare names:
  // {"Old", "New"} applies to jobs whose target is "group:Old".
  insertJob({{"_id", "j1"}, {"status", "waiting"}, {"target", "group:Old"}, {"chapter", chapterA}});
  insertJob({{"_id", "j2"}, {"status", "waiting"}, {"target", "group:Old"}, {"chapter", chapterA}});
  const auto before = studio->queueRevision();
  // An empty map and a group no job uses both move nothing. Unlike moving takes by hand, this
  // leaves the revision as it was.
  run(renders().retargetRenderJobs({}));
  run(renders().retargetRenderJobs({{"Unused", "Other"}}));
  EXPECT_EQ(studio->queueRevision(), before) << "no job moved, nothing raised";
  // Both waiting jobs move in one call, so there is one line with the number 2 and one revision
  // step, not one for each job.
  run(renders().retargetRenderJobs({{"Old", "New"}}));
  EXPECT_EQ(count("2 waiting renders moved to the renamed group."), 1);
  EXPECT_EQ(studio->queueRevision(), before + 1);
}

TEST_F(RenderControllerTest, ServerRemovalsAreCheckedAgainstUnfinishedJobs) {
  NativeRenderConfiguration current = NativeRenderConfiguration().withDefaultGroup();
  current.servers = {bridgeServer("a", "A"), bridgeServer("b", "B")};
  studio->renderServers.persist(current);

  // The four variants separate removal from other edits. `dropped` loses server "a" and `emptied`
  // loses both, while `renamed` changes a name and an address but keeps the ids, so it does not
  // count as a removal.
  NativeRenderConfiguration dropped = current;
  dropped.servers.erase(dropped.servers.begin());
  NativeRenderConfiguration renamed = current;
  renamed.servers[0].name = "A2";
  renamed.servers[0].address = "127.0.0.1:10";
  NativeRenderConfiguration added = current;
  added.servers.push_back(bridgeServer("c", "C"));
  NativeRenderConfiguration emptied = current;
  emptied.servers.clear();
  const std::string startFirst = "Start the engine before removing servers so unfinished jobs can be checked.";
  struct Case {
    const char* name;
    NativeRenderConfiguration next;
    std::optional<std::string> failure;
  };
  // The engine is not running yet. Only the variants that take a server away need it, because only
  // they require a look at unfinished jobs.
  for (const Case& c : std::vector<Case>{{"drop", dropped, startFirst},
                                         {"rename", renamed, std::nullopt},
                                         {"add", added, std::nullopt},
                                         {"empty", emptied, startFirst}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(renders().validateRenderServers(c.next)).failure, c.failure);
  }

  library();
  EXPECT_EQ(run(renders().validateRenderServers(dropped)).failure, std::nullopt) << "A has no unfinished job";
  // The job is tied to the server by id and is of kind "video", so the check is shown to cover
  // more than plain render jobs. The refusal then names the server by its display name, "A".
  insertJob({{"_id", "busy"}, {"status", "running"}, {"serverID", "a"}}, "video");
  EXPECT_EQ(run(renders().validateRenderServers(dropped)).failure,
            "Cannot remove A while it has unfinished jobs. Disable it to stop new assignments.");
}

// ---- Queueing takes

TEST_F(RenderControllerTest, QueueingAsksThePriceThenQueuesAndPumpsAtOnce) {
  NativeRenderConfiguration configuration = NativeRenderConfiguration().withDefaultGroup();
  configuration.servers = {bridgeServer("a", "Box A")};
  configuration.active = "server:a";
  studio->renderServers.persist(configuration);
  library();
  // With the threshold at 0 the price of these takes brings up the question. The setting belongs
  // to the whole process, so it is removed once the second answer is in.
  platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
  CostAnchors::clear();
  const std::set<std::string> selected = {"take-0", "take-1", "take-2", "take-3", "take-4"};
  studio->setSelectedTakeIDs(selected);
  // Three of the five selected takes are queued, so the case can tell the ones that leave the
  // selection from the two that stay.
  std::vector<NativeRenderItem> items;
  for (const char* id : {"take-0", "take-1", "take-2"}) {
    NativeRenderItem item;
    item.takeID = id;
    items.push_back(item);
  }
  const auto jobs = [&] { return queueJobs(*engine(), json::object()).size(); };
  const auto revision = studio->queueRevision();
  const auto lines = studio->activity().size();

  // capture() is used here instead of run(), which would wait for the end of a task that is itself
  // waiting for the click below.
  auto declined = std::make_shared<Outcome<bool>>();
  capture(renders().enqueueRenders(items, {}, ""), declined);
  // Also stops waiting if the task ends without a question, so the next assertion can print the
  // failure instead of a bare timeout.
  ASSERT_TRUE(eventually([&] { return test::promptPanel() != nullptr || declined->done; }));
  ASSERT_FALSE(declined->done) << declined->failure.value_or("") << " / " << studio->error().value_or("");
  // This answer declines: the outcome is false, and jobs, selection, activity and pumps must all
  // be as they were before the question.
  test::click(test::promptPanel(), "c_18f792bc6d6f0fb6");
  ASSERT_TRUE(eventually([&] { return declined->done; }));
  EXPECT_EQ(declined->value, false);
  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(studio->selectedTakeIDs(), selected);
  EXPECT_EQ(studio->activity().size(), lines);
  EXPECT_EQ(pumps(), 0);
  // The first panel has to be gone before the second call, or the next wait could find the old
  // panel and click that.
  ASSERT_TRUE(eventually([] { return test::promptPanel() == nullptr; }));

  auto approved = std::make_shared<Outcome<bool>>();
  capture(renders().enqueueRenders(items, {}, ""), approved);
  ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; }));
  // Settings saved while the question is open reach the pump, not what was priced and queued.
  NativeRenderConfiguration edited = configuration;
  edited.servers[0].maxJobs = 3;
  studio->renderServers.persist(edited);
  test::click(test::promptPanel(), "c_65daedc7a50c1c1");
  ASSERT_TRUE(eventually([&] { return approved->done; }));
  platform::UserDefaults::standard().remove("costs.confirmAbove");
  ASSERT_EQ(approved->value, true) << approved->failure.value_or("");
  EXPECT_EQ(count("3 take(s) added to the render queue."), 1);
  // Selected were take-0 to take-4; the three queued ones are taken out, which leaves take-3 and
  // take-4.
  EXPECT_EQ(studio->selectedTakeIDs(), (std::set<std::string>{"take-3", "take-4"}));
  EXPECT_EQ(jobs(), 3u);
  ASSERT_EQ(pumps(), 1);
  // The pump received the settings saved while the question was open, not those in force when the
  // call began.
  EXPECT_EQ(calls->pumps.back(), edited);
  EXPECT_EQ(studio->queueRevision(), revision + 1);
  EXPECT_EQ(renders().takeRenderStates().size(), 3u);
}

// The requests of `method` to `path` that reached `bridge`.
int seenAt(const test::FakeBridge& bridge, const std::string& method, const std::string& path) {
  // Each comparison yields 0 or 1, so the sum is the number of requests that match both method and
  // path.
  int found = 0;
  for (const auto& request : bridge.log()) found += request.method == method && request.path == path;
  return found;
}

TEST_F(RenderControllerTest, QueuedTakesReachTheBridgeAtOnceWithTheSettingsReadAtTheStart) {
  // Two live bridges, so a submission sent to the wrong box would show up in that box's log
  // instead of being lost.
  test::FakeBridge boxA, boxB;
  NativeRenderConfiguration configuration = NativeRenderConfiguration().withDefaultGroup();
  configuration.servers = {bridgeServer("a", "Box A"), bridgeServer("b", "Box B")};
  configuration.servers[0].address = boxA.address();
  configuration.servers[1].address = boxB.address();
  configuration.active = "server:a";
  studio->renderServers.persist(configuration);
  library();
  // From here on the hook still records each pass but then runs the engine's own pump, so jobs
  // really travel to the configured addresses.
  calls->realPump = true;
  platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
  CostAnchors::clear();
  studio->setSelectedTakeIDs({"take-0", "take-1", "take-2", "take-3", "take-4"});
  std::vector<NativeRenderItem> items;
  for (const char* id : {"take-0", "take-1", "take-2"}) {
    NativeRenderItem item;
    item.takeID = id;
    items.push_back(item);
  }
  const auto revision = studio->queueRevision();

  auto approved = std::make_shared<Outcome<bool>>();
  capture(renders().enqueueRenders(items, {}, ""), approved);
  ASSERT_TRUE(eventually([&] { return test::promptPanel() != nullptr || approved->done; }));
  ASSERT_FALSE(approved->done) << approved->failure.value_or("") << " / " << studio->error().value_or("");
  // While the question is open the user makes Box B the default and gives Box A three slots.
  NativeRenderConfiguration edited = configuration;
  // Two edits with different effects: the slot count should take hold in the pump that follows,
  // while the new default must not redirect takes already planned for Box A.
  edited.servers[0].maxJobs = 3;
  edited.active = "server:b";
  studio->renderServers.persist(edited);
  test::click(test::promptPanel(), "c_65daedc7a50c1c1");
  ASSERT_TRUE(eventually([&] { return approved->done; }));
  platform::UserDefaults::standard().remove("costs.confirmAbove");
  ASSERT_EQ(approved->value, true) << approved->failure.value_or("");

  EXPECT_EQ(count("3 take(s) added to the render queue."), 1);
  EXPECT_EQ(studio->selectedTakeIDs(), (std::set<std::string>{"take-3", "take-4"}));
  EXPECT_EQ(studio->queueRevision(), revision + 1);
  // The queue was planned for the default in force when the price was asked: Box A.
  const auto jobs = queueJobs(*engine(), json::object());
  ASSERT_EQ(jobs.size(), 3u);
  for (const auto& job : jobs) EXPECT_EQ(job.value("target", ""), "server:a") << job.dump();
  // The pass made at once used the settings saved meanwhile: all three fit on Box A.
  ASSERT_EQ(pumps(), 1) << "no scheduler pass has come yet";
  EXPECT_EQ(calls->pumps.back(), edited);
  // Submissions may still be under way when the call returns, so their arrival is waited for
  // rather than checked once.
  EXPECT_TRUE(eventually([&] { return seenAt(boxA, "POST", "/jobs") == 3; }))
      << seenAt(boxA, "POST", "/jobs") << " submissions";
  // Once the workers are finished the counts are final. Checking again proves there were exactly
  // three submissions and not merely three so far.
  waitForRenderWorkers(*engine());
  EXPECT_EQ(seenAt(boxA, "POST", "/jobs"), 3);
  EXPECT_EQ(seenAt(boxB, "POST", "/jobs"), 0);
  EXPECT_EQ(pumps(), 1);
}

TEST_F(RenderControllerTest, AFailingEstimateSetsTheErrorAndSendsNothing) {
  test::FakeBridge boxA;
  NativeRenderConfiguration configuration = NativeRenderConfiguration().withDefaultGroup();
  configuration.servers = {bridgeServer("a", "Box A")};
  configuration.servers[0].address = boxA.address();
  configuration.dezeZerivEnabled = true;
  configuration.active = "server:a";
  studio->renderServers.persist(configuration);
  library();
  // With the real pump switched on, a pass made by mistake could reach Box A; the zero requests at
  // the end therefore carry weight.
  calls->realPump = true;
  platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
  CostAnchors::clear();
  const std::set<std::string> selected = {"take-0", "take-1"};
  studio->setSelectedTakeIDs(selected);
  // Only the take is set on this item. The model is left out, and that is what makes the estimate
  // fail.
  NativeRenderItem item;
  item.takeID = "take-0";
  const auto revision = studio->queueRevision();
  const auto lines = studio->activity().size();
  // DezeZeriv quotes its price for a chosen model only, and none was chosen.
  const auto queued =
      run(renders().enqueueRenders({item}, {}, std::string("server:") + NativeDezeZeriv::serverID));
  platform::UserDefaults::standard().remove("costs.confirmAbove");
  EXPECT_EQ(queued.failure, std::nullopt) << "the failure is shown, not thrown";
  EXPECT_EQ(queued.value, false);
  EXPECT_EQ(studio->error(), "Choose an DezeZeriv model in the Render dialog.");
  EXPECT_EQ(test::promptPanel(), nullptr) << "no price to ask about";
  EXPECT_TRUE(queueJobs(*engine(), json::object()).empty());
  EXPECT_EQ(studio->activity().size(), lines);
  EXPECT_EQ(studio->selectedTakeIDs(), selected);
  EXPECT_EQ(studio->queueRevision(), revision);
  EXPECT_EQ(pumps(), 0);
  EXPECT_EQ(boxA.requests(), 0);
}

// ---- One take's renders

TEST_F(RenderControllerTest, CancellingATakesRenders) {
  library();
  // A state without job ids: there is nothing to cancel, yet the revision still rises by one and
  // no line about the render queue is added.
  NativeTakeRenderState none;
  none.phase = NativeTakeRenderState::Phase::queued;
  auto before = studio->queueRevision();
  run(renders().cancelTakeRenders(none));
  EXPECT_EQ(studio->queueRevision(), before + 1);
  EXPECT_TRUE(studio->activity().back().find("render queue") == std::string::npos);

  insertJob({{"_id", "w1"}, {"status", "waiting"}, {"chapter", chapterA}, {"take", "take-1"}});
  NativeTakeRenderState queued;
  queued.phase = NativeTakeRenderState::Phase::queued;
  // "gone" matches no job and comes first. Its failure ends up in the studio's error, but the loop
  // goes on and w1 is still cancelled.
  queued.jobIDs = {"gone", "w1"};
  run(renders().cancelTakeRenders(queued));
  EXPECT_EQ(count("Removed the take from the render queue."), 1);
  ASSERT_TRUE(studio->error());
  EXPECT_FALSE(studio->error()->empty());
  EXPECT_EQ(queueJobs(*engine(), {{"_id", "w1"}}).front()["status"], "cancelled");

  insertJob({{"_id", "w2"}, {"status", "waiting"}, {"chapter", chapterA}, {"take", "take-2"}});
  // The phase alone picks the sentence. The job is waiting, as in the case before, but a rendering
  // phase gives "Cancelled" in place of "Removed".
  NativeTakeRenderState rendering;
  rendering.phase = NativeTakeRenderState::Phase::rendering;
  rendering.jobIDs = {"w2"};
  run(renders().cancelTakeRenders(rendering));
  EXPECT_EQ(count("Cancelled the take\u2019s render."), 1);
}

TEST_F(RenderControllerTest, SavingATakePrompt) {
  library();
  EXPECT_TRUE(run(renders().saveTakePrompt("take-1", "  A slow push in.  ")).value);
  EXPECT_EQ(count("Render prompt saved to the take."), 1);
  const auto lines = studio->activity().size();
  // A prompt of spaces only is refused like an empty one, so the length is judged after trimming.
  EXPECT_EQ(run(renders().saveTakePrompt("take-1", "   ")).failure,
            "Provide a render prompt up to 40,000 characters.");
  EXPECT_EQ(studio->activity().size(), lines) << "a refusal records nothing";
}

TEST_F(RenderControllerTest, SavingATakePromptReloadsTheWindowAndTheScenes) {
  library();
  // The window is loaded before the spies are set up, so they count only the signals that come
  // from saving the prompt.
  ASSERT_TRUE(run(studio->loadTakes()).value);
  // The chapter's framing changes behind the studio's back; only a reload of the scenes shows it.
  setVellumbrights(*engine(), chapterA, NativeFrameMode::firstLast, false);
  // Confirms that the studio still shows the old framing; otherwise the later check could pass
  // without any reload.
  ASSERT_NE(studio->sceneMap().frameMode, NativeFrameMode::firstLast);
  QSignalSpy takes(studio.get(), &StudioModel::takesChanged);
  QSignalSpy scenes(studio.get(), &StudioModel::sceneMapChanged);
  // Reads the prompt from the studio's loaded window, not from the engine, so a new text appears
  // here only after the window was read again.
  const auto promptOf = [&](const std::string& id) {
    for (const Take& take : studio->takes())
      if (take.id == id) return take.videoPrompt;
    return std::optional<std::string>();
  };

  ASSERT_TRUE(run(renders().saveTakePrompt("take-1", "A slow push in.")).value);
  EXPECT_EQ(promptOf("take-1"), std::optional<std::string>("A slow push in.")) << "the window was read again";
  EXPECT_GE(takes.count(), 1);
  EXPECT_EQ(studio->sceneMap().frameMode, NativeFrameMode::firstLast) << "the scenes were read again";
  EXPECT_EQ(scenes.count(), 1);

  // A refused prompt reloads nothing.
  setVellumbrights(*engine(), chapterA, NativeFrameMode::single, false);
  takes.clear();
  scenes.clear();
  EXPECT_TRUE(run(renders().saveTakePrompt("take-1", "   ")).failure);
  // Gives a late signal the chance to arrive before the zero counts are checked.
  test::processPendingEvents();
  EXPECT_EQ(takes.count(), 0);
  EXPECT_EQ(scenes.count(), 0);
  EXPECT_EQ(studio->sceneMap().frameMode, NativeFrameMode::firstLast);
}

TEST_F(RenderControllerTest, NoChapterEmptiesTheRenderStatesWithoutAskingTheEngine) {
  library();
  insertJob({{"_id", "w1"}, {"status", "waiting"}, {"chapter", chapterA}, {"take", "take-1"}, {"createdAt", 1.0}});
  run(renders().refreshTakeRenderStates());
  ASSERT_EQ(renders().takeRenderStates().size(), 1u);
  studio->setSelectedChapterID(std::nullopt);
  QThreadPool* pool = studio->pools().shortCalls;
  // Changing the selection may start short calls of its own. They are drained first, so none of
  // them is waiting for the engine or writing states once the lock below is held.
  ASSERT_TRUE(eventually([&] {
    test::processPendingEvents();
    return pool->activeThreadCount() == 0;
  }));
  QSignalSpy states(studio.get(), &StudioModel::renderStatesChanged);
  // Held here, the engine would keep any read waiting, so the refresh could not finish.
  auto held = engine()->serialise();
  EXPECT_TRUE(run(renders().refreshTakeRenderStates()).value);
  EXPECT_TRUE(renders().takeRenderStates().empty());
  // The first refresh clears one stored state and signals once; the second finds the map already
  // empty and stays silent.
  EXPECT_EQ(states.count(), 1);
  EXPECT_TRUE(run(renders().refreshTakeRenderStates()).value);
  EXPECT_EQ(states.count(), 1) << "already empty, nothing written";
}

// ---- The scheduler on the session clock

TEST_F(RenderControllerTest, TheLoopsRunOnTheirPeriodsAfterTheReadyStep) {
  library();
  EXPECT_EQ(pumps(), 0);
  // Stops just short of the five-second period. The further 0.1 completes it, which shows that the
  // first pump comes after a full period and not at the start.
  timers->advance(4.9);
  test::processPendingEvents();
  EXPECT_EQ(pumps(), 0);
  timers->advance(0.1);
  ASSERT_TRUE(eventually([&] { return pumps() == 1; }));
  EXPECT_EQ(calls->polls, 0);
  // The loops must be asleep again before time moves on. An advance made earlier could miss a loop
  // that has not yet set its next wake-up.
  ASSERT_TRUE(eventually([&] { return timers->sleepers() >= 3; }));
  timers->advance(5);
  // After ten seconds in all there have been two pumps but one poll, so the poll runs at half the
  // pump's rate.
  ASSERT_TRUE(eventually([&] { return pumps() == 2 && calls->polls == 1; }));
}

TEST_F(RenderControllerTest, AFailingPumpIsReportedOnceAndSkipsTheRestOfThePass) {
  library();
  calls->pumpFailure = "The library is not answering.";
  const auto before = studio->queueRevision();
  // The same failure happens on three passes in a row, yet the activity shows its line once.
  for (int pass = 1; pass <= 3; ++pass) {
    ASSERT_TRUE(eventually([&] { return timers->sleepers() >= 3; }));
    timers->advance(5);
    ASSERT_TRUE(eventually([&] { return pumps() == pass; }));
  }
  ASSERT_TRUE(eventually([&] { return count("Render scheduler will retry: The library is not answering.") == 1; }));
  // The failure leaves the pass before the step that raises the revision, so the number has not
  // moved after three passes.
  EXPECT_EQ(studio->queueRevision(), before);
}

TEST_F(RenderControllerTest, APassRefreshesStatesAndReloadsOnlyAfterACompletedRender) {
  library();
  insertJob({{"_id", "w1"}, {"status", "waiting"}, {"chapter", chapterA}, {"take", "take-1"}, {"createdAt", 1.0}});
  QSignalSpy takes(studio.get(), &StudioModel::takesChanged);
  QSignalSpy states(studio.get(), &StudioModel::renderStatesChanged);
  const auto before = studio->queueRevision();
  // The scripted pump answers false. The pass still raises the revision and picks up the state of
  // the inserted job, but does not read the takes again.
  timers->advance(5);
  ASSERT_TRUE(eventually([&] { return studio->queueRevision() == before + 1 && states.count() == 1; }));
  EXPECT_EQ(renders().takeRenderStates().count("take-1"), 1u);
  EXPECT_EQ(takes.count(), 0) << "no completed render, no reload";

  // From now on the pump reports a completed render, so the next pass must reload the takes as
  // well.
  calls->pumpAnswer = true;
  ASSERT_TRUE(eventually([&] { return timers->sleepers() >= 3; }));
  timers->advance(5);
  ASSERT_TRUE(eventually([&] { return studio->queueRevision() == before + 2 && takes.count() >= 1; }));
  EXPECT_EQ(states.count(), 1) << "unchanged states are not written";

  studio->setSelectedChapterID(std::nullopt);
  run(renders().refreshTakeRenderStates());
  EXPECT_TRUE(renders().takeRenderStates().empty());
}

TEST_F(RenderControllerTest, AStopAndAnImmediateStartLeaveOneScheduler) {
  library();
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  ASSERT_TRUE(startEngine());
  studio->setSelectedChapterID(chapterA);
  // Taken after the restart, so that pumps from the first run do not enter the sums.
  const int before = pumps();
  timers->advance(5);
  ASSERT_TRUE(eventually([&] { return pumps() == before + 1; }));
  ASSERT_TRUE(eventually([&] { return timers->sleepers() >= 3; }));
  timers->advance(5);
  // Had the old scheduler survived the stop, each five seconds would bring two pumps and the total
  // would pass before + 2.
  ASSERT_TRUE(eventually([&] { return pumps() == before + 2; }));
  // An extra pump from a second scheduler might still be pending, so events are handled once more
  // before the exact count.
  test::processPendingEvents();
  EXPECT_EQ(pumps(), before + 2);
}

// ---- Stalled servers

TEST_F(RenderControllerTest, AStalledBridgeServerIsDisabledForReview) {
  NativeRenderConfiguration configuration = NativeRenderConfiguration().withDefaultGroup();
  configuration.servers = {bridgeServer("a", "Box A"), bridgeServer("b", "Box B")};
  configuration.active = "server:a";
  studio->renderServers.persist(configuration);
  library();
  // The records are written straight into the engine's settings, keyed by server id. "ghost"
  // belongs to no configured server, so it must be dropped without a line or a problem.
  setRenderSetting(*engine(), {{"stalledServers",
                                {{"a", {{"at", 10.0}, {"title", "Take 3"}, {"minutes", 52}}},
                                 {"ghost", {{"at", 11.0}, {"title", "Take 9"}, {"minutes", 50}}}}}});
  run(renders().stalled().handleStalledServers(engine()));

  const std::string sentence =
      "\u201cTake 3\u201d ran 52 minutes on Box A, past the 45-minute limit, so its jobs went back to the queue.";
  EXPECT_EQ(count(sentence + " Box A was disabled for review."), 1);
  EXPECT_EQ(studio->serverProblem(),
            sentence + "\n\nBox A has been disabled and marked for review. Check the server, then re-enable it in "
                       "Settings \u2192 Render Servers to keep using it.");
  // Read from the stored defaults and not from the studio's copy, which proves that the change was
  // saved.
  const auto stored = platform::UserDefaults::standard()
                          .value(NativeRenderConfiguration::settingKey)
                          ->get<NativeRenderConfiguration>();
  EXPECT_FALSE(stored.servers[0].enabled);
  ASSERT_TRUE(stored.servers[0].reviewReason);
  // Only the start and the ending sentence of the reason are checked; whatever stands between them
  // is left open.
  EXPECT_EQ(stored.servers[0].reviewReason->rfind("Disabled ", 0), 0u);
  EXPECT_NE(stored.servers[0].reviewReason->find(": " + sentence), std::string::npos);
  // The disabled server was the default, so the default moves on to Box B, which is still enabled.
  EXPECT_EQ(stored.active, "server:b");
  EXPECT_TRUE(stalledRenderServers(*engine()).empty()) << "both records resolved, the unknown one silently";
  EXPECT_EQ(count("\u201cTake 9\u201d"), 0);
}

TEST_F(RenderControllerTest, TwoStalledServersAreBothDisabled) {
  NativeRenderConfiguration configuration = NativeRenderConfiguration().withDefaultGroup();
  configuration.servers = {bridgeServer("a", "Box A"), bridgeServer("b", "Box B"), bridgeServer("c", "Box C")};
  configuration.active = "group:Group1";
  studio->renderServers.persist(configuration);
  library();
  setRenderSetting(*engine(), {{"stalledServers",
                                {{"a", {{"at", 10.0}, {"title", "Take 1"}, {"minutes", 46}}},
                                 {"b", {{"at", 11.0}, {"title", "Take 2"}, {"minutes", 47}}}}}});
  // Both records are handled in one call. Each one saves the configuration, so the second save
  // must build on the result of the first.
  run(renders().stalled().handleStalledServers(engine()));
  const auto& stored = studio->renderServers.configuration();
  EXPECT_FALSE(stored.servers[0].enabled) << "the second save keeps the first change";
  EXPECT_FALSE(stored.servers[1].enabled);
  EXPECT_TRUE(stored.servers[2].enabled);
  ASSERT_TRUE(studio->serverProblem());
  // One problem is shown at a time. After both records it is the one for Take 2, whose sentence
  // opens the text.
  EXPECT_EQ(studio->serverProblem()->find("\u201cTake 2\u201d"), 0u);
}

TEST_F(RenderControllerTest, AStalledRentedServerRetriesItsDeletion) {
  NativeRenderConfiguration configuration = NativeRenderConfiguration().withDefaultGroup();
  NativeRenderServer rented = bridgeServer("v", "Vast 4242", "Group1");
  // The instance id marks the server as rented. Such a server is not disabled for review; its
  // deletion is tried instead.
  rented.vastInstanceID = 4242;
  configuration.servers = {rented};
  studio->renderServers.persist(configuration);
  library();
  setRenderSetting(*engine(), {{"stalledServers", {{"v", {{"at", 10.0}, {"title", "Take 1"}, {"minutes", 50}}}}}});
  for (int pass = 1; pass <= 3; ++pass) {
    ASSERT_TRUE(eventually([&] { return timers->sleepers() >= 3; }));
    timers->advance(5);
    // Waiting for the handler as well as the pump makes sure that each pass has finished its own
    // deletion attempt before the next one starts.
    ASSERT_TRUE(eventually([&] { return pumps() == pass && !renders().stalled().handling(); }));
    test::processPendingEvents();
  }
  // Three attempts fail the same way but leave a single line, as with the failing pump.
  ASSERT_TRUE(eventually([&] {
    return count("Deleting stalled Vast server 4242 will retry: GPU server rental is not built yet.") == 1;
  }));
  EXPECT_EQ(stalledRenderServers(*engine()).size(), 1u) << "the record stays for the next pass";
  // A failed deletion changes nothing in the configuration: the server stays listed and enabled
  // until an attempt succeeds.
  EXPECT_EQ(studio->renderServers.configuration(), configuration);
}

// ---- The rental client's send

TEST(VastDefaultSendTest, RepliesOutsideTwoHundredsFailWithTheKeyRedacted) {
  test::LoopbackHttpServer server;
  // A 204 has no body. It still lies within the two hundreds, so the send returns an empty string
  // and does not fail.
  server.server().Get("/empty", [](const httplib::Request&, httplib::Response& reply) { reply.status = 204; });
  server.server().Get("/bad", [](const httplib::Request&, httplib::Response& reply) {
    reply.status = 400;
    reply.set_content(R"({"error":"bad key SECRET123"})", "application/json");
  });
  server.start();
  platform::HttpRequest empty;
  empty.url = server.url("/empty");
  empty.direct = true;
  EXPECT_EQ(vastDefaultSend(empty), "");

  platform::HttpRequest bad;
  bad.url = server.url("/bad");
  bad.direct = true;
  // The reply repeats the bare key without "Bearer", so the redaction has to match the key itself
  // and not just the whole header value.
  bad.headers = {{"Authorization", "Bearer SECRET123"}};
  try {
    vastDefaultSend(bad);
    ADD_FAILURE() << "a 400 must fail";
  } catch (const NativeFailure& failure) {
    EXPECT_NE(failure.message.find("(HTTP 400)"), std::string::npos) << failure.message;
    EXPECT_EQ(failure.message.find("SECRET123"), std::string::npos) << failure.message;
  }
}

TEST(VastDefaultSendTest, OnlyTwoHundredsGiveTheBody) {
  struct Case {
    long status;
    std::string body;
    std::optional<std::string> failure;  // a part of the sentence
  };
  const std::string body = R"({"instances":[]})";
  // 199 against 200 and 299 against 300 pin both edges of the accepted range. Two failing replies
  // repeat the key, one in JSON and one in plain text. Status 0, meaning no usable HTTP reply, has
  // a sentence of its own without a code.
  for (const Case& c : std::vector<Case>{{200, body, std::nullopt},
                                         {299, body, std::nullopt},
                                         {204, "", std::nullopt},
                                         {199, body, "(HTTP 199)"},
                                         {300, body, "(HTTP 300)"},
                                         {400, R"({"error":"bad key SECRET123"})", "(HTTP 400)"},
                                         {500, "Bearer SECRET123 rejected", "(HTTP 500)"},
                                         {0, "", "Vast returned an invalid HTTP response."}}) {
    SCOPED_TRACE(c.status);
    platform::HttpRequest request;
    request.method = "DELETE";
    request.url = "https://console.vast.example/api/v0/instances/4242/";
    request.headers = {{"Authorization", "Bearer SECRET123"}};
    std::vector<platform::HttpRequest> sent;
    const platform::HttpSend send = [&](const platform::HttpRequest& out) {
      sent.push_back(out);
      platform::HttpResponse reply;
      reply.status = c.status;
      reply.body = c.body;
      return reply;
    };
    try {
      EXPECT_EQ(vastDefaultSend(request, send), c.body);
      // A send that returns normally where a failure was expected has to be caught here, because
      // the handler below would not run.
      EXPECT_FALSE(c.failure) << "should have failed";
    } catch (const NativeFailure& failure) {
      ASSERT_TRUE(c.failure) << failure.message;
      EXPECT_NE(failure.message.find(*c.failure), std::string::npos) << failure.message;
      EXPECT_EQ(failure.message.find("SECRET123"), std::string::npos) << failure.message;
    }
    // This holds for the failing replies too: even after a 500 the request is not repeated.
    ASSERT_EQ(sent.size(), 1u) << "sent once, never again";
    EXPECT_EQ(sent.front().url, request.url);
  }
}

TEST(VastDefaultSendTest, AnAnswerThatIsNotHttpIsAnInvalidResponse) {
  test::ClosingServer peer("NOT HTTP AT ALL\r\n\r\n");
  platform::HttpRequest request;
  request.url = peer.base() + "/api/v0/instances/";
  request.direct = true;
  try {
    vastDefaultSend(request);
    ADD_FAILURE() << "an answer that is not HTTP must fail";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.message, "Vast returned an invalid HTTP response.");
  }
}

}  // namespace
}  // namespace vb
