/*
 * Runs the take actions against a started engine with stored chapters and checks their visible
 * effects: filter results, selection, trash, links, subject swaps and the sound effects tool. A
 * test calls library() first, which starts the studio, stores two chapters with their media and
 * loads the first. After that each action is awaited through finish(), and its result is read from
 * the studio, from the stored chapter or from the activity lines. Tests that edit the stored
 * chapter go past the studio, so its loaded takes stay as they were until an action reads them
 * again. The tool tests add a local model whose answers can be slowed or held.
 */
#include "Vellumbright/StudioModel/TakeActions.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QToolButton>
#include <QTreeWidget>
#include <QThreadPool>

#include "../Costs/CostTestSupport.hpp"
#include "../StudioFixture.hpp"
#include "../StudioTasks.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"
#include "VellumbrightCore/TakeTools/SoundCueModel.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/TakeWindows.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeTools.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeTrash.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::chapterA;
using test::chapterB;
using test::eventually;
using test::tasks::finish;

using CastFilter = StudioModel::CastFilter;

// "take-6" is take 7.
std::string idOf(int number) { return "take-" + std::to_string(number - 1); }

// No filter result and an empty one both give an empty list here, so tests that must tell them
// apart also check the optional itself.
std::vector<std::string> idsOf(const std::optional<std::vector<Take>>& takes) {
  std::vector<std::string> ids;
  if (takes) {
    for (const auto& take : *takes) ids.push_back(take.id);
  }
  return ids;
}

// Holds the steps shared by the take action tests. Nothing here can be used before library() or
// makeStudio() has run, since takes() and engine() both go through the studio.
class TakeActionsTest : public test::StudioFixture {
 protected:
  // Replaces the base fixture's own set-up, so that a test chooses between a full library(), a
  // bare makeStudio() without an engine, and data written before the studio is made.
  void SetUp() override {}

  // A started studio with chapter A of 12 takes selected and loaded, and chapter B of 3 takes.
  // Take 7 has an opening and a closing keyframe; every take has its own recording; Ada speaks
  // takes 2 and 3, Ben take 5 (Ada silent in it), and take 9 shows the lamp.
  void library() {
    makeStudio();
    ASSERT_TRUE(startEngine());
    // Replies to the engine's start are handled before the test writes its own data.
    settle();
    json chapter = test::chapterDocument(chapterA, 12);
    chapter["characters"] = json::array({{{"name", "Ada"}}, {{"name", "Ben"}}});
    chapter["objects"] = json::array({{{"name", "Lamp"}}});
    // Take numbers start at 1 and the array at 0, so take 2 is shots[1] and take 3 is shots[2].
    for (int number : {2, 3}) chapter["shots"][number - 1]["role"] = "Ada";
    chapter["shots"][4]["role"] = "Ben";
    // Ada is linked to take 5 without speaking in it. That is what separates a plain Ada filter
    // (2, 3, 5) from the speaking-only one (2, 3).
    chapter["shots"][4]["silentCharacters"] = json::array({"Ada"});
    chapter["shots"][8]["objectNames"] = json::array({"Lamp"});
    chapter["shots"][6]["keyframeId"] = "k7";
    chapter["shots"][6]["endKeyframeId"] = "e7";
    chapter["shots"][6]["frameMode"] = "firstLast";
    chapter["keyframes"] = json::array({{{"id", "k7"}, {"shotId", idOf(7)}, {"file", "k7.png"}},
                                        {{"id", "e7"}, {"shotId", idOf(7)}, {"file", "e7.png"}, {"position", "end"}}});
    // A recording of its own for each take lets the trash tests tell by file name whose media was
    // removed and whose was kept.
    for (int number = 1; number <= 12; ++number) {
      chapter["shots"][number - 1]["clip"] = "clip-" + std::to_string(number) + ".wav";
    }
    // Both chapters are new, so they are saved with revision 0; later edits pass the revision they
    // read.
    save(*engine(), chapter, 0);
    save(*engine(), test::chapterDocument(chapterB, 3, "Chapter 2"), 0);
    // The folder comes from the engine, so the files lie where the chapter's records look for
    // them. Their content is only a few placeholder letters.
    media = ChapterMedia(*engine(), chapterA).folder();
    fs::create_directories(media);
    for (const char* name : {"k7.png", "e7.png"}) test::writeFile(media / name, "png");
    for (int number = 1; number <= 12; ++number) {
      test::writeFile(media / ("clip-" + std::to_string(number) + ".wav"), "wav");
    }
    // The chapters were stored after the studio had connected, so its lists are read again before
    // one of them is selected.
    ASSERT_TRUE(finish(studio->session().refresh()).value);
    studio->setSelectedChapterID(chapterA);
    ASSERT_TRUE(finish(studio->loadTakes()).value);
    settle();
  }

  // Lets every engine call under way end, with its reply handled.
  void settle() {
    // The pool must be idle both before and after the events are handled. The first look means the
    // finished calls have their replies ready for handling; the second catches a new call started
    // by one of those replies. With either look missing, settle() could return while work is still
    // under way.
    QThreadPool* pool = studio->pools().shortCalls;
    ASSERT_TRUE(eventually([&] {
      const bool idle = pool->activeThreadCount() == 0;
      test::processPendingEvents();
      return idle && pool->activeThreadCount() == 0;
    }));
  }

  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }
  TakeActions& takes() { return studio->takeActions(); }

  // Sets both conditions and then runs the match. Leaving out the cast clears the cast filter, so
  // filter("") removes text and cast together. Setting a condition alone does not run the match,
  // which some tests use on purpose.
  void filter(const std::string& text, std::optional<CastFilter> cast = std::nullopt) {
    takes().setTakeFilter(text);
    takes().setCastFilter(std::move(cast));
    ASSERT_TRUE(finish(takes().applyTakeFilter()).value);
  }

  // Edits the stored chapter directly in the engine and saves it with the revision just read. The
  // studio is not told, so its loaded takes keep their old content until they are read again.
  void change(const std::function<void(json&)>& edit, const std::string& chapterID = chapterA) {
    auto stored = load(*engine(), chapterID);
    edit(stored.project);
    save(*engine(), stored.project, stored.revision);
  }

  // Returns the lines added after the list had the given length. The smaller of the two lengths is
  // used, so a list that is now shorter gives an empty result and not an iterator past its end.
  std::vector<std::string> activitySince(std::size_t from) const {
    const auto& all = studio->activity();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  // Chapter A's media folder, set by library() and empty before that.
  fs::path media;
};

