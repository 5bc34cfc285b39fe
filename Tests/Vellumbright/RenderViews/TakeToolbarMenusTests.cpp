#include "Vellumbright/RenderViews/TakeToolbarMenus.hpp"

#include <mutex>

#include <QTreeWidget>

#include "../Costs/CostTestSupport.hpp"
#include "TakeToolbarTestSupport.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/RenderViews/TakeTrashSheet.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"
#include "Vellumbright/StudioModel/AudioBatches.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/RevisionController.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/ScriptMode/RevisionRequest.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeTrash.hpp"
#include "VellumbrightCore/TakeTools/SoundCueModel.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::eventually;
using test::takeID;
namespace fs = std::filesystem;

// Both ids are looked up in the cost question that test::promptPanel() returns. Pressing the first
// lets a waiting job send its request, and pressing the second ends a waiting revision.
constexpr const char* approveButton = "c_65daedc7a50c1c1";
constexpr const char* declineButton = "c_18f792bc6d6f0fb6";

// Tools items.
constexpr const char* swapItem = "c_8c3841a7a92ebe1a";
constexpr const char* takeAudioItem = "c_931a34c5403bc723";
constexpr const char* lowerMusicItem = "c_de3cb401ff963bf5";
constexpr const char* muteSpeakerItem = "c_42ab8f3a71cb98ee";
constexpr const char* muteVoiceItem = "c_216f6cbf54fdc410";
constexpr const char* stageItem = "c_f07720c3c6ba6bd6";
constexpr const char* storyboardItem = "c_65c67253e35a9017";
constexpr const char* deleteItem = "c_27618b4d063181fa";
// These items go disabled together while a background audio job runs. The first entry repeats the
// id in muteVoiceItem, so the two must change together.
const std::vector<const char*> batchItems = {"c_216f6cbf54fdc410", "c_7d4a635e32071dd9", "c_82fda42383aa2d0b",
                                             "c_cc5ae51e19b682bc", "c_4d513a60bc989b4f", "c_2e26d29932f9eb54"};
// Items that stay enabled for every selection in the Tools table, except takeAudioItem, which
// needs exactly one take and is skipped where the list is looped over. The 3D scene and storyboard
// items are left out because they depend on the stage.
const std::vector<const char*> otherToolItems = {"c_f056403a928f7d40", "c_f056413a928f7ef3", swapItem,
                                                 takeAudioItem,       lowerMusicItem,       muteSpeakerItem,
                                                 "c_f056423a928f80a6", "c_f056433a928f8259", deleteItem};
// Revise items.
constexpr const char* reviseItem = "c_5a2844e9f6d6de9";
constexpr const char* reviewItem = "c_1c29343eede74495";
constexpr const char* batchItem = "c_6a635eb39b4fd03f";
constexpr const char* storyboardsItem = "c_bb617be2d6947dc1";
constexpr const char* reviewKeyframesItem = "c_2f261b020fb4e2b";

// A rendered clip and a spoken take, made once for the suite.
struct SuiteMedia {
  // The members are initialised before this body runs, so dir already exists when the two files
  // are written into it.
  SuiteMedia() {
    test::makeRenderedClip(dir / "raw.mp4", 1, 440);
    test::speakTake(dir / "take.wav", "The rider came over the hill.");
  }
  test::TempDir dir;
};
// The static is built on the first call, so a run that never asks for media does not pay for
// rendering and speech. Later calls share the same files, so tests copy them and leave the
// originals alone.
const SuiteMedia& suiteMedia() {
  static const SuiteMedia media;
  return media;
}

