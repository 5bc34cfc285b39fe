/*
 * Drives the take editor through its widgets, from loading to the stored document: edits, refused
 * saves, the live prompt, cast and object links, the voice offer after a new speaker, and opening
 * from the studio window. A test usually stores a chapter and selects t12 with online(), builds
 * the sheet with makeEditor(), acts on it, and then reads the widgets, the studio's activity or
 * the engine's document. Prompt refreshes wait on a clock that tests move by hand with advance(),
 * and engine work runs on a pool, so settle() or eventually() stands between an action and its
 * check.
 */
#include "Vellumbright/TakeEditor/TakeEditor.hpp"

#include <algorithm>
#include <cstdlib>

#include <mutex>

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include "../Costs/CostTestSupport.hpp"
#include "../PoolHold.hpp"
#include "../TakeDetail/TakeViewerFixture.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/MainWindow/SheetPresenter.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/StudioModel/VoiceController.hpp"
#include "Vellumbright/TakeDetail/KeyframeViewer.hpp"
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"
#include "Vellumbright/TakeDetail/TakeDetailPane.hpp"
#include "Vellumbright/TakeEditor/TakeEditorLinkList.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::eventually;

// Holds only the basic fields. Tests add objectNames, silentCharacters, clip or renderLocked where
// they need them.
json shot(const std::string& id, int number, const std::string& role, const std::string& mode) {
  return {{"id", id},     {"number", number}, {"title", "Door"}, {"role", role},
          {"mode", mode}, {"start", 0.0},     {"end", 2.5},      {"text", "She opens the door."},
          {"visual", "A door."}};
}

// Take 12: Anna speaks on screen with the hat. Bob has a voice; Anna has a sheet picture.
json editorChapter() {
  // Tests change this chapter by position: characters[1] is Bob, characters[2] is Cleo and
  // shots[0] is t12, so the order of the entries has to stay.
  json document = test::chapterDocument(chapterA, 1);
  document["characters"] = json::array(
      {{{"name", "Anna"}}, {{"name", "Bob"}, {"elevenLabsVoiceId", "v-bob"}}, {{"name", "Cleo"}}});
  document["objects"] = json::array({{{"name", "Hat"}}, {{"name", "Lamp"}}});
  document["references"] =
      json::array({{{"id", "anna-sheet"}, {"kind", "character"}, {"name", "Anna"}, {"file", "anna-sheet.png"}}});
  json take = shot("t12", 12, "Anna", "DIALOGUE");
  take["objectNames"] = json::array({"Hat"});
  document["shots"] = json::array({take});
  return document;
}

// Keeps one sheet and one studio window at a time. Both are built on the studio of the base
// fixture, so neither may outlive it.
class TakeEditorTest : public test::TakeViewerFixture {
 protected:
  // The order counts: the sheet and the window go while the studio still exists. The sort choice
  // lives in the process-wide defaults and would otherwise change the order of rows in the next
  // test.
  void TearDown() override {
    editor.reset();
    window.reset();
    platform::UserDefaults::standard().remove(TakeEditor::linkSortKey);
    test::TakeViewerFixture::TearDown();
  }

