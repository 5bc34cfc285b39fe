/*
 * Checks the side pane that describes the selected take, character or object, and its controls for
 * audio, video, keyframes and 3-D rendering. A test builds the pane through offline, which has no
 * engine, or online, which stores a chapter, selects a take and loads its media first. It then
 * changes the studio or presses a button, calls settle, and reads labels, tooltips and enabled
 * states. Replaced players, stage functions and an analytics sink record what the pane asked for,
 * and a manual clock drives the polling.
 */
#include "Vellumbright/TakeDetail/TakeDetailPane.hpp"

#include <clocale>

#include <QAbstractButton>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "../Costs/CostTestSupport.hpp"
#include "../StudioModel/StudioMediaSupport.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/MainWindow/SheetPresenter.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/StageLink.hpp"
#include "Vellumbright/StudioModel/TakeMedia.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "Vellumbright/TakeDetail/TakeMediaRows.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::eventually;
using test::run;
using Focus = StudioModel::DetailFocus;

// One usage event as the sink received it; control is empty if the event named none.
struct Event {
  std::string event;
  std::string control;
};

// Take 1 has a clip, a finished render and a stage scene, take 2 a clip and is render-locked with a stage scene,
// take 3 neither clip nor scene.
json paneChapter() {
  // Ids count from zero while the comments count from one: shots[0] is take 1 with the id take-0,
  // and shots[1] is take 2 with the id take-1.
  json document = test::chapterDocument(chapterA, 3);
  document["shots"][0]["clip"] = "take-1.wav";
  document["shots"][1]["clip"] = "take-2.wav";
  document["shots"][1]["renderLocked"] = true;
  document["renderJobs"] = json::array(
      {{{"id", "r1"}, {"shotId", "take-0"}, {"status", "completed"}, {"file", "render-r1-final.mp4"}}});
  document["keyframes"] = json::array({{{"id", "k1"}, {"shotId", "take-0"}, {"file", "k1.png"}},
                                       {{"id", "k2"}, {"shotId", "take-1"}, {"file", "k2.png"}}});
  return document;
}