// Adds controllable stage data and menu shortcuts to the toolbar fixture. The sets below stand in
// for the published scenes and render bases, and basisCalls records what the studio asked to
// change.
class TakeToolbarMenusTest : public test::TakeToolbarFixture {
 protected:
  // The hooks are filled in before makeStudio(), so the studio never exists without them. They
  // capture this, so they must not be called after the fixture is gone.
  void SetUp() override {
    // The published 3-D scenes and render bases the studio reads, as the test sets them.
    stageReads.scenes = [this](NativeEngine&, const std::string&) {
      // The studio may call a hook off the test's thread, so every hook takes the mutex before it
      // reads or writes the shared sets.
      std::lock_guard guard(stageMutex);
      NativeStageScenes scenes;
      // The menu only counts which takes have a scene, so an empty reference under each id is
      // enough.
      for (const auto& id : scenesOf) scenes.current[id] = NativeStageReference{};
      return scenes;
    };
    stageReads.basis = [this](NativeEngine&, const std::string&) {
      std::lock_guard guard(stageMutex);
      return basisOf;
    };
    stageCalls.setBasis = [this](NativeEngine&, const std::string&, const StageCalls::TakeIDs& ids, bool stage) {
      std::lock_guard guard(stageMutex);
      // Only calls that switch takes to their scene are recorded; a call with stage false leaves
      // basisCalls as it was. Either way all ids are returned as the answer.
      if (stage) basisCalls.push_back(ids);
      return ids;
    };
    makeStudio();
  }
  void TearDown() override {
    if (studio) {
      // Jobs still running would outlive the state they use, so they get time to end before the
      // base fixture tears down. The result is not checked: a job that never ends does not fail
      // the test at this point.
      eventually([&] { return !takes().takeToolJob() && !studio->audio().backgroundAudioJob() && !studio->revisions().running(); },
                 20000);
    }
    // The defaults are shared by the whole process, so a threshold set by one test would otherwise
    // carry over into the next.
    platform::UserDefaults::standard().remove("costs.confirmAbove");
    TakeToolbarFixture::TearDown();
  }

  // Replaces the stage data and has the studio read it again. The assertion returns from this
  // helper only, so a failed refresh is reported but the calling test goes on.
  void stage(std::set<std::string> scenes, std::set<std::string> basis) {
    {
      // The guard's block ends before the refresh starts. The hooks lock the same non-recursive
      // mutex, so holding it while waiting for the refresh would deadlock.
      std::lock_guard guard(stageMutex);
      scenesOf = std::move(scenes);
      basisOf = std::move(basis);
    }
    ASSERT_TRUE(test::tasks::finish(studio->takeWindow().refreshStageScenes()).value);
    test::processPendingEvents();
  }
  // Pending events are processed before returning, so the toolbar has had its chance to follow the
  // new selection when the caller checks it.
  void select(std::set<std::string> ids) {
    takes().setSelectedTakeIDs(std::move(ids));
    test::processPendingEvents();
  }

  // Looks the menu up under the bar on each call and gives null if there is none. toolItem() uses
  // the result unchecked, so the bar must be shown first; the same holds for revise() and
  // reviseAction().
  ToolsMenu* tools() const { return bar->findChild<ToolsMenu*>(); }
  ReviseMenu* revise() const { return bar->findChild<ReviseMenu*>(); }
  QAction* toolItem(const char* id) const { return tools()->item(id); }
  QAction* reviseAction(const char* id) const { return revise()->item(id); }
  // The menu as it reads when opened.
  QMenu* open(QToolButton* menu) { return test::openMenu(menu); }

  std::mutex stageMutex;
  std::set<std::string> scenesOf;
  std::set<std::string> basisOf;
  std::vector<StageCalls::TakeIDs> basisCalls;
};

// ---- Tools

