// libvips brings in GLib, whose headers must come before Qt defines its keywords.
#include "TestSupport/Images.hpp"

#include "Vellumbright/KeyframeEditor/TakeKeyframeEditor.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <nlohmann/json.hpp>

#include "../Costs/CostTestSupport.hpp"
#include "../PoolHold.hpp"
#include "../StudioModel/LoopbackImageAPI.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/MainWindow/SheetPresenter.hpp"
#include "Vellumbright/MainWindow/ContentColumn.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/StudioView/VirtualTakeGrid.hpp"
#include "Vellumbright/TakeCard/TakeCard.hpp"
#include "Vellumbright/TakeDetail/TakeDetailPane.hpp"
#include "Vellumbright/NativeTimeline/TimelineKeyframeEditor.hpp"
#include "Vellumbright/KeyframeEditor/KeyframeSettingsPane.hpp"
#include "Vellumbright/KeyframeEditor/KeyframeStyleExclusions.hpp"
#include "Vellumbright/KeyframeEditor/KeyframeVersionsPane.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"
#include "VellumbrightCore/Keyframes/NativeImageEdit.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeEditor.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::eventually;
using test::ImageAPI;

// Object names of the two buttons in the prompt that answer() clicks: the first lets the request
// go out, the second ends the job with nothing sent.
constexpr const char* approveButton = "c_65daedc7a50c1c1";
constexpr const char* declineButton = "c_18f792bc6d6f0fb6";
// A model whose requests go to the OpenAI endpoint, which the fixture points at its own server.
// The default model is another one, so tests that generate must store this one first.
constexpr const char* imageModel = "gpt-image-2.5-flare";
constexpr const char* notice =
    "Generates one still image with the selected provider\u2019s API key. Image generation is billed by that provider.";

// The stored choices the editor reads, removed before and after each test. A new choice of the
// editor belongs in this list, or its value would pass from one test to the next.
const std::vector<const char*>& choiceKeys() {
  static const std::vector<const char*> keys = {"native.keyframeModel",           "native.imageQuality",
                                                "native.keyframeFallbackModel",   "native.keyframeFallbackQuality",
                                                "native.pg13Model",               "native.keyframe.pg13",
                                                "native.keyframe.excludedStyles", "native.keyframe.useStage"};
  return keys;
}

// A studio over one chapter of six takes, with image requests answered by a server in the test
// process and stage scenes served from a map. Tests act on an editor or its model and then compare
// three places: the widgets, the model and the library as stored() reads it.
class TakeKeyframeEditorTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    for (const char* key : choiceKeys()) platform::UserDefaults::standard().remove(key);
    // The server must be running before its base address is taken for the endpoints further down.
    api.start();
    // Replaces the reading of published stage scenes by a copy of `stages`. The lock is needed
    // because a read may run on another thread while a test adds a reference.
    stageReads.scenes = [this](NativeEngine&, const std::string&) {
      std::lock_guard lock(stageMutex);
      NativeStageScenes scenes;
      scenes.current = stages;
      return scenes;
    };
    StudioFixture::SetUp();
    ASSERT_TRUE(startEngine());
    // Made before chapter() runs, which writes an image file for each version into it.
    std::filesystem::create_directories(media());
    // Revision 0 goes with a chapter that is stored for the first time; later saves pass the
    // revision they loaded.
    save(*engine(), chapter(), 0);
    studio->session().refresh();
    ASSERT_TRUE(eventually([&] { return !studio->chapters().empty(); }));
    studio->setSelectedChapterID(chapterA);
    // With a threshold of zero a paid generation asks first, and answer() relies on that question.
    platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
    CostAnchors::clear();
    KeyframeServices services;
    // Builds a key from the provider's name, so no keyring is asked and no provider lacks a key.
    services.credentials = [](const std::string& provider) -> std::optional<std::string> {
      return "sk-test-" + provider;
    };
    NativeImageEndpoints endpoints;
    endpoints.openAI = api.http.base();
    services.endpoints = endpoints;
    studio->keyframes().services = services;
    // Keeps a copy of each take while the engine runs, so that make() can still build an editor
    // after a test has stopped it.
    for (const char* id : {"t3", "t4", "t5", "t7", "t8", "t12"}) takes[id] = stored(id).take;
  }

  void TearDown() override {
    // Lets held requests go first: a job still waiting for its answer would keep the studio busy
    // in the wait below.
    api.release();
    // The editors refer to the studio, so they go before the base TearDown.
    editors.clear();
    if (studio) {
      eventually([&] { return !studio->keyframes().busy(); });
      for (auto* widget : QApplication::topLevelWidgets()) {
        // A prompt left open by a failed test would otherwise be found by the next test's
        // answer().
        if (widget->objectName().startsWith("cost")) delete widget;
      }
    }
    for (const char* key : choiceKeys()) platform::UserDefaults::standard().remove(key);
    platform::UserDefaults::standard().remove("costs.confirmAbove");
    StudioFixture::TearDown();
    // Stopped last, when no studio is left that could still send a request.
    api.http.stop();
  }

  std::filesystem::path media() const { return mediaRoot() / chapterA / "media"; }

  // The file is named after the id, so a test can tell the path from the id alone. All versions
  // get the same creation time, which leaves their order in the list to say which is the last.
  static json version(const std::string& id, const std::string& take) {
    return {{"id", id}, {"shotId", take}, {"file", id + ".png"}, {"createdAt", "2026-01-0" + std::string("1") + "T00:00:00Z"}};
  }

  // Takes 3 (no versions), 4 (one), 5 (seven), 7 and 8 (opening and closing frames, chained), 12.
  json chapter() {
    json document = test::chapterDocument(chapterA, 6);
    const std::vector<std::pair<std::string, int>> takes = {{"t3", 3}, {"t4", 4}, {"t5", 5},
                                                            {"t7", 7}, {"t8", 8}, {"t12", 12}};
    // Gives the six shots their ids in this order, so below shots[1] is t4, shots[2] is t5,
    // shots[3] is t7, shots[4] is t8 and shots[5] is t12.
    for (std::size_t i = 0; i < takes.size(); ++i) {
      document["shots"][i]["id"] = takes[i].first;
      document["shots"][i]["number"] = takes[i].second;
      document["shots"][i]["title"] = "Scene " + std::to_string(takes[i].second);
    }
    // Takes 7 and 8 stand next to each other and both have two frames; together with chainFrames
    // this makes take 8 open on the closing frame of take 7.
    document["shots"][3]["frameMode"] = "firstLast";
    document["shots"][4]["frameMode"] = "firstLast";
    document["chainFrames"] = true;
    document["characters"] = json::array({{{"name", "Ann"}}, {{"name", "Bo"}}});
    document["objects"] = json::array({{{"name", "Key"}}});
    json& frames = document["keyframes"];
    frames.push_back(version("k4", "t4"));
    document["shots"][1]["keyframeId"] = "k4";
    for (int i = 1; i <= 7; ++i) frames.push_back(version("v" + std::to_string(i), "t5"));
    // The third of seven is chosen, so the selection is neither the first nor the last version.
    document["shots"][2]["keyframeId"] = "v3";
    frames.push_back(version("k7", "t7"));
    frames.push_back(version("e7", "t7"));
    document["shots"][3]["keyframeId"] = "k7";
    document["shots"][3]["endKeyframeId"] = "e7";
    // Take 8's only version was never chosen: it shows as the opening frame, but is not stored.
    frames.push_back(version("k8", "t8"));
    frames.push_back(version("k12", "t12"));
    frames.push_back(version("k12b", "t12"));
    document["shots"][5]["keyframeId"] = "k12";
    // The names linked to take 12, which become the editor's subjects on its first load: Ann and
    // Bo as characters, Key as an object.
    document["shots"][5]["silentCharacters"] = json::array({"Ann", "Bo"});
    document["shots"][5]["objectNames"] = json::array({"Key"});
    const std::string png = test::encodedImage(".png", 32, 18);
    for (const auto& frame : frames) test::writeFile(media() / frame["file"].get<std::string>(), png);
    return document;
  }

  // Changes the stored chapter the way another window would: load, change, save under the loaded
  // revision. Editors already open keep what they had until they reload.
  void changeChapter(const std::function<void(json&)>& change) {
    auto loaded = load(*engine(), chapterA);
    json document = loaded.project;
    change(document);
    save(*engine(), document, loaded.revision);
  }
  // An id that matches no take changes nothing, although the chapter is saved all the same.
  void changeTake(const std::string& id, const std::function<void(json&)>& change) {
    changeChapter([&](json& document) {
      for (auto& take : document["shots"]) {
        if (take["id"] == id) change(take);
      }
    });
  }

  // Reads the take's state from the library past any editor, to prove that a change was stored and
  // not merely shown.
  NativeKeyframeEditorState stored(const std::string& takeID) { return keyframeEditor(*engine(), chapterA, takeID); }

  // Builds an editor without showing it. The first load comes with the showing, so this is the way
  // to test the state before any load, or to set something ahead of it.
  TakeKeyframeEditor* make(const std::string& takeID, std::optional<KeyframeTakeNavigation> navigation = std::nullopt) {
    // The take as the library has it, or as it last had it while the engine is stopped.
    if (studio->isConnected()) takes[takeID] = stored(takeID).take;
    editors.push_back(std::make_unique<TakeKeyframeEditor>(*studio, takes.at(takeID), std::move(navigation)));
    return editors.back().get();
  }
  // A shown editor on the take, once its first load has ended.
  TakeKeyframeEditor* open(const std::string& takeID, std::optional<KeyframeTakeNavigation> navigation = std::nullopt) {
    // The waits use EXPECT because this function returns a value, and ASSERT needs a void
    // function. After a failed wait the test therefore goes on with the editor as it is.
    auto* editor = make(takeID, std::move(navigation));
    editor->show();
    EXPECT_TRUE(eventually([&] { return editor->model().reloads() >= 1; }));
    EXPECT_TRUE(settleShortCalls());
    return editor;
  }

  template <class T = QWidget>
  static T* child(QWidget* editor, const char* name) {
    return editor->findChild<T*>(name);
  }
  // Asks whether the widget would be visible if the editor were, so it also works on an editor
  // that is not shown. A missing widget counts as hidden: a misspelt name would pass an
  // EXPECT_FALSE.
  static bool shown(QWidget* editor, const char* name) {
    auto* widget = child(editor, name);
    return widget && widget->isVisibleTo(editor);
  }
  static QString text(QWidget* editor, const char* name) {
    auto* label = child<QLabel>(editor, name);
    return label ? label->text() : QString("<none>");
  }
  static QPushButton* button(QWidget* editor, const char* name) { return child<QPushButton>(editor, name); }

  // The reference published for `takeID`, with its stills in the chapter's previews folder.
  NativeStageReference stage(const std::string& takeID, bool closingStill) {
    // Writes the stills and the video before the reference enters the map, so a read never finds a
    // reference whose files are still to come. An open editor learns of it only at its next read.
    const auto folder = mediaRoot() / "VellumbrightStage" / chapterA / "references";
    std::filesystem::create_directories(folder);
    const std::string png = test::encodedImage(".png", 16, 9);
    NativeStageReference reference;
    reference.chapterID = chapterA;
    reference.takeID = takeID;
    reference.still = (folder / (takeID + "-start.png")).string();
    test::writeFile(reference.still, png);
    reference.video = (folder / (takeID + ".mp4")).string();
    test::writeFile(reference.video, "video");
    reference.legend = StageLegend{{"Ann", "red"}, {"Bo", "blue"}};
    if (closingStill) {
      reference.endStill = (folder / (takeID + "-end.png")).string();
      test::writeFile(*reference.endStill, png);
      reference.endLegend = StageLegend{{"Ann", "green"}};
    }
    // Taken only now, so the file writing above does not hold up a read.
    std::lock_guard lock(stageMutex);
    stages[takeID] = reference;
    return reference;
  }

  // Waits for the prompt, clicks the named button and waits until that very panel is gone. The
  // comparison is by pointer, so another prompt that follows at once does not block it.
  void answer(const char* control) {
    ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; })) << studio->error().value_or("");
    QWidget* panel = test::promptPanel();
    test::click(panel, control);
    ASSERT_TRUE(eventually([&] { return test::promptPanel() != panel; }));
  }

  // Asked for afresh at each use, since a test may stop the engine and start another.
  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }

  ImageAPI api;
  std::mutex stageMutex;
  std::map<std::string, NativeStageReference> stages;
  std::vector<std::unique_ptr<TakeKeyframeEditor>> editors;
  // The last known state of each take; at() throws for an id that was never read.
  std::map<std::string, Take> takes;
};

