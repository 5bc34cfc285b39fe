// libvips (through glib) comes before Qt, whose "signals" keyword glib uses as a name.
#include "TestSupport/Images.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../StudioFixture.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/TakeCard/TakeCard.hpp"
#include "Vellumbright/SceneViews/SceneChip.hpp"
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"
#include "Vellumbright/TakeCard/TakeThumbnailDecoder.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb {
namespace {

using test::eventually;

// Expected as the last tooltip line of an action that is blocked only because the inputs say
// unavailable.
const char* const availability = "Connect the engine and wait for the current operation to finish.";
// Expected on the render action when the take has neither an opening keyframe nor a current stage
// scene; a stale scene does not count.
const char* const sourceReason = "Create a keyframe or a Stage scene before rendering video.";

// What the card did, in order: the analytics layer's records ("event <name> <control> <kind>
// [<value>]") and the callbacks it called.
struct Log {
  // The sink is shared by the whole process and keeps a pointer to this object, so only one Log
  // may be alive at a time and it must not move. Consent is set before the sink goes in, and the
  // destructor undoes both.
  Log() {
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
      // A missing parameter, or one that does not hold a string, throws here, so an incomplete
      // record fails the test instead of leaving a shorter line in the log.
      std::string line = "event " + event + " " + std::get<std::string>(p.at("control_id")) + " " +
                         std::get<std::string>(p.at("control_type"));
      // Only records that carry a selection get a fourth word. A checkbox line therefore ends in
      // "toggle true" or "toggle false", while a button line stops at its kind.
      if (auto value = p.find("selection"); value != p.end()) line += " " + std::get<std::string>(value->second);
      EXPECT_EQ(std::get<std::string>(p.at("view_name")), "take_card");
      lines.push_back(line);
    };
  }
  // The sink must go before the lines do, since its lambda writes into this object. Removing the
  // key keeps the consent from reaching later tests.
  ~Log() {
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
  }
  std::vector<std::string> lines;
};

// The id and the number come from the same argument, so the default gives take-7 and number 7.
// Start and end lie 4.4 seconds apart, which the length label is checked against.
Take sampleTake(std::int64_t number = 7) {
  Take take;
  take.id = "take-" + std::to_string(number);
  take.number = number;
  take.title = "The harbour at dawn";
  take.role = "ISHMAEL";
  take.mode = "DIALOGUE";
  take.start = 12.0;
  take.end = 16.4;
  take.text = "Call me Ishmael. Some years ago, never mind how long precisely.";
  return take;
}

// Every callback writes its name into the log.
TakeCardInputs wired(Log& log, Take take = sampleTake()) {
  TakeCardInputs in;
  in.take = std::move(take);
  // Each callback owns a copy of its name but refers to the log, so the log has to outlive the
  // card that holds these inputs.
  auto note = [&log](std::string name) { return [&log, name] { log.lines.push_back(name); }; };
  in.select = note("select");
  in.attach = note("attach");
  in.revise = note("revise");
  in.keyframe = note("keyframe");
  in.render = note("render");
  in.lock = note("lock");
  in.stage = note("stage");
  in.play3D = note("play3D");
  in.cancelRender = note("cancelRender");
  // Only the file name is logged, because the temporary folder's path differs from run to run.
  in.preview = [&log](const std::filesystem::path& file) { log.lines.push_back("preview " + file.filename().string()); };
  in.setBasis = [&log](bool threeD) { log.lines.push_back(threeD ? "setBasis true" : "setBasis false"); };
  return in;
}