TEST_F(TakeToolbarMenusTest, ToolsFollowTheSelectionTheStageAndTheRegisteredSheets) {
  library();
  showBar();
  ASSERT_TRUE(tools());
  EXPECT_EQ(tools()->text(), "Tools");
  EXPECT_EQ(tools()->property("symbol").toString(), "wrench.and.screwdriver");
  EXPECT_EQ(tools()->toolTip(), "Apply a tool to the selected takes");
  EXPECT_EQ(tools()->popupMode(), QToolButton::InstantPopup);
  EXPECT_EQ(tools()->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
  EXPECT_FALSE(tools()->isEnabled()) << "no selection";

  // Sheets not registered yet: their items stay disabled.
  select({takeID(1)});
  ASSERT_TRUE(tools()->isEnabled());
  for (const char* id : {swapItem, takeAudioItem, lowerMusicItem, muteSpeakerItem, "c_f056403a928f7d40"}) {
    EXPECT_FALSE(toolItem(id)->isEnabled()) << id;
  }
  for (TakeToolbarSheet sheet : {TakeToolbarSheet::subjectSwap, TakeToolbarSheet::takeAudio, TakeToolbarSheet::musicLevel,
                                 TakeToolbarSheet::speakerMute, TakeToolbarSheet::takeTool}) {
    registerStandIn(sheet);
  }
  test::processPendingEvents();

  // One row of the table: the selection, the takes that have a scene and those that render from
  // it, followed by the expected state of the items that depend on them.
  struct Case {
    const char* name;
    std::set<std::string> selected;
    std::set<std::string> scenes;
    std::set<std::string> basis;
    bool takeAudio;
    QString stageLabel;
    bool stageEnabled;
    bool storyboard;
  };
  // The label counts the selected takes that have a scene. With 1, 2 and 3 selected and scenes on
  // 2 and 9, only take 2 is in both sets, which gives "1 of 3"; take 9 is not selected and does
  // not count. The scene and storyboard items are enabled once that count is at least one.
  const std::vector<Case> cases = {
      {"one take", {takeID(1)}, {}, {}, true, "3D Scenes (0 of 1 selected have one)", false, false},
      {"two takes", {takeID(1), takeID(2)}, {}, {}, false, "3D Scenes (0 of 2 selected have one)", false, false},
      {"three, one with a scene",
       {takeID(1), takeID(2), takeID(3)},
       {takeID(2), takeID(9)},
       {},
       false,
       "3D Scenes (1 of 3 selected have one)",
       true,
       true},
      {"three, none with a scene", {takeID(4), takeID(5), takeID(6)}, {takeID(2)}, {}, false,
       "3D Scenes (0 of 3 selected have one)", false, false},
      {"one rendering from its scene", {takeID(2), takeID(5)}, {takeID(2)}, {takeID(2)}, false,
       "3D Scenes (1 of 2 selected have one)", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stage and selection are both in place before the menu is opened, so the texts and states
    // read below belong to this row and not to the previous one.
    stage(c.scenes, c.basis);
    select(c.selected);
    QMenu* menu = open(tools());
    ASSERT_TRUE(menu);
    EXPECT_TRUE(tools()->isEnabled());
    EXPECT_EQ(toolItem(takeAudioItem)->isEnabled(), c.takeAudio);
    EXPECT_EQ(toolItem(stageItem)->text(), c.stageLabel);
    EXPECT_EQ(toolItem(stageItem)->isEnabled(), c.stageEnabled);
    EXPECT_EQ(toolItem(storyboardItem)->isEnabled(), c.storyboard);
    for (const char* id : batchItems) EXPECT_TRUE(toolItem(id)->isEnabled()) << id;
    for (const char* id : otherToolItems) {
      // Already compared with the row's own expectation above, since it is enabled only for a
      // single take.
      if (std::string(id) != takeAudioItem) {
        EXPECT_TRUE(toolItem(id)->isEnabled()) << id;
      }
    }
    menu->hide();
  }

  // The five sections, in order, and the help texts as item tool tips.
  QMenu* menu = tools()->menu();
  EXPECT_TRUE(menu->toolTipsVisible());
  std::vector<QString> sections;
  for (QAction* action : menu->actions()) {
    // A QMenu section is a separator that carries text. Plain separators have none and are
    // skipped, so only the headings are collected.
    if (action->isSeparator() && !action->text().isEmpty()) sections.push_back(action->text());
  }
  EXPECT_EQ(sections, (std::vector<QString>{"Linked scene subjects", "Audio", "Sound effects", "Render from", "Takes"}));
  EXPECT_TRUE(toolItem("c_4d513a60bc989b4f")
                  ->toolTip()
                  .endsWith("Separation runs on this computer; new renders of these takes follow the setting."));
  EXPECT_TRUE(toolItem(muteVoiceItem)->toolTip().startsWith("Leave each take\u2019s recording"));
  EXPECT_TRUE(toolItem(stageItem)->toolTip().startsWith("The selected takes with a Vellumbright Stage 3D scene"));
  // Items without a help text show none: their tool tip is only their label.
  for (const char* id : {"c_7d4a635e32071dd9", "c_f056403a928f7d40", deleteItem}) {
    // QAction returns its text when no tool tip has been set, so equality here shows that none was
    // given.
    EXPECT_EQ(toolItem(id)->toolTip(), toolItem(id)->text()) << id;
  }

  // "3D Scenes" and "Storyboard" act on the ids the menu was built with.
  test::ToolbarEvents events;
  // The last row of the table left takes 2 and 5 selected, with a scene on take 2 only. Both ids
  // still reach setBasis, so the item passes on the whole selection without filtering it.
  menu = open(tools());
  ASSERT_TRUE(test::choose(menu, stageItem));
  // The hook is not necessarily called by the time choose() returns, so the test polls for it and
  // takes the mutex on each try.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(stageMutex);
    return !basisCalls.empty();
  }));
  {
    std::lock_guard guard(stageMutex);
    // Compared as sets, because the order in which the ids arrive is not part of what is checked.
    EXPECT_EQ(std::set<std::string>(basisCalls[0].begin(), basisCalls[0].end()),
              (std::set<std::string>{takeID(2), takeID(5)}));
  }
  menu = open(tools());
  ASSERT_TRUE(test::choose(menu, swapItem));
  EXPECT_TRUE(bar->presenting(TakeToolbarSheet::subjectSwap));
  EXPECT_EQ(std::set<std::string>(made.back().begin(), made.back().end()), (std::set<std::string>{takeID(2), takeID(5)}));
  // The menu was opened several times but only the two choices appear, so opening it logs nothing.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"change_render_reference_option c_f07720c3c6ba6bd6",
                                                      "open_add_linked_subjects_dialog c_8c3841a7a92ebe1a"}));
  bar->findChild<QDialog*>("standInSheet")->reject();
  ASSERT_TRUE(settleShortCalls());

  // Without a connection the whole menu is disabled.
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  test::processPendingEvents();
  // Two takes are still selected here, so the missing connection is the only thing that can
  // disable the menu.
  EXPECT_FALSE(tools()->isEnabled());
}