  // Opens the engine and selects t12. While the studio stays connected, tests change the chapter
  // with store() and loadTakes() and don't call this again.
  void online(const json& document = editorChapter()) {
    open();
    put("anna-sheet.png", picturePNG());
    store(document);
    select(chapterA, std::string("t12"));
  }
  // Encodes a real picture in memory, since a thumbnail has to be able to decode the file.
  static std::string picturePNG() {
    QImage image(160, 100, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
  }
  // Returns a copy, so the take stays usable after the studio reloads its list. An unknown id
  // marks the test as failed and gives an empty take, but doesn't stop the test.
  Take shown(const std::string& id) const {
    for (const Take& take : studio->takes()) {
      if (take.id == id) return take;
    }
    ADD_FAILURE() << "no take " << id;
    return {};
  }
  void makeEditor(const std::string& id = "t12", TakeEditor::Calls calls = {}) { makeEditor(shown(id), calls); }
  // Waits for either a load or an error, because some tests open a sheet that is meant to fail. An
  // earlier sheet is destroyed only once the new one has been built, and `refreshes` is not set
  // back here.
  void makeEditor(const Take& take, TakeEditor::Calls calls = {}) {
    editor = std::make_unique<TakeEditor>(*studio, take, nullptr, std::move(calls));
    QObject::connect(editor.get(), &TakeEditor::promptRefreshed, [this] { ++refreshes; });
    editor->show();
    ASSERT_TRUE(eventually([&] { return editor->loaded() || editor->error(); }));
    settle();
  }
  void settle() { ASSERT_TRUE(settleShortCalls()); }
  // Lets the clock run on, then lets what woke finish.
  void advance(double seconds) {
    // The order matters: timers fire first, the event loop then delivers what they posted, and
    // only after that is there pool work to wait for.
    timers->advance(seconds);
    test::processPendingEvents();
    settle();
  }
  template <class T = QWidget>
  T* child(const char* name) const {
    return editor->findChild<T*>(name);
  }
  QString text(const char* label) const { return child<QLabel>(label)->text(); }
  bool visible(const char* name) const {
    auto* widget = child(name);
    return widget && widget->isVisibleTo(editor.get());
  }
  void choose(const char* picker, const QString& label) {
    auto* combo = child<QComboBox>(picker);
    const int index = combo->findText(label);
    ASSERT_GE(index, 0) << label.toStdString();
    combo->setCurrentIndex(index);
    // setCurrentIndex doesn't send `activated`, which Qt keeps for a choice made by the user, so
    // it is sent by hand. Without it the combo box would change and the editor might not hear of
    // it.
    emit combo->activated(index);
    test::processPendingEvents();
  }
  // Typing goes in at the cursor, which stands at the end once the field has been filled, so the
  // text is appended: "Door" and " at night" give "Door at night".
  void typeTitle(const QString& typed) {
    QTest::keyClicks(child<QLineEdit>(TakeEditor::titleID), typed);
    test::processPendingEvents();
  }
  // A row's name joins the kind and the listed name, as in "character_row:Anna" or
  // "object_row:Hat". The lookup is exact, so another spelling finds no row and gives null.
  QCheckBox* box(const std::string& kind, const std::string& name) const {
    auto* row = editor->findChild<QWidget*>(QString::fromStdString(kind + "_row:" + name));
    return row ? row->findChild<QCheckBox*>(TakeEditorLinkList::checkboxID) : nullptr;
  }
  QPushButton* saveButton() const { return child<QPushButton>(TakeEditor::saveID); }
  // A refusal ends the saving state just as a success does, so callers have to check the outcome
  // themselves.
  void save() {
    ASSERT_TRUE(saveButton()->isEnabled());
    saveButton()->click();
    ASSERT_TRUE(eventually([&] { return !editor->saving(); }));
    settle();
  }
  json storedTake() { return stored()["shots"][0]; }
  // A snapshot of four stored collections, compared before and after a refused save. Rows are
  // sorted by their text, so the comparison doesn't depend on the order in which the engine
  // returns them.
  std::map<std::string, std::vector<json>> collections() {
    std::map<std::string, std::vector<json>> all;
    for (const char* name : {"native_projects", "native_parts", "native_take_rows", "native_render_jobs"}) {
      auto rows = engine()->find(name, json::object());
      std::sort(rows.begin(), rows.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
      all[name] = rows;
    }
    return all;
  }

  std::unique_ptr<TakeEditor> editor;
  std::unique_ptr<StudioView> window;
  // Counts the finished prompt refreshes of sheets built by makeEditor(). Tests set it to 0 right
  // before the part they want to count.
  int refreshes = 0;
};

TEST_F(TakeEditorTest, HeaderAndSaveFollowTheLoadAndTheTake) {
  online();
  {
    // Holding the pool keeps the load from finishing, so the sheet can be examined before it has
    // loaded. It is built directly here, because makeEditor() would wait for a load that can't end
    // inside this block.
    test::PoolHold held(studio->pools().shortCalls);
    editor = std::make_unique<TakeEditor>(*studio, shown("t12"));
    EXPECT_FALSE(saveButton()->isEnabled()) << "until loaded";
    EXPECT_EQ(text("take_editor_title"), "Edit Take 12");
    EXPECT_EQ(text("take_editor_subtitle"), "Anna \u00b7 speaks on screen");
  }
  editor->show();
  ASSERT_TRUE(eventually([&] { return editor->loaded(); }));
  settle();
  EXPECT_TRUE(saveButton()->isEnabled());
  EXPECT_TRUE(saveButton()->isDefault()) << "Return saves";
  EXPECT_EQ(editor->size(), QSize(720, 820));
  EXPECT_EQ(child<QLineEdit>(TakeEditor::titleID)->text(), "Door");
  EXPECT_EQ(child<QPlainTextEdit>(TakeEditor::textID)->toPlainText(), "She opens the door.");
  EXPECT_EQ(child<QPlainTextEdit>(TakeEditor::visualID)->toPlainText(), "A door.");
  EXPECT_EQ(editor->objects(), (std::set<std::string>{"Hat"}));
  EXPECT_FALSE(editor->prompt().empty());
  EXPECT_EQ(child<QPlainTextEdit>(TakeEditor::promptID)->toPlainText().toStdString(), editor->prompt());

  // Saving: disabled at once, before the engine answers.
  saveButton()->click();
  // No events are processed between the click and these checks, so the button has to be disabled
  // within the click itself. That keeps a second press from starting another save.
  EXPECT_TRUE(editor->saving());
  EXPECT_FALSE(saveButton()->isEnabled());
  ASSERT_TRUE(eventually([&] { return !editor->saving(); }));
  settle();

  // A locked take may be looked at, not saved.
  json locked = editorChapter();
  locked["shots"][0]["renderLocked"] = true;
  store(locked);
  // shown() reads the studio's list, so the list is reloaded before a sheet is opened on the
  // changed take.
  ASSERT_TRUE(test::run(studio->loadTakes())->done);
  makeEditor();
  EXPECT_TRUE(editor->loaded());
  EXPECT_FALSE(saveButton()->isEnabled());

  // Disconnected: nothing can be saved.
  store(editorChapter());
  ASSERT_TRUE(test::run(studio->loadTakes())->done);
  makeEditor();
  EXPECT_TRUE(saveButton()->isEnabled());
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  // The same sheet stays open while the connection goes, so the button has to follow the studio
  // and not only the state at loading.
  test::processPendingEvents();
  EXPECT_FALSE(saveButton()->isEnabled());
}

TEST_F(TakeEditorTest, LoadFailuresShowInTheForm) {
  // No engine.
  makeStudio();
  // Without an engine the studio has no list to take this from, so the take is built by hand.
  Take take = Take("t12", 12, "Door", "Anna", "DIALOGUE", 0, 2.5, "x", std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt);
  makeEditor(take);
  EXPECT_EQ(text("take_editor_load_error"), "Start the engine and select a chapter first.");
  EXPECT_TRUE(visible("take_editor_load_error"));
  EXPECT_FALSE(visible("take_editor_cast_sections"));
  EXPECT_FALSE(visible("take_editor_prompt_section"));
  EXPECT_FALSE(visible("take_editor_error")) << "the bottom bar stays clear before loading";
  EXPECT_FALSE(saveButton()->isEnabled());
  editor.reset();

  // A take deleted elsewhere.
  online();
  // Copied while the take still exists. The sheet opened on this copy then asks the engine for a
  // take the stored chapter no longer holds.
  const Take gone = shown("t12");
  json document = editorChapter();
  document["shots"] = json::array({shot("t13", 13, "Bob", "VOICE_OVER")});
  store(document);
  makeEditor(gone);
  EXPECT_EQ(text("take_editor_load_error"), "Take not found.");
  EXPECT_FALSE(visible("take_editor_cast_sections"));
  editor.reset();

  // The cast can't be read: links, speaker and prompt still load, without pictures.
  store(editorChapter());
  ASSERT_TRUE(test::run(studio->loadTakes())->done);
  TakeEditor::Calls failing;
  // Only the reading of the cast is replaced, so the take's own state still comes from the engine.
  failing.castState = [](NativeEngine&, const std::string&) -> NativeCastState {
    throw NativeFailure("The cast could not be read.");
  };
  makeEditor("t12", failing);
  ASSERT_TRUE(editor->loaded());
  // A cast that can't be read is no load error. Only the pictures are lost, so even Anna, who has
  // a sheet, gets the placeholder below.
  EXPECT_FALSE(editor->error());
  EXPECT_TRUE(editor->images().empty());
  EXPECT_EQ(editor->objects(), (std::set<std::string>{"Hat"}));
  EXPECT_EQ(child<QComboBox>(TakeEditor::speakerID)->currentText(), "Anna");
  EXPECT_FALSE(editor->prompt().empty());
  for (const std::string name : {"Anna", "Bob", "Cleo"}) {
    SCOPED_TRACE(name);
    auto* row = editor->findChild<QWidget*>(QString::fromStdString("character_row:" + name));
    EXPECT_EQ(row->findChild<QToolButton*>(TakeEditorLinkList::thumbnailID), nullptr);
    EXPECT_EQ(row->findChild<QLabel*>("link_placeholder")->toolTip(), "No sheet yet");
  }
}

TEST_F(TakeEditorTest, ATitleChangeIsSavedLoggedAndReloaded) {
  online();
  makeEditor();
  // Both revisions are compared with their values from before the save, so whatever loading did to
  // them doesn't count. One save raises each by exactly one.
  const auto cast = studio->castRevision();
  const auto queue = studio->queueRevision();
  events.clear();
  typeTitle(" at night");
  save();
  EXPECT_EQ(storedTake()["title"], "Door at night");
  EXPECT_EQ(storedTake()["role"], "Anna");
  EXPECT_EQ(studio->activity().back(), "Take 12 saved: text, links and prompt.");
  EXPECT_EQ(studio->castRevision(), cast + 1);
  EXPECT_EQ(studio->queueRevision(), queue + 1);
  EXPECT_EQ(shown("t12").title, "Door at night") << "the takes were reloaded";
  EXPECT_FALSE(editor->isVisible());
  EXPECT_EQ(editor->result(), QDialog::Accepted);
  EXPECT_NE(std::find(events.begin(), events.end(), Event{"save_changes", TakeEditor::saveID}), events.end());
  // The title field reports once typing paused, without its text.
  advance(1.0);
  // The nine keystrokes of " at night" make one event, not nine, and it is counted although the
  // sheet has already closed.
  EXPECT_EQ(std::count(events.begin(), events.end(), Event{"edit_title", TakeEditor::titleID}), 1);
}

TEST_F(TakeEditorTest, TypingKeepsTheNonBreakingSpacesOfTheText) {
  // Typeset books hold non-breaking spaces ("M.\u00a0Dupont", "10\u00a0km"): an edit elsewhere in
  // the text must not turn them into plain spaces.
  json document = editorChapter();
  document["shots"][0]["text"] = "M.\u00a0Dupont opens the door.";
  document["shots"][0]["visual"] = "A door, 2\u00a0m high.";
  online(document);
  makeEditor();
  advance(1.0);
  for (const char* name : {TakeEditor::textID, TakeEditor::visualID}) {
    auto* field = child<QPlainTextEdit>(name);
    field->setFocus();
    // The edit is made at the far end, away from the non-breaking space. The space is still at
    // risk, because toPlainText() of a Qt text field returns the whole text with such spaces
    // turned into plain ones.
    field->moveCursor(QTextCursor::End);
    QTest::keyClicks(field, " Then.");
  }
  auto* prompt = child<QPlainTextEdit>(TakeEditor::promptID);
  prompt->setFocus();
  prompt->selectAll();
  QTest::keyClicks(prompt, "Mine");
  // Inserted in code, because the point is a non-breaking space inside a prompt of the user's own,
  // next to text that was typed.
  prompt->insertPlainText("\u00a0and only mine.");
  test::processPendingEvents();
  EXPECT_EQ(editor->prompt(), "Mine\u00a0and only mine.");
  save();
  EXPECT_EQ(storedTake()["text"], "M.\u00a0Dupont opens the door. Then.");
  EXPECT_EQ(storedTake()["visual"], "A door, 2\u00a0m high. Then.");
  EXPECT_NE(storedTake()["videoPrompt"].get<std::string>().find("Mine\u00a0and only mine."), std::string::npos);
}

TEST_F(TakeEditorTest, RefusedSavesKeepEveryEditAndChangeNothing) {
  online();
  makeEditor();
  typeTitle(" mine");
  child<QPlainTextEdit>(TakeEditor::visualID)->setPlainText("My visual.");
  // Someone else changes the take meanwhile.
  json changed = editorChapter();
  changed["shots"][0]["text"] = "Changed elsewhere.";
  // Only the engine's copy changes. The studio isn't reloaded, so the sheet still starts from the
  // old text, and saving it would overwrite the other change.
  store(changed);
  // Taken after the foreign change and before the save, so a difference later on could only come
  // from the refused save.
  const auto before = collections();
  save();
  EXPECT_EQ(text("take_editor_error"), "This take changed. Refresh before saving.");
  EXPECT_TRUE(visible("take_editor_error"));
  EXPECT_TRUE(editor->isVisible());
  EXPECT_EQ(child<QLineEdit>(TakeEditor::titleID)->text(), "Door mine");
  EXPECT_EQ(child<QPlainTextEdit>(TakeEditor::visualID)->toPlainText(), "My visual.");
  EXPECT_EQ(collections(), before);
  // A second press clears the message before it tries again.
  saveButton()->click();
  // Checked right after the click, before the engine's answer is handled, because the same refusal
  // soon puts the message back.
  EXPECT_FALSE(editor->error());
  EXPECT_FALSE(visible("take_editor_error"));
  ASSERT_TRUE(eventually([&] { return !editor->saving(); }));
  settle();
  EXPECT_EQ(text("take_editor_error"), "This take changed. Refresh before saving.");

  // A speaker who left the chapter after the sheet loaded.
  store(editorChapter());
  ASSERT_TRUE(test::run(studio->loadTakes())->done);
  makeEditor();
  // Cleo is chosen while she is still in the cast. The chapter without her is stored afterwards
  // and not reloaded, so the picker keeps offering her and the save has to find out.
  choose(TakeEditor::speakerID, "Cleo");
  json withoutCleo = editorChapter();
  withoutCleo["characters"].erase(2);
  store(withoutCleo);
  const auto unchanged = collections();
  save();
  EXPECT_EQ(text("take_editor_error"), "Choose a speaker from this chapter\u2019s characters.");
  EXPECT_EQ(collections(), unchanged);
  // The refused choice stays in the sheet, so the user can correct it without starting again.
  EXPECT_EQ(editor->role(), "Cleo");
}

// Adds a voice service that notes each request and refuses it, so voice work can start and end
// without a network. The recorded chapters give the take a clip, which the offer of a voice change
// depends on.
class TakeEditorVoiceTest : public TakeEditorTest {
 protected:
  void SetUp() override {
    TakeEditorTest::SetUp();
    // The provider is never reached: every request is noted and refused.
    voiceCredentials = [](const std::string&) -> std::optional<std::string> { return "k"; };
    // The list and its mutex are captured as shared pointers, so they live as long as the callback
    // does. Requests can come from a worker thread, hence the lock.
    voiceSend = [sent = sent, mutex = sentMutex](const platform::HttpRequest& request) -> std::string {
      {
        std::lock_guard lock(*mutex);
        sent->push_back(request.url);
      }
      throw NativeFailure("The voice service can\u2019t be reached.");
    };
    // The test that starts the voice work waits for the question about the cost. With the limit at
    // 0, a small amount can't slip through without it.
    platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
  }
  void TearDown() override {
    // Running voice work has to end while the studio still exists. The studio may be null if a
    // test stopped before opening it.
    if (studio) eventually([&] { return !studio->voices().runner().running(); });
    // Cost panels are top-level windows that don't go away with the sheet. One left open could be
    // taken for the next test's panel.
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName().startsWith("cost")) delete widget;
    }
    platform::UserDefaults::standard().remove("costs.confirmAbove");
    TakeEditorTest::TearDown();
  }
  // The clip is what makes the take recorded; without one, a new speaker brings no offer.
  // characters[1] is Bob, whose voice can be taken away.
  static json recorded(bool bobHasVoice) {
    json document = editorChapter();
    document["shots"][0]["clip"] = "take-12.wav";
    if (!bobHasVoice) document["characters"][1].erase("elevenLabsVoiceId");
    return document;
  }
  // take-12.wav is the first recording. voice-k1.wav is the changed voice that the restored case
  // uses as the take's clip.
  void openRecorded(const json& document) {
    online(document);
    put("take-12.wav");
    put("voice-k1.wav");
  }
  QMessageBox* offer() const { return editor->voiceOfferBox(); }
  std::shared_ptr<std::vector<std::string>> sent = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> sentMutex = std::make_shared<std::mutex>();
  // Sorted, so the comparison doesn't depend on the order in which the message box returns its
  // buttons.
  QStringList buttons() const {
    QStringList texts;
    for (auto* button : offer()->buttons()) texts << button->text();
    texts.sort();
    return texts;
  }
};