// Holds one card at a time, together with the decoder it uses and the log it writes to. Members
// are destroyed in reverse order, which would take the log away first, so TearDown removes the
// card and the decoder while the log, the counter and the folder still exist.
class TakeCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyframe = folder.path() / "k7.png";
    closing = folder.path() / "k7-end.png";
    test::writeHalvesPicture(keyframe.string(), 320, 180);
    test::writeHalvesPicture(closing.string(), 320, 180);
  }
  // The card goes first because it was given a plain pointer to the decoder. The decoder goes
  // next, since its decode function writes to the counter in this fixture.
  void TearDown() override {
    card.reset();
    decoder.reset();
  }

  // Builds a new card and only then destroys the previous one, so any widget pointer taken from
  // the earlier card is dangling after this call and must be looked up again. Tests that need the
  // same widgets to survive call setInputs on the card instead.
  TakeCard& show(TakeCardInputs in) {
    card = std::make_unique<TakeCard>(std::move(in), nullptr, decoder.get());
    card->resize(320, card->sizeHint().height());
    card->show();
    return *card;
  }
  // Searches the card's whole object tree by object name. The default type accepts any widget; a
  // QAction is not a widget, so it has to be asked for by type. A missing name is reported as a
  // failure and returned as null.
  template <class T = QWidget>
  T* find(const char* name) const {
    auto* found = card->findChild<T*>(name);
    EXPECT_TRUE(found) << name;
    return found;
  }
  // Asks whether the widget would be visible if the card were, so the answer depends on the card's
  // own hiding and showing and not on the state of the window.
  bool shown(const char* name) const { return find(name)->isVisibleTo(card.get()); }
  QString textOf(const char* name) const { return find<QLabel>(name)->text(); }
  // A badge is a container whose text sits in a child label. That label has the same object name
  // in each badge, so it is searched for inside the named badge and not in the whole card.
  QString badgeText(const char* name) const { return find(name)->findChild<QLabel*>("badgeText")->text(); }

  test::TempDir folder;
  std::filesystem::path keyframe;
  std::filesystem::path closing;
  // Atomic so that decoding may run on another thread than the test that reads the count.
  std::atomic<int> decodes{0};
  // Decodes with the real function and counts each call, which lets a test tell a picture that was
  // kept from one that was decoded again.
  std::unique_ptr<TakeThumbnailDecoder> decoder = std::make_unique<TakeThumbnailDecoder>(
      [this](const std::filesystem::path& file, int size) {
        ++decodes;
        return TakeThumbnailDecoder::decodeFile(file, size);
      });
  std::unique_ptr<TakeCard> card;
  Log log;
};