// Keeps a take tool running for as long as the checks need by having the local model hold back its
// answer, then lets it finish and expects the menu to return.
TEST_F(TakeToolbarMenusTest, ARunningTakeToolDisablesTheWholeToolsMenu) {
  test::SoundCueModel model;
  // Points the chapter's script model at the test server, so the tool's requests arrive where they
  // can be counted and held.
  library(12, 3, [&](json& chapter) {
    chapter["scriptModel"] = "ollama";
    chapter["ollamaUrl"] = model.url();
  });
  showBar();
  select({takeID(1), takeID(2)});
  EXPECT_TRUE(tools()->isEnabled());
  // Must be set before the tool starts; otherwise the answer could come back and end the job
  // before the menu is checked.
  model.hold("Line 1 of the chapter.");
  // A threshold of zero together with cleared anchors makes the tool stop at its cost question,
  // and no request is expected until that is approved.
  platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
  CostAnchors::clear();
  // Started directly on the controller and for take 1 only, while takes 1 and 2 are selected, so
  // the disabled menu comes from the running job and not from the selection.
  takes().applyTakeTool({NativeTakeTool::addSoundEffects, std::string(""), false}, {takeID(1)});
  ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; }));
  test::click(test::promptPanel(), approveButton);
  ASSERT_TRUE(eventually([&] { return model.requests() == 1; }));
  test::processPendingEvents();
  ASSERT_TRUE(takes().takeToolJob());
  EXPECT_FALSE(tools()->isEnabled()) << "whatever the selection";
  EXPECT_TRUE(revise()->isEnabled()) << "the Revise menu does not wait for take tools";
  // The job cannot end while its answer is held, so the release has to come before the wait.
  model.release("Line 1 of the chapter.");
  ASSERT_TRUE(eventually([&] { return !takes().takeToolJob(); }, 20000));
  test::processPendingEvents();
  EXPECT_TRUE(tools()->isEnabled());
}