TEST_F(TakeEditorVoiceTest, ANewSpeakerWithAVoiceIsOfferedTheVoiceChange) {
  openRecorded(recorded(true));
  makeEditor();
  choose(TakeEditor::speakerID, "Bob");
  EXPECT_TRUE(visible("take_editor_speaker_footer"));
  EXPECT_EQ(text("take_editor_speaker_footer"),
            "The take\u2019s audio stays as it is. After saving you can change it to Bob\u2019s voice.");
  save();
  EXPECT_EQ(studio->activity().back(), "Take 12 saved: text, speaker, links and prompt.");
  // The new speaker is stored before the question appears, so the answer decides only about the
  // audio.
  EXPECT_EQ(storedTake()["role"], "Bob");
  ASSERT_NE(offer(), nullptr);
  EXPECT_TRUE(offer()->isVisible());
  EXPECT_TRUE(editor->isVisible()) << "the sheet stays under the alert";
  EXPECT_EQ(offer()->text(), "Change Take 12 to Bob\u2019s voice?");
  EXPECT_EQ(offer()->informativeText(),
            "The take\u2019s audio is still the original recording. ElevenLabs can change it to Bob\u2019s voice. You "
            "see the cost first, then review the new voice before it\u2019s kept.");
  EXPECT_EQ(buttons(), (QStringList{"Change Voice\u2026", "Not Now"}));
  // Cleared so that the front event is the one from the click and not one from the save.
  events.clear();
  auto* change = offer()->findChild<QPushButton*>(TakeEditor::changeVoiceID);
  ASSERT_NE(change, nullptr);
  change->click();
  test::processPendingEvents();
  EXPECT_EQ(events.front(), (Event{"start_voice_work", TakeEditor::changeVoiceID}));
  EXPECT_FALSE(editor->isVisible());
  EXPECT_FALSE(editor->voiceOffer());
  // The voice work started, and asks about the cost first.
  ASSERT_TRUE(studio->voices().voiceWork());
  EXPECT_EQ(studio->voices().voiceWork()->message, "Preparing the voice change…");
  ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; }));
  // This click answers the question about the cost and lets the work go on to its request. The
  // service refuses that, which ends the run waited for below.
  test::click(test::promptPanel(), "c_65daedc7a50c1c1");
  ASSERT_TRUE(eventually([&] { return !studio->voices().runner().running(); }));
  // One conversion, of this take, into Bob's voice.
  std::lock_guard lock(*sentMutex);
  // Other requests may be in the list, so only the speech-to-speech ones are collected. "v-bob" is
  // the voice id that editorChapter() gives Bob.
  std::vector<std::string> conversions;
  for (const auto& url : *sent) {
    if (url.find("/v1/speech-to-speech/") != std::string::npos) conversions.push_back(url);
  }
  ASSERT_EQ(conversions.size(), 1u) << ::testing::PrintToString(*sent);
  EXPECT_NE(conversions[0].find("/v1/speech-to-speech/v-bob"), std::string::npos) << conversions[0];
}