// Holds the pane together with everything that stands around it: the window state it writes to,
// the fake players, the stage basis and the recorded events. The replacements made in SetUp must
// be in place before a test calls offline or online.
class TakeDetailPaneTest : public test::StudioMediaFixture {
 protected:
  void SetUp() override {
    // Consent is given so that usage events reach the sink. Both settings belong to the whole
    // process and are taken back in TearDown.
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
      const auto control = p.find("control_id");
      events.push_back({event, control == p.end() ? std::string() : std::get<std::string>(control->second)});
    };
    makeAudioPlayer = players.maker();
    // Every new player replaces video, so the member stands for the one made last. The test and
    // the player share it, which lets a test both read and set whether it plays.
    makeVideoPlayer = [this] {
      video = std::make_shared<test::FakeVideo>();
      return std::make_unique<test::SettableVideoPlayer>(video);
    };
    // Scenes exist for take-0 and take-1 only, so take-2 is the case in which no choice of basis
    // can be offered.
    stageReads.scenes = [](NativeEngine&, const std::string&) {
      NativeStageScenes scenes;
      scenes.current = {{"take-0", {}}, {"take-1", {}}};
      return scenes;
    };
    // Reads the set at the time of the call, so a test can change the basis directly and make it
    // known with a refresh.
    stageReads.basis = [this](NativeEngine&, const std::string&) { return *basis; };
    // The call is noted before anything else. With holdBasis set, it reports success but leaves
    // the basis as it was, which separates the request from its effect.
    stageCalls.setBasis = [this](NativeEngine&, const std::string&, const StageCalls::TakeIDs& ids, bool stage) {
      basisCalls.push_back({ids, stage});
      if (holdBasis) return ids;
      for (const auto& id : ids) {
        if (stage) {
          basis->insert(id);
        } else {
          basis->erase(id);
        }
      }
      return ids;
    };
  }
  // The pane goes first, while the sink, which writes into this fixture, and the studio are still
  // there.
  void TearDown() override {
    pane.reset();
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
    test::StudioMediaFixture::TearDown();
  }

  // A pane over a studio without an engine.
  void offline() {
    makeStudio();
    makePane();
  }
  // A pane over the pane chapter with its stage scenes read and `takeID` selected.
  void online(const std::string& takeID) {
    // The order matters: the clips and videos are there before the chapter that names them is
    // stored, and scenes, audio and video are loaded before the pane is made, so the pane first
    // appears with everything known. A failed ASSERT ends this helper early and leaves pane empty.
    open();
    put("take-1.wav");
    put("take-2.wav");
    put("render-r1-final.mp4");
    // A large keyframe for take 1; take 2's keyframe file was deleted.
    QImage picture(1600, 900, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(QString::fromStdString((mediaFolder() / "k1.png").string())));
    store(paneChapter());
    select(chapterA, takeID);
    ASSERT_TRUE(run(studio->takeWindow().refreshStageScenes())->done);
    ASSERT_TRUE(run(studio->media().loadTakeAudio())->done);
    ASSERT_TRUE(run(studio->loadVideo())->done);
    makePane();
  }
  void makePane() {
    pane = std::make_unique<TakeDetailPane>(*studio, state);
    pane->resize(320, 900);
    pane->show();
    settle();
  }
  // Needed after a change to the studio or the state and before reading a widget, so that pending
  // updates have reached the pane.
  void settle() { test::processPendingEvents(); }

  // Gives null if no such widget exists at the moment. label and symbol use the result unchecked,
  // so they need a name that is present.
  template <class T = QWidget>
  T* find(const char* name) const {
    return pane->findChild<T*>(name);
  }
  QString label(const char* name) const { return find<QLabel>(name)->text(); }
  bool shown(const char* name) const {
    auto* widget = find(name);
    return widget && widget->isVisibleTo(pane.get());
  }
  // Qt ignores a click on a disabled button, so the state is tested first; otherwise a test would
  // fail later on a missing effect.
  void click(const char* name) {
    auto* button = find<QAbstractButton>(name);
    ASSERT_NE(button, nullptr) << name;
    ASSERT_TRUE(button->isEnabled()) << name;
    button->click();
    settle();
  }
  // The name of the icon is kept as a property, so tests can compare it without looking at pixels.
  QString symbol(const char* name) const { return find(name)->property("symbol").toString(); }

  // Selects a take without an engine. The snapshot is set before the id, so the details are there
  // when the selection changes.
  void selectSnapshot(const Take& take) {
    studio->setSelectedTakeSnapshot(take);
    studio->setSelectedTakeID(take.id);
  }

  static Take takeOf(const std::string& id, double start, double end) {
    Take take;
    take.id = id;
    take.title = "The storm";
    take.role = "ISHMAEL";
    take.mode = "DIALOGUE";
    take.start = start;
    take.end = end;
    take.text = "Call me Ishmael.";
    take.visual = "A grey harbour";
    take.videoPrompt = "Slow pan";
    return take;
  }

  MainWindowState state;
  std::unique_ptr<TakeDetailPane> pane;
  test::FakeAudioPlayers players;
  std::shared_ptr<test::FakeVideo> video;
  std::shared_ptr<std::set<std::string>> basis = std::make_shared<std::set<std::string>>();
  std::vector<std::pair<StageCalls::TakeIDs, bool>> basisCalls;
  bool holdBasis = false;
  std::vector<Event> events;
};