// ---- Loading

TEST_F(TakeKeyframeEditorTest, LoadingThenUnavailableThenTryAgainShowsThePanesThatALaterFailureKeeps) {
  // Occupies the pool that the load runs on, which keeps the editor in its loading state for as
  // long as the checks need it.
  test::PoolHold held(studio->pools().shortCalls);
  auto* loading = make("t12");
  loading->show();
  EXPECT_TRUE(shown(loading, "keyframe_loading"));
  EXPECT_EQ(text(loading, "keyframe_loading"), "Loading keyframes\u2026");
  EXPECT_FALSE(shown(loading, "keyframe_panes"));
  held.release();
  ASSERT_TRUE(eventually([&] { return loading->model().state().has_value(); }));
  EXPECT_FALSE(shown(loading, "keyframe_loading"));
  EXPECT_TRUE(shown(loading, "keyframe_panes"));

  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  // The engine is stopped, so make() uses the take read in SetUp, and the first load has no
  // library to read from.
  auto* editor = make("t12");
  editor->show();
  ASSERT_TRUE(eventually([&] { return editor->model().loadError().has_value(); }));
  EXPECT_TRUE(shown(editor, "keyframe_unavailable_title"));
  EXPECT_FALSE(shown(editor, "keyframe_loading"));
  EXPECT_EQ(text(editor, "keyframe_unavailable_title"), "Keyframes unavailable");
  EXPECT_EQ(text(editor, "keyframe_unavailable_text"), "Start the engine and select a chapter first.");
  EXPECT_FALSE(shown(editor, "keyframe_panes"));

  ASSERT_TRUE(startEngine());
  // Selected again because the load needs both a running engine and a chosen chapter, as the
  // message above says.
  studio->setSelectedChapterID(chapterA);
  test::click(editor, TakeKeyframeEditor::tryAgainID);
  ASSERT_TRUE(eventually([&] { return editor->model().state().has_value(); }));
  EXPECT_TRUE(shown(editor, "keyframe_panes"));
  EXPECT_FALSE(editor->model().loadError());

  // Makes the next reload fail while the editor already has a state: the error is kept in the
  // model, but the panes stay instead of giving way to the "unavailable" text.
  studio->setSelectedChapterID(std::nullopt);
  const int reloads = editor->model().reloads();
  test::click(editor, TakeKeyframeEditor::refreshID);
  // A reload that fails is counted too, so this wait ends although nothing was loaded.
  ASSERT_TRUE(eventually([&] { return editor->model().reloads() > reloads; }));
  EXPECT_EQ(editor->model().loadError(), "Start the engine and select a chapter first.");
  EXPECT_TRUE(shown(editor, "keyframe_panes"));
  EXPECT_FALSE(shown(editor, "keyframe_unavailable_title"));
}

// ---- Header