TEST_F(TakeEditorVoiceTest, TheOfferSaysWhatBecameOfTheAudio) {
  struct Case {
    const char* name;
    json document;
    std::string title;
    std::string starts, ends;
    QStringList buttons;
    const char* answer;
    bool restored;
  };
  // The state after an earlier voice change: the clip is the converted file, and the accepted item
  // names take-12.wav as its source. That is how the original recording can be found again when
  // the speaker changes.
  json restoredChapter = recorded(true);
  json& take = restoredChapter["shots"][0];
  take["clip"] = "voice-k1.wav";
  take["voiceChange"] = {{"voiceId", "v-old"}, {"jobId", "J"}, {"itemId", "k1"}};
  restoredChapter["voiceJobs"] = json::array(
      {{{"id", "J"},
        {"items",
         {{{"id", "k1"}, {"shotId", "t12"}, {"status", "accepted"}, {"file", "voice-k1.wav"},
           {"sourceClip", "take-12.wav"}, {"decidedAt", "2026-03-01T09:00:00Z"}}}}}});
  // Together with the two offers in the rules tests, these complete the four pairings of kept or
  // restored audio with a speaker who has a voice or has none.
  const std::vector<Case> cases = {
      {"no voice for Bob", recorded(false), "Bob has no voice yet", "The take\u2019s audio is still",
       " in Cast, then use Edit Take Audio \u2192 Change Voice.", {"OK"}, TakeEditor::okID, false},
      {"the first recording came back", restoredChapter, "Change Take 12 to Bob\u2019s voice?",
       "The take had the previous speaker\u2019s ElevenLabs voice, so its original recording is back.",
       "before it\u2019s kept.", {"Change Voice\u2026", "Not Now"}, TakeEditor::notNowID, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first round has no studio yet and opens one. Later rounds keep the connection and only
    // replace the stored chapter.
    if (!studio || !studio->isConnected()) {
      openRecorded(c.document);
    } else {
      store(c.document);
      ASSERT_TRUE(test::run(studio->loadTakes())->done);
    }
    makeEditor();
    const auto voices = studio->voiceRevision();
    choose(TakeEditor::speakerID, "Bob");
    save();
    ASSERT_NE(offer(), nullptr);
    EXPECT_EQ(offer()->text().toStdString(), c.title);
    const std::string message = offer()->informativeText().toStdString();
    // A search backwards from position 0 can match only at the very start, so the result 0 means
    // that the message begins with the expected words.
    EXPECT_EQ(message.rfind(c.starts, 0), 0u) << message;
    EXPECT_TRUE(message.size() >= c.ends.size() && message.compare(message.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
        << message;
    EXPECT_EQ(buttons(), c.buttons);
    const std::string log = studio->activity().back();
    const std::string back = " Its original recording is back in place of the previous speaker\u2019s voice.";
    // The log line has to end with this sentence exactly when the recording was restored. The size
    // is compared first, because the subtraction would wrap around on a shorter line.
    EXPECT_EQ(log.size() > back.size() && log.compare(log.size() - back.size(), back.size(), back) == 0, c.restored)
        << log;
    // The revision rises by one when the original recording is put back and stays as it was
    // otherwise.
    EXPECT_EQ(studio->voiceRevision(), voices + (c.restored ? 1 : 0));
    events.clear();
    offer()->findChild<QPushButton*>(c.answer)->click();
    test::processPendingEvents();
    EXPECT_EQ(events.front().control, c.answer);
    EXPECT_FALSE(editor->isVisible());
    EXPECT_FALSE(studio->voices().voiceWork()) << "nothing started";
  }
}

TEST_F(TakeEditorVoiceTest, ANewUserEditsATakeInTheStudioAndSeesItSaved) {
  openRecorded(recorded(true));
  // The chapter as the sidebar lists it, so the window shows its take grid.
  studio->session().refresh();
  ASSERT_TRUE(eventually([&] { return !studio->chapters().empty(); }));
  select(chapterA, std::string("t12"));
  window = std::make_unique<StudioView>(*studio);
  window->show();
  test::processPendingEvents();
  settle();
  auto* edit = window->findChild<QPushButton*>(TakeDetailPane::editTakeID);
  ASSERT_TRUE(eventually([&] { return edit && edit->isEnabled(); }));
  QTest::mouseClick(edit, Qt::LeftButton);
  // This sheet belongs to the window's presenter, not to the fixture. `editor` is null in this
  // test, so helpers that use it, such as child(), choose() and save(), can't be called.
  TakeEditor* sheet = nullptr;
  ASSERT_TRUE(eventually([&] {
    sheet = qobject_cast<TakeEditor*>(window->sheets().sheet(SheetBinding::editingTake));
    return sheet && sheet->loaded();
  }));
  settle();
  auto* bookText = sheet->findChild<QPlainTextEdit*>(TakeEditor::textID);
  bookText->setFocus();
  bookText->moveCursor(QTextCursor::End);
  QTest::keyClicks(bookText, " Then she waits.");
  auto* cleo = sheet->findChild<QWidget*>("character_row:Cleo")->findChild<QCheckBox*>(TakeEditorLinkList::checkboxID);
  ASSERT_TRUE(cleo && cleo->isEnabled());
  // A check box reacts only on its box and label, while the widget can be stretched wider than
  // both. The click therefore goes 4 pixels from the left edge at half height, not to the centre.
  QTest::mouseClick(cleo, Qt::LeftButton, {}, QPoint(4, cleo->height() / 2));
  ASSERT_TRUE(cleo->isChecked());
  auto* speaker = sheet->findChild<QComboBox*>(TakeEditor::speakerID);
  const int bob = speaker->findText("Bob");
  ASSERT_GE(bob, 0);
  speaker->setCurrentIndex(bob);
  emit speaker->activated(bob);
  test::processPendingEvents();
  QTest::mouseClick(sheet->findChild<QPushButton*>(TakeEditor::saveID), Qt::LeftButton);

  QMessageBox* offer = nullptr;
  // The assignment inside the condition is intended: `offer` keeps the box found by the try that
  // succeeded.
  ASSERT_TRUE(eventually([&] { return (offer = sheet->voiceOfferBox()) && offer->isVisible(); }));
  EXPECT_EQ(offer->text(), "Change Take 12 to Bob\u2019s voice?");
  QTest::mouseClick(offer->findChild<QPushButton*>(TakeEditor::notNowID), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return !window->state().editingTake(); }));
  settle();
  EXPECT_FALSE(studio->voices().voiceWork()) << "Not Now starts nothing";

  const json saved = storedTake();
  EXPECT_EQ(saved["role"], "Bob");
  EXPECT_EQ(saved["text"], "She opens the door. Then she waits.");
  EXPECT_NE(std::find(saved["silentCharacters"].begin(), saved["silentCharacters"].end(), "Cleo"),
            saved["silentCharacters"].end());
  // The detail pane and the take's card show the saved take.
  auto* pane = window->detailPane();
  // The pane follows the reload of the takes some time after the save, so both labels are polled
  // together until they show the same saved state.
  ASSERT_TRUE(eventually([&] {
    return pane->findChild<QLabel*>("takeDetailText")->text() == "She opens the door. Then she waits." &&
           pane->findChild<QLabel*>("takeDetailCharacter")->text() == "Bob";
  }));
  // Collects the labels afresh on each try, so it holds no pointer to a card that the reload might
  // have replaced.
  const auto card = [&] {
    QStringList texts;
    for (auto* label : window->findChildren<QLabel*>()) {
      if (label->objectName() == "takeScript" || label->objectName() == "takeRoleMode") texts << label->text();
    }
    return texts.join(" | ");
  };
  EXPECT_TRUE(eventually([&] { return card().contains("Then she waits.") && card().contains("Bob"); }))
      << card().toStdString();
}

TEST_F(TakeEditorVoiceTest, ATakeWithoutAudioClosesWithoutAnOffer) {
  online();
  makeEditor();
  choose(TakeEditor::speakerID, "Bob");
  save();
  EXPECT_EQ(studio->activity().back(), "Take 12 saved: text, speaker, links and prompt.");
  // The speaker did change, as the log line shows, but the take has no clip. There is no audio to
  // convert, so nothing is offered.
  EXPECT_EQ(offer(), nullptr);
  EXPECT_FALSE(editor->isVisible());
}

TEST_F(TakeEditorTest, ARespelledSpeakerIsNoChangeButANewModeIs) {
  json document = editorChapter();
  document["shots"][0]["role"] = " anna ";
  online(document);
  makeEditor();
  EXPECT_EQ(child<QComboBox>(TakeEditor::speakerID)->count(), 3) << "no extra row for a respelling";
  choose(TakeEditor::speakerID, "Anna");
  // Speakers are compared by name key, where " anna " and "Anna" are the same. The save therefore
  // leaves the stored spelling alone.
  EXPECT_FALSE(editor->speakerChanged());
  EXPECT_FALSE(visible("take_editor_speaker_footer"));
  save();
  EXPECT_EQ(studio->activity().back(), "Take 12 saved: text, links and prompt.");
  EXPECT_EQ(storedTake()["role"], " anna ") << "no role was passed";

  store(editorChapter());
  ASSERT_TRUE(test::run(studio->loadTakes())->done);
  makeEditor();
  choose(TakeEditor::modeID, "As a voice-over");
  // Anna stays, but a new mode counts as a change of speaker as well, so the log line below names
  // the speaker.
  EXPECT_TRUE(editor->speakerChanged());
  EXPECT_EQ(text("take_editor_subtitle"), "Anna \u00b7 voice-over");
  save();
  EXPECT_EQ(storedTake()["mode"], "VOICE_OVER");
  EXPECT_EQ(storedTake()["role"], "Anna");
  EXPECT_EQ(studio->activity().back(), "Take 12 saved: text, speaker, links and prompt.");
}

TEST_F(TakeEditorTest, ThePromptFollowsTheEditsAfterAPause) {
  online();
  makeEditor();
  advance(1.0);  // the refresh the loaded links start
  refreshes = 0;
  // Each key starts the 0.35 s wait again, so five keys 0.2 s apart never let it end. The last key
  // lies 0.2 s back when the loop is done: 0.14 s more makes 0.34 s, still too early, and another
  // 0.02 s makes 0.36 s, which is past the limit.
  for (const QString key : {"a", "b", "c", "d", "e"}) {
    typeTitle(key);
    advance(0.2);
  }
  EXPECT_EQ(refreshes, 0);
  advance(0.14);
  EXPECT_EQ(refreshes, 0) << "0.34 s after the last keystroke";
  advance(0.02);
  ASSERT_TRUE(eventually([&] { return refreshes == 1; }));
  settle();
  EXPECT_EQ(refreshes, 1);
  EXPECT_FALSE(editor->updatingPrompt());
  EXPECT_FALSE(visible("take_editor_prompt_spinner"));
  EXPECT_EQ(text("take_editor_prompt_caption"), "Built from the take\u2019s script and links; follows your edits.");

  // Held: no refresh, and the prompt as loaded.
  child<QCheckBox>(TakeEditor::updatePromptID)->click();
  test::processPendingEvents();
  // Switching the updates off goes back to the prompt the sheet was loaded with, whatever later
  // refreshes have built.
  EXPECT_EQ(editor->prompt(), editor->state()->livePrompt);
  refreshes = 0;
  typeTitle("f");
  choose(TakeEditor::speakerID, "Bob");
  advance(1.0);
  EXPECT_EQ(refreshes, 0);
  EXPECT_EQ(child<QPlainTextEdit>(TakeEditor::promptID)->toPlainText().toStdString(), editor->state()->livePrompt);
  // On again: one refresh 0.35 s later.
  child<QCheckBox>(TakeEditor::updatePromptID)->click();
  advance(0.4);
  // Two edits were made while updates were held, the title and the speaker, and they lead to a
  // single refresh.
  ASSERT_TRUE(eventually([&] { return refreshes == 1; }));
}

TEST_F(TakeEditorTest, AnOwnPromptIsKeptAndSaved) {
  online();
  makeEditor();
  advance(1.0);
  EXPECT_FALSE(visible(TakeEditor::resetPromptID));
  child<QPlainTextEdit>(TakeEditor::promptID)->setPlainText("My own prompt.");
  // Text set in the field in code counts as the user's own prompt, just as typing does.
  EXPECT_TRUE(editor->promptEdited());
  EXPECT_EQ(text("take_editor_prompt_caption"), "Your own prompt: saved as this take\u2019s render prompt.");
  EXPECT_TRUE(child<QLabel>("take_editor_prompt_caption")->styleSheet().contains("orange"));
  EXPECT_TRUE(visible(TakeEditor::resetPromptID));
  // Later edits leave it alone.
  refreshes = 0;
  typeTitle("!");
  advance(1.0);
  // An own prompt stops the refresh that typing would otherwise start, or the title edit would
  // have replaced the prompt 0.35 s later.
  EXPECT_EQ(refreshes, 0);
  EXPECT_EQ(editor->prompt(), "My own prompt.");
  save();
  EXPECT_NE(storedTake()["videoPrompt"].get<std::string>().find("My own prompt."), std::string::npos);
}

TEST_F(TakeEditorTest, APromptOfSpacesSavesAsAnUntouchedEditorWould) {
  // Gathers the stored prompt from two runs of the same edit, one that leaves the prompt field
  // alone and one that fills it with blanks. Equal results show that blanks aren't taken for a
  // prompt of the user's own.
  std::vector<json> prompts;
  for (const char* typed : {"", "   \n "}) {
    SCOPED_TRACE(typed);
    if (!studio || !studio->isConnected()) {
      online();
    } else {
      store(editorChapter());
      ASSERT_TRUE(test::run(studio->loadTakes())->done);
    }
    makeEditor();
    advance(1.0);
    // Linking the lamp gives both rounds a real change to save besides the prompt.
    box("object", "Lamp")->click();
    advance(1.0);
    if (*typed) child<QPlainTextEdit>(TakeEditor::promptID)->setPlainText(typed);
    save();
    // A take without a stored prompt gives a null value here instead of an exception, so the two
    // rounds can still be compared.
    prompts.push_back(storedTake().value("videoPrompt", json()));
  }
  EXPECT_EQ(prompts[0], prompts[1]);
}

TEST_F(TakeEditorTest, ResetPutsTheLivePromptBack) {
  online();
  makeEditor();
  advance(1.0);
  // Read after the refresh that follows loading, so this is the prompt the reset is expected to
  // bring back.
  const std::string live = editor->prompt();
  child<QPlainTextEdit>(TakeEditor::promptID)->setPlainText("Mine.");
  events.clear();
  child<QPushButton>(TakeEditor::resetPromptID)->click();
  EXPECT_FALSE(editor->promptEdited());
  // With updates on, the reset has the prompt built again in the background, so the text can be
  // compared only once that has ended.
  ASSERT_TRUE(eventually([&] { return !editor->updatingPrompt(); }));
  settle();
  EXPECT_EQ(editor->prompt(), live);
  EXPECT_EQ(events.front(), (Event{"rebuild_prompt", TakeEditor::resetPromptID}));
  // Held: the reset shows the loaded prompt at once.
  child<QCheckBox>(TakeEditor::updatePromptID)->click();
  child<QPlainTextEdit>(TakeEditor::promptID)->setPlainText("Mine again.");
  child<QPushButton>(TakeEditor::resetPromptID)->click();
  EXPECT_EQ(editor->prompt(), editor->state()->livePrompt);
  settle();
  // Checked a second time after all pending work, because a late refresh must not replace the
  // loaded prompt.
  EXPECT_EQ(editor->prompt(), editor->state()->livePrompt);
}

TEST_F(TakeEditorTest, AnOlderRefreshNeverReplacesANewerOne) {
  online();
  makeEditor();
  advance(1.0);
  const std::string before = editor->prompt();
  refreshes = 0;
  {
    // The engine is busy: the first refresh waits for it.
    auto busy = engine()->serialise();
    // Starts the older of two refreshes. It includes the lamp, so its answer would change the
    // prompt if it were used.
    box("object", "Lamp")->click();
    // The clock is moved directly here. The fixture's advance() would also wait for the pool,
    // which can't come to rest while the engine is held.
    timers->advance(0.4);
    test::processPendingEvents();
    EXPECT_TRUE(editor->updatingPrompt());
    // A newer refresh finds no chapter and ends first.
    const auto chapter = studio->selectedChapterID();
    // Without a chapter the second refresh has nothing to ask the engine, so it ends at once
    // although it started later. That turns the order of the two endings around.
    studio->setSelectedChapterID(std::nullopt);
    typeTitle("x");
    timers->advance(0.4);
    test::processPendingEvents();
    // The signal is sent for a refresh that ends without a new prompt too, so it counts endings
    // and not changes.
    EXPECT_EQ(refreshes, 1);
    EXPECT_FALSE(editor->updatingPrompt()) << "the newest has ended";
    // Put back before the engine is released, so the older answer has to be dropped because of its
    // age and not because a chapter is missing.
    studio->setSelectedChapterID(chapter);
  }
  ASSERT_TRUE(eventually([&] { return refreshes == 2; }));
  settle();
  EXPECT_EQ(editor->prompt(), before) << "the older answer arrived last and was dropped";
  EXPECT_FALSE(editor->updatingPrompt());
}

class TakeEditorLinksTest : public TakeEditorTest {
 protected:
  // Take 13 is heard from a narrator the cast doesn't know, so no row is disabled.
  static json linksChapter(json characters, json objects, json silent) {
    // The references of the base chapter stay, so Anna has her sheet picture whenever a test puts
    // her in the cast.
    json document = editorChapter();
    document["characters"] = std::move(characters);
    document["objects"] = std::move(objects);
    json take = shot("t12", 12, "Narrator", "VOICE_OVER");
    take["silentCharacters"] = std::move(silent);
    document["shots"] = json::array({take});
    return document;
  }
  static json names(std::initializer_list<const char*> list) {
    json entries = json::array();
    for (const char* name : list) entries.push_back({{"name", name}});
    return entries;
  }
  std::vector<std::string> shownCharacters() const { return editor->characterList()->shownNames(); }
};

TEST_F(TakeEditorLinksTest, FilterSortAndEmptyTexts) {
  online(linksChapter(names({"Anna", "Bob", "Joanne", "Cleo"}), json::array(), json::array({"bob"})));
  makeEditor();
  // With no saved choice the order is "linked first". The stored "bob" matches the listed Bob by
  // name key, and the others follow by name.
  EXPECT_EQ(shownCharacters(), (std::vector<std::string>{"Bob", "Anna", "Cleo", "Joanne"})) << "linked first";
  EXPECT_EQ(editor->findChild<QLabel*>("object_links_empty")->text(), "None in this chapter");
  EXPECT_EQ(child<QGroupBox>("take_editor_silent_section")->title(), "Silent characters on screen (1)");
  EXPECT_EQ(child<QGroupBox>("take_editor_object_section")->title(), "Objects (0)");
  QTest::keyClicks(child<QLineEdit>(TakeEditor::filterID), " ann ");
  EXPECT_EQ(shownCharacters(), (std::vector<std::string>{"Anna", "Joanne"}));
  auto* filter = child<QLineEdit>(TakeEditor::filterID);
  filter->clear();
  QTest::keyClicks(filter, "zz");
  EXPECT_TRUE(shownCharacters().empty());
  auto* empty = editor->findChild<QLabel*>("character_links_empty");
  EXPECT_TRUE(empty->isVisibleTo(editor.get()));
  EXPECT_EQ(empty->text(), "No characters match \u201czz\u201d");
  // clear() doesn't send `textEdited`, which Qt keeps for typing, so the signal is sent by hand
  // below. Otherwise the lists could stay filtered by "zz".
  filter->clear();
  emit filter->textEdited(QString());

  choose(TakeEditor::sortID, "Name Z\u2013A");
  EXPECT_EQ(shownCharacters(), (std::vector<std::string>{"Joanne", "Cleo", "Bob", "Anna"}));
  // What is stored is the word that TakeEditorRules::ordered() takes, not the label, so the
  // wording of the picker can change without losing the choice.
  EXPECT_EQ(platform::UserDefaults::standard().string(TakeEditor::linkSortKey), std::optional<std::string>("reverse"));
  // A new sheet keeps the order.
  makeEditor();
  EXPECT_EQ(child<QComboBox>(TakeEditor::sortID)->currentText(), "Name Z\u2013A");
  EXPECT_EQ(shownCharacters(), (std::vector<std::string>{"Joanne", "Cleo", "Bob", "Anna"}));
}

TEST_F(TakeEditorLinksTest, NaturalOrderOfNames) {
  // Set before the sheet is built, because the sheet reads the saved order when it opens.
  platform::UserDefaults::standard().set(TakeEditor::linkSortKey, "name");
  online(linksChapter(names({"Take 10", "take 2", "Take 1"}), json::array(), json::array()));
  makeEditor();
  EXPECT_EQ(shownCharacters(), (std::vector<std::string>{"Take 1", "take 2", "Take 10"}));
  choose(TakeEditor::sortID, "Name Z\u2013A");
  EXPECT_EQ(shownCharacters(), (std::vector<std::string>{"Take 10", "take 2", "Take 1"}));
}

TEST_F(TakeEditorLinksTest, TickingMatchesByNameKeyAndStoresTheListedName) {
  online(linksChapter(names({"Anna", "Bob", "Cleo"}), names({"Hat"}), json::array({" ANNA "})));
  makeEditor();
  ASSERT_TRUE(box("character", "Anna")->isChecked());
  events.clear();
  box("character", "Anna")->click();
  // Unticking removes the link by name key, so the stored " ANNA " goes although the row says
  // "Anna". Ticking again stores the listed spelling.
  EXPECT_TRUE(editor->silent().empty());
  EXPECT_FALSE(box("character", "Anna")->isChecked());
  box("character", "Anna")->click();
  EXPECT_EQ(editor->silent(), (std::set<std::string>{"Anna"}));
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back(), (Event{"change_cast_selection_option", TakeEditorLinkList::checkboxID}));
  // A row keeps its widget while the order changes around it.
  QWidget* cleo = editor->findChild<QWidget*>("character_row:Cleo");
  box("character", "Cleo")->click();
  // Ticking Cleo moves her among the linked rows. The same pointer shows that the row was moved
  // and not rebuilt, which could delete the check box while its click is still being handled.
  EXPECT_EQ(editor->findChild<QWidget*>("character_row:Cleo"), cleo);
  box("object", "Hat")->click();
  save();
  // The selection is a std::set, so the names come out sorted and this comparison can rely on
  // their order.
  EXPECT_EQ(storedTake()["silentCharacters"], json::array({"Anna", "Cleo"}));
  EXPECT_EQ(storedTake()["objectNames"], json::array({"Hat"}));
}