TEST_F(TakeDetailPaneTest, TheInspectorFollowsTheFocusAndTheSelection) {
  offline();
  struct Step {
    const char* name;
    std::function<void()> act;
    QString identity;
  };
  // Null at first, so the first comparison asks that an inspector exists even with nothing
  // selected. Later ones ask that it is a different object from the one of the step before.
  QWidget* before = nullptr;
  const std::vector<Step> steps = {
      {"nothing selected", [] {}, ""},
      {"a character with a chapter",
       [&] {
         studio->setSelectedChapterID(std::string(chapterA));
         studio->setDetailFocus({Focus::Kind::character, "Anna"});
       },
       "character:Anna"},
      {"another character", [&] { studio->setDetailFocus({Focus::Kind::character, "Bob"}); }, "character:Bob"},
      {"an object", [&] { studio->setDetailFocus({Focus::Kind::object, "Lamp"}); }, "object:Lamp"},
      {"a character without a chapter but with a take",
       [&] {
         // The focus on Anna is set again, but without a chapter it does not count, so the
         // selected take decides what is shown.
         studio->setDetailFocus({Focus::Kind::character, "Anna"});
         studio->setSelectedChapterID(std::nullopt);
         selectSnapshot(takeOf("take-0", 0, 4));
       },
       "take:take-0"},
      {"nothing selected again",
       [&] {
         studio->setSelectedTakeID(std::nullopt);
         studio->setSelectedTakeSnapshot(std::nullopt);
       },
       ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    settle();
    EXPECT_EQ(pane->inspectorIdentity(), step.identity);
    // Every new identity is a new inspector, whose own state starts empty.
    EXPECT_NE(pane->inspector(), before);
    before = pane->inspector();
    // The three outcomes exclude each other: the placeholder goes with an empty identity, the take
    // details with one that starts with "take:", and a character or object shows neither.
    EXPECT_EQ(shown("detailPlaceholder"), step.identity.isEmpty());
    EXPECT_EQ(shown("takeDetails"), step.identity.startsWith("take:"));
    if (step.identity.isEmpty()) {
      EXPECT_EQ(label("detailPlaceholder"), "Select a take, character or object");
    }
  }
}

TEST_F(TakeDetailPaneTest, TimingUsesAFullStopInEveryLocaleAndMissingTextsReadNotSet) {
  offline();
  // Copied into a string because a later setlocale call may overwrite the text that the returned
  // pointer refers to.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  const QLocale savedLocale;
  struct Case {
    double start;
    double end;
    const char* locale;
    QString timing;
  };
  for (const Case& c : std::vector<Case>{{3.5, 7.25, "C", "3.50 \u2013 7.25 s"},
                                         {0, 4, "C", "0.00 \u2013 4.00 s"},
                                         {3.5, 7.25, "de_DE.UTF-8", "3.50 \u2013 7.25 s"},
                                         {0, 4, "de_DE.UTF-8", "0.00 \u2013 4.00 s"}}) {
    SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.start));
    // setlocale gives null for a locale that the machine does not have; such a case is skipped and
    // does not fail.
    if (!std::setlocale(LC_ALL, c.locale)) continue;
    // Qt keeps its own default beside the C locale, so both are changed. The part before the full
    // stop is used: "de_DE.UTF-8" becomes "de_DE".
    QLocale::setDefault(QLocale(QString(c.locale).section('.', 0, 0)));
    // The id follows from the start, 3.5 giving take-350 and 0 giving take-0, so neighbouring
    // cases select different takes and the label is not left over from the case before.
    Take take = takeOf("take-" + std::to_string(int(c.start * 100)), c.start, c.end);
    selectSnapshot(take);
    settle();
    EXPECT_EQ(label("takeDetailTiming"), c.timing);
  }
  std::setlocale(LC_ALL, saved.c_str());
  QLocale::setDefault(savedLocale);

  Take bare = takeOf("bare", 1, 2);
  // Three ways of having no text: an empty optional string, an optional without a value and an
  // empty plain string. All must read the same.
  bare.visual = std::string();
  bare.videoPrompt.reset();
  bare.text.clear();
  selectSnapshot(bare);
  settle();
  EXPECT_EQ(label("takeDetailTitle"), "The storm");
  EXPECT_EQ(label("takeDetailCharacter"), "ISHMAEL");
  EXPECT_EQ(label("takeDetailMode"), "DIALOGUE");
  for (const char* name : {"takeDetailVisual", "takeDetailPrompt", "takeDetailText"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(label(name), "Not set");
    EXPECT_TRUE(find<QLabel>(name)->textInteractionFlags() & Qt::TextSelectableByMouse);
    // Plain text keeps anything in the book that looks like markup visible as it was written.
    EXPECT_EQ(find<QLabel>(name)->textFormat(), Qt::PlainText);
  }
}