TEST_F(TakeCardTest, ShowsWhatItIsGiven) {
  // One row of the table: given changes the fully wired inputs before the card is built, and check
  // runs once that card is shown.
  struct Case {
    const char* name;
    std::function<void(TakeCardInputs&)> given;
    std::function<void()> check;
  };
  // The checks capture the fixture by reference and look widgets up when they run, so each one
  // sees the card of its own case although the table is built before any card exists.
  const std::vector<Case> cases = {
      {"take 7", [](TakeCardInputs&) {},
       [&] {
         // Numbers are padded to two digits: 7 reads as 07, while 123 in the next case stays as it
         // is. The accessible name below uses the plain number.
         EXPECT_EQ(textOf("takeNumber"), "07");
         EXPECT_EQ(textOf("takeTitle"), "The harbour at dawn");
         EXPECT_EQ(textOf("takeLength"), "4.4 s");
         EXPECT_EQ(textOf("takeRoleMode"), "ISHMAEL \u00b7 DIALOGUE");
         EXPECT_EQ(find<QCheckBox>("c_2b398d5aa0ee5d7")->accessibleName(), "Select take 7");
         EXPECT_EQ(find<QCheckBox>("c_2b398d5aa0ee5d7")->toolTip(), "Add to the render selection");
         // No flags: no lock mark, no badge, no stage row.
         for (const char* name : {"takeLocked", "badgeStageOutOfDate", "badgeVideoAudioMuted", "badgeMusicRemoved",
                                  "badgeVoiceMuted", "badgeKeyframeStale", "badgeNewVoice", "takeStageRow",
                                  "takeRenderSlot", "closingKeyframe", "generatingKeyframe", "takeSceneChipSlot"}) {
           EXPECT_FALSE(shown(name)) << name;
         }
       }},
      {"take 123", [](TakeCardInputs& in) { in.take.number = 123; }, [&] { EXPECT_EQ(textOf("takeNumber"), "123"); }},
      {"an end before the start",
       [](TakeCardInputs& in) {
         // The length is end minus start and is not clamped: 3.0 - 5.0 reads as -2.0 s.
         in.take.start = 5.0;
         in.take.end = 3.0;
       },
       [&] { EXPECT_EQ(textOf("takeLength"), "-2.0 s"); }},
      {"locked and selected",
       [](TakeCardInputs& in) {
         in.take.renderLocked = true;
         in.selected = true;
       },
       [&] {
         EXPECT_TRUE(shown("takeLocked"));
         EXPECT_EQ(find("takeLocked")->accessibleName(), "Take locked");
         EXPECT_TRUE(find<QCheckBox>("c_2b398d5aa0ee5d7")->isChecked());
         EXPECT_EQ(find<QCheckBox>("c_2b398d5aa0ee5d7")->toolTip(), "Remove from the render selection");
       }},
      {"video audio muted and music removed",
       [](TakeCardInputs& in) {
         // With both flags set only the muted badge appears; the music badge needs its flag alone,
         // as the next case shows.
         in.take.videoAudioMuted = true;
         in.take.videoMusicRemoved = true;
       },
       [&] {
         EXPECT_TRUE(shown("badgeVideoAudioMuted"));
         EXPECT_EQ(badgeText("badgeVideoAudioMuted"), "Video audio muted");
         EXPECT_FALSE(shown("badgeMusicRemoved"));
       }},
      {"music removed alone",
       [](TakeCardInputs& in) {
         in.take.videoAudioMuted = false;
         in.take.videoMusicRemoved = true;
       },
       [&] {
         EXPECT_TRUE(shown("badgeMusicRemoved"));
         EXPECT_FALSE(shown("badgeVideoAudioMuted"));
       }},
      {"voice muted, keyframe stale, new voice",
       [](TakeCardInputs& in) {
         in.take.voiceMuted = true;
         in.take.keyframeStale = true;
         in.take.newVoice = true;
       },
       [&] {
         EXPECT_EQ(badgeText("badgeVoiceMuted"), "Voice-over muted");
         EXPECT_EQ(badgeText("badgeKeyframeStale"), "Keyframe needs updating");
         EXPECT_TRUE(shown("badgeNewVoice"));
         EXPECT_EQ(badgeText("badgeNewVoice"), "New voice \u00b7 not rendered");
         EXPECT_EQ(find("badgeNewVoice")->toolTip(),
                   "This take's audio was changed to an ElevenLabs voice. Render it again to use the new voice.");
       }},
      {"current and stale stage scene",
       [](TakeCardInputs& in) {
         // A current scene wins over the stale flag: the stage row appears and the out-of-date
         // badge stays hidden. The stale flag alone gives the reverse.
         in.stageScene = true;
         in.staleStageScene = true;
       },
       [&] {
         EXPECT_TRUE(shown("takeStageRow"));
         EXPECT_TRUE(shown("renderBasisMenu"));
         EXPECT_EQ(find<QToolButton>("c_8b76881451454ee6")->text(), "Play 3D");
         EXPECT_FALSE(shown("badgeStageOutOfDate"));
       }},
      {"stale stage scene alone", [](TakeCardInputs& in) { in.staleStageScene = true; },
       [&] {
         EXPECT_FALSE(shown("takeStageRow"));
         EXPECT_TRUE(shown("badgeStageOutOfDate"));
         EXPECT_EQ(badgeText("badgeStageOutOfDate"), "Stage scene out of date");
       }},
      {"first and last without a closing keyframe",
       [&](TakeCardInputs& in) {
         // The inset follows the firstLast flag, not the closing file. Without a file it still
         // appears, with a placeholder status; a closing file without the flag shows no inset.
         in.imageURL = keyframe;
         in.firstLast = true;
       },
       [&] {
         EXPECT_TRUE(shown("closingKeyframe"));
         EXPECT_EQ(find("closingKeyframe")->toolTip(), "No closing keyframe yet");
         EXPECT_EQ(card->closingThumbnail()->status(), "No keyframe yet.");
       }},
      {"first and last with a closing keyframe",
       [&](TakeCardInputs& in) {
         in.imageURL = keyframe;
         in.endImageURL = closing;
         in.firstLast = true;
       },
       [&] {
         EXPECT_TRUE(shown("closingKeyframe"));
         EXPECT_EQ(find("closingKeyframe")->toolTip(), "Closing keyframe");
         EXPECT_EQ(card->closingThumbnail()->url(), std::optional(closing));
       }},
      {"a closing keyframe without first and last", [&](TakeCardInputs& in) { in.endImageURL = closing; },
       [&] { EXPECT_FALSE(shown("closingKeyframe")); }},
      {"a scene number without a label", [](TakeCardInputs& in) { in.sceneNumber = 3; },
       [&] { EXPECT_FALSE(shown("takeSceneChipSlot")); }},
      {"a scene with a label",
       [](TakeCardInputs& in) {
         // The label decides whether the chip appears. The number alone, as in the case before,
         // leaves the slot hidden.
         in.sceneLabel = "The harbour";
         in.sceneNumber = 3;
       },
       [&] {
         EXPECT_TRUE(shown("takeSceneChipSlot"));
         auto* chip = card->sceneChipSlot()->findChild<SceneChip*>();
         ASSERT_TRUE(chip);
         EXPECT_EQ(chip->label(), "The harbour");
         EXPECT_EQ(chip->number(), std::optional<std::int64_t>(3));
       }},
      {"a frame menu handed in",
       [](TakeCardInputs& in) {
         // Made without a parent. The check finds it by searching the card's children, so the card
         // must have taken it into its own tree.
         auto* menu = new QLabel("One keyframe");
         menu->setObjectName("frameMenuStub");
         in.frameMenu = menu;
       },
       [&] {
         EXPECT_TRUE(shown("frameMenuStub"));
         EXPECT_EQ(textOf("frameMenuStub"), "One keyframe");
       }},
      {"a cancel callback but no render state", [](TakeCardInputs&) {}, [&] { EXPECT_FALSE(shown("takeRenderSlot")); }},
      {"a render state", [](TakeCardInputs& in) { in.renderState = std::any(1); },
       [&] { EXPECT_TRUE(shown("takeRenderSlot")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from fresh inputs keeps one case's flags out of the next. The cancel callback is
    // set in each of them, so the render slot's visibility can only come from the render state.
    TakeCardInputs in = wired(log);
    c.given(in);
    show(std::move(in));
    c.check();
  }
}

TEST_F(TakeCardTest, KeyframeButtonOpensTheOpeningKeyframe) {
  // The wired inputs carry no image, so there is nothing to open: the button is disabled, and a
  // click on it neither records nor calls.
  show(wired(log));
  auto* button = find<QAbstractButton>("c_662757fb46d4d4c6");
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(card->thumbnail()->status(), "No keyframe yet.");
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_TRUE(log.lines.empty());

  TakeCardInputs in = wired(log);
  in.imageURL = keyframe;
  in.firstLast = true;
  in.endImageURL = closing;
  // Generating a new keyframe shows a notice over the card but leaves the existing picture open to
  // clicks.
  in.generating = true;
  show(std::move(in));
  // Looked up again because show destroyed the card that the first pointer belonged to.
  button = find<QAbstractButton>("c_662757fb46d4d4c6");
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(button->toolTip(), "Open keyframe");
  EXPECT_EQ(button->accessibleName(), "Open keyframe for take 7");
  EXPECT_EQ(button->height(), 210);
  EXPECT_TRUE(shown("generatingKeyframe"));
  EXPECT_EQ(textOf("generatingKeyframeText"), "Generating keyframe\u2026");
  // The pictures arrive some time after the card is shown, so the test waits for both before it
  // clicks.
  ASSERT_TRUE(eventually([&] { return card->thumbnail()->image() && card->closingThumbnail()->image(); }));
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"event view_take_keyframe c_662757fb46d4d4c6 button", "preview k7.png"}));
  // The inset belongs to the same button and opens the opening keyframe too.
  log.lines.clear();
  const QWidget* inset = find("closingKeyframe");
  // The click goes to the button at the inset's centre. The inset's geometry is in its parent's
  // coordinates, which are the button's own.
  QTest::mouseClick(button, Qt::LeftButton, {}, inset->geometry().center());
  EXPECT_EQ(log.lines, (std::vector<std::string>{"event view_take_keyframe c_662757fb46d4d4c6 button", "preview k7.png"}));
  EXPECT_EQ(inset->width(), 96);
  // The inset keeps 6 pixels from both edges. QRect's bottom right is the last pixel inside, so
  // with a height of 210 the button ends at y 209 and the inset at 203.
  EXPECT_EQ(inset->geometry().bottomRight(), button->rect().bottomRight() - QPoint(6, 6));
}

