// The main window's take cards over a real library: what each card shows of the model, what
// each of its controls does to the model or the window, and how live cards follow the model.
#include "Vellumbright/TakeDetail/KeyframeViewer.hpp"
#include "Vellumbright/MainWindow/TakeCardBuilder.hpp"

#include <sys/stat.h>

#include <any>
#include <atomic>
#include <mutex>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QThreadPool>
#include <QToolButton>

#include "../StudioTasks.hpp"
#include "MainWindowTestSupport.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/MainWindow/SheetPresenter.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/StageLink.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/StagePlan/NativeStageReference.hpp"
#include "VellumbrightCore/StagePlan/StageBasis.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::chapterA;
using test::eventually;
using test::tasks::finish;

// These strings are the object names that press() and the findChild calls use to reach a card's
// controls. basis3D and basisStoryboard name QActions rather than buttons, so press() can't reach
// them and the tests trigger them directly.
const char* const keyframeButton = "c_662757fb46d4d4c6";
const char* const attachButton = "c_9404eb428f14b5b6";
const char* const reviseButton = "c_7f248ab010dc8893";
const char* const keyframeAction = "c_1b11aacda5487ae3";
const char* const renderButton = "c_d952c659cd7222b4";
const char* const lockButton = "c_87949a02d24fd15f";
const char* const stageButton = "c_333da5fa0406bb0b";
const char* const play3DButton = "c_8b76881451454ee6";
const char* const selectBox = "c_2b398d5aa0ee5d7";
const char* const basis3D = "c_8567242d985c7ea8";
const char* const basisStoryboard = "c_62319b8b2d8230d8";
// Compared in full with studio->error() after Play 3D, so any change of wording in the application
// has to be made here too.
const char* const noScene = "This take has no usable 3D scene. Publish it again from Vellumbright Stage.";

// "take-6" is take 7.
std::string idOf(int index) { return "take-" + std::to_string(index); }

// The stage program's stand-in: writes the link it was opened with to `record`.
void writeStandIn(const fs::path& file, const fs::path& record) {
  // The script writes to a ".part" file and then renames it, so a test polling for the record
  // never finds a half-written link. printf adds no newline, and the single quotes keep spaces in
  // the folder path intact.
  test::writeFile(file, "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + ".part'\nmv '" + record.string() +
                            ".part' '" + record.string() + "'\n");
  ::chmod(file.c_str(), 0755);
}

// Each test calls library() first, then builds cards with card(), changes the model or presses a
// control, and calls flush() before reading inputs(). The stage hooks replace what the model reads
// about scenes and log the writes, while the library underneath is a real one on disk.
class TakeCardBuilderTest : public test::MainWindowFixture {
 protected:
  // GoogleTest constructs the fixture before it calls SetUp, so the hooks and the launch settings
  // are in place by the time the base class's SetUp runs.
  TakeCardBuilderTest() {
    // Take 7 has a published stage scene and renders from it, take 5 has one too, take 4's is
    // out of date; while `published` is off every scene is withdrawn.
    stageReads.scenes = [this](NativeEngine&, const std::string&) {
      // A scene is either current or stale here, never both: take-6 and take-4 (takes 7 and 5) are
      // current, take-3 (take 4) is stale. With `published` off the empty result is returned.
      NativeStageScenes scenes;
      if (!published) return scenes;
      scenes.current = {{idOf(6), {}}, {idOf(4), {}}};
      scenes.stale = {idOf(3)};
      return scenes;
    };
    // Only take 7 is in the basis set. Take 5 has a current scene but is left out, which is how
    // the tests tell "has a scene" apart from "renders from it".
    stageReads.basis = [this](NativeEngine&, const std::string&) {
      return published ? std::set<std::string>{idOf(6)} : std::set<std::string>{};
    };
    // Logs the arguments and then forwards to the real setStageBasis, so the library changes just
    // as it would without the log.
    stageCalls.setBasis = [this](NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& ids,
                                 bool stage) {
      {
        // The inner block releases the mutex before the real call starts, so a test polling the
        // log isn't held up by library work.
        std::lock_guard lock(callsMutex);
        basisCalls.emplace_back(ids, stage);
      }
      return setStageBasis(engine, chapterID, ids, stage);
    };
    // The same log-and-forward arrangement for the keyframe lookup; the test uses it to see that
    // switching a take back to the storyboard asks about that take alone.
    stageCalls.keyframeTakeIDs = [this](NativeEngine& engine, const std::string& chapterID,
                                        const std::vector<std::string>& ids) {
      {
        std::lock_guard lock(callsMutex);
        switchCalls.push_back(ids);
      }
      return stageKeyframeTakeIDs(engine, chapterID, ids);
    };
    fs::create_directories(folder.path() / "studio-bin");
    fs::create_directories(folder.path() / "path-bin");
    writeStandIn(folder.path() / "studio-bin" / "VellumbrightStage", stageRecord());
    stageLaunch.studioFolder = folder.path() / "studio-bin";
    stageLaunch.searchPath = (folder.path() / "path-bin").string();
  }