TEST_F(TakeDetailPaneTest, RenderFromShowsTheModelsBasisAndAsksItToChange) {
  online("take-2");
  // Take 3 has no stage scene: no choice, the 3-D row still there with the stage button alone.
  EXPECT_FALSE(shown(TakeDetailPane::renderFromID));
  EXPECT_TRUE(shown("takeDetail3DRow"));
  EXPECT_TRUE(shown(TakeDetailPane::openInStageID));
  EXPECT_EQ(find<QPushButton>(TakeDetailPane::openInStageID)->text(), "Open in Vellumbright Stage");
  EXPECT_FALSE(shown(TakeDetailPane::play3DID));
  EXPECT_FALSE(shown(TakeDetailPane::render3DID));

  // Take 2 is render-locked.
  studio->setSelectedTakeID(std::string("take-1"));
  settle();
  ASSERT_TRUE(shown(TakeDetailPane::renderFromID));
  // A lock leaves the choice visible, so the user still sees the basis, but does not let it be
  // changed.
  EXPECT_FALSE(find(TakeDetailPane::renderFromID)->isEnabled());

  studio->setSelectedTakeID(std::string("take-0"));
  settle();
  auto* segment = find(TakeDetailPane::renderFromID);
  ASSERT_TRUE(shown(TakeDetailPane::renderFromID));
  EXPECT_TRUE(segment->isEnabled());
  EXPECT_EQ(segment->toolTip().toStdString(),
            "Storyboard is the original way: keyframe, sheets and audio. 3D Scene renders from the take’s "
            "Vellumbright Stage scene: its 3D video plus the linked characters and objects.");
  // The wording depends on the scene: a take that has one gets the short form, unlike take 3
  // above.
  EXPECT_EQ(find<QPushButton>(TakeDetailPane::openInStageID)->text(), "Open in Stage");
  EXPECT_TRUE(find<QPushButton>("renderFromStoryboard")->isChecked());

  // The click itself moves nothing; the segment moves once the model's basis holds the take.
  holdBasis = true;
  click("renderFromStage");
  EXPECT_TRUE(find<QPushButton>("renderFromStoryboard")->isChecked());
  EXPECT_FALSE(find<QPushButton>("renderFromStage")->isChecked());
  // The request has gone out with the right take and direction although the segment has not moved.
  ASSERT_TRUE(eventually([&] { return basisCalls.size() == 1; }));
  EXPECT_EQ(basisCalls[0].first, (StageCalls::TakeIDs{"take-0"}));
  EXPECT_TRUE(basisCalls[0].second);
  // Plays the part of the held call: the basis changes, and the refresh makes the model read it
  // again.
  basis->insert("take-0");
  ASSERT_TRUE(run(studio->takeWindow().refreshStageScenes())->done);
  settle();
  EXPECT_TRUE(find<QPushButton>("renderFromStage")->isChecked());
  EXPECT_FALSE(find<QPushButton>("renderFromStoryboard")->isChecked());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].event, "change_render_reference_option");
  EXPECT_EQ(events[0].control, TakeDetailPane::renderFromID);

  // Without the engine the choice stays but cannot be made.
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  settle();
  ASSERT_TRUE(shown(TakeDetailPane::renderFromID));
  EXPECT_FALSE(find(TakeDetailPane::renderFromID)->isEnabled());
}