TEST_F(TakeCardTest, ModelChangesKeepThePictureWhileItsFileStays) {
  TakeCardInputs in = wired(log);
  in.imageURL = keyframe;
  show(std::move(in));
  ASSERT_TRUE(eventually([&] { return card->thumbnail()->loaded(); }));
  TakeThumbnail* thumbnail = card->thumbnail();
  EXPECT_EQ(decodes, 1);

  // Title, flags, selection and availability all change while the image path stays the same, so
  // the card must update its texts without touching the picture.
  TakeCardInputs changed = wired(log);
  changed.imageURL = keyframe;
  changed.take.title = "The harbour at noon";
  changed.take.keyframeStale = true;
  changed.selected = true;
  changed.unavailable = true;
  card->setInputs(std::move(changed));
  // The thumbnail must be the same object, not an equal new one, because a new one would have to
  // load its picture again. The rest of this test also goes on using the pointer.
  EXPECT_EQ(card->thumbnail(), thumbnail);
  EXPECT_TRUE(thumbnail->image());
  EXPECT_EQ(thumbnail->status(), "");
  EXPECT_EQ(textOf("takeTitle"), "The harbour at noon");
  EXPECT_TRUE(shown("badgeKeyframeStale"));
  EXPECT_TRUE(find<QCheckBox>("c_2b398d5aa0ee5d7")->isChecked());
  // Runs whatever the update may have queued, so that a decode started late would still show up in
  // the count below.
  test::processPendingEvents();
  EXPECT_EQ(decodes, 1);

  TakeCardInputs other = wired(log);
  other.imageURL = closing;
  card->setInputs(std::move(other));
  // Read straight after setInputs, before events run: a different path must put the thumbnail into
  // its loading state at once.
  EXPECT_EQ(thumbnail->status(), "Loading keyframe\u2026");
  ASSERT_TRUE(eventually([&] { return thumbnail->loaded(); }));
  EXPECT_EQ(decodes, 2);
}