// ---- Cast filter values

TEST(CastFilterTest, AssetsListCharactersThenObjects) {
  // The four values are, in order, characters, objects, match all and speaking only. The same
  // order is used for each filter written out below.
  const CastFilter filter{{"Ada", "Ben"}, {"Lamp"}, false, false};
  EXPECT_EQ(filter.assets(), (std::vector<NativeLinkedAsset>{{"character", "Ada"}, {"character", "Ben"}, {"object", "Lamp"}}));
  EXPECT_TRUE(CastFilter().assets().empty());
  EXPECT_NE(filter, (CastFilter{{"Ada", "Ben"}, {"Lamp"}, false, true})) << "speaking-only tells filters apart";
}

// Pins the rules of the summary line: at most three names are written out and the rest counted, so
// five names end in "+2" and four in "+1". "any" or "all together" appears from two names on, and
// "speaking" needs at least one character. Without names the line is empty, whatever the two flags
// say.
TEST(CastFilterTest, SummaryLines) {
  struct Case {
    const char* name;
    CastFilter filter;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"three names, any", {{"Ada", "Ben"}, {"Lamp"}, false, false}, "Ada, Ben, Lamp \u00b7 any"},
      {"five names", {{"A", "B", "C"}, {"D", "E"}, false, false}, "A, B, C +2 \u00b7 any"},
      {"four names", {{"A", "B"}, {"C", "D"}, false, false}, "A, B, C +1 \u00b7 any"},
      {"two names, match all", {{"Ada"}, {"Lamp"}, true, false}, "Ada, Lamp \u00b7 all together"},
      {"speaking with a character", {{"Ada", "Ben"}, {}, false, true}, "Ada, Ben \u00b7 any \u00b7 speaking"},
      {"speaking without a character", {{}, {"Lamp", "Cup"}, true, true}, "Lamp, Cup \u00b7 all together"},
      {"one name, match all", {{"Ada"}, {}, true, false}, "Ada"},
      {"one speaking name", {{"Ada"}, {}, false, true}, "Ada \u00b7 speaking"},
      {"no names", {{}, {}, true, true}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.filter.summary(), c.summary);
  }
}

// ---- Text and cast filters

TEST_F(TakeActionsTest, TextFilterFindsTheTakeByItsNumberWithItsKeyframes) {
  library();
  QSignalSpy announced(&takes(), &TakeActions::filtersChanged);
  // The padded number finds take 7, whose id is "take-6"; the match goes by the number people see
  // and not by the id.
  filter("007");
  // The text after << is evaluated only when the check fails, which is when an error is present,
  // so the dereference is valid there. The same form is used further down.
  EXPECT_FALSE(studio->error()) << *studio->error();
  EXPECT_TRUE(takes().filterActive());
  EXPECT_EQ(idsOf(studio->filteredTakes()), std::vector<std::string>{idOf(7)});
  EXPECT_EQ(studio->filteredKeyframes(), (std::map<std::string, fs::path>{{idOf(7), media / "k7.png"}}));
  EXPECT_EQ(studio->filteredEndKeyframes(), (std::map<std::string, fs::path>{{idOf(7), media / "e7.png"}}));
  // Setting the conditions and storing the result may each announce a change, so only a lower
  // bound is checked.
  EXPECT_GE(announced.count(), 1);

  // Blank text clears all three together.
  filter("   \n");
  EXPECT_FALSE(takes().filterActive());
  EXPECT_FALSE(studio->filteredTakes());
  EXPECT_TRUE(studio->filteredKeyframes().empty());
  EXPECT_TRUE(studio->filteredEndKeyframes().empty());

  // A filter that matches nothing is an empty list, not none.
  filter("no such words");
  // This difference matters to other actions: selecting all takes under an empty result adds
  // nothing, while without a filter it selects the whole chapter.
  ASSERT_TRUE(studio->filteredTakes());
  EXPECT_TRUE(studio->filteredTakes()->empty());
}