TEST_F(TakeDetailPaneTest, TheAudioRowShowsEachStateAndPlaysTheClipOverTheVideo) {
  online("take-0");
  // Stays valid while take-0 is selected. Another take gets a new inspector, so the button is
  // looked up again after the selection changes below.
  auto* button = find<QToolButton>(TakeAudioRow::buttonID);
  // Idle.
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(symbol(TakeAudioRow::buttonID), "play.circle.fill");
  EXPECT_EQ(label("takeAudioCaption"), "Take audio");
  EXPECT_EQ(button->toolTip().toStdString(), "Play the audio clip linked to this take.");
  EXPECT_FALSE(shown("takeAudioLoading"));
  EXPECT_FALSE(shown("takeAudioError"));

  // Playing: the video is paused first.
  ASSERT_NE(video, nullptr);
  video->playing = true;
  // The one press has to do both: start the clip and stop the video, so that they are not heard
  // together.
  click(TakeAudioRow::buttonID);
  EXPECT_TRUE(players.last().playing);
  EXPECT_FALSE(video->playing);
  EXPECT_EQ(symbol(TakeAudioRow::buttonID), "pause.circle.fill");
  EXPECT_EQ(label("takeAudioCaption"), "Playing take audio");
  EXPECT_EQ(button->toolTip().toStdString(), "Pause this take’s linked audio.");
  EXPECT_EQ(events.back().event, "toggle_take_audio_playback");
  EXPECT_EQ(events.back().control, TakeAudioRow::buttonID);

  // The clip ends: noticed within 0.2 s of the clock.
  players.last().playing = false;
  // The fake player merely stops and tells nobody, so the row can learn of it only by looking when
  // the timer fires.
  timers->advance(0.2);
  settle();
  EXPECT_EQ(symbol(TakeAudioRow::buttonID), "play.circle.fill");
  EXPECT_EQ(label("takeAudioCaption"), "Take audio");

  // Loading: the indicator, and no button while there is no player yet.
  auto held = engine()->serialise();
  // The engine's lock is held, so this load cannot finish before the loading state has been
  // checked. Unlocking below is what lets it end.
  auto loading = studio->media().loadTakeAudio();
  settle();
  EXPECT_TRUE(shown("takeAudioLoading"));
  EXPECT_FALSE(button->isEnabled());
  held.unlock();
  ASSERT_TRUE(eventually([&] { return !studio->media().takeAudioLoading(); }));
  settle();
  EXPECT_FALSE(shown("takeAudioLoading"));
  EXPECT_TRUE(button->isEnabled());

  // A take without a clip: disabled, with the model's message under the row.
  studio->setSelectedTakeID(std::string("take-2"));
  // The missing clip is found by the load, so the message can be checked only after it has run.
  ASSERT_TRUE(run(studio->media().loadTakeAudio())->done);
  settle();
  EXPECT_FALSE(find<QToolButton>(TakeAudioRow::buttonID)->isEnabled());
  ASSERT_TRUE(shown("takeAudioError"));
  EXPECT_EQ(label("takeAudioError").toStdString(), "No audio clip is linked to this take.");

  // Unavailable: no engine.
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  settle();
  EXPECT_FALSE(find<QToolButton>(TakeAudioRow::buttonID)->isEnabled());
}

TEST_F(TakeDetailPaneTest, TheVideoRowFollowsThePlayerWithinAQuarterSecond) {
  online("take-0");
  ASSERT_NE(studio->player(), nullptr);
  auto* button = find<QToolButton>(TakeVideoRow::buttonID);
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(label("takeVideoCaption"), "Take video");
  EXPECT_EQ(button->toolTip().toStdString(), "Open and play the video linked to this take.");

  // One press does three things: it opens the viewer through the window state, starts the player
  // and records the event.
  click(TakeVideoRow::buttonID);
  EXPECT_TRUE(state.showTakeVideo());
  EXPECT_TRUE(video->playing);
  EXPECT_EQ(events.back().event, "toggle_take_video_playback");
  EXPECT_EQ(events.back().control, TakeVideoRow::buttonID);

  // The player pauses (or waits to play) on its own: the row hears it at the next poll.
  video->playing = false;
  // The fake's flag was changed without any notice, so the caption can follow only after the clock
  // has moved by one polling interval.
  timers->advance(0.25);
  settle();
  EXPECT_EQ(label("takeVideoCaption"), "Take video");
  video->playing = true;  // waiting to play counts as playing
  timers->advance(0.25);
  settle();
  EXPECT_EQ(label("takeVideoCaption"), "Playing take video");
  EXPECT_EQ(symbol(TakeVideoRow::buttonID), "pause.circle.fill");
  EXPECT_EQ(button->toolTip().toStdString(), "Pause this take’s video.");

  // Pressing while it plays pauses it and still opens the viewer.
  state.setShowTakeVideo(false);
  // The flag was cleared just before, so finding it set again proves that a press that pauses also
  // opens the viewer.
  click(TakeVideoRow::buttonID);
  EXPECT_FALSE(video->playing);
  EXPECT_TRUE(state.showTakeVideo());
  EXPECT_EQ(label("takeVideoCaption"), "Take video");
}