TEST_F(TakeEditorLinksTest, ANameWithAnAmpersandIsShownAsWritten) {
  online(linksChapter(names({"Anna"}), names({"Bow & Arrow"}), json::array()));
  makeEditor();
  QCheckBox* bow = box("object", "Bow & Arrow");
  ASSERT_NE(bow, nullptr);
  // Read as every button label is read: "&" marks a shortcut key, "&&" is the character itself.
  EXPECT_TRUE(QKeySequence::mnemonic(bow->text()).isEmpty()) << bow->text().toStdString();
  EXPECT_EQ(bow->text().replace("&&", "&"), "Bow & Arrow");
  bow->click();
  // Doubling the "&" is for the label alone. The row's name and the stored link keep the name as
  // written.
  EXPECT_EQ(editor->objects(), (std::set<std::string>{"Bow & Arrow"}));
}

TEST_F(TakeEditorLinksTest, TheSpeakerSeenOnScreenIsNoSilentCharacter) {
  json document = linksChapter(names({"Anna", "Bob", "Cleo"}), json::array(), json::array({"anna"}));
  document["shots"][0]["role"] = "Anna";
  online(document);
  makeEditor();
  // In a voice-over Anna is heard but not seen, so she may still be linked as a silent character.
  EXPECT_EQ(editor->silent(), (std::set<std::string>{"anna"}));
  EXPECT_FALSE(visible("take_editor_silent_footer"));
  choose(TakeEditor::modeID, "On screen (lip sync)");
  // On screen she can't speak and be silent at once. Her link is dropped by name key, "anna" for
  // "Anna", and her row is disabled so that it can't be ticked again.
  EXPECT_TRUE(editor->silent().empty());
  auto* anna = editor->findChild<QWidget*>("character_row:Anna");
  EXPECT_FALSE(anna->isEnabled());
  EXPECT_TRUE(anna->findChild<QLabel*>("link_speaks_note")->isVisibleTo(editor.get()));
  EXPECT_EQ(anna->findChild<QLabel*>("link_speaks_note")->text(), "speaks in this take");
  EXPECT_TRUE(editor->findChild<QWidget*>("character_row:Bob")->isEnabled());
  EXPECT_EQ(text("take_editor_silent_footer"), "Anna speaks in this take, so isn\u2019t listed as silent.");
}