// Runs a real batch over two takes with media on disk and checks the menu twice: while the job
// runs, when only the batch items may be disabled, and after it has ended.
TEST_F(TakeToolbarMenusTest, MutingTheVoiceOverRunsOneBatchAndDisablesOnlyTheBatchItems) {
  library(4, 3, [](json& chapter) {
    json jobs = json::array();
    // Shots count from 0 but take ids and file names from 1: i = 0 gives take-1.wav, job r1 and
    // takeID(1). The third and fourth takes get neither a clip nor a render.
    for (int i = 0; i < 2; ++i) {
      const std::string n = std::to_string(i + 1);
      chapter["shots"][i]["clip"] = "take-" + n + ".wav";
      jobs.push_back({{"id", "r" + n},
                      {"shotId", takeID(i + 1)},
                      {"status", "completed"},
                      {"file", "render-r" + n + "-final.mp4"},
                      {"rawFile", "raw-" + n + ".mp4"},
                      {"plan", {{"duration", 1}}},
                      {"mixes", {{"voice-video", "render-r" + n + "-final.mp4"}}}});
    }
    chapter["renderJobs"] = jobs;
  });
  const fs::path media = ChapterMedia(*engine(), chapterA).folder();
  fs::create_directories(media);
  // The files must carry the names written into the chapter above, or the clips and renders it
  // lists would not be found.
  for (int n = 1; n <= 2; ++n) {
    const std::string number = std::to_string(n);
    fs::copy_file(suiteMedia().dir.path() / "take.wav", media / ("take-" + number + ".wav"));
    fs::copy_file(suiteMedia().dir.path() / "raw.mp4", media / ("raw-" + number + ".mp4"));
    // The raw clip also serves as the finished render; the job only needs a playable file under
    // that name.
    fs::copy_file(suiteMedia().dir.path() / "raw.mp4", media / ("render-r" + number + "-final.mp4"));
  }
  for (TakeToolbarSheet sheet : {TakeToolbarSheet::subjectSwap, TakeToolbarSheet::takeAudio, TakeToolbarSheet::musicLevel,
                                 TakeToolbarSheet::speakerMute, TakeToolbarSheet::takeTool}) {
    registerStandIn(sheet);
  }
  showBar();
  select({takeID(1), takeID(2)});
  test::ToolbarEvents events;
  QMenu* menu = open(tools());
  ASSERT_TRUE(test::choose(menu, muteVoiceItem));
  // Read without waiting: the job is already set when choose() returns. The checks that follow
  // rely on it still running, so nothing that waits for it may be put between them.
  EXPECT_EQ(studio->audio().backgroundAudioJob(), std::optional<std::string>("Muting the voice-over\u2026"));
  for (const char* id : batchItems) EXPECT_FALSE(toolItem(id)->isEnabled()) << id;
  for (const char* id : {takeAudioItem, lowerMusicItem, muteSpeakerItem}) {
    // Two takes are selected, and this item needs exactly one, so it would be disabled with or
    // without the batch.
    if (std::string(id) != takeAudioItem) {
      EXPECT_TRUE(toolItem(id)->isEnabled()) << id;
    }
  }
  for (const char* id : {"c_f056403a928f7d40", swapItem, "c_f056423a928f80a6", deleteItem}) {
    EXPECT_TRUE(toolItem(id)->isEnabled()) << id;
  }
  EXPECT_TRUE(tools()->isEnabled());
  ASSERT_TRUE(eventually([&] { return !studio->audio().backgroundAudioJob(); }, 20000));
  ASSERT_TRUE(settleShortCalls());
  EXPECT_EQ(studio->activity().back(), "Muted the voice-over on 2 takes.");
  const json document = stored();
  // Indexes 0 and 1 are takes 1 and 2. A missing key reads as false, so the third take passes
  // whether its flag was never written or written as false.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(document["shots"][i].value("voiceMuted", false), true) << i;
  EXPECT_EQ(document["shots"][2].value("voiceMuted", false), false);
  for (const char* id : batchItems) EXPECT_TRUE(toolItem(id)->isEnabled()) << id;
  EXPECT_EQ(events.names(), std::vector<std::string>{"toggle_voice_option c_216f6cbf54fdc410"});
}