  void SetUp() override {
    test::MainWindowFixture::SetUp();
    grid = std::make_unique<QWidget>();
    grid->setObjectName("grid");
    grid->resize(1200, 900);
    // A child widget counts as visible only while its parent is shown, and press() insists on
    // visible controls, so the grid has to be shown before cards are used.
    grid->show();
  }
  void TearDown() override {
    // The grid owns the cards, so resetting it here deletes them before the base class takes down
    // the rest of the fixture.
    grid.reset();
    test::MainWindowFixture::TearDown();
    // The first test sets this threshold to 0 in the standard defaults. Removing it keeps that
    // value from reaching later tests.
    platform::UserDefaults::standard().remove("costs.confirmAbove");
  }

  // Chapter A of 12 takes, selected and loaded, its stage sets read. Take 3 has an opening
  // keyframe; take 7 an opening and a closing one and is framed with both. Scene 1 "Dock"
  // starts at take 2 and scene 2 "Harbour" at take 5; take 1 belongs to no scene.
  void library() {
    ASSERT_TRUE(startEngine());
    ASSERT_TRUE(settled());
    json chapter = test::chapterDocument(chapterA, 12);
    // Array positions are one below the take numbers: index 2 is take 3 and index 6 is take 7.
    chapter["shots"][2]["keyframeId"] = "k3";
    chapter["shots"][6]["keyframeId"] = "k7";
    chapter["shots"][6]["endKeyframeId"] = "e7";
    chapter["shots"][6]["frameMode"] = "firstLast";
    // The closing keyframe is marked by position "end"; the two opening ones carry no position.
    // The order matters, because a test later edits entry 2, which is e7.
    chapter["keyframes"] = json::array({{{"id", "k3"}, {"shotId", idOf(2)}, {"file", "k3.png"}},
                                        {{"id", "k7"}, {"shotId", idOf(6)}, {"file", "k7.png"}},
                                        {{"id", "e7"}, {"shotId", idOf(6)}, {"file", "e7.png"}, {"position", "end"}}});
    chapter["scenes"] = json::array({{{"id", "scene-1"}, {"number", 1}, {"title", "Dock"}},
                                     {{"id", "scene-2"}, {"number", 2}, {"title", "Harbour"}}});
    // Only the first take of each scene names it. Takes 3 and 4 therefore count as scene 1, and
    // takes 6 to 12 as scene 2, which is why take 7 is expected to show "Harbour" without a
    // sceneId of its own.
    chapter["shots"][1]["sceneId"] = "scene-1";
    chapter["shots"][4]["sceneId"] = "scene-2";
    save(*engine(), chapter, 0);
    media = ChapterMedia(*engine(), chapterA).folder();
    fs::create_directories(media);
    // The files hold the text "png" rather than a picture, which is enough for tests that compare
    // paths. No keyframe refers to e7b.png yet; it waits for the test that swaps take 7's closing
    // frame.
    for (const char* name : {"k3.png", "k7.png", "e7.png", "e7b.png"}) test::writeFile(media / name, "png");
    ASSERT_TRUE(finish(studio->session().refresh()).value);
    studio->setSelectedChapterID(std::string(chapterA));
    // The takes arrive some time after the chapter is selected, so everything that indexes into
    // them has to wait until all 12 are there.
    ASSERT_TRUE(eventually([&] { return studio->takes().size() == 12; }));
    ASSERT_TRUE(finish(studio->takeWindow().refreshStageScenes()).value);
    ASSERT_TRUE(settled());
  }

  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }
  // Returns a copy, so a test can keep a take as it was while the model moves on. An index beyond
  // the loaded window throws from at().
  Take take(int index) { return studio->takes().at(static_cast<std::size_t>(index)); }

  // A card as a grid builds it, with the opening keyframe the take window holds.
  TakeCard* card(int index) {
    // A take without an opening keyframe has no entry in the map, and its card is then built with
    // an empty image.
    const Take shown = take(index);
    const auto found = studio->takeKeyframes().find(shown.id);
    std::optional<fs::path> image;
    if (found != studio->takeKeyframes().end()) image = found->second;
    // The grid is passed as the parent and so owns the card; tests hold plain pointers that stay
    // valid until TearDown or an explicit delete.
    auto* made = view->takeCard(shown, image, grid.get());
    made->setFixedWidth(340);
    // Cards lie on top of each other at the origin. That doesn't disturb press(): Qt still reports
    // a covered widget as visible, and QTest delivers the click straight to the button it is
    // given.
    made->move(0, 0);
    made->show();
    return made;
  }

  // Hands the cards the model as it is now.
  void flush() {
    // Pending events go first so that queued model changes have landed before the cards are
    // refreshed; in the other order a card could be handed the older state.
    test::processPendingEvents();
    view->cards().refresh();
  }

  // Looks for QAbstractButton, so tool buttons and the selection check box are both found. A
  // failed check returns before the click, leaving a missing, hidden or disabled control
  // untouched.
  static void press(TakeCard* card, const char* control) {
    auto* button = card->findChild<QAbstractButton*>(control);
    ASSERT_TRUE(button) << control;
    ASSERT_TRUE(button->isVisible()) << control;
    ASSERT_TRUE(button->isEnabled()) << control;
    QTest::mouseClick(button, Qt::LeftButton);
  }

  // Edits the stored chapter only. The model keeps its old takes until the caller reloads the take
  // window. Saving with the revision just loaded ties the edit to the document it was made from.
  void changeStored(const std::function<void(json&)>& edit) {
    auto stored = load(*engine(), chapterA);
    edit(stored.project);
    save(*engine(), stored.project, stored.revision);
  }

  fs::path stageRecord() const { return folder.path() / "stage-link.txt"; }

  std::unique_ptr<QWidget> grid;
  fs::path media;
  // Written by the test body and read inside the stage hooks; being atomic, it can be switched
  // even if a hook runs on another thread.
  std::atomic<bool> published{true};
  // Guards basisCalls and switchCalls, which the hooks fill while the test reads them.
  std::mutex callsMutex;
  // Each entry holds the take ids and the flag passed on: true for the 3D scene, false for the
  // storyboard.
  std::vector<std::pair<std::vector<std::string>, bool>> basisCalls;
  std::vector<std::vector<std::string>> switchCalls;
};