TEST_F(TakeDetailPaneTest, ButtonsFollowTheConnectionTheLockAndWork) {
  online("take-0");
  // Each step acts on what the one before left behind, so the order counts. enabled lists just the
  // buttons the step is about and is walked through, not searched, so its pointer keys do no harm.
  struct Case {
    const char* name;
    std::function<void()> act;
    std::map<const char*, bool> enabled;
  };
  const std::vector<Case> cases = {
      {"connected, unlocked",
       [] {},
       {{TakeDetailPane::keyframesID, true},
        {TakeDetailPane::editTakeID, true},
        {TakeDetailPane::play3DID, true},
        {TakeDetailPane::render3DID, true},
        {TakeDetailPane::openInStageID, true}}},
      {"working",
       [&] { studio->setWorking(true); },
       {{TakeDetailPane::keyframesID, true},
        {TakeDetailPane::editTakeID, false},
        {TakeDetailPane::render3DID, true}}},
      {"locked",
       [&] {
         // Work is ended first, so that a disabled button in this step can come from the lock
         // alone. The lock bars editing and rendering, while looking at keyframes and playing stay
         // possible.
         studio->setWorking(false);
         studio->setSelectedTakeID(std::string("take-1"));
       },
       {{TakeDetailPane::keyframesID, true},
        {TakeDetailPane::editTakeID, false},
        {TakeDetailPane::render3DID, false},
        {TakeDetailPane::play3DID, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    settle();
    for (const auto& [id, enabled] : c.enabled) {
      SCOPED_TRACE(id);
      ASSERT_NE(find(id), nullptr);
      EXPECT_EQ(find(id)->isEnabled(), enabled);
    }
  }

  // The actions, each after its usage event, on the take shown.
  studio->setSelectedTakeID(std::string("take-0"));
  settle();
  // Clearing makes the positions in events start at the first click below, so the order can be
  // compared with the list.
  events.clear();
  click(TakeDetailPane::keyframesID);
  ASSERT_TRUE(state.keyframeTake());
  EXPECT_EQ(state.keyframeTake()->id, "take-0");
  click(TakeDetailPane::editTakeID);
  ASSERT_TRUE(state.editingTake());
  EXPECT_EQ(state.editingTake()->id, "take-0");
  click(TakeDetailPane::render3DID);
  // The review is not there straight after the click, so the test waits for it. Its stage flag
  // shows that it came from the 3-D button.
  ASSERT_TRUE(eventually([&] { return studio->renders().renderReview().has_value(); }));
  EXPECT_EQ(studio->renders().renderReview()->takeIDs, (std::vector<std::string>{"take-0"}));
  EXPECT_TRUE(studio->renders().renderReview()->stage);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"open_render_keyframe_dialog", TakeDetailPane::keyframesID},
      {"open_edit_take_dialog", TakeDetailPane::editTakeID},
      {"open_render_video_dialog", TakeDetailPane::render3DID}};
  // More events than these are allowed, but the first three must match in order.
  ASSERT_GE(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].event, expected[i].first);
    EXPECT_EQ(events[i].control, expected[i].second);
  }
  events.clear();
  click(TakeDetailPane::play3DID);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].event, "toggle_take_video_playback");
  EXPECT_EQ(events[0].control, TakeDetailPane::play3DID);
  events.clear();
  click(TakeDetailPane::openInStageID);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].event, "open_in_vellumbright_stage");
  EXPECT_EQ(events[0].control, TakeDetailPane::openInStageID);

  // Disconnected: the players, "Keyframes…" and the 3-D render stop; the rest stay.
  studio->renders().setRenderReview(std::nullopt);
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  settle();
  EXPECT_FALSE(find(TakeAudioRow::buttonID)->isEnabled());
  EXPECT_FALSE(find(TakeVideoRow::buttonID)->isEnabled());
  EXPECT_FALSE(find(TakeDetailPane::keyframesID)->isEnabled());
  // Editing, opening the stage and playing in 3-D stay enabled without a connection, so losing the
  // engine must not disable the whole pane.
  EXPECT_TRUE(find(TakeDetailPane::editTakeID)->isEnabled());
  EXPECT_TRUE(find(TakeDetailPane::openInStageID)->isEnabled());
  ASSERT_TRUE(shown(TakeDetailPane::render3DID));
  EXPECT_FALSE(find(TakeDetailPane::render3DID)->isEnabled());
  EXPECT_TRUE(find(TakeDetailPane::play3DID)->isEnabled());
}

