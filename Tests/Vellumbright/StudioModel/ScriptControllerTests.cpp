// Script runs from the studio: a spoken chapter of a real library in a temporary folder, its
// speech and text models on loopback, the cost question answered through its panel.
#include "Vellumbright/StudioModel/ScriptController.hpp"

#include <condition_variable>
#include <mutex>

#include <QLabel>
#include <QThreadPool>
#include <QToolButton>
#include <nlohmann/json.hpp>

#include "ScriptRunSupport.hpp"
#include "Platform/Http.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "Vellumbright/StudioModel/VideoExports.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TakeWindows.hpp"
#include "VellumbrightCore/ScriptPipeline/ChapterModelFake.hpp"
#include "VellumbrightCore/ScriptPipeline/SpokenRecording.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::eventually;
using Outcome = ScriptController::ScriptOutcome;

using test::cancelControl;
using test::continueControl;
// Serves both as the outcome's message and as the activity line, so count(ready) tells how many
// runs were completed.
const std::string ready = "Script and character links ready. Review the takes before rendering.";
const std::string chapterC = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
const std::string chapterD = "6b7c8d9e-0f1a-4b2c-9d3e-4f5a6b7c8d9e";
// No test saves a chapter under this ID; it stands for one that the library cannot find.
const std::string missing = "7c8d9e0f-1a2b-4c3d-8e4f-5a6b7c8d9e0f";

}  // namespace

// GoogleTest finds PrintTo through the namespace of the printed type. Both overloads therefore
// stand in vb itself, between two unnamed namespaces, and failed comparisons show the stage and
// message.
void PrintTo(const NativeScriptProgress& p, std::ostream* out) { *out << "{" << p.stage << ", " << p.message << "}"; }
void PrintTo(const ScriptController::ScriptOutcome& o, std::ostream* out) {
  *out << "{" << o.message << ", " << (o.failed ? "failed" : "ok") << ", " << o.stage << "}";
}

namespace {

// A free function with parameters taken by value: the coroutine's frame holds its own copies, so
// the counter, the engine and the ID stay alive across a suspension. A coroutine lambda would
// depend on its captures outliving the call.
QCoro::Task<NativeTakeWindow> countedLoad(std::shared_ptr<int> loads, std::shared_ptr<NativeEngine> engine,
                                          std::string chapterID, std::int64_t offset, std::int64_t limit) {
  // Counted before the engine is looked at, so a load asked for without an engine counts too and
  // yields an empty window.
  ++*loads;
  if (!engine) co_return NativeTakeWindow{};
  co_return takeWindow(*engine, chapterID, offset, limit);
}

using test::finish;

// Adds a counter of take loads to the script run fixture, so that tests can tell a reload of the
// takes from one of the chapter list alone. Tests call library() for a connected library, start a
// run through the controller, answer its cost question, and read the job while it runs and the
// outcome once it has ended.
class ScriptControllerTest : public test::ScriptRunFixture {
 protected:
  void SetUp() override {
    // Set before the base SetUp(), so the loader is there when the studio is built. The studio and
    // its engine are looked up only when a load is made, so neither has to exist yet.
    takeWindowLoader = [this](std::string chapterID, std::int64_t offset, std::int64_t limit) {
      return countedLoad(loads, studio->session().engine(), std::move(chapterID), offset, limit);
    };
    test::ScriptRunFixture::SetUp();
  }