// ---- Revise

TEST_F(TakeToolbarMenusTest, ReviseFollowsTheConnectionTheJobsAndTheBatchUnderReview) {
  // SetUp() has already made a studio without this hook, so another is made once it is in place.
  scriptCredentials = [](const std::string&) -> std::optional<std::string> { return "sk-test"; };
  makeStudio();
  library();
  platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
  CostAnchors::clear();
  showBar();
  ASSERT_TRUE(revise());
  EXPECT_EQ(revise()->text(), "Revise");
  EXPECT_EQ(revise()->property("symbol").toString(), "square.and.pencil");
  EXPECT_EQ(revise()->toolTip(), "Have a script model revise the selected takes, or review proposed changes");

  // Nothing registered: only the menu itself can be opened.
  EXPECT_TRUE(revise()->isEnabled());
  for (const char* id : {reviseItem, reviewItem, batchItem, storyboardsItem, reviewKeyframesItem}) {
    EXPECT_FALSE(reviseAction(id)->isEnabled()) << id;
  }
  registerStandIn(TakeToolbarSheet::scriptRevision);
  registerStandIn(TakeToolbarSheet::keyframeReview);
  test::processPendingEvents();

  // Connected, no selection.
  QMenu* menu = open(revise());
  // The sheets for the revise and review items are registered by now, so the revise item is
  // disabled for lack of a selection. The review item needs none.
  EXPECT_FALSE(reviseAction(reviseItem)->isEnabled());
  EXPECT_FALSE(reviseAction(batchItem)->isEnabled());
  EXPECT_FALSE(reviseAction(storyboardsItem)->isEnabled());
  EXPECT_TRUE(reviseAction(reviewItem)->isEnabled());
  EXPECT_EQ(reviseAction(reviewItem)->text(), "Review Script Changes\u2026");
  EXPECT_FALSE(reviseAction(reviewKeyframesItem)->isEnabled()) << "no batch under review";
  EXPECT_EQ(reviseAction(storyboardsItem)->toolTip(),
            "New keyframes for the selected takes, drawn as storyboards with the takes around them so they follow the "
            "story");
  menu->hide();

  // A batch under review: enabled by its items, with no selection.
  auto& keyframes = studio->keyframes();
  // A batch without items counts as nothing to review, so the item needs at least one entry as
  // well as its registered sheet.
  keyframes.setKeyframeBatch(KeyframeBatch{"notes", {}});
  test::processPendingEvents();
  EXPECT_FALSE(reviseAction(reviewKeyframesItem)->isEnabled()) << "no items";
  KeyframeBatchItem item;
  item.id = takeID(3);
  item.status = "ready";
  keyframes.setKeyframeBatch(KeyframeBatch{"notes", {item}});
  test::ToolbarEvents events;
  menu = open(revise());
  ASSERT_TRUE(test::choose(menu, reviewKeyframesItem));
  // The choice does two things: it raises the request flag on the keyframe controller and presents
  // the sheet on the bar.
  EXPECT_TRUE(keyframes.keyframeBatchReviewRequested());
  EXPECT_TRUE(bar->presenting(TakeToolbarSheet::keyframeReview));
  bar->findChild<QDialog*>("standInSheet")->reject();
  test::processPendingEvents();

  // With takes selected: a revision for them, each request with a new id.
  select({takeID(1), takeID(2)});
  menu = open(revise());
  ASSERT_TRUE(test::choose(menu, reviseItem));
  ASSERT_TRUE(studio->revisionRequest());
  const auto first = *studio->revisionRequest();
  EXPECT_EQ(std::set<std::string>(first.takeIDs.begin(), first.takeIDs.end()), (std::set<std::string>{takeID(1), takeID(2)}));
  // Cleared so that the request read next can only come from the second choice.
  studio->setRevisionRequest(std::nullopt);
  menu = open(revise());
  ASSERT_TRUE(test::choose(menu, reviseItem));
  // The same two takes are selected both times, so a new id is what tells the second request from
  // the first.
  EXPECT_NE(studio->revisionRequest()->id, first.id);
  studio->setRevisionRequest(std::nullopt);

  // A revision runs (it waits at its cost question): the review item follows it, with no takes.
  studio->revisions().reviseTakes(NativeRevisionRequest({takeID(1)}, "Sharpen it.", "gpt-6.1-sol"));
  ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; }));
  ASSERT_TRUE(studio->revisions().running());
  menu = open(revise());
  EXPECT_FALSE(reviseAction(reviseItem)->isEnabled());
  EXPECT_EQ(reviseAction(reviewItem)->text(), "Revision Progress\u2026");
  ASSERT_TRUE(test::choose(menu, reviewItem));
  ASSERT_TRUE(studio->revisionRequest());
  // Takes 1 and 2 are still selected, but the progress view belongs to the running revision, so
  // its request carries no ids.
  EXPECT_TRUE(studio->revisionRequest()->takeIDs.empty()) << "even with takes selected";
  studio->setRevisionRequest(std::nullopt);
  test::click(test::promptPanel(), declineButton);
  ASSERT_TRUE(eventually([&] { return !studio->revisions().running(); }));
  test::processPendingEvents();
  // Read without opening the menu again, so the label has to follow the end of the revision by
  // itself once events are processed.
  EXPECT_EQ(reviseAction(reviewItem)->text(), "Review Script Changes\u2026");

  // The keyframe sheets wait for their own registration.
  EXPECT_FALSE(reviseAction(batchItem)->isEnabled());
  registerStandIn(TakeToolbarSheet::keyframeBatch);
  registerStandIn(TakeToolbarSheet::storyboards);
  test::processPendingEvents();
  EXPECT_TRUE(reviseAction(batchItem)->isEnabled());
  EXPECT_TRUE(reviseAction(storyboardsItem)->isEnabled());
  // Recording began just before the keyframe review was chosen, so that comes first. Both revise
  // choices and the progress choice share one event name and are told apart by the item id.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"open_render_keyframe_dialog c_2f261b020fb4e2b",
                                                      "open_revise_script_dialog c_5a2844e9f6d6de9",
                                                      "open_revise_script_dialog c_5a2844e9f6d6de9",
                                                      "open_revise_script_dialog c_1c29343eede74495"}));

  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  test::processPendingEvents();
  EXPECT_FALSE(revise()->isEnabled()) << "not connected: the whole menu";
}