TEST_F(TakeCardTest, BasisMenuSetsWhereTheTakeRendersFrom) {
  // The first two flags go into the card. The last two say which menu action is expected to be
  // enabled.
  struct Case {
    const char* name;
    bool threeD, locked;
    const char* label;
    bool fromScene, fromStoryboard;
  };
  // Only the action that would change the basis is enabled, so a storyboard-based take offers the
  // scene and a 3D-based one offers the storyboard. A locked take offers neither, yet its menu
  // text still names the current basis and Play 3D stays enabled.
  const std::vector<Case> cases = {
      {"storyboard-based", false, false, "Storyboard \u00b7 3D scene available", true, false},
      {"3D-based", true, false, "3D-based", false, true},
      {"3D-based and locked", true, true, "3D-based", false, false},
      {"storyboard-based and locked", false, true, "Storyboard \u00b7 3D scene available", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TakeCardInputs in = wired(log);
    in.stageScene = true;
    in.threeD = c.threeD;
    in.take.renderLocked = c.locked;
    in.unavailable = true;  // never blocks the menu
    show(std::move(in));
    EXPECT_EQ(find<QToolButton>("renderBasisMenu")->text(), c.label);
    EXPECT_EQ(find<QAction>("c_8567242d985c7ea8")->text(), "Render from the 3D Scene");
    EXPECT_EQ(find<QAction>("c_8567242d985c7ea8")->isEnabled(), c.fromScene);
    EXPECT_EQ(find<QAction>("c_62319b8b2d8230d8")->isEnabled(), c.fromStoryboard);
    EXPECT_TRUE(find<QToolButton>("c_8b76881451454ee6")->isEnabled());
  }
  // The card here is the one from the last case, which is storyboard-based, so the tooltip
  // describes that basis.
  EXPECT_TRUE(find<QToolButton>("renderBasisMenu")->toolTip().startsWith("Renders the original way"));

  log.lines.clear();
  TakeCardInputs in = wired(log);
  in.stageScene = true;
  in.threeD = true;
  show(std::move(in));
  find<QAction>("c_62319b8b2d8230d8")->trigger();
  find<QAction>("c_8567242d985c7ea8")->trigger();  // disabled: nothing
  QTest::mouseClick(find<QToolButton>("c_8b76881451454ee6"), Qt::LeftButton);
  // Each control records its event first and calls back second. The false in the callback stands
  // for the storyboard; the disabled scene action leaves no line at all.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"event change_render_reference_option c_62319b8b2d8230d8 button",
                                                 "setBasis false",
                                                 "event toggle_take_video_playback c_8b76881451454ee6 button", "play3D"}));
}