TEST_F(TakeEditorLinksTest, TheSpeakerPickerOffersAnUnknownSpeakerFirst) {
  struct Case {
    const char* role;
    QStringList rows;
  };
  // A speaker outside the cast gets a row of its own at the top, and a take without a speaker gets
  // "None". Opening the sheet therefore never moves the take to the first cast member.
  const std::vector<Case> cases = {{"Narrator", {"Narrator", "Anna", "Bob"}}, {"", {"None", "Anna", "Bob"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    json document = linksChapter(names({"Anna", "Bob"}), json::array(), json::array());
    document["shots"][0]["role"] = c.role;
    if (!studio || !studio->isConnected()) {
      online(document);
    } else {
      store(document);
      ASSERT_TRUE(test::run(studio->loadTakes())->done);
    }
    makeEditor();
    auto* picker = child<QComboBox>(TakeEditor::speakerID);
    QStringList rows;
    for (int i = 0; i < picker->count(); ++i) rows << picker->itemText(i);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(picker->currentIndex(), 0);
  }
}

TEST_F(TakeEditorTest, ASheetThumbnailOpensTheKeyframeViewer) {
  // Heard, not seen: Anna's row can be used (a speaker seen on screen has the row disabled).
  json document = editorChapter();
  document["shots"][0]["mode"] = "VOICE_OVER";
  // Cleo has only a sheet waiting for acceptance: its picture stands in.
  document["generatedSheets"] = json::array(
      {{{"id", "g1"}, {"name", "Cleo"}, {"file", "cleo-pending.png"}, {"createdAt", "2026-01-01T00:00:00Z"}}});
  online(document);
  // The file has to be there before the sheet loads, because the pictures are checked right after
  // that.
  put("cleo-pending.png", picturePNG());
  makeEditor();
  // Pictures are kept under the kind and the name key, which is why Cleo appears in lower case.
  EXPECT_EQ(editor->images().at("character:cleo"), mediaFolder() / "cleo-pending.png");
  EXPECT_NE(editor->findChild<QWidget*>("character_row:Cleo")->findChild<QToolButton*>(TakeEditorLinkList::thumbnailID),
            nullptr);
  auto* anna = editor->findChild<QWidget*>("character_row:Anna");
  auto* thumbnail = anna->findChild<QToolButton*>(TakeEditorLinkList::thumbnailID);
  ASSERT_NE(thumbnail, nullptr);
  EXPECT_EQ(thumbnail->toolTip(), "Preview Anna");
  auto* bob = editor->findChild<QWidget*>("character_row:Bob");
  EXPECT_EQ(bob->findChild<QLabel*>("link_placeholder")->toolTip(), "No sheet yet");
  // The placeholder's icon depends on the kind of row: a person for characters, a cube for
  // objects.
  EXPECT_EQ(bob->findChild<QLabel*>("link_placeholder")->property("symbol").toString(), "person.crop.square");
  auto* lamp = editor->findChild<QWidget*>("object_row:Lamp");
  EXPECT_EQ(lamp->findChild<QLabel*>("link_placeholder")->property("symbol").toString(), "cube");
  events.clear();
  thumbnail->click();
  test::processPendingEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), (Event{"view_character_sheet", TakeEditorLinkList::thumbnailID}));
  ASSERT_NE(editor->previewSheet(), nullptr);
  EXPECT_TRUE(editor->previewSheet()->isVisible());
  EXPECT_EQ(editor->previewSheet()->preview().title, "Anna \u00b7 Character sheet");
  EXPECT_EQ(editor->previewSheet()->preview().url, mediaFolder() / "anna-sheet.png");
  // The picture belongs to a character and not to a take, so the preview carries no take id.
  EXPECT_FALSE(editor->previewSheet()->preview().takeID);
  EXPECT_TRUE(editor->isVisible());
}