TEST_F(TakeKeyframeEditorTest, TitleAndCountFollowTheTakeAndTheSlot) {
  struct Case {
    std::string take;
    NativeKeyframeSlot slot;
    QString title;
    QString count;
  };
  // Take 12 has no closing frame, so asking for the end slot still gives the opening title. Take 4
  // is there for the singular and take 3 for nought.
  const std::vector<Case> cases = {
      {"t12", NativeKeyframeSlot::start, "Take 12 \u00B7 Opening Keyframe", " \u00B7 2 versions \u00B7 "},
      {"t12", NativeKeyframeSlot::end, "Take 12 \u00B7 Opening Keyframe", " \u00B7 2 versions \u00B7 "},
      {"t7", NativeKeyframeSlot::end, "Take 7 \u00B7 Closing Keyframe", " \u00B7 2 versions \u00B7 "},
      {"t3", NativeKeyframeSlot::start, "Take 3 \u00B7 Opening Keyframe", " \u00B7 0 versions \u00B7 "},
      {"t4", NativeKeyframeSlot::start, "Take 4 \u00B7 Opening Keyframe", " \u00B7 1 version \u00B7 "},
      {"t5", NativeKeyframeSlot::start, "Take 5 \u00B7 Opening Keyframe", " \u00B7 7 versions \u00B7 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.take);
    auto* editor = open(c.take);
    editor->model().setSlot(c.slot);
    EXPECT_EQ(text(editor, "keyframe_title"), c.title);
    // The separators on both sides belong to the pattern, so " 2 versions" could not be matched
    // inside "12 versions".
    EXPECT_TRUE(text(editor, "keyframe_subtitle").contains(c.count)) << text(editor, "keyframe_subtitle").toStdString();
    EXPECT_TRUE(text(editor, "keyframe_subtitle").startsWith("Scene "));
  }
  // Before any load the count is nought and the title names the opening frame.
  auto* unloaded = make("t7");
  EXPECT_EQ(unloaded->model().countText(), "0 versions");
  EXPECT_EQ(text(unloaded, "keyframe_title"), "Take 7 \u00B7 Opening Keyframe");
}

TEST_F(TakeKeyframeEditorTest, NavigationShowsOnlyWithOneAndTheLockedTakeIsNamed) {
  auto* plain = open("t12");
  EXPECT_FALSE(shown(plain, "keyframe_navigation"));
  EXPECT_FALSE(shown(plain, "keyframe_take_locked"));

  int nexts = 0;
  // The two flags, not the text, decide which arrow is on: the next arrow stays enabled although
  // the position reads 6 of 6.
  KeyframeTakeNavigation navigation{"Take 6 of 6", false, true, [] {}, [&] { ++nexts; }};
  auto* stepping = open("t12", navigation);
  EXPECT_TRUE(shown(stepping, "keyframe_navigation"));
  EXPECT_FALSE(button(stepping, TakeKeyframeEditor::previousID)->isEnabled());
  EXPECT_TRUE(button(stepping, TakeKeyframeEditor::nextID)->isEnabled());
  EXPECT_EQ(text(stepping, "keyframe_position"), "Take 6 of 6");
  EXPECT_EQ(button(stepping, TakeKeyframeEditor::previousID)->toolTip(), "Previous take in the timeline (Ctrl+[)");
  EXPECT_EQ(button(stepping, TakeKeyframeEditor::nextID)->toolTip(), "Next take in the timeline (Ctrl+])");
  test::click(stepping, TakeKeyframeEditor::nextID);
  EXPECT_EQ(nexts, 1);

  // Changed in the library only, so a new editor has to be opened to see it.
  changeTake("t12", [](json& take) { take["renderLocked"] = true; });
  auto* locked = open("t12");
  EXPECT_TRUE(shown(locked, "keyframe_take_locked"));
  EXPECT_EQ(text(locked, "keyframe_take_locked"), "Take locked");
}

TEST_F(TakeKeyframeEditorTest, RefreshKeepsTheSubjectsAndStampsTheRefreshAndDoneAndEscapeClose) {
  auto* editor = open("t12");
  auto& model = editor->model();
  // Three days ahead, so the stamp of this refresh cannot be confused with that of the first load,
  // which used the real time.
  const QDateTime later = QDateTime::currentDateTimeUtc().addDays(3);
  model.clock = [later] { return later; };
  // Bo and Key are left out although both are still in the catalogue; a refresh must not bring
  // them back.
  model.setSubjects({{"Ann"}, {}});
  const int reloads = model.reloads();
  test::click(editor, TakeKeyframeEditor::refreshID);
  ASSERT_TRUE(eventually([&] { return model.refreshedAt() == later; }));
  EXPECT_EQ(model.reloads(), reloads + 1);
  EXPECT_EQ(model.subjects(), (NativeKeyframeSubjects{{"Ann"}, {}}));
  EXPECT_EQ(button(editor, TakeKeyframeEditor::refreshID)->objectName().size(), 17);

  test::click(editor, TakeKeyframeEditor::doneID);
  EXPECT_FALSE(editor->isVisible());
  auto* second = open("t12");
  // Sent straight to the editor, so the test does not depend on which window has the keyboard
  // focus.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(second, &escape);
  EXPECT_FALSE(second->isVisible());
}

// ---- Lock

TEST_F(TakeKeyframeEditorTest, TheLockIsOffWithoutAStateASelectionAnOpenTakeOrTheEngine) {
  // Never shown and so never loaded: without a state there is no selected version to lock.
  EXPECT_FALSE(button(make("t12"), TakeKeyframeEditor::lockID)->isEnabled()) << "no state";
  EXPECT_EQ(button(make("t12"), TakeKeyframeEditor::lockID)->toolTip(), "Protect the selected keyframe from replacement.");
  EXPECT_FALSE(button(open("t3"), TakeKeyframeEditor::lockID)->isEnabled()) << "no selected version";
  auto* closing = open("t7");
  // On the closing slot the lock looks at the closing frame, e7, and is on because there is one.
  closing->model().setSlot(NativeKeyframeSlot::end);
  EXPECT_TRUE(button(closing, TakeKeyframeEditor::lockID)->isEnabled());
  // Stays open until the engine stops, to show that an editor already loaded turns its lock off
  // without being opened again.
  auto* connected = open("t12");
  EXPECT_TRUE(button(connected, TakeKeyframeEditor::lockID)->isEnabled());
  changeTake("t4", [](json& take) { take["renderLocked"] = true; });
  EXPECT_FALSE(button(open("t4"), TakeKeyframeEditor::lockID)->isEnabled()) << "take locked";
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  EXPECT_FALSE(button(connected, TakeKeyframeEditor::lockID)->isEnabled()) << "disconnected";
}

TEST_F(TakeKeyframeEditorTest, LockingStoresTheLockAndTheButtonThenUnlocks) {
  auto* editor = open("t12");
  // The same button is held throughout, so the new words must appear on it and not on a
  // replacement.
  auto* lock = button(editor, TakeKeyframeEditor::lockID);
  EXPECT_EQ(lock->text(), "Lock Keyframe");
  test::click(editor, TakeKeyframeEditor::lockID);
  ASSERT_TRUE(eventually([&] { return editor->model().state()->keyframeLocked; }));
  // Looks in the library as well, since the editor's state alone would not prove that the lock was
  // stored.
  EXPECT_TRUE(stored("t12").keyframeLocked);
  EXPECT_EQ(lock->text(), "Unlock Keyframe");
  EXPECT_EQ(lock->toolTip(), "Allow choosing, uploading or deleting the selected keyframe again.");
  test::click(editor, TakeKeyframeEditor::lockID);
  ASSERT_TRUE(eventually([&] { return !editor->model().state()->keyframeLocked; }));
  EXPECT_FALSE(stored("t12").keyframeLocked);
}

TEST_F(TakeKeyframeEditorTest, LockingATakeWithoutAStoredChoiceSaysSoAndLocksNothing) {
  auto* editor = open("t8");
  // The chapter stores no choice for take 8. Its one version is merely shown as the opening frame,
  // so the button is on, but the lock is refused with a message.
  ASSERT_EQ(editor->model().state()->selectedID, "k8") << "shown as opening frame, never chosen";
  test::click(editor, TakeKeyframeEditor::lockID);
  ASSERT_TRUE(eventually([&] { return editor->model().actionError().has_value(); }));
  EXPECT_EQ(text(editor, "keyframe_status"), "Select a keyframe before locking it.");
  EXPECT_FALSE(stored("t8").keyframeLocked);
}

// ---- Choices and reload

TEST_F(TakeKeyframeEditorTest, EmptyDefaultsReadTheEightDefaultsAndOneWindowsChoiceIsAnothers) {
  // An editor that was never shown is enough here: the choices come from the user defaults, not
  // from the take.
  auto& first = make("t12")->model();
  EXPECT_EQ(first.model(), "grok-imagine-image-2.0");
  EXPECT_EQ(first.quality(), "high");
  EXPECT_EQ(first.fallbackModel(), "");
  EXPECT_EQ(first.fallbackQuality(), "high");
  EXPECT_EQ(first.textModel(), "gpt-6-luna");
  EXPECT_FALSE(first.pg13());
  EXPECT_EQ(first.excludedStyles(), "");
  EXPECT_TRUE(first.preferStage());
  // Made before the first editor changes anything, so the values below cannot come from a read at
  // construction.
  auto& second = make("t4")->model();
  first.setModel(imageModel);
  first.setPG13(true);
  first.setPreferStage(false);
  EXPECT_EQ(second.model(), imageModel);
  EXPECT_TRUE(second.pg13());
  EXPECT_FALSE(second.preferStage());
}

TEST_F(TakeKeyframeEditorTest, AReloadKeepsTheUsersChoicesWithinTheCatalogueAndFollowsUntouchedOnes) {
  auto* edited = open("t12");
  auto* untouched = open("t12");
  ASSERT_EQ(edited->model().subjects(), (NativeKeyframeSubjects{{"Ann", "Bo"}, {"Key"}}));
  // Marks the subjects as the user's own. From now on a reload may take names away that left the
  // catalogue, but must not add newly linked ones.
  edited->model().setSubjects({{"Ann"}, {"Key"}});  // the user removed Bo
  changeChapter([](json& document) {
    document["characters"] = json::array({{{"name", "Bo"}}, {{"name", "Cy"}}});  // Ann leaves the catalogue
    document["shots"][5]["silentCharacters"] = json::array({"Bo", "Cy"});         // Cy is newly linked
  });
  for (auto* editor : {edited, untouched}) {
    const int reloads = editor->model().reloads();
    editor->model().reload(false);
    ASSERT_TRUE(eventually([&] { return editor->model().reloads() > reloads; }));
  }
  // The user's choice was Ann and Key. Ann has left the catalogue and drops out; Bo, removed by
  // the user, and Cy, newly linked, are not added, so only Key remains.
  EXPECT_EQ(edited->model().subjects(), (NativeKeyframeSubjects{{}, {"Key"}}));
  // What is shown still offers Bo and Cy, so the user can pick them although they are not chosen.
  EXPECT_EQ(edited->model().shownSubjects(), (NativeKeyframeSubjects{{"Bo", "Cy"}, {"Key"}}));
  // Nobody touched this editor's subjects, so they follow the take's links: Bo and Cy in place of
  // Ann and Bo.
  EXPECT_EQ(untouched->model().subjects(), (NativeKeyframeSubjects{{"Bo", "Cy"}, {"Key"}}));
}

TEST_F(TakeKeyframeEditorTest, AFocusedVersionThatWentFallsBackToTheSelectionElseTheLastVersion) {
  // Another window deleted the focused version: the focus goes to the selection, then to the last.
  auto* first = open("t12");
  // Focuses a version that is not the selected one, so that its loss can be told from a loss of
  // the selection.
  first->model().setFocusedID("k12b");
  changeChapter([](json& document) {
    auto& frames = document["keyframes"];
    frames.erase(std::remove_if(frames.begin(), frames.end(), [](const json& f) { return f["id"] == "k12b"; }),
                 frames.end());
    // Adds a version after the selected one. The focus must then go to k12, the selection, and not
    // to k12c, the last in the list.
    frames.push_back(version("k12c", "t12"));
  });
  int reloads = first->model().reloads();
  first->model().reload(false);
  ASSERT_TRUE(eventually([&] { return first->model().reloads() > reloads; }));
  EXPECT_EQ(first->model().focusedID(), "k12");
  first->model().setFocusedID("k12c");
  changeChapter([](json& document) {
    auto& frames = document["keyframes"];
    frames.erase(std::remove_if(frames.begin(), frames.end(), [](const json& f) { return f["id"] == "k12c"; }),
                 frames.end());
    frames.push_back(version("k12d", "t12"));
    // Clears the choice as well, so there is no selection to fall back on and the last version,
    // k12d, is taken.
    document["shots"][5]["keyframeId"] = nullptr;
  });
  reloads = first->model().reloads();
  first->model().reload(false);
  ASSERT_TRUE(eventually([&] { return first->model().reloads() > reloads; }));
  EXPECT_EQ(first->model().focusedID(), "k12d");
  EXPECT_EQ(first->model().focused()->id, "k12d");
}

// The catalogue keys carry the kind before the name. With only "object:Key" in the catalogue, Key
// is kept as an object and dropped as a character. Order and repeated names stay as they were, and
// an empty catalogue leaves nothing.
TEST(KeyframeEditorExisting, KeepsTheNamesWhoseKeysAreInTheCatalogue) {
  EXPECT_EQ(KeyframeEditorModel::existing({{"Ann", "Bo"}, {"Key"}}, {"character:Bo", "object:Key"}),
            (NativeKeyframeSubjects{{"Bo"}, {"Key"}}));
  EXPECT_EQ(KeyframeEditorModel::existing({{"Key"}, {"Key"}}, {"object:Key"}), (NativeKeyframeSubjects{{}, {"Key"}}));
  EXPECT_EQ(KeyframeEditorModel::existing({{"Bo", "Bo"}, {}}, {"character:Bo"}), (NativeKeyframeSubjects{{"Bo", "Bo"}, {}}));
  EXPECT_EQ(KeyframeEditorModel::existing({{"Bo"}, {"Key"}}, {}), (NativeKeyframeSubjects{}));
}

TEST(KeyframeStyleExclusionsDecode, SplitsAtLineFeedsAndDropsEmptyLines) {
  using List = std::vector<std::string>;
  EXPECT_EQ(KeyframeStyleExclusions::decode(""), List{});
  // The empty line in the middle and the one after the last line feed are dropped, leaving a and
  // b.
  EXPECT_EQ(KeyframeStyleExclusions::decode("a\n\nb\n"), (List{"a", "b"}));
  // Spaces are not trimmed, so " a" and "a" count as two different entries.
  EXPECT_EQ(KeyframeStyleExclusions::decode(" a\na"), (List{" a", "a"}));
  EXPECT_EQ(KeyframeStyleExclusions::decode("\n\n"), List{});
}

// ---- Versions pane

TEST_F(TakeKeyframeEditorTest, BadgesNameTheSelectionTheLockAndTheClosingFrame) {
  struct Case {
    const char* name;
    std::string take;
    std::string focus;
    std::function<void()> before;
    QString opening;  // empty: hidden
    QString closing;
  };
  // Changes made by a case stay in the library for those after it, so the order matters: for each
  // take, the case that sets the lock comes after those that expect none.
  const std::vector<Case> cases = {
      {"single selected", "t12", "k12", [] {}, "Selected", ""},
      {"single other", "t12", "k12b", [] {}, "", ""},
      {"locked", "t12", "k12", [&] { changeTake("t12", [](json& t) { t["keyframeLocked"] = true; }); },
       "Selected \u00B7 Locked", ""},
      {"opening", "t7", "k7", [] {}, "Opening", ""},
      {"closing", "t7", "e7", [] {}, "", "Closing"},
      {"both, locked", "t7", "e7",
       [&] {
         changeTake("t7", [](json& t) {
           // Take 7's closing frame is e7 already; with e7 as the opening frame too, one version
           // earns both badges and the lock shows on each.
           t["keyframeId"] = "e7";
           t["keyframeLocked"] = true;
         });
       },
       "Opening \u00B7 Locked", "Closing \u00B7 Locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must run before the editor opens, which reads the take only as it loads.
    c.before();
    auto* editor = open(c.take);
    editor->model().setFocusedID(c.focus);
    auto* pane = editor->versionsPane();
    // An empty text in the case means that the badge is hidden; its text is then not looked at.
    EXPECT_EQ(pane->openingBadge()->isVisibleTo(editor), !c.opening.isEmpty());
    if (!c.opening.isEmpty()) {
      EXPECT_EQ(pane->openingBadge()->text(), c.opening);
    }
    EXPECT_EQ(pane->closingBadge()->isVisibleTo(editor), !c.closing.isEmpty());
    if (!c.closing.isEmpty()) {
      EXPECT_EQ(pane->closingBadge()->text(), c.closing);
    }
    EXPECT_EQ(pane->image()->url(), media() / (c.focus + ".png"));
    EXPECT_FALSE(pane->emptyState()->isVisibleTo(editor));
  }
}

TEST_F(TakeKeyframeEditorTest, BadgesAndChainingLinesCarryTheirIcons) {
  // Returns a word for each way to fail, so that a failed comparison says whether the icon was
  // hidden or had no picture.
  const auto symbol = [](QWidget* editor, const char* name) {
    auto* icon = child(editor, name);
    if (!icon || !icon->isVisibleTo(editor)) return QString("<hidden>");
    if (qobject_cast<QLabel*>(icon)->pixmap().isNull()) return QString("<no picture>");
    return icon->property("symbol").toString();
  };
  auto* open12 = open("t12");
  EXPECT_EQ(symbol(open12, "keyframe_badge_opening_icon"), "checkmark.circle.fill");
  auto* framed = open("t7");
  framed->model().setFocusedID("e7");
  EXPECT_EQ(symbol(framed, "keyframe_badge_closing_icon"), "flag.checkered");
  framed->model().setSlot(NativeKeyframeSlot::end);
  EXPECT_EQ(symbol(framed, "keyframe_chain_into_icon"), "link");
  EXPECT_EQ(symbol(open("t8"), "keyframe_chain_title_icon"), "link");
  // The same badge changes its icon from the check mark to the lock; the text for both states is
  // covered by the test above.
  changeTake("t12", [](json& t) { t["keyframeLocked"] = true; });
  EXPECT_EQ(symbol(open("t12"), "keyframe_badge_opening_icon"), "lock.fill");
}

TEST_F(TakeKeyframeEditorTest, ATakeWithoutVersionsShowsTheEmptyState) {
  auto* editor = open("t3");
  auto* pane = editor->versionsPane();
  EXPECT_TRUE(pane->emptyState()->isVisibleTo(editor));
  // The empty state takes the place of the current image, while the title of the version list
  // stays, as checked at the end.
  EXPECT_FALSE(shown(editor, "keyframe_current"));
  EXPECT_EQ(text(editor, "keyframe_empty_title"), "No keyframes yet");
  EXPECT_EQ(text(editor, "keyframe_empty_text"),
            "Generate a keyframe, or drop a PNG, JPEG or WebP image here to upload one.");
  EXPECT_FALSE(editor->model().focused());
  EXPECT_FALSE(editor->model().focusedID());
  EXPECT_TRUE(shown(editor, "keyframe_versions_title"));
}

TEST_F(TakeKeyframeEditorTest, ChainingNoticesFollowTheSlot) {
  auto* chained = open("t8");
  auto* pane = chained->versionsPane();
  EXPECT_TRUE(pane->chainFrom()->isVisibleTo(chained));
  EXPECT_EQ(pane->chainFromTitle()->text(), "Opens on Take 7\u2019s closing frame");
  EXPECT_EQ(pane->chainFromText()->text(),
            "Chaining is on for this scene, so renders start from that frame. This take\u2019s own opening keyframe is "
            "used only if chaining is turned off.");
  // The notice is about how the take opens, so it has no place while the closing frame is being
  // edited.
  chained->model().setSlot(NativeKeyframeSlot::end);
  EXPECT_FALSE(pane->chainFrom()->isVisibleTo(chained)) << "hidden on the closing slot";

  auto* closing = open("t7");
  EXPECT_FALSE(closing->versionsPane()->chainInto()->isVisibleTo(closing));
  closing->model().setSlot(NativeKeyframeSlot::end);
  EXPECT_TRUE(closing->versionsPane()->chainInto()->isVisibleTo(closing));
  // The other side of the same chain: seen from take 7, the closing frame is also the opening of
  // take 8.
  EXPECT_EQ(closing->versionsPane()->chainInto()->text(), "Take 8 opens on this closing frame.");

  // Without a closing frame on take 7 there is nothing to chain from. Take 8 then falls back to
  // its own opening frame, and the notice must say so.
  changeTake("t7", [](json& take) { take.erase("endKeyframeId"); });
  auto* waiting = open("t8");
  EXPECT_EQ(waiting->versionsPane()->chainFromText()->text(),
            "Take 7 has no closing frame yet, so this take\u2019s own opening keyframe below is used until it has one.");
}

TEST_F(TakeKeyframeEditorTest, TheSlotPickerShowsOnlyForOpeningAndClosingFrames) {
  auto* framed = open("t7");
  EXPECT_TRUE(shown(framed, KeyframeVersionsPane::slotPickerID));
  test::click(framed, "keyframe_slot_end");
  EXPECT_TRUE(framed->model().closing());
  EXPECT_EQ(framed->model().slotSelectedID(), "e7");
  auto* single = open("t12");
  EXPECT_FALSE(shown(single, KeyframeVersionsPane::slotPickerID));
  // The slot is set behind the hidden picker's back. A take without a closing frame still counts
  // as opening only, so the selection is k12 and the request goes out for the start slot.
  single->model().setSlot(NativeKeyframeSlot::end);
  EXPECT_FALSE(single->model().closing());
  EXPECT_EQ(single->model().slotSelectedID(), "k12");
  EXPECT_EQ(single->model().request(true).slot, NativeKeyframeSlot::start);
}

// ---- Deletion

TEST_F(TakeKeyframeEditorTest, TheDeletionQuestionNamesWhatTheVersionIsAndCancelOrEscapeKeepIt) {
  struct Case {
    std::string take;
    std::string version;
    QString message;
    bool escape;
  };
  const std::vector<Case> cases = {
      {"t7", "k7",
       "This is the selected keyframe. The take will have no selected keyframe until you choose another. The image "
       "file is removed unless another chapter item uses it.",
       false},
      {"t7", "e7",
       "This is the closing keyframe. The take will have no closing keyframe until you choose another. The image file "
       "is removed unless another chapter item uses it.",
       true},
      {"t12", "k12b", "The image file is removed unless another chapter item uses it. This cannot be undone.", false},
  };
  // The whole stored chapter, so that any trace of a deletion would show in the comparison at the
  // end.
  const auto before = load(*engine(), chapterA).project;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto* editor = open(c.take);
    const auto& versions = editor->model().state()->versions;
    const auto found = std::find_if(versions.begin(), versions.end(), [&](const auto& v) { return v.id == c.version; });
    ASSERT_NE(found, versions.end());
    editor->model().setDeleting(*found);
    // The dialog exists as soon as setDeleting returns; no wait is needed.
    QMessageBox* box = editor->deletionDialog();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Delete this keyframe version?");
    EXPECT_EQ(box->informativeText(), c.message);
    if (c.escape) {
      QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QCoreApplication::sendEvent(box, &escape);
    } else {
      test::click(box, TakeKeyframeEditor::cancelDeleteID);
    }
    test::processPendingEvents();
    EXPECT_FALSE(editor->model().deleting());
    // The dialog may be gone or merely hidden by now; both count as closed.
    EXPECT_FALSE(editor->deletionDialog() && editor->deletionDialog()->isVisible());
  }
  // Gives a deletion started by mistake the time to finish, since otherwise the comparison could
  // be made too early to see it.
  EXPECT_TRUE(settleShortCalls());
  EXPECT_EQ(load(*engine(), chapterA).project, before);
}

TEST_F(TakeKeyframeEditorTest, DeletingTheFocusedSelectionRemovesItAndShowsTheEnginesSentence) {
  auto* editor = open("t12");
  ASSERT_EQ(editor->model().focusedID(), "k12");
  editor->model().setDeleting(*editor->model().focused());
  test::click(editor->deletionDialog(), TakeKeyframeEditor::deleteID);
  const std::string sentence = "Selected keyframe deleted. The take has no selected keyframe until you choose another.";
  // The message and the reloaded state come separately, so each is waited for.
  ASSERT_TRUE(eventually([&] { return editor->model().actionMessage().has_value(); }));
  ASSERT_TRUE(eventually([&] { return editor->model().state()->versions.size() == 1; }));
  EXPECT_EQ(editor->model().actionMessage(), sentence);
  EXPECT_EQ(studio->activity().back(), sentence);
  EXPECT_EQ(text(editor, "keyframe_status").toStdString(), sentence);
  EXPECT_EQ(stored("t12").versions.size(), 1u);
  // The deleted k12 was both focused and selected. With no selection left the last version takes
  // the focus, here the only one, k12b.
  EXPECT_EQ(editor->model().focusedID(), "k12b") << "the focus fell back to the last version";
  EXPECT_FALSE(editor->model().deleting());
}

// ---- Copy

TEST_F(TakeKeyframeEditorTest, CopyingTakeSevensKeyframeIntoTheClosingSlotSelectsAndFocusesIt) {
  auto* editor = open("t8");
  // Set before the copy, because the copy goes into the slot that is being edited.
  editor->model().setSlot(NativeKeyframeSlot::end);
  NativeKeyframeCopySource source;
  source.id = "k7";
  // The number is what the sentence below names as the source.
  source.takeNumber = 7;
  editor->model().copy(source);
  const std::string line = "Keyframe copied from take 7 and selected as the closing frame.";
  ASSERT_TRUE(eventually([&] { return !studio->activity().empty() && studio->activity().back() == line; }));
  // Take 8 had only k8, so the copy appears as a second version of its own.
  ASSERT_TRUE(eventually([&] { return editor->model().state()->versions.size() == 2; }));
  const auto now = stored("t8");
  ASSERT_TRUE(now.endSelectedID);
  EXPECT_EQ(editor->model().focusedID(), now.endSelectedID);
  EXPECT_FALSE(editor->model().actionError());
}

TEST_F(TakeKeyframeEditorTest, ACopyAfterAnotherWindowChangedTheSlotIsRefused) {
  auto* editor = open("t8");
  editor->model().setSlot(NativeKeyframeSlot::end);
  // Stores a closing frame directly in the library. The open editor does not know of it and still
  // takes the slot for empty, so its copy rests on an outdated selection.
  selectEndKeyframe(*engine(), chapterA, "t8", std::optional<std::string>("k8"));
  // Read after the other window's change and before the copy, so the comparison at the end shows
  // the effect of the copy alone.
  const auto before = load(*engine(), chapterA).project;
  NativeKeyframeCopySource source;
  source.id = "k7";
  source.takeNumber = 7;
  editor->model().copy(source);
  ASSERT_TRUE(eventually([&] { return editor->model().actionError().has_value(); }));
  EXPECT_EQ(editor->model().actionError(),
            "This take\u2019s selected keyframe changed. Review the keyframe editor before copying again.");
  EXPECT_EQ(text(editor, "keyframe_status").toStdString(), *editor->model().actionError());
  EXPECT_EQ(load(*engine(), chapterA).project, before);
}

// ---- Stage baseline

TEST_F(TakeKeyframeEditorTest, TheStageStillBecomesTheBaselineAndFollowsTheSlot) {
  // Published before the editor opens, so that its first read of the stage finds it.
  const auto withEnd = stage("t7", true);
  auto* editor = open("t7");
  // The stage is waited for by itself, because open() promises only that the take has been loaded.
  ASSERT_TRUE(eventually([&] { return editor->model().supporting().has_value(); }));
  EXPECT_EQ(editor->model().supporting(), NativeSupportingImage::file(withEnd.still));
  EXPECT_TRUE(editor->model().usingStage());
  editor->model().setSlot(NativeKeyframeSlot::end);
  EXPECT_EQ(editor->model().supporting(), NativeSupportingImage::file(*withEnd.endStill));
  // The legend changes together with the still: the closing one names Ann in green, the opening
  // one Ann in red and Bo in blue.
  EXPECT_EQ(editor->model().request(true).stageLegend, (StageLegend{{"Ann", "green"}}));
  editor->model().setSlot(NativeKeyframeSlot::start);
  EXPECT_EQ(editor->model().supporting(), NativeSupportingImage::file(withEnd.still));
  EXPECT_EQ(editor->model().request(true).stageLegend, (StageLegend{{"Ann", "red"}, {"Bo", "blue"}}));

  const auto openingOnly = stage("t8", false);
  auto* noEnd = open("t8");
  ASSERT_TRUE(eventually([&] { return noEnd->model().supporting().has_value(); }));
  // Take 8's stage has no closing still, so the opening still remains the baseline on the closing
  // slot.
  noEnd->model().setSlot(NativeKeyframeSlot::end);
  EXPECT_EQ(noEnd->model().supporting(), NativeSupportingImage::file(openingOnly.still));
}

TEST_F(TakeKeyframeEditorTest, TheStageIsLeftAloneWhenTurnedOffOrAnotherImageIsChosen) {
  stage("t7", true);
  platform::UserDefaults::standard().set("native.keyframe.useStage", false);
  auto* off = open("t7");
  // Waits until the reference has arrived. Before that an empty baseline would prove nothing about
  // the switch being off.
  ASSERT_TRUE(eventually([&] { return off->model().stageReference().has_value(); }));
  EXPECT_FALSE(off->model().supporting());
  // Removed, not set to true: the following editors are to use the default, which prefers the
  // stage.
  platform::UserDefaults::standard().remove("native.keyframe.useStage");

  auto* chosen = make("t7");
  // Chosen before the first load, so the stage arrives when a picture is already in place and must
  // not push it aside.
  chosen->model().setSupporting(NativeSupportingImage::file(media() / "k4.png"));
  chosen->show();
  ASSERT_TRUE(eventually([&] { return chosen->model().stageReference().has_value(); }));
  EXPECT_EQ(chosen->model().supporting(), NativeSupportingImage::file(media() / "k4.png"));

  auto* keyframe = open("t7");
  ASSERT_TRUE(eventually([&] { return keyframe->model().stageReference().has_value(); }));
  // The other order: here the stage still is the baseline already and the user replaces it.
  // Changing the slot must not bring the stage back.
  keyframe->model().setSupporting(NativeSupportingImage::keyframe("k4"));
  keyframe->model().setSlot(NativeKeyframeSlot::end);
  EXPECT_EQ(keyframe->model().supporting(), NativeSupportingImage::keyframe("k4"));
  EXPECT_FALSE(keyframe->model().usingStage());
  EXPECT_FALSE(keyframe->model().request(true).stageLegend);
}

// ---- Footer and request

TEST_F(TakeKeyframeEditorTest, TheStatusLineShowsTheFirstFormThatApplies) {
  auto* editor = open("t12");
  auto& model = editor->model();
  using Kind = KeyframeEditorModel::Status::Kind;
  EXPECT_EQ(model.status(), (KeyframeEditorModel::Status{Kind::notice, notice, false}));
  // A message goes before the standing notice, and an error before the message.
  model.setActionMessage("Done it.");
  EXPECT_EQ(model.status().kind, Kind::message);
  EXPECT_EQ(text(editor, "keyframe_status"), "Done it.");
  model.setActionError("Broke it.");
  EXPECT_EQ(model.status(), (KeyframeEditorModel::Status{Kind::error, "Broke it.", true}));
  EXPECT_EQ(child(editor, "keyframe_status")->property("tone").toString(), "red");
  // The message was covered, not lost: once the error is cleared it shows again.
  model.setActionError(std::nullopt);
  EXPECT_EQ(model.status().kind, Kind::message);
}

TEST_F(TakeKeyframeEditorTest, GenerateIsOnlyForALoadedOpenConnectedTakeWithAPromptWhenEdited) {
  auto* unloaded = make("t12");
  EXPECT_FALSE(unloaded->model().canGenerate());
  EXPECT_EQ(unloaded->model().generateHelp(),
            "Generate one opening keyframe (Ctrl+Return). It is added as a new version.");
  auto* editor = open("t12");
  auto* generate = button(editor, TakeKeyframeEditor::generateID);
  EXPECT_TRUE(generate->isEnabled());
  // Only an edited prompt can block the button. Its blank characters trim to nothing, whereas "
  // x\n" leaves a letter and turns the button on again.
  editor->model().setEditPrompt(true);
  editor->model().setPrompt(" \n\t ");
  EXPECT_FALSE(generate->isEnabled());
  EXPECT_EQ(generate->toolTip(), "Generate one opening keyframe (Ctrl+Return). It is added as a new version.");
  editor->model().setPrompt(" x\n");
  EXPECT_TRUE(generate->isEnabled());

  auto* closing = open("t7");
  closing->model().setSlot(NativeKeyframeSlot::end);
  EXPECT_EQ(closing->model().generateHelp(),
            "Generate one closing keyframe (Ctrl+Return). It is added as a new version.");
  // There are two locks. This one protects the chosen keyframe and allows new versions;
  // renderLocked, set on take 4 below, closes the whole take and stops generation.
  changeTake("t7", [](json& take) { take["keyframeLocked"] = true; });
  EXPECT_TRUE(open("t7")->model().canGenerate()) << "the keyframe lock does not stop a generation";
  changeTake("t4", [](json& take) { take["renderLocked"] = true; });
  auto* locked = open("t4");
  EXPECT_FALSE(locked->model().canGenerate());
  EXPECT_EQ(button(locked, TakeKeyframeEditor::generateID)->toolTip(), "Unlock the take to generate a keyframe.");
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  // This editor has a state, an open take and a prompt with text, so only the lost connection can
  // have turned the button off.
  EXPECT_FALSE(generate->isEnabled());
}

TEST_F(TakeKeyframeEditorTest, TheRequestCarriesTheChoicesAsTheEditorHoldsThem) {
  auto* editor = open("t7");
  auto& model = editor->model();
  model.setModel(imageModel);
  model.setQuality("medium");
  // The same model as the first choice, to check below that the request names no fallback in this
  // case.
  model.setFallbackModel(imageModel);
  model.setFallbackQuality("low");
  model.setTextModel("gpt-pg13-other");
  model.setPG13(true);
  model.setExcludedStyles("style-a\n\nstyle-b\n");
  // The spaces are deliberate: the notes are sent as typed, without trimming.
  model.setNotes(" Dusk ");
  model.setDirectionLed(true);
  model.setPrompt("My own prompt.");
  struct Case {
    const char* name;
    bool edit;
    bool custom;
    std::optional<std::string> prompt;
  };
  // The user's prompt goes out only if editing is on and the caller asks for it. The preview
  // passes false and so gets none, even while the user is editing.
  const std::vector<Case> cases = {
      {"not edited", false, true, std::nullopt},
      {"edited, for generation", true, true, "My own prompt."},
      {"edited, for the preview", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model.setEditPrompt(c.edit);
    const auto made = model.request(c.custom);
    EXPECT_EQ(made.prompt, c.prompt);
    EXPECT_EQ(made.takeID, "t7");
    EXPECT_EQ(made.model, imageModel);
    EXPECT_EQ(made.quality, "medium");
    EXPECT_EQ(made.fallbackModel, "") << "a fallback equal to the model goes out as none";
    EXPECT_EQ(made.fallbackQuality, "low");
    EXPECT_EQ(made.textModel, "gpt-pg13-other");
    EXPECT_TRUE(made.pg13);
    EXPECT_EQ(made.notes, " Dusk ");
    EXPECT_EQ(made.subjects, model.subjects());
    EXPECT_EQ(made.excludedStyleIDs, (std::vector<std::string>{"style-a", "style-b"}));
    EXPECT_TRUE(made.directionLed);
    EXPECT_TRUE(made.autoSelect);
    EXPECT_FALSE(made.writeStagePrompt);
    EXPECT_FALSE(made.openingKeyframeID);
    EXPECT_FALSE(made.stageLegend) << "no stage in use";
    EXPECT_EQ(made.slot, NativeKeyframeSlot::start);
  }
  model.setFallbackModel("gemini-3.1-flash-image");
  EXPECT_EQ(model.request(true).fallbackModel, "gemini-3.1-flash-image");
  model.setSlot(NativeKeyframeSlot::end);
  EXPECT_EQ(model.request(true).slot, NativeKeyframeSlot::end);
  // A stage still without a legend goes out with an empty one.
  auto reference = stage("t7", false);
  // A reference with a still but no legend. The request must then carry an empty legend, which
  // differs from the missing one above, where no stage was in use.
  reference.legend.reset();
  model.setStageReference(reference);
  model.setSlot(NativeKeyframeSlot::start);
  model.useStageScene();
  EXPECT_EQ(model.request(true).stageLegend, StageLegend{});
}

// ---- Generation

TEST_F(TakeKeyframeEditorTest, ADeclinedGenerationSendsNothingAndSaysSoInRed) {
  platform::UserDefaults::standard().set("native.keyframeModel", imageModel);
  auto* editor = open("t12");
  test::click(editor, TakeKeyframeEditor::generateID);
  // Read right after the click, without waiting: the job is shown before the prompt has been
  // answered.
  EXPECT_EQ(text(editor, "keyframe_status"), "Preparing opening keyframe\u2026");
  EXPECT_TRUE(shown(editor, "keyframe_close_hint"));
  EXPECT_TRUE(shown(editor, "keyframe_spinner"));
  EXPECT_FALSE(button(editor, TakeKeyframeEditor::generateID)->isEnabled());
  EXPECT_EQ(button(editor, TakeKeyframeEditor::generateID)->toolTip(), "A keyframe is already generating for this take.");
  // The five forms in their order: the job, the action error, the result, the action message.
  using Kind = KeyframeEditorModel::Status::Kind;
  // Both are set while the job runs and the job still wins. When it ends the error shows first,
  // and once that is cleared the result goes before the message.
  editor->model().setActionError("An upload failed.");
  editor->model().setActionMessage("Deleted.");
  EXPECT_EQ(editor->model().status().kind, Kind::job);
  answer(declineButton);
  ASSERT_TRUE(eventually([&] { return !editor->model().job(); }));
  EXPECT_EQ(editor->model().status().kind, Kind::error);
  editor->model().setActionError(std::nullopt);
  EXPECT_EQ(editor->model().status(), (KeyframeEditorModel::Status{Kind::result, "Cancelled before anything was sent.", true}));
  EXPECT_EQ(text(editor, "keyframe_status"), "Cancelled before anything was sent.");
  EXPECT_EQ(child(editor, "keyframe_status")->property("tone").toString(), "red");
  EXPECT_FALSE(shown(editor, "keyframe_close_hint"));
  EXPECT_FALSE(shown(editor, "keyframe_spinner"));
  EXPECT_TRUE(button(editor, TakeKeyframeEditor::generateID)->isEnabled());
  // The question comes before the request, so a refusal leaves the server without a single call.
  EXPECT_EQ(api.count(), 0);
}

TEST_F(TakeKeyframeEditorTest, AnAcceptedGenerationRunsInTheStudioAndEndsInOneReload) {
  platform::UserDefaults::standard().set("native.keyframeModel", imageModel);
  // The server keeps back its answer to the first request until release(), which holds the job in
  // its middle for the checks below.
  api.hold = 1;
  auto* editor = open("t3");
  editor->model().setActionMessage("An old message.");
  test::click(editor, TakeKeyframeEditor::generateID);
  EXPECT_FALSE(editor->model().actionMessage()) << "Generate clears the last messages";
  answer(approveButton);
  // The request has arrived but is unanswered, so from here on the job is known to be running.
  ASSERT_TRUE(eventually([&] { return api.count() == 1; }));
  EXPECT_TRUE(shown(editor, "keyframe_spinner"));
  EXPECT_EQ(text(editor, "keyframe_close_hint"), "You can close this window; generation continues.");
  // A window opened during the job shows it at once.
  auto* reopened = open("t3");
  EXPECT_TRUE(shown(reopened, "keyframe_spinner"));
  EXPECT_EQ(reopened->model().status().kind, KeyframeEditorModel::Status::Kind::job);
  EXPECT_FALSE(button(reopened, TakeKeyframeEditor::generateID)->isEnabled());

  // Read before the answer is released, so that the reload that follows the job is counted from
  // here.
  const int reloads = editor->model().reloads();
  api.release();
  ASSERT_TRUE(eventually([&] { return !editor->model().job(); }));
  ASSERT_TRUE(eventually([&] { return editor->model().state()->versions.size() == 1; }));
  // Leaves room for a second reload to show itself; only then does the exact count below mean
  // something.
  EXPECT_TRUE(settleShortCalls());
  EXPECT_EQ(editor->model().reloads(), reloads + 1);
  EXPECT_EQ(text(editor, "keyframe_status"), "Keyframe ready and selected.");
  EXPECT_EQ(child(editor, "keyframe_status")->property("tone").toString(), "green");
  EXPECT_EQ(editor->model().state()->selectedID, editor->model().state()->versions.back().id);
  EXPECT_EQ(api.count(), 1);
}

// ---- Reactions

TEST_F(TakeKeyframeEditorTest, ACastChangeReloadsOnceAndStampsTheRefresh) {
  auto* editor = open("t12");
  auto& model = editor->model();
  // A day ahead, so that the new stamp is sure to differ from the one set by the first load.
  const QDateTime later = QDateTime::currentDateTimeUtc().addDays(1);
  model.clock = [later] { return later; };
  const int reloads = model.reloads();
  studio->raiseCastRevision();
  ASSERT_TRUE(eventually([&] { return model.refreshedAt() == later; }));
  // A second, unwanted reload would end here and be seen in the count.
  EXPECT_TRUE(settleShortCalls());
  EXPECT_EQ(model.reloads(), reloads + 1);
}

TEST_F(TakeKeyframeEditorTest, ABurstOfPreviewChangesRebuildsThePromptOnceAfterAQuarterSecond) {
  auto* editor = open("t12");
  auto& model = editor->model();
  // Goes past the quarter second of the first build, so the count starts from a settled 1.
  timers->advance(0.3);
  test::processPendingEvents();
  ASSERT_EQ(model.promptRebuilds(), 1) << "once the pane is first shown";
  for (const char* notes : {"a", "ab", "abc", "abcd", "abcde"}) {
    model.setNotes(notes);
    // Each step is shorter than the wait, and each new note starts the wait again. The five
    // together take 0.2 seconds without a build.
    timers->advance(0.04);
    test::processPendingEvents();
  }
  EXPECT_EQ(model.promptRebuilds(), 1);
  // 0.04 seconds have passed since the last note. With 0.2 more it is 0.24, still too early; with
  // 0.02 more it is 0.26, and the prompt is built. Had the quality restarted the wait, only 0.22
  // would have passed and nothing would be built.
  model.setQuality("low");  // not in the key: the wait runs on from the last notes
  timers->advance(0.2);
  test::processPendingEvents();
  EXPECT_EQ(model.promptRebuilds(), 1);
  timers->advance(0.02);
  test::processPendingEvents();
  EXPECT_EQ(model.promptRebuilds(), 2);
  // Nothing is left waiting: the burst has led to one build, not to one per note.
  timers->advance(1);
  test::processPendingEvents();
  EXPECT_EQ(model.promptRebuilds(), 2);
}

TEST_F(TakeKeyframeEditorTest, KeysAreCheckedWhenTheModelsOrTheRefreshChangeNotAtFirst) {
  auto* editor = open("t12");
  auto& model = editor->model();
  EXPECT_EQ(model.keyChecks(), 0);
  model.setModel(imageModel);
  EXPECT_EQ(model.keyChecks(), 1);
  model.setFallbackModel("gemini-3.1-flash-image");
  EXPECT_EQ(model.keyChecks(), 2);
  // Neither the quality nor this switch changes which models are used, so neither asks for the
  // keys again.
  model.setQuality("low");
  model.setPG13(true);
  EXPECT_EQ(model.keyChecks(), 2);
  // Two days ahead, so the reload brings a stamp unlike the last one, and it is the change of the
  // stamp that leads to the check.
  model.clock = [] { return QDateTime::currentDateTimeUtc().addDays(2); };
  studio->raiseCastRevision();
  ASSERT_TRUE(eventually([&] { return model.keyChecks() == 3; }));
}


// ---- Hosts, lifetime and usage events

TEST_F(TakeKeyframeEditorTest, TheMainWindowsKeyframeTakeOpensTheWindowWithoutNavigation) {
  auto view = std::make_unique<StudioView>(*studio);
  view->show();
  // Set through the window's state, as the real controls do it; the sheet is made in answer to
  // this change.
  view->state().setKeyframeTake(takes.at("t12"));
  auto* sheet = qobject_cast<TakeKeyframeEditor*>(view->sheets().sheet(SheetBinding::keyframeTake));
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_FALSE(sheet->model().navigation());
  ASSERT_TRUE(eventually([&] { return sheet->model().state().has_value(); }));
  EXPECT_EQ(text(sheet, "keyframe_title"), "Take 12 \u00B7 Opening Keyframe");
  EXPECT_FALSE(shown(sheet, "keyframe_navigation"));
  test::click(sheet, TakeKeyframeEditor::doneID);
  // Closing the sheet must also clear the state, since the two are bound together.
  ASSERT_TRUE(eventually([&] { return !view->state().keyframeTake(); }));
  EXPECT_TRUE(settleShortCalls());
  // The view refers to the studio, so it is destroyed before the fixture takes the studio down.
  view.reset();
}

TEST_F(TakeKeyframeEditorTest, ANewUserGeneratesAClosingKeyframeAndSeesItOnTheTakesCard) {
  platform::UserDefaults::standard().set("native.keyframeModel", imageModel);
  auto view = std::make_unique<StudioView>(*studio);
  view->show();
  // Take 8 opens and closes on keyframes, and has no closing one yet.
  const auto takeEight = [&]() -> TakeGridCell* {
    auto* grid = view->content()->takeGrid();
    if (!grid) return nullptr;
    for (auto* cell : grid->cells()) {
      if (cell->take().id == "t8") return cell;
    }
    return nullptr;
  };
  ASSERT_TRUE(eventually([&] { return takeEight() && takeEight()->isVisible(); }));
  EXPECT_TRUE(settleShortCalls());
  QTest::mouseClick(takeEight(), Qt::LeftButton, {}, QPoint(4, 4));
  ASSERT_TRUE(eventually([&] { return view->detailPane()->inspectorIdentity() == "take:t8"; }));
  auto* keyframes = view->detailPane()->findChild<QAbstractButton*>(TakeDetailPane::keyframesID);
  // The pane is there before its button can be used, so the click waits until the button is both
  // visible and enabled.
  ASSERT_TRUE(eventually([&] { return keyframes && keyframes->isVisible() && keyframes->isEnabled(); }));
  QTest::mouseClick(keyframes, Qt::LeftButton);

  TakeKeyframeEditor* editor = nullptr;
  ASSERT_TRUE(eventually([&] {
    // Looked up again in each round of the wait, since the sheet appears only after the click has
    // been handled and its state comes later still.
    editor = qobject_cast<TakeKeyframeEditor*>(view->sheets().sheet(SheetBinding::keyframeTake));
    return editor && editor->isVisible() && editor->model().state().has_value();
  }));
  EXPECT_TRUE(settleShortCalls());
  QTest::mouseClick(child<QPushButton>(editor, "keyframe_slot_end"), Qt::LeftButton);
  EXPECT_EQ(text(editor, "keyframe_title"), "Take 8 \u00B7 Closing Keyframe");
  ASSERT_TRUE(eventually([&] { return button(editor, TakeKeyframeEditor::generateID)->isEnabled(); }));
  QTest::mouseClick(button(editor, TakeKeyframeEditor::generateID), Qt::LeftButton);
  answer(approveButton);
  ASSERT_TRUE(eventually([&] { return text(editor, "keyframe_status") == "Closing keyframe ready and chosen."; }))
      << text(editor, "keyframe_status").toStdString();
  EXPECT_EQ(api.count(), 1);
  const auto made = stored("t8");
  // Makes sure that the new version was chosen as the closing frame in the library, before its id
  // is used to find the file.
  ASSERT_TRUE(made.endSelectedID);
  const auto file = std::find_if(made.versions.begin(), made.versions.end(),
                                 [&](const auto& version) { return version.id == *made.endSelectedID; });
  ASSERT_TRUE(file != made.versions.end() && file->file);

  test::click(editor, TakeKeyframeEditor::doneID);
  ASSERT_TRUE(eventually([&] { return !view->state().keyframeTake(); }));
  // The take's card shows the new closing frame once the studio has read the takes again.
  ASSERT_TRUE(eventually([&] {
    auto* cell = takeEight();
    // At each step the card, its thumbnail or the address may still be missing, so each is tested
    // before use. Only the file names are compared.
    auto* card = cell ? qobject_cast<TakeCard*>(cell->card()) : nullptr;
    return card && card->closingThumbnail() && card->closingThumbnail()->url() &&
           card->closingThumbnail()->url()->filename() == file->file->filename();
  }));
  EXPECT_TRUE(settleShortCalls());
  view.reset();
}

TEST_F(TakeKeyframeEditorTest, TheTimelineFactoryMakesTheWindowWithItsNavigation) {
  // Registers the factory for the whole process, where the timeline picks it up.
  TakeKeyframeEditor::install();
  const auto factory = TimelineKeyframeEditor::editorFactory();
  // Taken out again as soon as it has been fetched, so that a failing check below cannot leave it
  // behind for other tests.
  TimelineKeyframeEditor::setEditorFactory({});
  ASSERT_TRUE(factory);
  const auto pane = factory(*studio, takes.at("t7"), KeyframeTakeNavigation{"Take 4 of 6", true, false, {}, {}});
  // The factory returns a plain pointer; the test takes ownership, so the window is destroyed at
  // the end of the test, before the studio.
  std::unique_ptr<QWidget> owned(pane.widget);
  auto* editor = qobject_cast<TakeKeyframeEditor*>(pane.widget);
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->model().navigation()->position, "Take 4 of 6");
  // The timeline moves on while the window stays, so the new position and arrows must appear in
  // the editor that is already there.
  pane.setNavigation(KeyframeTakeNavigation{"Take 5 of 6", false, false, {}, {}});
  EXPECT_EQ(text(editor, "keyframe_position"), "Take 5 of 6");
  EXPECT_FALSE(button(editor, TakeKeyframeEditor::previousID)->isEnabled());
}

TEST_F(TakeKeyframeEditorTest, TheWindowKeepsToTheScreenAndOpensAt1160By820) {
  auto* editor = make("t12");
  const QSize available = QGuiApplication::primaryScreen()->availableGeometry().size();
  // Each side is capped by the screen: where 1024 by 768 is available, the opening size of 1160 by
  // 820 becomes 1024 by 768 and the minimum stays 980 by 680.
  EXPECT_EQ(editor->minimumSize(), QSize(980, 680).boundedTo(available));
  EXPECT_EQ(editor->size(), QSize(1160, 820).boundedTo(available));
  EXPECT_EQ(button(editor, TakeKeyframeEditor::generateID)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Return));
}