TEST_F(TakeCardTest, ActionsSayWhyTheyAreBlocked) {
  // Ties a button's object name to its title, to the event it records and to the callback it runs.
  struct Expected {
    const char* control;
    const char* title;
    const char* event;
    const char* callback;
  };
  // The order matters: the reasons in the cases below are matched to these rows by position, and
  // row 4 is the lock action, whose title depends on the state.
  const std::vector<Expected> column = {
      {"c_9404eb428f14b5b6", "Attach rendered video", "open_attach_take_video_dialog", "attach"},
      {"c_7f248ab010dc8893", "Revise script", "open_revise_script_dialog", "revise"},
      {"c_1b11aacda5487ae3", "Keyframe", "open_render_keyframe_dialog", "keyframe"},
      {"c_d952c659cd7222b4", "Render now", "open_render_video_dialog", "render"},
      {"c_87949a02d24fd15f", "Lock take", "toggle_take_lock", "lock"},
      {"c_333da5fa0406bb0b", "Open in Vellumbright Stage", "open_in_vellumbright_stage", "stage"},
  };
  struct Case {
    const char* name;
    bool locked, unavailable, image, stage, staleStage;
    std::vector<std::string> reasons;  // per action, top to bottom; empty: enabled
  };
  const std::string a = availability;
  // Where several reasons apply, only one is shown. For attach, revise and render the lock comes
  // before unavailability, and for render a missing source does too. Keyframe, lock and stage
  // ignore the take's lock and are blocked only by unavailability, so a locked take can still be
  // unlocked.
  const std::vector<Case> cases = {
      {"locked and unavailable", true, true, true, true, false,
       {"Unlock the take to attach a video.", "Unlock the take to revise its script.", a, "Unlock the take to render it.", a, a}},
      {"locked", true, false, true, false, false,
       {"Unlock the take to attach a video.", "Unlock the take to revise its script.", "", "Unlock the take to render it.", "", ""}},
      {"no keyframe, no stage scene", false, false, false, false, false, {"", "", "", sourceReason, "", ""}},
      {"no keyframe, a stale stage scene", false, false, false, false, true, {"", "", "", sourceReason, "", ""}},
      {"no keyframe, a current stage scene", false, false, false, true, false, {"", "", "", "", "", ""}},
      {"unavailable without a keyframe", false, true, false, false, false, {a, a, a, sourceReason, a, a}},
      {"everything ready", false, false, true, false, false, {"", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TakeCardInputs in = wired(log);
    in.take.renderLocked = c.locked;
    in.unavailable = c.unavailable;
    if (c.image) in.imageURL = keyframe;
    in.stageScene = c.stage;
    in.staleStageScene = c.staleStage;
    show(std::move(in));
    for (std::size_t i = 0; i < column.size(); ++i) {
      SCOPED_TRACE(column[i].title);
      auto* button = find<QToolButton>(column[i].control);
      // Index 4 is the lock action, the only one whose title changes: on a locked take it offers
      // to unlock.
      const std::string title = i == 4 && c.locked ? "Unlock take" : column[i].title;
      const std::string tip = button->toolTip().toStdString();
      EXPECT_EQ(tip.substr(0, tip.find('\n')), title);
      EXPECT_EQ(button->accessibleName().toStdString(), title + " \u00b7 Take 7");
      EXPECT_EQ(button->isEnabled(), c.reasons[i].empty());
      // Lines are counted as line breaks plus one. An enabled action has two, title and
      // description; a blocked one has a third with its reason.
      const auto lines = std::count(tip.begin(), tip.end(), '\n') + 1;
      if (c.reasons[i].empty()) {
        EXPECT_EQ(lines, 2);
      } else {
        EXPECT_EQ(lines, 3);
        EXPECT_EQ(tip.substr(tip.rfind('\n') + 1), c.reasons[i]);
      }
      // Cuts out the second line, which must equal the accessible description. For "A\nBC\nD" the
      // breaks are at 1 and 4, so it takes 4 - 1 - 1 = 2 characters from position 2, giving "BC".
      // With no second break the length becomes huge and substr stops at the end of the text.
      EXPECT_EQ(tip.substr(tip.find('\n') + 1, tip.find('\n', tip.find('\n') + 1) - tip.find('\n') - 1),
                button->accessibleDescription().toStdString());
    }
  }

  // The last case is unblocked: each click records, then calls.
  EXPECT_EQ(find<QToolButton>("c_d952c659cd7222b4")->toolTip().toStdString(),
            "Render now\nReview this take\u2019s workflow, references and prompt, then add it to the render queue. "
            "Server charges apply.");
  EXPECT_EQ(find<QToolButton>("c_1b11aacda5487ae3")->toolTip().toStdString(),
            "Keyframe\nChoose, upload, lock or generate this take\u2019s opening keyframe with subjects, model, "
            "direction and PG-13 options.");
  log.lines.clear();
  std::vector<std::string> expected;
  // Each click must add exactly two lines, the record and then the callback, so comparing the
  // whole log also catches a click that reaches the wrong action or fires twice.
  for (const Expected& action : column) {
    QTest::mouseClick(find<QToolButton>(action.control), Qt::LeftButton);
    expected.push_back(std::string("event ") + action.event + " " + action.control + " action");
    expected.push_back(action.callback);
  }
  EXPECT_EQ(log.lines, expected);
}

TEST_F(TakeCardTest, LockedTakeTextsAndTheThreeDRenderDescription) {
  TakeCardInputs in = wired(log);
  in.take.renderLocked = true;
  in.imageURL = keyframe;
  show(std::move(in));
  EXPECT_EQ(find<QToolButton>("c_d952c659cd7222b4")->toolTip().toStdString(),
            "Render now\nReview this take\u2019s workflow, references and prompt, then add it to the render queue. Server "
            "charges apply.\nUnlock the take to render it.");
  // Locking must not block this action, or the take could not be unlocked from its card.
  auto* lock = find<QToolButton>("c_87949a02d24fd15f");
  EXPECT_EQ(lock->accessibleName().toStdString(), "Unlock take \u00b7 Take 7");
  EXPECT_EQ(lock->toolTip().toStdString(), "Unlock take\nAllow script changes, video attachment and new renders for this take.");
  EXPECT_TRUE(lock->isEnabled());
  // Clicking a disabled action does nothing.
  log.lines.clear();
  QTest::mouseClick(find<QToolButton>("c_9404eb428f14b5b6"), Qt::LeftButton);
  EXPECT_TRUE(log.lines.empty());

  // 3D description only with both a current stage scene and the 3D basis.
  for (bool stage : {false, true}) {
    TakeCardInputs threeD = wired(log);
    // The 3D basis is set in both rounds and only the stage scene varies, so the description can
    // only change because of the scene. The keyframe gives the render a source either way.
    threeD.threeD = true;
    threeD.stageScene = stage;
    threeD.imageURL = keyframe;
    show(std::move(threeD));
    EXPECT_EQ(find<QToolButton>("c_d952c659cd7222b4")->accessibleDescription().startsWith(
                  "Review this take\u2019s render from its 3D scene"),
              stage);
  }
}

TEST_F(TakeCardTest, SelectionCheckboxCallsSelectThenRecordsTheWrittenValue) {
  show(wired(log));
  // This pointer stays valid for the whole test because setInputs updates the existing card in
  // place.
  auto* box = find<QCheckBox>("c_2b398d5aa0ee5d7");
  QTest::mouseClick(box, Qt::LeftButton);
  // The card never flips the selection itself.
  EXPECT_FALSE(box->isChecked());
  // Plays the part of the owner, who answers the select callback by handing in the new state. Only
  // then does the box show as checked.
  TakeCardInputs selected = wired(log);
  selected.selected = true;
  card->setInputs(std::move(selected));
  EXPECT_TRUE(box->isChecked());
  QTest::mouseClick(box, Qt::LeftButton);
  // Here the callback comes before the record, the reverse of the card's buttons. The recorded
  // value is the one the click asks for, the opposite of the selection handed in: true from an
  // unselected card, false from a selected one.
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"select", "event change_binding_get_selected_set_48b1184a c_2b398d5aa0ee5d7 toggle true",
                                      "select", "event change_binding_get_selected_set_48b1184a c_2b398d5aa0ee5d7 toggle false"}));
}