// ---- Inputs

TEST_F(TakeCardBuilderTest, ACardShowsItsTakeAsTheModelHoldsIt) {
  library();
  TakeCard* first = card(0);
  TakeCard* seventh = card(6);
  TakeCard* fifth = card(4);
  TakeCard* fourth = card(3);
  EXPECT_EQ(first->objectName().toStdString(), "takeCard:" + idOf(0));
  EXPECT_EQ(seventh->objectName().toStdString(), "takeCard:" + idOf(6));

  // One row per card, holding the inputs that differ between the four takes; the loop checks
  // separately those that are the same for all of them.
  struct Case {
    const char* name;
    TakeCard* card;
    std::optional<fs::path> end;
    bool firstLast;
    std::optional<std::string> sceneLabel;
    std::optional<std::int64_t> sceneNumber;
    bool stageScene, staleStageScene, threeD;
  };
  // Take 7 is in both the current and the basis set, giving true, false, true. Take 5 is only in
  // the current set, and take 4 only in the stale one.
  const std::vector<Case> cases = {
      {"in no scene", first, std::nullopt, false, std::nullopt, std::nullopt, false, false, false},
      {"opening and closing frames, renders from its 3D scene", seventh, media / "e7.png", true,
       "Scene 2 \u00b7 Harbour", 2, true, false, true},
      {"a stage scene, rendered from the storyboard", fifth, std::nullopt, false, "Scene 2 \u00b7 Harbour", 2, true,
       false, false},
      {"a stage scene out of date", fourth, std::nullopt, false, "Scene 1 \u00b7 Dock", 1, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TakeCardInputs& in = c.card->inputs();
    EXPECT_EQ(in.endImageURL, c.end);
    EXPECT_EQ(in.firstLast, c.firstLast);
    EXPECT_EQ(in.sceneLabel, c.sceneLabel);
    EXPECT_EQ(in.sceneNumber, c.sceneNumber);
    EXPECT_EQ(in.stageScene, c.stageScene);
    EXPECT_EQ(in.staleStageScene, c.staleStageScene);
    EXPECT_EQ(in.threeD, c.threeD);
    EXPECT_FALSE(in.generating);
    EXPECT_FALSE(in.selected);
    EXPECT_FALSE(in.renderState);
    EXPECT_FALSE(in.unavailable);
    // The cancel function is present even with no render under way; only a lost engine takes it
    // away, as the end of this test shows.
    EXPECT_TRUE(in.cancelRender);
    EXPECT_TRUE(in.frameMenu) << "the take's framing menu";
  }

  // The take window's closing keyframe comes before the filtered one, which stands in while
  // the take is outside the window.
  studio->takeActions().setTakeFilter("007");
  ASSERT_TRUE(finish(studio->takeActions().applyTakeFilter()).value);
  ASSERT_EQ(studio->filteredEndKeyframes().count(idOf(6)), 1u);
  // Stored after the filter has run, so the filtered map keeps e7.png while the reloaded window
  // picks up e7b.png. With two different paths the card reveals which source it used.
  changeStored([](json& chapter) { chapter["keyframes"][2]["file"] = "e7b.png"; });
  ASSERT_TRUE(finish(studio->takeWindow().loadTakeWindow(0, 96, true)).value);
  ASSERT_EQ(studio->takeEndKeyframes().at(idOf(6)), media / "e7b.png");
  ASSERT_EQ(studio->filteredEndKeyframes().at(idOf(6)), media / "e7.png");
  flush();
  EXPECT_EQ(seventh->inputs().endImageURL, media / "e7b.png");
  // A window of 4 takes from index 8 covers takes 9 to 12 and leaves out take 7, so the card has
  // to fall back on the filtered keyframe.
  ASSERT_TRUE(finish(studio->takeWindow().loadTakeWindow(8, 4, true)).value);
  ASSERT_EQ(studio->takeEndKeyframes().count(idOf(6)), 0u);
  flush();
  EXPECT_EQ(seventh->inputs().endImageURL, media / "e7.png");
  ASSERT_TRUE(finish(studio->takeWindow().loadTakeWindow(0, 96, true)).value);

  // Membership of the take's id, one set at a time.
  studio->takeActions().toggleTakeSelection(idOf(6));
  flush();
  EXPECT_TRUE(seventh->inputs().selected);
  EXPECT_FALSE(first->inputs().selected);
  EXPECT_TRUE(seventh->findChild<QCheckBox*>(selectBox)->isChecked());

  // The job is written straight into the library, behind the model's back, so the card can't show
  // it until refreshTakeRenderStates has read it.
  engine()->command({{"insert", "native_render_jobs"},
                     {"documents", json::array({{{"_id", "w1"},
                                                 {"kind", "render"},
                                                 {"status", "waiting"},
                                                 {"chapter", chapterA},
                                                 {"take", idOf(6)},
                                                 {"createdAt", 1.0}}})}});
  ASSERT_TRUE(finish(studio->renders().refreshTakeRenderStates()).value);
  flush();
  ASSERT_TRUE(seventh->inputs().renderState);
  // The state travels as std::any; the cast throws if the card was given any other type.
  EXPECT_EQ(std::any_cast<NativeTakeRenderState>(*seventh->inputs().renderState).jobIDs,
            std::vector<std::string>{"w1"});
  EXPECT_FALSE(first->inputs().renderState);

  // A keyframe being made, while its cost question waits.
  platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
  studio->keyframes().services.credentials = [](const std::string&) -> std::optional<std::string> { return "sk-test"; };
  NativeKeyframeRequest request;
  request.takeID = idOf(0);
  request.model = "gpt-image-2.5-flare";
  request.quality = "high";
  studio->keyframes().generateKeyframe(request, 1);
  ASSERT_EQ(studio->keyframes().keyframeJobs().count(idOf(0)), 1u);
  flush();
  EXPECT_TRUE(first->inputs().generating);
  EXPECT_FALSE(seventh->inputs().generating);
  // Answering the prompt lets the job end. The wait that follows decides the outcome, whether or
  // not a prompt appeared.
  if (eventually([] { return test::promptPanel() != nullptr; })) test::click(test::promptPanel(), "c_18f792bc6d6f0fb6");
  ASSERT_TRUE(eventually([&] { return studio->keyframes().keyframeJobs().empty(); }));
  flush();
  EXPECT_FALSE(first->inputs().generating);

  // A long operation makes the actions unavailable but leaves the render cancellable; without
  // the engine nothing can be cancelled.
  studio->setWorking(true);
  flush();
  EXPECT_TRUE(seventh->inputs().unavailable);
  EXPECT_TRUE(seventh->inputs().cancelRender);
  studio->setWorking(false);
  flush();
  EXPECT_FALSE(seventh->inputs().unavailable);
  // Comes last because the connection isn't restored: every check after it sees a studio without
  // an engine.
  studio->session().loseConnection("The SQLite library stopped answering.");
  flush();
  ASSERT_FALSE(studio->isConnected());
  EXPECT_TRUE(seventh->inputs().unavailable);
  EXPECT_FALSE(seventh->inputs().cancelRender);
  EXPECT_EQ(seventh->inputs().take.id, idOf(6)) << "the card keeps its take";
}

// ---- Actions that select the take

TEST_F(TakeCardBuilderTest, ActionsSelectTheTakeFirstThenAct) {
  library();
  TakeCard* seventh = card(6);
  // A copy taken before any press, against which each row compares the selected snapshot.
  const Take seven = take(6);
  const fs::path movie = folder.path() / "rendered take.mp4";
  test::makeRenderedClip(movie, 1);

  // `before` prepares the press, `done` is polled until its effect shows, and `after` checks the
  // result and undoes it so that the next row starts without an open sheet, review or error.
  struct Case {
    const char* name;
    const char* control;
    std::function<void()> before;
    std::function<bool()> done;
    std::function<void()> after;
  };
  const std::vector<Case> cases = {
      {"the keyframe", keyframeButton, [] {},
       [&] { return view->state().preview().has_value(); },
       [&] {
         const auto& preview = *view->state().preview();
         EXPECT_EQ(preview.url, media / "k7.png");
         EXPECT_EQ(preview.title, seven.title);
         EXPECT_EQ(preview.takeID, seven.id);
         EXPECT_FALSE(preview.id.empty());
         // The picture opens in the keyframe viewer beside the take's renders.
         auto* viewer = qobject_cast<KeyframeViewer*>(view->sheets().sheet(SheetBinding::preview));
         ASSERT_NE(viewer, nullptr);
         EXPECT_EQ(viewer->preview(), preview);
         EXPECT_NE(viewer->rendersPanel(), nullptr);
         // Clearing the state is what closes the sheet; the next check relies on it being gone at
         // once.
         view->state().setPreview(std::nullopt);
         EXPECT_EQ(view->sheets().sheet(SheetBinding::preview), nullptr);
       }},
      {"Attach rendered video", attachButton, [&] { panelAnswers.push_back(movie); },
       [&] {
         // The activity line alone isn't enough: the row also waits until working() is off, since
         // a card's actions are unavailable while an operation runs.
         const auto& lines = studio->activity();
         return std::find(lines.begin(), lines.end(), "Video replaced. The previous version was retained.") !=
                    lines.end() &&
                !studio->working();
       },
       [&] { EXPECT_EQ(shownPanels.back().extensions, std::vector<std::string>{"mp4"}); }},
      {"Revise script", reviseButton, [] {},
       [&] { return view->sheets().sheet(SheetBinding::revisingTake) != nullptr; },
       [&] {
         ASSERT_TRUE(view->state().revisingTake());
         EXPECT_EQ(view->state().revisingTake()->id, seven.id);
         view->state().setRevisingTake(std::nullopt);
       }},
      {"Keyframe", keyframeAction, [] {}, [&] { return view->state().keyframeTake().has_value(); },
       [&] {
         EXPECT_EQ(view->state().keyframeTake()->id, seven.id);
         view->state().setKeyframeTake(std::nullopt);
       }},
      {"Render now, for a take that renders from its 3D scene", renderButton, [] {},
       [&] { return studio->renders().renderReview().has_value(); },
       [&] {
         // The review covers the pressed take alone, although the chapter has 12.
         EXPECT_EQ(studio->renders().renderReview()->takeIDs, std::vector<std::string>{seven.id});
         EXPECT_FALSE(studio->renders().renderReview()->stage);
         studio->renders().setRenderReview(std::nullopt);
       }},
      {"Open in Vellumbright Stage", stageButton, [] {}, [&] { return fs::exists(stageRecord()); },
       [&] {
         const std::string link = test::readFile(stageRecord());
         EXPECT_NE(link.find("take=" + seven.id), std::string::npos) << link;
       }},
      {"Play 3D, the scene withdrawn meanwhile", play3DButton, [&] { published = false; },
       [&] { return studio->error().has_value(); },
       [&] {
         EXPECT_EQ(studio->error(), std::string(noScene));
         studio->setError(std::nullopt);
         // Puts the scenes back for whatever reads them after this row.
         published = true;
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Another take is selected, with a character in the detail pane.
    studio->selectTake(take(0));
    // Starting from another take and a non-default focus means the press has to change the
    // snapshot, the id and the focus, so all three signals are due.
    studio->setDetailFocus({StudioModel::DetailFocus::Kind::character, "Ada"});
    ASSERT_TRUE(settled());
    flush();
    // Connected only after the preparation, so the log holds nothing but the press's own writes.
    // The listener is declared after the vector and therefore destroyed first, which cuts the
    // connections before the vector they write to is gone.
    std::vector<std::string> writes;
    QObject listener;
    QObject::connect(studio.get(), &StudioModel::selectedTakeSnapshotChanged, &listener,
                     [&] { writes.push_back("selectedTakeSnapshot"); });
    QObject::connect(studio.get(), &StudioModel::selectedTakeIDChanged, &listener,
                     [&] { writes.push_back("selectedTakeID"); });
    QObject::connect(studio.get(), &StudioModel::detailFocusChanged, &listener, [&] { writes.push_back("detailFocus"); });
    c.before();
    press(seventh, c.control);
    ASSERT_TRUE(eventually(c.done)) << studio->error().value_or("");
    // Checks order and count together: a repeated, missing or swapped write fails. The snapshot is
    // already in place when listeners hear of the new id.
    EXPECT_EQ(writes, (std::vector<std::string>{"selectedTakeSnapshot", "selectedTakeID", "detailFocus"}));
    EXPECT_EQ(studio->selectedTakeSnapshot(), seven);
    EXPECT_EQ(studio->selectedTakeID(), seven.id);
    EXPECT_EQ(studio->detailFocus(), StudioModel::DetailFocus{});
    c.after();
    ASSERT_TRUE(settled());
  }

  // Every preview is a new one, even of the same picture.
  press(seventh, keyframeButton);
  // No waiting here: the preview is set by the time the click returns.
  ASSERT_TRUE(view->state().preview());
  const std::string firstID = view->state().preview()->id;
  press(seventh, keyframeButton);
  EXPECT_NE(view->state().preview()->id, firstID);
  EXPECT_EQ(view->state().preview()->url, media / "k7.png");
}

// ---- Actions that keep the selection

TEST_F(TakeCardBuilderTest, SelectionLockBasisAndCancelLeaveTheSelectedTake) {
  library();
  TakeCard* fifth = card(4);
  TakeCard* seventh = card(6);
  studio->selectTake(take(0));
  studio->setDetailFocus({StudioModel::DetailFocus::Kind::object, "Lamp"});
  ASSERT_TRUE(settled());
  flush();
  // Copies of the starting state, compared by `unchanged` after each group of actions.
  const auto snapshot = studio->selectedTakeSnapshot();
  const auto focus = studio->detailFocus();
  auto unchanged = [&] {
    EXPECT_EQ(studio->selectedTakeSnapshot(), snapshot);
    EXPECT_EQ(studio->selectedTakeID(), idOf(0));
    EXPECT_EQ(studio->detailFocus(), focus);
  };

  press(seventh, selectBox);
  // The set of ticked takes is separate from the single selected take, which stays take 1
  // throughout.
  EXPECT_EQ(studio->selectedTakeIDs(), std::set<std::string>{idOf(6)});
  flush();
  EXPECT_TRUE(seventh->findChild<QCheckBox*>(selectBox)->isChecked());
  press(seventh, selectBox);
  EXPECT_TRUE(studio->selectedTakeIDs().empty());
  unchanged();

  // Take 5 renders from the storyboard so far, so this switches it to 3D and should log {take-4}
  // with true.
  fifth->findChild<QAction*>(basis3D)->trigger();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(callsMutex);
    return !basisCalls.empty();
  }));
  {
    std::lock_guard lock(callsMutex);
    EXPECT_EQ(basisCalls.front(), (std::pair<std::vector<std::string>, bool>{{idOf(4)}, true}));
  }
  seventh->findChild<QAction*>(basisStoryboard)->trigger();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(callsMutex);
    // Take 5's call is already in the log, so the second entry is the one for take 7, with false.
    return !switchCalls.empty() && basisCalls.size() == 2;
  }));
  {
    std::lock_guard lock(callsMutex);
    EXPECT_EQ(switchCalls.front(), std::vector<std::string>{idOf(6)});
    EXPECT_EQ(basisCalls.back(), (std::pair<std::vector<std::string>, bool>{{idOf(6)}, false}));
  }
  ASSERT_TRUE(settled());
  unchanged();

  // No render under way: the badge's cancel does nothing.
  ASSERT_TRUE(seventh->inputs().cancelRender);
  const auto lines = studio->activity();
  const auto revision = studio->queueRevision();
  // Called directly, as the badge would call it; the activity, the queue revision and the error
  // are compared with their values from before.
  seventh->inputs().cancelRender();
  ASSERT_TRUE(settled());
  EXPECT_EQ(studio->activity(), lines);
  EXPECT_EQ(studio->queueRevision(), revision);
  EXPECT_FALSE(studio->error());

  press(seventh, lockButton);
  ASSERT_TRUE(eventually([&] {
    // Read back from the stored chapter rather than the model, so it proves the lock was saved. A
    // missing key counts as unlocked.
    const json shot = load(*engine(), chapterA).project["shots"][6];
    return shot.value("renderLocked", false);
  }));
  ASSERT_TRUE(settled());
  unchanged();
}