TEST_F(TakeKeyframeEditorTest, ADeletionWhoseWindowClosedStillReachesTheLibraryAndTheActivityList) {
  auto* editor = open("t12");
  editor->model().setDeleting(*editor->model().focused());
  test::click(editor->deletionDialog(), TakeKeyframeEditor::deleteID);
  editors.clear();  // the window goes while the engine deletes
  const std::string sentence = "Selected keyframe deleted. The take has no selected keyframe until you choose another.";
  // The model that asked for the deletion is gone, so the sentence can only have come by way of
  // the studio.
  ASSERT_TRUE(eventually([&] { return !studio->activity().empty() && studio->activity().back() == sentence; }));
  EXPECT_TRUE(settleShortCalls());
  EXPECT_EQ(stored("t12").versions.size(), 1u);
}

TEST_F(TakeKeyframeEditorTest, EachControlRecordsItsEventBeforeItActs) {
  test::RecordedEvents recorded;
  platform::UserDefaults::standard().set("native.keyframeModel", imageModel);
  KeyframeTakeNavigation navigation{"Take 4 of 6", true, true, [] {}, [] {}};
  auto* editor = open("t7", navigation);
  std::vector<std::filesystem::path> opened;
  // Takes the place of the viewer, so clicking the image merely notes the file.
  editor->versionsPane()->openFile = [&](const std::filesystem::path& file) { opened.push_back(file); };
  // The order here is the order of the wanted events below; both must be changed together.
  for (const char* id : {TakeKeyframeEditor::previousID, TakeKeyframeEditor::nextID, TakeKeyframeEditor::refreshID,
                         "keyframe_slot_end", KeyframeVersionsPane::imageID}) {
    test::click(editor, id);
  }
  // The slot was switched to the closing frame just before the image was clicked, yet k7 is
  // opened: changing the slot does not move the focus.
  EXPECT_EQ(opened, (std::vector<std::filesystem::path>{media() / "k7.png"}));
  editor->model().setDeleting(*editor->model().focused());
  test::click(editor->deletionDialog(), TakeKeyframeEditor::cancelDeleteID);
  test::click(editor, TakeKeyframeEditor::generateID);
  answer(declineButton);
  ASSERT_TRUE(eventually([&] { return !editor->model().job(); }));
  test::click(editor, TakeKeyframeEditor::doneID);
  const std::vector<std::string> wanted = {
      "play_previous_take c_e2ff6b063add60eb",  "play_next_take c_2c690c1139c2d14f",
      "refresh_assets c_873e2ab74be81be",       "change_opening_keyframe c_ab48758bb59bdcf2",
      "open_keyframe_in_preview c_64b82d46abcc980d",
      "cancel c_ce9a2f4eae9d1b89",              "render_keyframe c_6b7122fd123c324d",
      "done c_d9985478734cfe83"};
  std::vector<std::string> seen;
  for (const auto& event : recorded.events) {
    // Events not in the wanted list are passed over, but order and repeats are kept, so a control
    // that records twice fails the comparison.
    if (std::find(wanted.begin(), wanted.end(), event) != wanted.end()) seen.push_back(event);
  }
  EXPECT_EQ(seen, wanted);
}