TEST_F(TakeActionsTest, CastFilterKeepsTheLinkedTakes) {
  library();
  struct Case {
    const char* name;
    std::string text;
    CastFilter cast;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"any of three", "", {{"Ada", "Ben"}, {"Lamp"}, false, false}, {idOf(2), idOf(3), idOf(5), idOf(9)}},
      {"speaking only", "", {{"Ada"}, {}, false, true}, {idOf(2), idOf(3)}},
      {"silent counts", "", {{"Ada"}, {}, false, false}, {idOf(2), idOf(3), idOf(5)}},
      {"all together", "", {{"Ada", "Ben"}, {}, true, false}, {idOf(5)}},
      {"one character with match all is any", "", {{"Ada"}, {}, true, false}, {idOf(2), idOf(3), idOf(5)}},
      {"one object with match all", "", {{}, {"Lamp"}, true, false}, {idOf(9)}},
      {"with text", "Line 3", {{"Ada"}, {}, false, false}, {idOf(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    filter(c.text, c.cast);
    EXPECT_FALSE(studio->error()) << *studio->error();
    EXPECT_EQ(idsOf(studio->filteredTakes()), c.ids);
  }
}

// Changes the query, the cast filter or the chapter while a match is waiting for the engine, and
// checks that the late answer is thrown away without an error.
TEST_F(TakeActionsTest, AnswersThatNoLongerFitAreDropped) {
  library();
  struct Case {
    const char* name;
    std::function<void(TakeActions&, StudioModel&)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"query changed", [](TakeActions& t, StudioModel&) { t.setTakeFilter("008"); }},
      {"cast filter changed", [](TakeActions& t, StudioModel&) { t.setCastFilter(CastFilter{{"Ada"}, {}, false, false}); }},
      {"chapter changed", [](TakeActions&, StudioModel& m) { m.setSelectedChapterID(chapterB); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case leaves chapter B selected and the others leave a condition set, so each round
    // starts again from chapter A with no filter.
    studio->setSelectedChapterID(chapterA);
    filter("");
    takes().setTakeFilter("007");
    std::optional<test::tasks::Outcome<void>> outcome;
    {
      // The engine is busy: the match waits for it while the filters change.
      auto held = engine()->serialise();
      // Shared with the collecting task, so the outcome stays alive for as long as either side
      // needs it.
      auto pending = std::make_shared<test::tasks::Outcome<void>>();
      test::tasks::collect(takes().applyTakeFilter(), pending);
      // Lets the match start with the old conditions before they are changed; otherwise it could
      // begin with the new ones and nothing would be out of date.
      test::processPendingEvents();
      c.meanwhile(takes(), *studio);
      EXPECT_FALSE(pending->done);
      // Released by hand before the wait. The match needs the engine, so holding on until the end
      // of the block would keep it from finishing.
      held.unlock();
      ASSERT_TRUE(eventually([&] { return pending->done; }));
    }
    settle();
    // The dropped answer would have been take 7. The list is still none, as filter("") left it at
    // the start of the round.
    EXPECT_FALSE(studio->filteredTakes());
    EXPECT_TRUE(studio->filteredKeyframes().empty());
    EXPECT_FALSE(studio->error());
  }
}

TEST_F(TakeActionsTest, AFailingMatchKeepsThePreviousResult) {
  library();
  filter("007");
  ASSERT_EQ(idsOf(studio->filteredTakes()), std::vector<std::string>{idOf(7)});
  // Removes the chapter's document with a raw database command, so the next match has no chapter
  // to read. A limit of 0 deletes all documents that fit the query.
  engine()->command({{"delete", "native_projects"}, {"deletes", json::array({{{"q", {{"_id", chapterA}}}, {"limit", 0}}})}});
  filter("008");
  ASSERT_TRUE(studio->error());
  EXPECT_FALSE(studio->error()->empty());
  // The takes and keyframes of the last good match stay together, though the text now says "008".
  EXPECT_EQ(idsOf(studio->filteredTakes()), std::vector<std::string>{idOf(7)});
  EXPECT_EQ(studio->filteredEndKeyframes().size(), 1u);
}

// The studio is made but its engine is not started. The match, the take numbers and the trash
// count then end normally with empty values instead of failing.
TEST_F(TakeActionsTest, WithoutAnEngineTheFilterClearsQuietly) {
  makeStudio();
  takes().setTakeFilter("007");
  // The filter counts as active as soon as its text is set, whether or not a match has run.
  EXPECT_TRUE(takes().filterActive());
  ASSERT_TRUE(finish(takes().applyTakeFilter()).value);
  EXPECT_FALSE(studio->filteredTakes());
  EXPECT_FALSE(studio->error());
  auto numbers = finish(takes().takeNumbers());
  ASSERT_TRUE(numbers.value);
  EXPECT_TRUE(numbers.value->empty());
  ASSERT_TRUE(finish(takes().refreshTrashCount()).value);
  EXPECT_EQ(takes().trashCount(), 0);
}

// ---- Selection

TEST_F(TakeActionsTest, SelectAllAddsTheFilteredTakesOrSelectsTheChapter) {
  library();
  QSignalSpy announced(&takes(), &TakeActions::selectedTakeIDsChanged);
  takes().setSelectedTakeIDs({idOf(1)});
  filter("007");
  // Drops the announcement made by setting the selection above, so the next count is that of
  // selectAllTakes() alone.
  announced.clear();
  ASSERT_TRUE(finish(takes().selectAllTakes()).value);
  // Under a filter the found takes join the selection: take 1 was chosen before and stays.
  EXPECT_EQ(studio->selectedTakeIDs(), (std::set<std::string>{idOf(1), idOf(7)}));
  EXPECT_EQ(announced.count(), 1);

  filter("");
  ASSERT_TRUE(finish(takes().selectAllTakes()).value);
  std::set<std::string> every;
  for (int number = 1; number <= 12; ++number) every.insert(idOf(number));
  EXPECT_EQ(studio->selectedTakeIDs(), every);
  // One announcement for each of the two calls, however many takes were added. Clearing the filter
  // in between does not announce a selection change.
  EXPECT_EQ(announced.count(), 2);

  // A filter that matches nothing adds nothing.
  takes().setSelectedTakeIDs({});
  // The filter is active with an empty list. Treating that as no filter would select all twelve
  // takes.
  filter("no such words");
  announced.clear();
  ASSERT_TRUE(finish(takes().selectAllTakes()).value);
  EXPECT_TRUE(studio->selectedTakeIDs().empty());
  EXPECT_EQ(announced.count(), 0);
}

TEST_F(TakeActionsTest, ToggleAddsThenRemoves) {
  library();
  QSignalSpy announced(&takes(), &TakeActions::selectedTakeIDsChanged);
  takes().toggleTakeSelection(idOf(4));
  EXPECT_EQ(studio->selectedTakeIDs(), std::set<std::string>{idOf(4)});
  takes().toggleTakeSelection(idOf(4));
  EXPECT_TRUE(studio->selectedTakeIDs().empty());
  EXPECT_EQ(announced.count(), 2);
}

TEST_F(TakeActionsTest, NumbersCoverTheChapterAndTakeAtLooksOnlyInTheWindow) {
  library();
  auto numbers = finish(takes().takeNumbers());
  ASSERT_TRUE(numbers.value);
  ASSERT_EQ(numbers.value->size(), 12u);
  for (int number = 1; number <= 12; ++number) EXPECT_EQ(numbers.value->at(idOf(number)), number);

  // Loads a window of four takes from index 4, so indexes 4 to 7 are present and 3 and 8 lie just
  // outside.
  ASSERT_TRUE(finish(studio->takeWindow().loadTakeWindow(4, 4, false)).value);
  ASSERT_EQ(studio->takeWindowStart(), 4);
  for (std::int64_t at : {3, 8, -1, 100}) EXPECT_FALSE(takes().take(at)) << at;
  for (std::int64_t at : {4, 7}) {
    ASSERT_TRUE(takes().take(at)) << at;
    // Indexes count from the start of the chapter and not of the window, and numbers are one
    // higher: index 4 is take 5 and index 7 is take 8.
    EXPECT_EQ(takes().take(at)->number, at + 1);
  }
}

// ---- Trash

TEST_F(TakeActionsTest, TrashMovesRestoresAndEmpties) {
  library();
  // Take 6 is selected but not trashed, and take 4 is trashed but not selected. The deletion must
  // therefore take only 2 and 3 out of the selection.
  takes().setSelectedTakeIDs({idOf(2), idOf(3), idOf(6)});
  studio->setSelectedTakeID(idOf(3));
  QSignalSpy selection(&takes(), &TakeActions::selectedTakeIDsChanged);
  QSignalSpy count(&takes(), &TakeActions::trashCountChanged);
  std::size_t from = studio->activity().size();

  auto moved = finish(takes().deleteTakes({idOf(2), idOf(3), idOf(4)}));
  ASSERT_FALSE(moved.failure) << *moved.failure;
  EXPECT_EQ(activitySince(from), std::vector<std::string>{"3 takes moved to the trash."});
  EXPECT_EQ(takes().trashCount(), 3);
  EXPECT_EQ(studio->selectedTakeIDs(), std::set<std::string>{idOf(6)});
  // The reloaded window selects its first take in place of the trashed one.
  EXPECT_NE(studio->selectedTakeID(), std::optional<std::string>(idOf(3)));
  // Three takes moved in one call give one announcement for the selection and one for the count.
  EXPECT_EQ(selection.count(), 1);
  EXPECT_EQ(count.count(), 1);
  EXPECT_EQ(studio->totalTakes(), 9);

  // A take whose keyframe is being generated holds the whole deletion back, before the engine is asked.
  takes().setKeyframeJobs([] { return std::map<std::string, std::string>{{idOf(6), "Generating\u2026"}}; });
  std::size_t from2 = studio->activity().size();
  // A copy of all stored chapters, compared after the refusal to show that nothing was written.
  const auto untouched = engine()->find("native_projects", json::object());
  auto generating = finish(takes().deleteTakes({idOf(5), idOf(6)}));
  EXPECT_EQ(generating.failure, std::optional<std::string>("Wait for keyframe generation on the selected takes to finish."));
  EXPECT_EQ(engine()->find("native_projects", json::object()), untouched);
  EXPECT_TRUE(activitySince(from2).empty());
  // With no jobs reported again, the next deletion is judged by the lock alone.
  takes().setKeyframeJobs([] { return std::map<std::string, std::string>(); });
  EXPECT_TRUE(studio->keyframes().keyframeJobs().empty());

  // A locked take refuses the whole deletion.
  change([](json& chapter) { chapter["shots"][1]["renderLocked"] = true; });  // take 5 is second now
  from = studio->activity().size();
  const auto before = engine()->find("native_projects", json::object());
  auto locked = finish(takes().deleteTakes({idOf(5), idOf(6)}));
  // Take 5 is now second in the chapter, yet the message still says 5: the number belongs to the
  // take and does not follow its position.
  EXPECT_EQ(locked.failure, std::optional<std::string>("Unlock take 5 before deleting."));
  EXPECT_TRUE(activitySince(from).empty());
  EXPECT_EQ(engine()->find("native_projects", json::object()), before);
  EXPECT_EQ(takes().trashCount(), 3);

  auto restored = finish(takes().restoreTakes({idOf(3)}));
  ASSERT_FALSE(restored.failure) << *restored.failure;
  EXPECT_EQ(activitySince(from), std::vector<std::string>{"1 take restored from the trash."});
  EXPECT_EQ(takes().trashCount(), 2);
  // A restored take does not return to the selection, although take 3 was selected when it was
  // trashed.
  EXPECT_EQ(studio->selectedTakeIDs(), std::set<std::string>{idOf(6)});

  from = studio->activity().size();
  // Without ids the whole trash is emptied. Takes 2 and 4 are left in it, each with one recording,
  // which gives the two files in the line below.
  auto flushed = finish(takes().flushTakes());
  ASSERT_FALSE(flushed.failure) << *flushed.failure;
  EXPECT_EQ(activitySince(from),
            std::vector<std::string>{"2 takes permanently deleted; 2 unused media files removed."});
  EXPECT_EQ(takes().trashCount(), 0);
  EXPECT_FALSE(fs::exists(media / "clip-2.wav"));
  EXPECT_FALSE(fs::exists(media / "clip-4.wav"));
  // Take 3 was restored before the trash was emptied, so its recording is still in use.
  EXPECT_TRUE(fs::exists(media / "clip-3.wav"));

  // One take whose files are all used elsewhere: the singular and the plural.
  change([](json& chapter) { chapter["shots"][0]["clip"] = "clip-5.wav"; });
  ASSERT_FALSE(finish(takes().deleteTakes({idOf(1)})).failure);
  from = studio->activity().size();
  // With ids only the named takes are removed for good. Take 1 now shares clip-5.wav with take 5,
  // so that file stays and the count is 0.
  ASSERT_FALSE(finish(takes().flushTakes(std::vector<std::string>{idOf(1)})).failure);
  EXPECT_EQ(activitySince(from), std::vector<std::string>{"1 take permanently deleted; 0 unused media files removed."});
}

TEST_F(TakeActionsTest, TrashActionsNeedAnEngineAndAChapter) {
  library();
  // The engine keeps running, so a missing chapter alone is enough for the refusal.
  studio->setSelectedChapterID(std::nullopt);
  const std::size_t from = studio->activity().size();
  for (auto outcome : {finish(takes().deleteTakes({idOf(1)})), finish(takes().restoreTakes({idOf(1)})),
                       finish(takes().flushTakes())}) {
    EXPECT_EQ(outcome.failure, std::optional<std::string>("Start the engine and select a chapter first."));
  }
  EXPECT_TRUE(activitySince(from).empty());
}

// Records the signals that follow a trash change and checks their order: the take window, the
// scenes, the filter when there is one, the trash count, and then the lists.
TEST_F(TakeActionsTest, AfterATrashChangeTheStepsRunInOrder) {
  library();
  // Disconnects the watchers below before the studio goes.
  QObject watcher;
  std::vector<std::string> steps;
  QObject::connect(studio.get(), &StudioModel::takesChanged, &watcher, [&] {
    // takesChanged is sent for other reasons as well; it counts as the window's reload only while
    // the studio is loading.
    if (studio->loading()) steps.push_back("window");
  });
  QObject::connect(studio.get(), &StudioModel::sceneMapChanged, &watcher, [&] { steps.push_back("scenes"); });
  QObject::connect(&takes(), &TakeActions::filtersChanged, &watcher, [&] { steps.push_back("filter"); });
  QObject::connect(&takes(), &TakeActions::trashCountChanged, &watcher, [&] { steps.push_back("trash"); });
  auto chapters = studio->chapters();
  QObject::connect(studio.get(), &StudioModel::changed, &watcher, [&] {
    // The general changed signal says nothing of what changed, so the chapters are compared with
    // the last ones seen.
    if (studio->chapters() != chapters) {
      chapters = studio->chapters();
      steps.push_back("lists");
    }
  });

  filter("007");
  steps.clear();
  ASSERT_FALSE(finish(takes().deleteTakes({idOf(7)})).failure);
  // One step may send its signal several times in a row. Only neighbours are merged, so "scenes,
  // scenes, filter" becomes "scenes, filter", while a step that came back later would still show.
  steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
  // The lists' reload then loads the chapter's takes again, as it does after every change.
  steps.resize(std::min<std::size_t>(steps.size(), 5));
  EXPECT_EQ(steps, (std::vector<std::string>{"window", "scenes", "filter", "trash", "lists"}));
  ASSERT_TRUE(studio->filteredTakes());
  // The filter "007" ran again after the deletion and found nothing, since take 7 is in the trash.
  // The list is therefore empty and not none.
  EXPECT_TRUE(studio->filteredTakes()->empty());
  EXPECT_TRUE(studio->filteredKeyframes().empty());

  // Without a filter the filtered list stays none.
  filter("");
  steps.clear();
  ASSERT_FALSE(finish(takes().restoreTakes({idOf(7)})).failure);
  steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
  // One step fewer than before, because no filter is run again. The smaller size is taken so that
  // resizing never adds blank steps.
  steps.resize(std::min<std::size_t>(steps.size(), 4));
  EXPECT_EQ(steps, (std::vector<std::string>{"window", "scenes", "trash", "lists"}));
  EXPECT_FALSE(studio->filteredTakes());
}

// ---- Take links and subject swaps

TEST_F(TakeActionsTest, TakeLinksAreSavedAndReloaded) {
  library();
  const auto revision = studio->castRevision();
  const std::size_t from = studio->activity().size();
  NativeKeyframeSubjects subjects;
  subjects.characters = {"Ben"};
  subjects.objects = {"Lamp"};
  auto saved = finish(takes().setTakeLinks(idOf(1), subjects));
  ASSERT_FALSE(saved.failure) << *saved.failure;
  EXPECT_EQ(activitySince(from),
            std::vector<std::string>{"Saved the keyframe\u2019s characters and objects to the take\u2019s links."});
  EXPECT_EQ(studio->castRevision(), revision + 1);
  const auto stored = load(*engine(), chapterA).project["shots"][0];
  EXPECT_EQ(stored["objectNames"], json::array({"Lamp"}));

  // The lock is put into the stored chapter without the studio reading its takes again, and the
  // refusal must still come.
  change([](json& chapter) { chapter["shots"][1]["renderLocked"] = true; });
  auto locked = finish(takes().setTakeLinks(idOf(2), subjects));
  EXPECT_EQ(locked.failure, std::optional<std::string>("Unlock the take before changing its links."));
  EXPECT_EQ(studio->castRevision(), revision + 1);
  // Still the one line from the first save: a refusal adds no activity and does not raise the cast
  // revision.
  EXPECT_EQ(activitySince(from).size(), 1u);
}

TEST_F(TakeActionsTest, SubjectSwapLines) {
  library();
  // Builds a take from its number, which starts at 1, while takeObject() counts from 0. The given
  // fields replace or extend the standard ones.
  auto take = [](int number, json fields) {
    json made = test::takeObject(number - 1);
    made.update(fields);
    return made;
  };
  // The shots replace the chapter's own, and extra adds further keys to the chapter. voiceRaised
  // is how far the voice revision must rise.
  struct Case {
    const char* name;
    json shots;
    json extra;
    std::vector<std::string> ids;
    bool updatePrompt;
    std::string line;
    std::int64_t voiceRaised;
  };
  // An accepted voice change for take 1, made from clip-1.wav into voice-k1.wav. It holds the name
  // of the original recording, which the swap in the second case gives back.
  const json voiceJob = json::array(
      {{{"id", "J"},
        {"items",
         {{{"id", "k1"}, {"shotId", idOf(1)}, {"status", "accepted"}, {"file", "voice-k1.wav"},
           {"sourceClip", "clip-1.wav"}, {"decidedAt", "2026-03-01T09:00:00Z"}}}}}});
  // In the second case five takes are named. Takes 4 and 9 are locked and are listed as such, and
  // take 3 is Cal's, so it is neither changed nor mentioned. That leaves takes 1 and 2, and only
  // take 1 had a changed voice, so one recording goes back and the voice revision rises by 1.
  const std::vector<Case> cases = {
      {"one take, prompts kept",
       json::array({take(1, {{"role", "A"}})}),
       json::object(),
       {idOf(1)},
       false,
       "Changed A to B in 1 take; their prompts were preserved and their keyframes need updating.",
       0},
      {"restored recording and locked takes",
       json::array({take(1, {{"role", "A"}, {"mode", "VOICE_OVER"}, {"clip", "voice-k1.wav"},
                             {"voiceChange", {{"voiceId", "v-a"}, {"jobId", "J"}, {"itemId", "k1"}}}}),
                    take(2, {{"role", "A"}}), take(3, {{"role", "Cal"}}), take(4, {{"role", "A"}, {"renderLocked", true}}),
                    take(9, {{"role", "A"}, {"renderLocked", true}})}),
       json{{"voiceJobs", voiceJob}},
       {idOf(1), idOf(2), idOf(3), idOf(4), idOf(9)},
       true,
       "Changed A to B in 2 takes; their prompts were updated and their keyframes need updating. 1 take has its "
       "original recording back. Locked takes left unchanged: 4, 9.",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cast, shots and keyframes are replaced for each case. Keys from extra remain in the stored
    // chapter for the cases after it.
    change([&](json& chapter) {
      chapter["characters"] = json::array({{{"name", "A"}}, {{"name", "B"}, {"elevenLabsVoiceId", "v-b"}}, {{"name", "Cal"}}});
      chapter["shots"] = c.shots;
      chapter["keyframes"] = json::array();
      for (auto item = c.extra.begin(); item != c.extra.end(); ++item) chapter[item.key()] = item.value();
    });
    for (const char* file : {"clip-1.wav", "voice-k1.wav"}) test::writeFile(media / file, "wav");
    const auto cast = studio->castRevision();
    const auto queue = studio->queueRevision();
    const auto boards = studio->storyboardRevision();
    const auto voices = studio->voiceRevision();
    const std::size_t from = studio->activity().size();
    std::vector<std::int64_t> told;
    auto swapped = finish(takes().replaceSubjects(c.ids, {{"character", "A", "B"}}, false, c.updatePrompt,
                                                  [&](std::int64_t done, std::int64_t, const std::string&) {
                                                    told.push_back(done);
                                                  }));
    ASSERT_FALSE(swapped.failure) << *swapped.failure;
    EXPECT_EQ(activitySince(from), std::vector<std::string>{c.line});
    EXPECT_EQ(studio->castRevision(), cast + 1);
    EXPECT_EQ(studio->queueRevision(), queue + 1);
    EXPECT_EQ(studio->storyboardRevision(), boards + 1);
    EXPECT_EQ(studio->voiceRevision(), voices + c.voiceRaised);
    // Progress calls may still be queued when the swap ends, so the events are handled before the
    // list is checked.
    test::processPendingEvents();
    EXPECT_FALSE(told.empty()) << "progress reaches the caller on the main thread";
  }

  // A refusal throws and records nothing.
  const std::size_t from = studio->activity().size();
  // The chapter's characters are A, B and Cal, so there is no "Nobody" to change B into.
  auto refused = finish(takes().replaceSubjects({idOf(1)}, {{"character", "B", "Nobody"}}, false, false));
  EXPECT_TRUE(refused.failure);
  EXPECT_TRUE(activitySince(from).empty());
}

// ---- Take tools, against a local sound-cue model on loopback

constexpr const char* approveButton = "c_65daedc7a50c1c1";
constexpr const char* declineButton = "c_18f792bc6d6f0fb6";
// The outcome a stopped run must show, compared word for word.
const char* const stopped = "Stopped. Completed takes remain saved; unfinished takes can be selected again.";

// Adds to the library a model that answers the tool's requests, and settings that make each run
// ask first. A test starts the tool, answers the question, waits for ended() and then reads the
// outcome.
class TakeToolTest : public TakeActionsTest {
 protected:
  void SetUp() override {
    library();
    // The tool finds the model through the address stored in the chapter, so it must be there
    // before a run starts.
    change([&](json& chapter) { chapter["ollamaUrl"] = model.url(); });
    // Every paid step asks.
    platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
    CostAnchors::clear();
  }
  // Ends a run still under way before anything is taken down. The model is a member of this class
  // and is destroyed before the base fixture's members, so a tool left running would ask a model
  // that is gone.
  void TearDown() override {
    {
      // Held and slowed requests check these values under the same mutex. They are changed under
      // the lock and the waiting threads are woken after it is released.
      std::lock_guard guard(model.mutex);
      model.held.clear();
      slow = false;
    }
    model.changed.notify_all();
    if (studio) eventually([&] { return !takes().takeToolJob(); });
    // The cost question is a window of its own, so an unanswered one would stay open and could be
    // taken for the next test's question.
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName().startsWith("cost")) delete widget;
    }
    // The setting is shared by the whole process and would otherwise reach later tests.
    platform::UserDefaults::standard().remove("costs.confirmAbove");
    TakeActionsTest::TearDown();
  }

  // Each cue request stays open for 200 ms (or until the test ends), counted while open.
  void answerSlowly() {
    slow = true;
    model.whileAsked = [this](const json&) {
      std::unique_lock guard(model.mutex);
      // Entries and exits are counted under the mutex, so maxOpen is the highest number of
      // requests that were open together.
      maxOpen = std::max(maxOpen, ++open);
      // The wait gives the mutex up, which lets other requests enter and be counted while this one
      // stays open.
      model.changed.wait_for(guard, std::chrono::milliseconds(200), [&] { return !slow; });
      --open;
    };
  }

  static NativeTakeToolRequest sounds() { return {NativeTakeTool::addSoundEffects, std::string("ollama"), false}; }
  static std::vector<std::string> all() {
    std::vector<std::string> ids;
    for (int number = 1; number <= 12; ++number) ids.push_back(idOf(number));
    return ids;
  }
  void answer(const char* button) { test::click(waitForQuestion(), button); }
  // Waits for the panel, since the question appears some time after the tool is started. If none
  // comes, a failure is recorded and null is returned.
  QWidget* waitForQuestion() {
    EXPECT_TRUE(eventually([] { return test::promptPanel() != nullptr; }));
    return test::promptPanel();
  }
  // A run is over once its job line is gone, and its outcome is read after that.
  bool ended() {
    return eventually([&] { return !takes().takeToolJob(); }, 20000);
  }
  // Compares whole lines, so a count of 1 means that exact sentence was recorded once.
  std::size_t linesLike(const std::string& line) const {
    return static_cast<std::size_t>(std::count(studio->activity().begin(), studio->activity().end(), line));
  }

  test::SoundCueModel model;
  bool slow = false;  // guarded by model.mutex
  // Like slow, these two are changed by the request threads under model.mutex.
  int open = 0;
  int maxOpen = 0;
};

TEST_F(TakeToolTest, SoundEffectsRunFiveAtATimeAndReloadTheTakes) {
  answerSlowly();
  takes().applyTakeTool(sounds(), all());
  // The job is set as soon as the call returns, before the question is answered, so the studio is
  // already busy while it waits for approval.
  EXPECT_EQ(takes().takeToolJob(), std::optional<std::string>("Add Sound Effects\u2026"));
  EXPECT_FALSE(takes().takeToolResult());
  EXPECT_TRUE(studio->busy());

  // A second start only shows the refusal.
  const std::size_t from = studio->activity().size();
  // The refusal goes into the outcome only. The first run keeps its job line and later replaces
  // this outcome with its own.
  takes().applyTakeTool(sounds(), {idOf(1)});
  EXPECT_EQ(takes().takeToolResult(),
            (TakeActions::ToolResult{"A take tool is already running. Stop it or wait for its remaining requests.", true}));
  EXPECT_EQ(takes().takeToolJob(), std::optional<std::string>("Add Sound Effects\u2026"));
  EXPECT_TRUE(activitySince(from).empty());

  answer(approveButton);
  ASSERT_TRUE(ended());
  const std::string summary = "Add Sound Effects: 12 of 12 take(s) updated. 12 sound cue(s) written.";
  EXPECT_EQ(takes().takeToolResult(), (TakeActions::ToolResult{summary, false}));
  EXPECT_EQ(linesLike(summary), 1u);
  EXPECT_EQ(model.requests(), 12u);
  {
    std::lock_guard guard(model.mutex);
    // Twelve takes at five a time must reach the limit, so an equal check also fails when the
    // requests run one after another.
    EXPECT_EQ(maxOpen, 5) << "never more than five requests at once";
  }
  EXPECT_FALSE(studio->busy());
  // The window was read again: its takes carry the new prompts.
  ASSERT_FALSE(studio->takes().empty());
  ASSERT_TRUE(studio->takes().front().videoPrompt);
  EXPECT_NE(studio->takes().front().videoPrompt->find("gulls"), std::string::npos);
}

TEST_F(TakeToolTest, ATakeLeftAloneMakesTheOutcomeFailed) {
  // Take 2 is edited while its request is open, so the tool leaves it alone.
  model.whileAsked = [&](const json& take) {
    // The hook runs for both takes, and only take 2's request makes the edit. The chapter then
    // changes between the tool's reading of that take and its answer.
    if (take.value("text", "") != "Line 2 of the chapter.") return;
    auto stored = load(*engine(), chapterA);
    stored.project["shots"][1]["visual"] = "Edited meanwhile.";
    save(*engine(), stored.project, stored.revision);
  };
  takes().applyTakeTool(sounds(), {idOf(1), idOf(2)});
  answer(approveButton);
  ASSERT_TRUE(ended());
  ASSERT_TRUE(takes().takeToolResult());
  EXPECT_NE(takes().takeToolResult()->message.find("Not changed"), std::string::npos) << takes().takeToolResult()->message;
  // One take left alone is enough to mark the whole run as failed.
  EXPECT_TRUE(takes().takeToolResult()->failed);
  EXPECT_EQ(linesLike(takes().takeToolResult()->message), 1u);
}

TEST_F(TakeToolTest, AStopKeepsFinishedTakesAndRecordsNothing) {
  // Only take 1 can be answered, so the run stands still after one finished take until it is
  // stopped.
  for (int number = 2; number <= 12; ++number) model.hold("Line " + std::to_string(number) + " of the chapter.");
  takes().applyTakeTool(sounds(), all());
  answer(approveButton);
  ASSERT_TRUE(eventually([&] { return model.answersGiven() == 1; }));
  // An answer given is not yet a take counted. Waiting for "1/12" makes sure the tool has dealt
  // with take 1 before the stop.
  ASSERT_TRUE(eventually([&] { return takes().takeToolJob() && takes().takeToolJob()->find("1/12") != std::string::npos; }));
  const std::size_t from = studio->activity().size();
  takes().stopTakeTool();
  ASSERT_TRUE(ended());
  EXPECT_EQ(takes().takeToolResult(), (TakeActions::ToolResult{stopped, true}));
  EXPECT_TRUE(activitySince(from).empty());
  const json shots = load(*engine(), chapterA).project["shots"];
  EXPECT_NE(shots[0].value("videoPrompt", "").find("gulls"), std::string::npos) << "the finished take stays saved";
  // Take 2's answer was still held at the stop, so nothing was written for it.
  EXPECT_FALSE(shots[1].contains("videoPrompt"));
  ASSERT_TRUE(studio->takes().front().videoPrompt) << "the tool's chapter is read again after a stop";
}

TEST_F(TakeToolTest, AnotherChapterSelectedMeanwhileIsNotReloaded) {
  for (int number = 1; number <= 12; ++number) model.hold("Line " + std::to_string(number) + " of the chapter.");
  takes().applyTakeTool(sounds(), {idOf(1)});
  answer(approveButton);
  // The request is open and held, so the chapter is changed in the middle of the run.
  ASSERT_TRUE(eventually([&] { return model.requests() == 1; }));
  studio->setSelectedChapterID(chapterB);
  QObject watcher;
  int loads = 0;
  // Connected after the switch to chapter B, so signals sent during the switch itself are not
  // counted. What is counted would be a reload caused by the end of the run.
  QObject::connect(studio.get(), &StudioModel::takesChanged, &watcher, [&] { loads += studio->loading() ? 1 : 0; });
  takes().stopTakeTool();
  ASSERT_TRUE(ended());
  EXPECT_EQ(takes().takeToolResult(), (TakeActions::ToolResult{stopped, true}));
  EXPECT_EQ(loads, 0);
}

TEST_F(TakeToolTest, FailuresDeclinesAndAMissingEngine) {
  // The engine refuses the run.
  takes().applyTakeTool(sounds(), {});
  // The question comes even with no takes named; the refusal follows the approval.
  answer(approveButton);
  ASSERT_TRUE(ended());
  EXPECT_EQ(takes().takeToolResult(), (TakeActions::ToolResult{"Select takes first.", true}));
  // The activity line carries an introduction that the outcome's own message does not have.
  EXPECT_EQ(studio->activity().back(), "Take tool needs attention: Select takes first.");

  // A decline sends nothing and records nothing.
  std::size_t from = studio->activity().size();
  takes().applyTakeTool(sounds(), {idOf(1)});
  answer(declineButton);
  ASSERT_TRUE(ended());
  EXPECT_EQ(takes().takeToolResult(), (TakeActions::ToolResult{"Cancelled before anything was sent.", true}));
  EXPECT_TRUE(activitySince(from).empty());
  // Covers both runs above: neither the refused nor the declined one reached the model.
  EXPECT_EQ(model.requests(), 0u);

  // Without a chapter the outcome and the activity read the same sentence; nothing runs.
  studio->setSelectedChapterID(std::nullopt);
  takes().applyTakeTool(sounds(), {idOf(1)});
  const std::string missing = "Start the engine and select a chapter first.";
  // Checked without waiting: this refusal is set before the call returns, and no question is
  // asked.
  EXPECT_EQ(takes().takeToolResult(), (TakeActions::ToolResult{missing, true}));
  EXPECT_EQ(studio->activity().back(), missing);
  EXPECT_FALSE(takes().takeToolJob());
}

// ---- As a new user would

TEST_F(TakeActionsTest, ANewUserFiltersSelectsTrashesAndRestoresATake) {
  // The chapter is stored by a separate engine, closed before the studio is made, so the studio
  // meets it as data that was already there.
  fs::create_directories(mediaRoot());
  {
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    save(writer, test::chapterDocument(chapterA, 12), 0);
    writer.close();
  }
  makeStudio();
  // Declared after the studio is made and destroyed at the end of the test, while the fixture
  // still holds the studio it refers to.
  StudioView view(*studio);
  view.show();
  auto label = [&](const QString& name) { return view.findChild<QLabel*>(name)->text().toStdString(); };
  // Reads the view's five activity labels and skips blank ones. The newest line is the last.
  auto shownActivity = [&] {
    std::vector<std::string> rows;
    for (int i = 0; i < 5; ++i) {
      if (auto text = label(QString("activity%1").arg(i)); !text.empty()) rows.push_back(text);
    }
    return rows;
  };

  QTest::mouseClick(view.findChild<QToolButton*>("c_33952dbe7f19f2e5"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  auto* list = view.sidebar()->list();
  // The sidebar must show one top-level row with one row under it, which is the chapter clicked
  // next.
  ASSERT_TRUE(eventually([&] { return list->topLevelItemCount() == 1 && list->topLevelItem(0)->childCount() == 1; }));
  QTreeWidgetItem* row = list->topLevelItem(0)->child(0);
  // The row must be scrolled into view before its rectangle is used. That rectangle is in the
  // viewport's coordinates, so the click goes to the viewport and not to the list.
  list->scrollToItem(row);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(row).center());
  ASSERT_TRUE(eventually([&] { return studio->selectedChapterID() == chapterA && studio->takes().size() == 12; }));
  settle();

  filter("007");
  EXPECT_EQ(idsOf(studio->filteredTakes()), std::vector<std::string>{idOf(7)});
  ASSERT_TRUE(finish(takes().selectAllTakes()).value);
  EXPECT_EQ(studio->selectedTakeIDs(), std::set<std::string>{idOf(7)});
  filter("");
  EXPECT_FALSE(studio->filteredTakes());
  // Clearing the filter leaves the selection alone, so the take found by "007" can still be
  // trashed.
  EXPECT_EQ(studio->selectedTakeIDs(), std::set<std::string>{idOf(7)});

  // Copied because the deletion takes the ids out of the selection, and the restore needs them
  // again.
  const std::vector<std::string> chosen(studio->selectedTakeIDs().begin(), studio->selectedTakeIDs().end());
  ASSERT_FALSE(finish(takes().deleteTakes(chosen)).failure);
  EXPECT_EQ(takes().trashCount(), 1);
  EXPECT_TRUE(studio->selectedTakeIDs().empty());
  EXPECT_EQ(studio->totalTakes(), 11);
  EXPECT_EQ(shownActivity().back(), "1 take moved to the trash.");

  ASSERT_FALSE(finish(takes().restoreTakes(chosen)).failure);
  EXPECT_EQ(takes().trashCount(), 0);
  EXPECT_EQ(studio->totalTakes(), 12);
  EXPECT_EQ(shownActivity().back(), "1 take restored from the trash.");

  // The trash is already empty after the restore. Emptying it again succeeds and reports zeros.
  ASSERT_FALSE(finish(takes().flushTakes()).failure);
  EXPECT_EQ(takes().trashCount(), 0);
  const auto rows = shownActivity();
  // Stops the test when fewer than three lines are shown, since rows.end() - 3 would then point
  // before the start.
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(rows.end() - 3, rows.end()),
            (std::vector<std::string>{"1 take moved to the trash.", "1 take restored from the trash.",
                                      "0 takes permanently deleted; 0 unused media files removed."}));
  EXPECT_FALSE(studio->error()) << *studio->error();
  EXPECT_FALSE(view.findChild<QWidget*>("errorBanner")->isVisible());
  // Lets the remaining replies be handled while the view still exists.
  settle();
}

}  // namespace
}  // namespace vb