TEST_F(TakeEditorTest, EscapeCancelsAndTheCloseButtonDoesNothing) {
  online();
  makeEditor();
  typeTitle(" dropped");
  // close() is what the window's own close button calls. The sheet ignores it, so a stray click
  // there can't drop the edits.
  editor->close();
  test::processPendingEvents();
  EXPECT_TRUE(editor->isVisible());
  events.clear();
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(editor.get(), &escape);
  test::processPendingEvents();
  EXPECT_FALSE(editor->isVisible());
  EXPECT_EQ(events.front(), (Event{"cancel", TakeEditor::cancelID}));
  // The typed text lived only in the sheet, so the stored title is still the old one.
  EXPECT_EQ(storedTake()["title"], "Door");
}

TEST_F(TakeEditorTest, TheSaveStillReloadsWhenTheSheetHasClosed) {
  online();
  makeEditor();
  typeTitle(" late");
  saveButton()->click();
  // The sheet is destroyed straight after the click, while the save may still be running. The log
  // line and the reload checked below must therefore not depend on the sheet.
  editor.reset();
  ASSERT_TRUE(eventually([&] { return studio->activity().back() == "Take 12 saved: text, links and prompt."; }));
  ASSERT_TRUE(eventually([&] { return shown("t12").title == "Door late"; }));
}