// ---- The main window

TEST_F(TakeKeyframeEditorTest, ScreenshotKeyframeEditor) {
  auto* editor = open("t7");
  editor->resize(1160, 820);
  // The image is loaded after the editor is shown; without this wait the picture could be taken
  // before it is there.
  ASSERT_TRUE(eventually([&] { return editor->versionsPane()->image()->loaded(); }));
  test::processPendingEvents();
  const QRect inside = editor->rect();
  for (const char* name : {"keyframe_title", "keyframe_badge_opening", KeyframeVersionsPane::slotPickerID,
                           TakeKeyframeEditor::generateID, TakeKeyframeEditor::doneID, TakeKeyframeEditor::lockID}) {
    auto* widget = child(editor, name);
    ASSERT_TRUE(widget) << name;
    EXPECT_TRUE(widget->isVisibleTo(editor)) << name;
    // Brings the widget's place into the editor's coordinates. contains() asks for the whole
    // rectangle, so a control cut off at the edge fails as well.
    const QRect place(widget->mapTo(editor, QPoint(0, 0)), widget->size());
    EXPECT_TRUE(inside.contains(place)) << name;
  }
  EXPECT_EQ(text(editor, "keyframe_badge_opening"), "Opening");
  // With the variable set, the picture is kept in that folder; otherwise it goes into the test's
  // own temporary one.
  const char* artefacts = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path out = artefacts ? std::filesystem::path(artefacts) : folder.path();
  std::filesystem::create_directories(out);
  EXPECT_TRUE(editor->grab().save(QString::fromStdString((out / "keyframe-editor.png").string())));
}

}  // namespace
}  // namespace vb