// ---- As a new user would

TEST_F(TakeToolbarMenusTest, ANewUserTrashesTwoTakesAndRestoresThem) {
  // The new library holds one chapter of 12 takes, which explains the counts below: 12 at first,
  // 10 with two in the trash and 12 again after the restore.
  restartOnNewLibrary([](NativeEngine& writer) { save(writer, test::chapterDocument(chapterA, 12), 0); }, {chapterA});
  StudioView window(*studio);
  window.show();
  QTest::mouseClick(window.findChild<QToolButton*>("c_33952dbe7f19f2e5"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  auto* list = window.sidebar()->list();
  // The sidebar fills in after the connection is made. One top-level row with one child means the
  // chapter is listed, and only then are the row pointers below valid to take.
  ASSERT_TRUE(eventually([&] { return list->topLevelItemCount() == 1 && list->topLevelItem(0)->childCount() == 1; }));
  QTreeWidgetItem* row = list->topLevelItem(0)->child(0);
  // visualItemRect() is in viewport coordinates, so the row has to be scrolled into view first or
  // the click could land outside the visible area. The click goes to the viewport because that is
  // the widget that receives an item view's mouse events.
  list->scrollToItem(row);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(row).center());
  ASSERT_TRUE(eventually([&] { return studio->totalTakes() == 12 && !studio->loading(); }));
  ASSERT_TRUE(settleShortCalls());
  // The window has a toolbar of its own, so the helpers that search the fixture's bar are not used
  // in this test.
  auto* toolbar = window.findChild<TakeFilterBar*>();
  ASSERT_TRUE(toolbar && toolbar->isVisible());
  // Reads the studio's current takes on each call, so the same lambda serves after the deletion
  // and after the restore.
  auto shownIDs = [&] {
    std::set<std::string> ids;
    for (const Take& take : studio->takes()) ids.insert(take.id);
    return ids;
  };

  // The take grid is not in this window yet: the selection is made as its clicks would make it.
  select({takeID(2), takeID(5)});
  QMenu* menu = test::openMenu(toolbar->findChild<ToolsMenu*>());
  ASSERT_TRUE(test::choose(menu, deleteItem));
  // Choosing the item only brings up the question; the takes go to the trash after its button is
  // clicked.
  auto* asked = test::shownWindow<QMessageBox>("deleteTakesConfirmation");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->text(), "Delete 2 selected takes?");
  QTest::mouseClick(asked->findChild<QPushButton*>("c_9e897d4aeb7b8752"), Qt::LeftButton);
  auto* trash = toolbar->findChild<QPushButton*>("c_3a241295da236492");
  // The button's label shows that the deletion has arrived in the toolbar. Events are processed on
  // every try so that the label can change while the test waits.
  ASSERT_TRUE(eventually([&] {
    test::processPendingEvents();
    return trash->text() == "Trash (2)";
  }));
  ASSERT_TRUE(settleShortCalls());
  EXPECT_FALSE(shownIDs().count(takeID(2)));
  EXPECT_FALSE(shownIDs().count(takeID(5)));
  EXPECT_EQ(toolbar->findChild<QLabel*>("takeCounts")->text(), "All 10 takes");

  QTest::mouseClick(trash, Qt::LeftButton);
  test::processPendingEvents();
  auto* sheet = toolbar->findChild<TakeTrashSheet*>();
  ASSERT_TRUE(sheet && sheet->isVisible());
  // The sheet reads its contents after it opens, and press() requires an enabled button, so
  // loading has to end first.
  ASSERT_TRUE(eventually([&] {
    test::processPendingEvents();
    return !sheet->loading();
  }));
  // A failed assertion leaves only this lambda. The failure is recorded, but the test carries on
  // with its next step.
  auto press = [&](const char* id) {
    auto* button = sheet->findChild<QPushButton*>(id);
    ASSERT_TRUE(button && button->isVisible() && button->isEnabled()) << id;
    QTest::mouseClick(button, Qt::LeftButton);
    test::processPendingEvents();
  };
  press(TakeTrashSheet::selectAllID);
  // The label counts the ticked takes, so this confirms that both were selected before anything is
  // restored.
  EXPECT_EQ(sheet->findChild<QPushButton*>(TakeTrashSheet::restoreID)->text(), "Restore 2");
  press(TakeTrashSheet::restoreID);
  ASSERT_TRUE(eventually([&] {
    test::processPendingEvents();
    return !sheet->working();
  }));
  ASSERT_TRUE(settleShortCalls());
  EXPECT_EQ(studio->activity().back(), "2 takes restored from the trash.");
  EXPECT_EQ(sheet->findChild<QLabel*>("trashEmptyTitle")->text(), "Trash is empty");
  press(TakeTrashSheet::doneID);
  EXPECT_FALSE(toolbar->presenting(TakeToolbarSheet::trash));
  // The two takes must be back in the studio's own list and not merely gone from the trash.
  EXPECT_TRUE(shownIDs().count(takeID(2)));
  EXPECT_TRUE(shownIDs().count(takeID(5)));
  EXPECT_EQ(toolbar->findChild<QLabel*>("takeCounts")->text(), "All 12 takes");
  EXPECT_EQ(trash->text(), "Trash");
  // The streamed message is evaluated only if the expectation fails, which means an error is
  // present, so the dereference never meets an empty value.
  EXPECT_FALSE(studio->error()) << *studio->error();
  EXPECT_FALSE(window.findChild<QWidget*>("errorBanner")->isVisible());
}

}  // namespace
}  // namespace vb