TEST_F(TakeEditorTest, EditTakeInTheStudioOpensTheEditor) {
  online();
  window = std::make_unique<StudioView>(*studio);
  window->show();
  test::processPendingEvents();
  settle();
  auto* edit = window->findChild<QPushButton*>(TakeDetailPane::editTakeID);
  ASSERT_NE(edit, nullptr);
  ASSERT_TRUE(eventually([&] { return edit->isEnabled(); }));
  edit->click();
  test::processPendingEvents();
  // The cast gives null both when no sheet is open and when it is another kind of sheet, so one
  // assertion covers both.
  auto* sheet = qobject_cast<TakeEditor*>(window->sheets().sheet(SheetBinding::editingTake));
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->take().id, "t12");
  ASSERT_TRUE(eventually([&] { return sheet->loaded(); }));
  sheet->findChild<QPushButton*>(TakeEditor::cancelID)->click();
  test::processPendingEvents();
  // The window's state and the presenter both have to let go of the take. `sheet` must not be used
  // from here on.
  EXPECT_FALSE(window->state().editingTake());
  EXPECT_EQ(window->sheets().sheet(SheetBinding::editingTake), nullptr);
}

TEST_F(TakeEditorTest, ScreenshotTakeEditor) {
  online();
  makeEditor();
  advance(1.0);
  // Thumbnails are loaded in the background, and a picture taken too early would show the sheet
  // without Anna's.
  ASSERT_TRUE(eventually([&] {
    auto* row = editor->findChild<QWidget*>("character_row:Anna");
    auto* thumb = row->findChild<TakeThumbnail*>();
    return thumb && thumb->loaded();
  }));
  test::processPendingEvents();
  EXPECT_EQ(editor->size(), QSize(720, 820));
  for (const char* name : {"take_editor_take_section", "take_editor_who_section", "take_editor_filter_section",
                           "take_editor_silent_section", "take_editor_object_section", "take_editor_prompt_section",
                           "take_editor_bottom_bar"}) {
    SCOPED_TRACE(name);
    auto* part = child(name);
    ASSERT_NE(part, nullptr);
    EXPECT_TRUE(part->isVisibleTo(editor.get()));
    // Never cut at the sides.
    const QPoint left = part->mapTo(editor.get(), QPoint(0, 0));
    // The corner is mapped into the sheet's coordinates, so these two checks hold the section
    // between the left and right edges of the sheet.
    EXPECT_GE(left.x(), 0);
    EXPECT_LE(left.x() + part->width(), editor->width());
  }
  auto* bar = child("take_editor_bottom_bar");
  // Maps the bottom edge of the bar, which has to lie within the sheet's height of 820.
  EXPECT_LE(bar->mapTo(editor.get(), QPoint(0, bar->height())).y(), editor->height());
  EXPECT_EQ(editor->characterList()->shownNames().size(), 3u);

  const char* artefacts = std::getenv("VB_ARTEFACTS_DIR");
  // Without VB_ARTEFACTS_DIR the pictures go into the test's own media folder. They aren't
  // compared with anything; the test checks only that they could be saved.
  const std::filesystem::path out = artefacts ? std::filesystem::path(artefacts) : mediaFolder();
  std::filesystem::create_directories(out);
  EXPECT_TRUE(editor->grab().save(QString::fromStdString((out / "take-editor.png").string())));
  // The whole form, as it scrolls under the header and the bottom bar.
  auto* form = child<QScrollArea>("take_editor_form")->widget();
  // Takes the widget inside the scroll area, so the picture includes the parts that are scrolled
  // out of sight in the sheet.
  EXPECT_TRUE(form->grab().save(QString::fromStdString((out / "take-editor-form.png").string())));
}

}  // namespace
}  // namespace vb