TEST_F(TakeDetailPaneTest, TheKeyframePictureIsBoundedAndAMissingFileShowsNothing) {
  online("take-0");
  ASSERT_TRUE(studio->keyframeURL().has_value());
  ASSERT_TRUE(eventually([&] { return shown("takeKeyframeImage"); }));
  const QPixmap picture = find<QLabel>("takeKeyframeImage")->pixmap();
  // 1600 x 900 is far beyond the box of 280 x 180. Kept in proportion, the width decides: 280 /
  // 1600 = 0.175, which makes the height about 158.
  EXPECT_LE(picture.height(), 180);
  EXPECT_LE(picture.width(), 280);
  EXPECT_GT(picture.width(), 0);

  // Take 2's keyframe names a file that is gone.
  studio->setSelectedTakeID(std::string("take-1"));
  ASSERT_TRUE(run(studio->loadVideo())->done);
  settle();
  // A keyframe whose file is gone is not treated as a failure: no picture appears and the studio
  // reports no error.
  EXPECT_FALSE(shown("takeKeyframeImage"));
  EXPECT_FALSE(studio->error()) << studio->error().value_or("");
}

TEST_F(TakeDetailPaneTest, TheKeyframeProgressRowShowsWhileAGenerationRuns) {
  online("take-0");
  EXPECT_FALSE(shown("takeKeyframeProgress"));
  // The cost question holds the generation while the test looks.
  platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
  NativeKeyframeRequest request;
  request.takeID = "take-0";
  request.model = "gpt-image-2.5-flare";
  request.quality = "high";
  studio->keyframes().generateKeyframe(request, 1);
  settle();
  ASSERT_TRUE(shown("takeKeyframeProgress"));
  // Compared with the model's own status and not with fixed words, so the test holds whatever the
  // wording is.
  EXPECT_EQ(label("takeKeyframeStatus").toStdString(), studio->keyframes().keyframeJobs().at("take-0"));
  // Between the 3-D row and "Book text".
  const int top = find("takeKeyframeProgress")->geometry().top();
  EXPECT_GT(top, find("takeDetail3DRow")->geometry().bottom());
  EXPECT_LT(top, find("takeDetailText")->parentWidget()->geometry().top());

  ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; }));
  // Pressing this button settles the question. The job then leaves the list, and the row must
  // vanish with it.
  test::click(test::promptPanel(), "c_18f792bc6d6f0fb6");
  ASSERT_TRUE(eventually([&] { return studio->keyframes().keyframeJobs().empty(); }));
  settle();
  EXPECT_FALSE(shown("takeKeyframeProgress"));
  // The setting belongs to the whole process, so it is removed for the tests that follow.
  platform::UserDefaults::standard().remove("costs.confirmAbove");
}

}  // namespace
}  // namespace vb