// A chapter stored in a real library, its takes loaded by the studio, and a window of cards built
// from them as the grid will build them: hovered, clicked and toggled as a user would.
class TakeCardLibraryTest : public test::StudioFixture {};

// Sends the help event straight to the widget, which avoids the hover delay and also reaches
// disabled buttons. The point is local to the widget and is mapped to the screen for the event's
// global position. The result is empty when no tooltip is showing.
QString tooltipShownFor(QWidget* widget, QPoint at) {
  QHelpEvent help(QEvent::ToolTip, at, widget->mapToGlobal(at));
  QApplication::sendEvent(widget, &help);
  return QToolTip::isVisible() ? QToolTip::text() : QString();
}

TEST_F(TakeCardLibraryTest, CardsOfAnImportedChapterReadAsTheUserExpects) {
  ASSERT_TRUE(startEngine());
  auto engine = studio->session().engine();
  auto chapter = test::chapterDocument(test::chapterA, 4);
  // The flags are spread so that each card shows something different: the second take is locked,
  // the third has muted audio and a new voice, and the fourth has neither a flag nor a keyframe.
  chapter["shots"][1]["renderLocked"] = true;
  chapter["shots"][2]["videoAudioMuted"] = true;
  chapter["shots"][2]["newVoice"] = true;
  // Keyframes refer to takes by shotId. Only the first two takes get one, so the other two cards
  // must show the placeholder status.
  chapter["keyframes"] = nlohmann::json::array({{{"id", "k1"}, {"shotId", "take-0"}, {"file", "k0.png"}},
                                                {{"id", "k2"}, {"shotId", "take-1"}, {"file", "k1.png"}}});
  const auto media = mediaRoot() / test::chapterA / "media";
  std::filesystem::create_directories(media);
  // One wide and one tall picture, so the size limit is tested on both the width and the height.
  test::writeHalvesPicture((media / "k0.png").string(), 1920, 1080);
  test::writeHalvesPicture((media / "k1.png").string(), 1080, 1920);
  save(*engine, chapter, 0);
  studio->setSelectedChapterID(std::string(test::chapterA));
  bool loaded = false;
  // The lambda captures nothing and takes the model and the flag as parameters. Parameters live in
  // the coroutine's frame, while captures would be lost with the temporary lambda once loading
  // suspends.
  [](StudioModel& model, bool& done) -> QCoro::Task<> {
    co_await model.loadTakes();
    done = true;
  }(*studio, loaded);
  // Waits for the flag as well as the count, so loading has run to its end before the keyframes
  // are read below.
  ASSERT_TRUE(eventually([&] { return loaded && studio->takes().size() == 4; }));

  // Declared before the window, so the window and the cards it owns are destroyed first, while the
  // log their callbacks refer to still exists.
  Log log;
  QWidget window;
  auto* row = new QHBoxLayout(&window);
  std::vector<TakeCard*> cards;
  for (const Take& take : studio->takes()) {
    TakeCardInputs in = wired(log, take);
    // A take without an entry keeps an empty image path, which is what gives its card the
    // placeholder and blocks its render.
    if (auto found = studio->takeKeyframes().find(take.id); found != studio->takeKeyframes().end()) in.imageURL = found->second;
    in.unavailable = !studio->isConnected();
    // The window owns the card as its parent, so the raw pointers kept in the list are valid as
    // long as the window is.
    auto* card = new TakeCard(std::move(in), &window);
    card->setFixedWidth(320);
    row->addWidget(card, 0, Qt::AlignTop);
    cards.push_back(card);
  }
  window.show();
  // Only the first two cards have a file; waiting for a picture on the others would run into the
  // time limit.
  ASSERT_TRUE(eventually([&] { return cards[0]->thumbnail()->image() && cards[1]->thumbnail()->image(); }));
  // Bounded to 900 pixels on the longer side, proportions kept.
  EXPECT_EQ(cards[0]->thumbnail()->image()->width(), 900);
  // 1080 * 900 / 1920 is 506.25, so one pixel either way is allowed for rounding. The tall picture
  // gives the same figure for its width.
  EXPECT_NEAR(cards[0]->thumbnail()->image()->height(), 506, 1);
  EXPECT_EQ(cards[1]->thumbnail()->image()->height(), 900);
  EXPECT_NEAR(cards[1]->thumbnail()->image()->width(), 506, 1);
  EXPECT_EQ(cards[2]->thumbnail()->status(), "No keyframe yet.");
  // Cost notices about a take open beside its keyframe.
  const TakeThumbnail* first = cards[0]->thumbnail();
  // The anchor's key is "take:" followed by the take's id, and its frame is in screen coordinates,
  // so the thumbnail's corner is mapped to the screen before the comparison.
  EXPECT_EQ(CostAnchors::frame("take:take-0"), std::optional(QRect(first->mapToGlobal(QPoint(0, 0)), first->size())));

  // Hovering shows each tooltip, a disabled button's included.
  auto* render = cards[1]->findChild<QToolButton*>("c_d952c659cd7222b4");
  // This take has its keyframe, so the lock alone disables the render.
  EXPECT_FALSE(render->isEnabled());
  EXPECT_EQ(tooltipShownFor(render, render->rect().center()).toStdString(),
            "Render now\nReview this take\u2019s workflow, references and prompt, then add it to the render queue. Server "
            "charges apply.\nUnlock the take to render it.");
  auto* render3 = cards[3]->findChild<QToolButton*>("c_d952c659cd7222b4");
  const std::string noSource = tooltipShownFor(render3, render3->rect().center()).toStdString();
  // The reason is the last line of the tooltip. This take is unlocked but has no keyframe and no
  // stage scene, so it names the missing source.
  EXPECT_EQ(noSource.substr(noSource.rfind('\n') + 1), sourceReason);
  auto* muted = cards[2]->findChild<QWidget*>("badgeVideoAudioMuted");
  ASSERT_TRUE(muted->isVisible());
  EXPECT_TRUE(tooltipShownFor(muted, muted->rect().center()).startsWith("The renderer\u2019s music, ambience and effects"));
  EXPECT_TRUE(cards[2]->findChild<QWidget*>("badgeNewVoice")->isVisible());
  EXPECT_TRUE(cards[1]->findChild<QWidget*>("takeLocked")->isVisible());
  // The tooltip belongs to the whole application, so it is put away before the clicks below.
  QToolTip::hideText();

  // Clicked and toggled.
  QTest::mouseClick(cards[0]->findChild<QAbstractButton*>("c_662757fb46d4d4c6"), Qt::LeftButton);
  QTest::mouseClick(cards[3]->findChild<QCheckBox*>("c_2b398d5aa0ee5d7"), Qt::LeftButton);
  QTest::mouseClick(cards[1]->findChild<QToolButton*>("c_87949a02d24fd15f"), Qt::LeftButton);
  // The three cards share one log, so this also fixes the order across them: open the first take's
  // picture, select the fourth, then use the lock action on the second.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"event view_take_keyframe c_662757fb46d4d4c6 button", "preview k0.png",
                                                 "select",
                                                 "event change_binding_get_selected_set_48b1184a c_2b398d5aa0ee5d7 toggle true",
                                                 "event toggle_take_lock c_87949a02d24fd15f action", "lock"}));
  // The lock callback only wrote to the log, so the card still offers to unlock: like the
  // selection, the lock state changes only through new inputs. Ids count from 0 and numbers from
  // 1, so take-1 is Take 2.
  EXPECT_EQ(cards[1]->findChild<QToolButton*>("c_87949a02d24fd15f")->accessibleName(), "Unlock take \u00b7 Take 2");
}

}  // namespace
}  // namespace vb