  std::shared_ptr<int> loads = std::make_shared<int>(0);
};

// ---- Starting

TEST_F(ScriptControllerTest, TheFirstStageFollowsTheChapterAndASecondStartChangesNothing) {
  {
    // A second engine writes the chapters into the same media root and is closed before library()
    // is called, so the studio finds them already saved.
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    // The second argument is the number of takes, and it separates the two script chapters: none
    // here, two in the one below. Both have the source mode "script".
    auto script = test::chapterDocument(chapterC, 0, "Script");
    script["sourceMode"] = "script";
    script["bookId"] = book;
    save(writer, script, 0);
    auto written = test::chapterDocument(chapterD, 2, "Written");
    written["sourceMode"] = "script";
    written["bookId"] = book;
    save(writer, written, 0);
    writer.close();
  }
  library();
  struct Case {
    std::string name;
    std::string chapterID;
    std::string stage;
  };
  // Only a script chapter without takes begins at "breakdown". One with takes, a recorded one and
  // one missing from the list all begin at "transcription".
  const std::vector<Case> cases = {{"a script chapter without takes", chapterC, "breakdown"},
                                   {"a script chapter with takes", chapterD, "transcription"},
                                   {"a recorded chapter", test::chapterA, "transcription"},
                                   {"a chapter not in the list", missing, "transcription"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first value is the one shown first; a run whose estimate fails at once may be over
    // before generateScript returns.
    std::optional<NativeScriptProgress> shown;
    // Connected before the start, since the first value may be replaced or removed before
    // generateScript() returns. Later signals leave shown as it is.
    auto watch = QObject::connect(&scripts(), &ScriptController::scriptJobsChanged, &scripts(), [&] {
      const auto job = scripts().scriptJobs().find(c.chapterID);
      if (!shown && job != scripts().scriptJobs().end()) shown = job->second;
    });
    scripts().generateScript(c.chapterID);
    // The handler holds references to shown and to the case, so it is cut off before this pass of
    // the loop ends.
    QObject::disconnect(watch);
    const auto first = value(c.stage, "Starting chapter analysis\u2026");
    EXPECT_EQ(shown, first);
    EXPECT_EQ(scripts().scriptModal(), ScriptController::ScriptModal{c.chapterID});
    // Cleared so that the second start below can be seen not to ask for the window again.
    scripts().setScriptModal(std::nullopt);
    if (scripts().scriptJobs().count(c.chapterID) > 0) {
      EXPECT_TRUE(studio->busy());
      scripts().generateScript(c.chapterID);
      EXPECT_EQ(scripts().scriptJobs().at(c.chapterID), first);
      EXPECT_EQ(scripts().scriptModal(), std::nullopt) << "a second start asks for no window";
    }
    // A run whose estimate fails asks nothing.
    ASSERT_TRUE(eventually([&] { return test::promptPanel() != nullptr || scripts().scriptJobs().empty(); }));
    if (test::promptPanel()) test::click(test::promptPanel(), cancelControl);
    ASSERT_TRUE(ended(c.chapterID));
    // A second run that had been started by mistake gets time to put up its question before the
    // check below.
    settle();
    // One run only: no second question follows the first.
    EXPECT_EQ(test::promptPanel(), nullptr);
    ASSERT_EQ(scripts().scriptOutcomes().count(c.chapterID), 1u);
    // Declining and a failed estimate end alike: marked as failed, with the same message and the
    // stage the run began at. That is why one expectation serves all four cases, including the one
    // that asks nothing.
    EXPECT_EQ(scripts().scriptOutcomes().at(c.chapterID),
              (Outcome{"Cancelled before anything was sent.", true, c.stage}));
  }
  // The chapter that is not there fails its estimate: the sentence goes to the error line.
  EXPECT_TRUE(studio->error().has_value());
  // Checked after the whole loop, so it covers all four runs: not one reached a model.
  EXPECT_TRUE(model.counts().empty());
  EXPECT_FALSE(studio->busy());
}

// library() is not called here, so the studio has no connected engine.
TEST_F(ScriptControllerTest, NothingStartsWithoutAConnectedEngine) {
  scripts().generateScript(test::chapterA);
  EXPECT_TRUE(scripts().scriptJobs().empty());
  studio->setPendingScriptChapter(std::string(test::chapterA));
  ASSERT_TRUE(finish(scripts().beginPendingScript()));
  // The pending chapter is kept, so it can still be started once there is an engine.
  EXPECT_EQ(studio->pendingScriptChapter(), std::optional<std::string>(test::chapterA));
  // An empty list means that the user chose to import nothing, which differs from having no choice
  // at all. The choice is used up below even though no run can start.
  scripts().setCastImportChoice(std::vector<NativeCastImportItem>{});
  ASSERT_TRUE(finish(scripts().finishCastImport(test::chapterA)));
  EXPECT_TRUE(scripts().scriptJobs().empty());
  EXPECT_EQ(scripts().castImportChoice(), std::nullopt);
  scripts().stopScript(test::chapterA);
  EXPECT_TRUE(scripts().scriptJobs().empty());
  EXPECT_TRUE(scripts().scriptOutcomes().empty());
}

// ---- Declined and approved

TEST_F(ScriptControllerTest, ADeclinedQuestionSendsNothingAndAnApprovedRunEndsWithTheSummary) {
  library();
  studio->setSelectedChapterID(std::string(test::chapterA));
  // Selecting the chapter sets off loads; they finish first, so that the log's length and the
  // later comparison concern the run alone.
  settle();
  const auto lines = studio->activity().size();
  scripts().generateScript(test::chapterA);
  answer(cancelControl);
  ASSERT_TRUE(ended(test::chapterA));
  EXPECT_EQ(scripts().scriptOutcomes().at(test::chapterA),
            (Outcome{"Cancelled before anything was sent.", true, "transcription"}));
  EXPECT_EQ(studio->activity().size(), lines);
  EXPECT_TRUE(scripts().scriptJobs().empty());
  EXPECT_TRUE(model.counts().empty());
  // The text after the check is evaluated only when the check fails, and then there is an error to
  // read.
  EXPECT_FALSE(studio->error()) << *studio->error();

  // Approved, the selected chapter runs to its summary; its cast and storyboard views reload.
  const auto cast = studio->castRevision();
  const auto storyboard = studio->storyboardRevision();
  scripts().generateScript(test::chapterA);
  // Read before any event is handled, so the old outcome must go during the call itself and not
  // when the new run ends.
  EXPECT_EQ(scripts().scriptOutcomes().count(test::chapterA), 0u) << "a new run clears the last outcome";
  answer(continueControl);
  ASSERT_TRUE(ended(test::chapterA));
  EXPECT_FALSE(studio->error()) << *studio->error();
  EXPECT_EQ(scripts().scriptOutcomes().at(test::chapterA), (Outcome{ready, false, "complete"}));
  // Exactly one, as the declined run before it wrote no line.
  EXPECT_EQ(count(ready), 1);
  EXPECT_EQ(model.counts()["chapter_script"], 1);
  const auto chapter = studio->selectedChapter();
  ASSERT_TRUE(chapter);
  EXPECT_EQ(chapter->shots, 4);
  // One step for the whole run: these views reload once at its end, not with each piece of
  // progress.
  EXPECT_EQ(studio->castRevision(), cast + 1);
  EXPECT_EQ(studio->storyboardRevision(), storyboard + 1);
  // The end of the run does not wait for the takes to be read, so their load gets time to finish
  // before they are counted.
  settle();
  EXPECT_EQ(studio->takes().size(), 4u);

  // Chapter B is not selected: the lists reload, the cast and storyboard views are left alone.
  scripts().generateScript(test::chapterB);
  answer(continueControl);
  ASSERT_TRUE(ended(test::chapterB));
  EXPECT_EQ(scripts().scriptOutcomes().at(test::chapterB), (Outcome{ready, false, "complete"}));
  bool listed = false;
  // Found in the list rather than through the selection, which is still chapter A.
  for (const auto& c : studio->chapters()) listed = listed || (c.id == test::chapterB && c.shots == 4);
  EXPECT_TRUE(listed);
  EXPECT_EQ(studio->castRevision(), cast + 1);
  EXPECT_EQ(studio->storyboardRevision(), storyboard + 1);
  EXPECT_FALSE(studio->busy());
}

// ---- Stopping

TEST_F(ScriptControllerTest, AStopWaitsForTheCurrentStepAndKeepsItsMessage) {
  library();
  // The model keeps back its reply to the request of this name until release(), so the run stands
  // still at a known step. It has to be set before the run starts.
  hold->name = "chapter_script";
  std::vector<NativeScriptProgress> seen;
  QObject::connect(&scripts(), &ScriptController::scriptJobsChanged, &scripts(), [&] {
    const auto job = scripts().scriptJobs().find(test::chapterA);
    // Equal values in a row are kept once, so the length of seen counts changes of the job and not
    // signals.
    if (job != scripts().scriptJobs().end() && (seen.empty() || !(seen.back() == job->second))) seen.push_back(job->second);
  });
  scripts().generateScript(test::chapterA);
  answer(continueControl);
  ASSERT_TRUE(eventually([&] { return hold->hasArrived(); }, 30000));
  // Lets progress already on its way arrive, so the stage read next is the one the stop will find.
  settle();
  // The stop changes the message but keeps the stage, and the outcome at the end reports that
  // stage too.
  const std::string stage = scripts().scriptJobs().at(test::chapterA).stage;
  scripts().stopScript(test::chapterA);
  const auto stopping = value(stage, "Stopping after the current step\u2026");
  EXPECT_EQ(scripts().scriptJobs().at(test::chapterA), stopping);
  // The stop message is already in seen at this point, so an unchanged length at the end means
  // that nothing came after it.
  const std::size_t stoppedAt = seen.size();
  // A value the run reports meanwhile is dropped.
  ASSERT_TRUE(finish(scripts().scriptProgress(test::chapterA, value("planning", "Found 4 takes."))));
  EXPECT_EQ(scripts().scriptJobs().at(test::chapterA), stopping);
  hold->release();
  ASSERT_TRUE(ended(test::chapterA));
  ASSERT_EQ(seen.size(), stoppedAt) << "no later value replaced the stop message";
  EXPECT_EQ(seen.back(), stopping);
  EXPECT_EQ(scripts().scriptOutcomes().at(test::chapterA),
            (Outcome{"Stopped. Completed work is saved; resume whenever you are ready.", true, stage}));
  EXPECT_EQ(count("Script generation stopped. Completed work is saved."), 1);
  EXPECT_EQ(model.counts().count("selected_take_revisions"), 0u) << "the step after the stop never began";
  EXPECT_TRUE(studio->isConnected());

  // Stopping a chapter with no run does nothing.
  scripts().stopScript(test::chapterB);
  EXPECT_TRUE(scripts().scriptJobs().empty());
  EXPECT_EQ(scripts().scriptOutcomes().count(test::chapterB), 0u);

  // Resumed, the run picks up where it stopped.
  model.forget();
  scripts().generateScript(test::chapterA);
  answer(continueControl);
  ASSERT_TRUE(ended(test::chapterA));
  EXPECT_EQ(scripts().scriptOutcomes().at(test::chapterA), (Outcome{ready, false, "complete"}));
  EXPECT_EQ(model.counts().count("transcription"), 0u);
}

TEST_F(ScriptControllerTest, ARunEndingAfterALostConnectionStopsTheEngine) {
  library();
  hold->name = "chapter_script";
  scripts().generateScript(test::chapterA);
  answer(continueControl);
  ASSERT_TRUE(eventually([&] { return hold->hasArrived(); }, 30000));
  // The connection is lost while a model request is still open, so the session cannot close at
  // once.
  studio->session().loseConnection("The SQLite library stopped answering.");
  settle();
  EXPECT_TRUE(studio->isRunning()) << "the run holds the session open";
  hold->release();
  ASSERT_TRUE(ended(test::chapterA));
  // The engine stops only after the run has ended, so this is waited for separately. The run
  // itself still ends as a success.
  EXPECT_TRUE(eventually([&] { return !studio->isRunning(); }));
  EXPECT_EQ(scripts().scriptOutcomes().at(test::chapterA), (Outcome{ready, false, "complete"}));
}

// ---- Progress

TEST_F(ScriptControllerTest, ProgressReloadsTheChaptersAndTheTakesOnlyWhenTheCountChanged) {
  library();
  studio->setSelectedChapterID(std::string(test::chapterA));
  // Holding the first model step keeps the job of chapter A open, and progress is taken only for a
  // chapter that has a job.
  hold->name = "transcription";
  scripts().generateScript(test::chapterA);
  answer(continueControl);
  ASSERT_TRUE(eventually([&] { return hold->hasArrived(); }, 30000));
  settle();
  // The list as the library really has it. The cases below put a false list in its place, and only
  // a reload can bring this one back.
  const std::vector<Chapter> listed = studio->chapters();
  std::vector<Chapter> withoutA, withThree;
  for (Chapter c : listed) {
    if (c.id != test::chapterA) withoutA.push_back(c);
    // A count the library does not have, so reading the chapters again shows a change.
    if (c.id == test::chapterA) c.shots = 3;
    withThree.push_back(c);
  }
  std::vector<Chapter> empty;
  struct Case {
    std::string name;
    std::vector<Chapter> before;
    std::string chapterID;
    bool reloaded;  // the chapters are read again
    int loads;      // take loads
  };
  // Takes are loaded only when the count differs from the list held before; a chapter that was not
  // in that list counts as changed. A report for a chapter without a run is dropped before
  // anything is read.
  const std::vector<Case> cases = {
      {"the same take count", listed, test::chapterA, true, 0},
      {"the chapter newly listed", withoutA, test::chapterA, true, 1},
      {"another take count", withThree, test::chapterA, true, 1},
      {"a chapter without a run", empty, test::chapterB, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    studio->setChapters(c.before);
    // Cases compare the difference from this mark, so loads made by earlier ones do not matter.
    const int before = *loads;
    // The case's name makes each message different, so a value left over from the case before
    // cannot pass for this one.
    const auto progress = value("transcription", "Transcribing " + c.name + "\u2026");
    ASSERT_TRUE(finish(scripts().scriptProgress(c.chapterID, progress)));
    settle();
    // In the last case the list was emptied and stays empty, which differs from the real one, so
    // false is expected on both sides.
    EXPECT_EQ(studio->chapters() == listed, c.reloaded);
    EXPECT_EQ(*loads - before, c.loads);
    if (c.chapterID == test::chapterA) {
      EXPECT_EQ(scripts().scriptJobs().at(test::chapterA), progress);
    }
    EXPECT_EQ(scripts().scriptJobs().count(test::chapterB), 0u);
  }
  // Not selected, the chapter's new take count reloads no takes.
  studio->setSelectedChapterID(std::string(test::chapterB));
  // Selecting chapter B loads its takes. That load has to be over before the mark below is taken,
  // or it would be counted against the progress report.
  settle();
  studio->setChapters(withThree);
  const int before = *loads;
  ASSERT_TRUE(finish(scripts().scriptProgress(test::chapterA, value("transcription", "Again."))));
  EXPECT_EQ(studio->chapters(), listed);
  EXPECT_EQ(*loads, before);
  // With the reply let go the run can end before the studio is taken down.
  hold->release();
  EXPECT_TRUE(ended(test::chapterA));
}

// ---- The first run's cast import

TEST_F(ScriptControllerTest, TheCastOfEarlierChaptersIsOfferedBeforeTheFirstRun) {
  // One chapter for each case, because an import changes what its chapter can still be offered.
  const std::vector<std::string> fresh = {chapterC, chapterD, "8d9e0f1a-2b3c-4d4e-9f5a-6b7c8d9e0f1a",
                                          "9e0f1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b"};
  {
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    LoadedChapter a = load(writer, test::chapterA);
    // One character and one object in chapter A make up the whole offer: the later chapters of the
    // same book get exactly these two items.
    a.project["characters"] = json::array({{{"name", "Ann"}, {"description", "The captain."}}});
    a.project["objects"] = json::array({{{"name", "Bo"}, {"description", "A small boat."}}});
    save(writer, a.project, a.revision);
    for (const auto& id : fresh) spoken(writer, id);
    writer.close();
  }
  library();

  struct Case {
    std::string name;
    // Takes the place of the user in the import window: it gets the offered items and returns the
    // chosen ones.
    std::function<std::vector<NativeCastImportItem>(const std::vector<NativeCastImportItem>&)> choose;
    std::optional<std::string> line;
    std::optional<std::string> error;
  };
  // The sentence follows the number of items, two being "characters and objects" and one
  // "character and object". Choosing none writes no line but still starts the run. The same item
  // twice is refused as a whole, and no run starts.
  const std::vector<Case> cases = {
      {"both", [](const auto& items) { return items; },
       "Imported 2 characters and objects from earlier chapters.", std::nullopt},
      {"one", [](const auto& items) { return std::vector<NativeCastImportItem>{items.front()}; },
       "Imported 1 character and object from earlier chapters.", std::nullopt},
      {"none", [](const auto&) { return std::vector<NativeCastImportItem>{}; }, std::nullopt, std::nullopt},
      {"the same one twice", [](const auto& items) { return std::vector<NativeCastImportItem>{items[0], items[0]}; },
       std::nullopt,
       "Import failed: Choose one source for each character or object. Script generation was not started."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& chapterID = fresh[i];
    SCOPED_TRACE(c.name);
    // An earlier error would otherwise be taken for this case's, as a case without one expects the
    // error line to be empty.
    studio->setError(std::nullopt);
    studio->setPendingScriptChapter(chapterID);
    ASSERT_TRUE(finish(scripts().beginPendingScript()));
    // Used up as soon as the offer is made; from here on the chapter travels with the import
    // request.
    EXPECT_EQ(studio->pendingScriptChapter(), std::nullopt);
    EXPECT_TRUE(scripts().scriptJobs().empty()) << "the offer comes first";
    const auto request = scripts().castImportRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id, chapterID);
    EXPECT_EQ(request->book, "Dune");
    ASSERT_EQ(request->items.size(), 2u);
    EXPECT_EQ(request->items[0].name, "Ann");
    EXPECT_EQ(request->items[0].kind, "character");
    EXPECT_EQ(request->items[1].name, "Bo");
    scripts().setCastImportRequest(std::nullopt);  // the offer closes
    const auto lines = studio->activity().size();
    // The choice has to be set before finishCastImport(), which uses it and clears it, whether or
    // not the import succeeds.
    scripts().setCastImportChoice(c.choose(request->items));
    ASSERT_TRUE(finish(scripts().finishCastImport(chapterID)));
    EXPECT_EQ(scripts().castImportChoice(), std::nullopt);
    EXPECT_EQ(studio->error(), c.error);
    // A refused import leaves nothing behind: no job, no new activity line and no outcome. There
    // is no question to decline either, so the rest of the case is left out.
    if (c.error) {
      EXPECT_TRUE(scripts().scriptJobs().empty());
      EXPECT_EQ(studio->activity().size(), lines);
      EXPECT_EQ(scripts().scriptOutcomes().count(chapterID), 0u);
      continue;
    }
    ASSERT_EQ(studio->activity().size(), lines + (c.line ? 1 : 0));
    if (c.line) {
      EXPECT_EQ(studio->activity().back(), *c.line);
    }
    EXPECT_EQ(scripts().scriptJobs().count(chapterID), 1u) << "the run starts";
    answer(cancelControl);
    ASSERT_TRUE(ended(chapterID));
    settle();
  }
  // The imports reached the chapters: the first has both, the second one.
  EXPECT_EQ(castImportCandidates(*engine(), fresh[0]).size(), 0u);
  // Only the first item, Ann, was imported here, so Bo is still on offer. The chapter before it
  // took both and has none left.
  EXPECT_EQ(castImportCandidates(*engine(), fresh[1]).size(), 1u);

  // A lookup that fails starts the run without an offer.
  studio->setError(std::nullopt);
  studio->setPendingScriptChapter(missing);
  ASSERT_TRUE(finish(scripts().beginPendingScript()));
  EXPECT_EQ(scripts().castImportRequest(), std::nullopt);
  // Nothing has to be answered: the estimate fails for a chapter that does not exist, and the run
  // ends without a question.
  ASSERT_TRUE(ended(missing));
  EXPECT_EQ(scripts().scriptOutcomes().count(missing), 1u) << "the run began, and its estimate failed";
}

TEST_F(ScriptControllerTest, AChapterWithNothingToImportStartsAtOnce) {
  library();
  studio->setPendingScriptChapter(std::string(test::chapterA));
  ASSERT_TRUE(finish(scripts().beginPendingScript()));
  EXPECT_EQ(scripts().castImportRequest(), std::nullopt);
  // The job is there as soon as the pending start has finished, so no second step by the user is
  // needed when there is nothing to offer.
  EXPECT_EQ(scripts().scriptJobs().count(test::chapterA), 1u);
  answer(cancelControl);
  EXPECT_TRUE(ended(test::chapterA));
}

// ---- As a new user meets it

class ScriptJourneyTest : public ScriptControllerTest {
 protected:
  // Set in the constructor because GoogleTest runs it before SetUp(), so the base class sees it
  // there. The journey makes its own book and chapter.
  ScriptJourneyTest() { seeded = false; }
  void SetUp() override {
    ScriptControllerTest::SetUp();
    view = std::make_unique<StudioView>(*studio);
    view->show();
  }
  void TearDown() override {
    // The view holds a reference to the studio, so it has to go before the base class takes the
    // studio down.
    view.reset();
    ScriptControllerTest::TearDown();
  }

  // The newest line of the activity panel (while a book's page is open the panel itself is out
  // of sight), and whether the error banner is set to show.
  std::string shownLine() const {
    QString last;
    // The rows are named activity0 to activity4. The last one that is filled and not hidden wins,
    // so the newest line is the lowest.
    for (int i = 0; i < 5; ++i) {
      auto* row = view->findChild<QLabel*>(QString("activity%1").arg(i));
      // isHidden() is true only for a widget hidden itself. isVisible() would also be false when
      // merely a parent is out of sight, as happens while a book's page is open.
      if (row && !row->isHidden() && !row->text().isEmpty()) last = row->text();
    }
    return last.toStdString();
  }
  bool bannerShown() const {
    auto* banner = view->findChild<QWidget*>("errorBanner");
    return banner && !banner->isHidden();
  }
  // Answers the question when one is asked: a later run of an approved step may only notify.
  void continueIfAsked(const std::string& chapterID) {
    // Either the panel appears or the job is gone. Waiting for the panel alone would fail for a
    // run that ends without asking.
    ASSERT_TRUE(eventually(
        [&] { return test::promptPanel() != nullptr || scripts().scriptJobs().count(chapterID) == 0; }, 30000));
    if (test::promptPanel()) test::click(test::promptPanel(), continueControl);
  }

  std::unique_ptr<StudioView> view;
  test::TempDir out;
};

TEST_F(ScriptJourneyTest, AFirstChapterGoesFromRecordingToScriptToVideo) {
  std::vector<std::string> expected;
  // Each line is checked twice: here as the newest one shown, and at the end of the test as part
  // of the whole log, where a line that was not expected would also be found.
  const auto saw = [&](const std::string& line) {
    expected.push_back(line);
    test::processPendingEvents();
    EXPECT_EQ(shownLine(), line);
    EXPECT_FALSE(bannerShown()) << studio->error().value_or("");
  };
  QTest::mouseClick(view->findChild<QToolButton*>("c_33952dbe7f19f2e5"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return view->findChild<QLabel*>("statusText")->text() == "Native engine ready"; }));
  // Marked only after the engine is ready, so lines written while it started are not part of the
  // final comparison.
  const std::size_t startLines = studio->activity().size();

  ASSERT_TRUE(finish(studio->library().createBook("Dune")));
  saw("Book \u201cDune\u201d is ready. Add its first chapter.");
  ASSERT_TRUE(studio->selectedBookID());
  NativeChapterDraft draft;
  draft.bookID = studio->selectedBookID();
  draft.audio = test::spokenRecording();
  draft.soundEffects = false;
  ASSERT_TRUE(finish(studio->library().createChapter(draft)));
  saw("Chapter saved. Preparing script generation\u2026");
  // Copied now, because beginPendingScript() clears the pending chapter and the later steps still
  // need its ID.
  const auto chapterID = studio->pendingScriptChapter();
  ASSERT_TRUE(chapterID);

  // The first run: nothing to import, the question, then a stop while the script is written.
  hold->name = "chapter_script";
  ASSERT_TRUE(finish(scripts().beginPendingScript()));
  EXPECT_EQ(scripts().castImportRequest(), std::nullopt);
  answer(continueControl);
  ASSERT_TRUE(eventually([&] { return hold->hasArrived(); }, 30000));
  // Stopped before the reply is released, so the run cannot get past this step and finish.
  scripts().stopScript(*chapterID);
  hold->release();
  ASSERT_TRUE(ended(*chapterID));
  saw("Script generation stopped. Completed work is saved.");

  // Resumed, it runs to its end.
  scripts().generateScript(*chapterID);
  continueIfAsked(*chapterID);
  ASSERT_TRUE(ended(*chapterID));
  saw(ready);
  ASSERT_EQ(studio->selectedChapter().value_or(Chapter()).shots, 4);

  // Two takes come back rendered; their video is exported.
  {
    // Stands in for the renderer: two clips are written into the chapter's media folder, and a
    // completed job for each of the first two takes is added to its document.
    auto engine = studio->session().engine();
    LoadedChapter loaded = load(*engine, *chapterID);
    json renders = json::array();
    for (int i = 0; i < 2; ++i) {
      const std::string n = std::to_string(i + 1);
      const auto media = mediaRoot() / *chapterID / "media";
      test::makeRenderedClip(media / ("render-" + n + ".mp4"), 3, 440);
      renders.push_back({{"id", "r" + n}, {"shotId", loaded.project["shots"][i]["id"]}, {"status", "completed"},
                         {"file", "render-" + n + ".mp4"}, {"plan", {{"duration", 3.0}}}});
    }
    loaded.project["renderJobs"] = renders;
    // Saved with the revision that came with the loaded document, so the write builds on the state
    // that was just read.
    save(*engine, loaded.project, loaded.revision);
  }
  NativeVideoExportRequest request;
  request.chapterIDs = {*chapterID};
  // Takes are counted from one and the end is included, so 1 to 2 covers shots[0] and shots[1],
  // the two with clips.
  request.takeStart = 1;
  request.takeEnd = 2;
  request.folder = out.path().string();
  request.filename = "out.mp4";
  ASSERT_TRUE(finish(studio->exports().startVideoExport(request)));
  saw("Video export started: out.mp4");
  ASSERT_TRUE(eventually([&] { return !studio->exports().running(); }, 30000));
  saw("Video export finished: out.mp4");
  // Two clips of 3 seconds make 6, with 0.2 allowed either way. The duration is read as text,
  // hence stod(); if it is missing, the "0" makes the check fail rather than throw.
  EXPECT_NEAR(std::stod(test::probeMedia(out.path() / "out.mp4")["format"].value("duration", "0")), 6.0, 0.2);

  const std::vector<std::string> after(studio->activity().begin() + static_cast<std::ptrdiff_t>(startLines),
                                       studio->activity().end());
  EXPECT_EQ(after, expected);
  EXPECT_FALSE(studio->error());
}

}  // namespace
}  // namespace vb