// ---- Live cards

TEST_F(TakeCardBuilderTest, LiveCardsFollowTheModelAndDroppedOnesAreLetGo) {
  library();
  // The window's own take grid holds cards of the builder too.
  const std::size_t grid = view->cards().liveCards();
  TakeCard* third = card(2);
  TakeCard* fourth = card(3);
  // Kept to show that the update changes the existing card instead of rebuilding its widgets; a
  // rebuilt thumbnail would have another address.
  auto* thumbnail = third->thumbnail();
  EXPECT_EQ(view->cards().liveCards(), grid + 2);

  changeStored([](json& chapter) { chapter["shots"][2]["title"] = "Harbour at dusk"; });
  ASSERT_TRUE(finish(studio->takeWindow().loadTakeWindow(0, 96, true)).value);
  ASSERT_EQ(take(2).title, "Harbour at dusk");
  // Waits without calling flush(), so the card has to follow the model by itself.
  ASSERT_TRUE(eventually([&] { return third->findChild<QLabel*>("takeTitle")->text() == "Harbour at dusk"; }));
  EXPECT_EQ(third->thumbnail(), thumbnail) << "updated in place";
  // The action must hand over the take as it is now, not the one the card was built with.
  press(third, reviseButton);
  ASSERT_TRUE(view->state().revisingTake());
  EXPECT_EQ(view->state().revisingTake()->title, "Harbour at dusk");
  view->state().setRevisingTake(std::nullopt);

  // The grid drops a card: the builder forgets it and keeps the other.
  delete fourth;
  // A model change after the deletion makes the builder go through its cards again, which would
  // touch the deleted one if it were still listed.
  studio->takeActions().toggleTakeSelection(idOf(2));
  flush();
  EXPECT_EQ(view->cards().liveCards(), grid + 1);
  EXPECT_TRUE(third->inputs().selected);
}

}  // namespace
}  // namespace vb
