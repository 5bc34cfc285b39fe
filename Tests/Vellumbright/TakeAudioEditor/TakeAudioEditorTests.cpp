// The take audio editor over a real library: a chapter cut from a 30-second FFmpeg recording with
// a 0.4 s silence just before take 3, its transcript words, and take 3 at 15–20 s whose first cut
// started at 14.75 s. Players are fakes that only remember what they were asked; the playhead
// poll runs on the studio's manual clock.
#include "Vellumbright/TakeAudioEditor/TakeAudioEditor.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "../Costs/CostTestSupport.hpp"
#include "../PoolHold.hpp"
#include "../StudioModel/StudioMediaSupport.hpp"
#include "Platform/Http.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/StudioModel/VoiceController.hpp"
#include "Vellumbright/TakeAudioEditor/TakeAudioEditorControls.hpp"
#include "Vellumbright/TakeAudioEditor/TakeWaveform.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
namespace controls = takeAudioControls;
using nlohmann::json;
using test::chapterA;
using test::eventually;

// Object name of the button that approves the cost prompt.
constexpr const char* approveButton = "c_65daedc7a50c1c1";

// A 440 Hz tone of 30 s at 16 kHz with silence from 14.55 s to 14.95 s.
const fs::path& recording() {
  // Both statics are made once per process, so FFmpeg runs a single time however many tests use
  // the file. The directory is declared first and therefore outlives the path in it.
  static const test::TempDir dir;
  static const fs::path file = [] {
    const fs::path made = dir / "recording.wav";
    // between() is 1 during the pause, so the factor 1 - between() silences the tone there and
    // leaves it at full strength elsewhere. The commas inside it are escaped, because a bare comma
    // would end the filter. With steady tone around it, this is the one pause that snapping can
    // find.
    test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                      "aevalsrc=0.5*sin(2*PI*440*t)*(1-between(t\\,14.55\\,14.95)):s=16000:d=30", "-ac", "1", "-c:a",
                      "pcm_s16le", made.string()});
    return made;
  }();
  return file;
}

// The index counts from 0 and the clip's name from 1, so the take with id "take-2" is shown as
// Take 3 and plays take-3.wav. The given fields overwrite those of the general test take.
json take(int index, double start, double end, const std::string& role, const std::string& text) {
  json shot = test::takeObject(index);
  shot.update(json{{"start", start}, {"end", end}, {"role", role}, {"text", text}, {"mode", "DIALOGUE"},
                   {"clip", "take-" + std::to_string(index + 1) + ".wav"}});
  return shot;
}

// A test calls openChapter() to store the chapter and open the studio, then edit() to put an
// editor on one of its takes. Buttons are pressed through their object names, and results are read
// from the editor, from the stored chapter and from the media folder. Work goes on in pools, so
// saved(), question() and settleShortCalls() wait for it before a test looks.
class TakeAudioEditorTest : public test::StudioMediaFixture {
 protected:
  void TearDown() override {
    // The editor was built on the studio and goes first. Cost panels are top-level windows, not
    // its children, so they are deleted separately. The loop runs over a copy of the list, which
    // deleting a widget does not disturb.
    editor.reset();
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName().startsWith("cost")) delete widget;
    }
    // A voice job may still be running when a test ends early, so it gets time to finish before
    // the base fixture's TearDown. The studio is null if a test stopped before opening it.
    if (studio) eventually([&] { return !studio->voices().runner().running(); }, 20000);
    platform::UserDefaults::standard().remove("costs.confirmAbove");
    StudioMediaFixture::TearDown();
  }

  // The chapter, changed by `edit` before it is stored, with take 3 selected.
  void openChapter(const std::function<void(json&)>& edit = {}) {
    // The fake players have to be in place before open() makes the studio.
    makeAudioPlayer = players.maker();
    open();
    fs::create_directories(mediaFolder());
    fs::copy_file(recording(), mediaFolder() / "recording.wav", fs::copy_options::overwrite_existing);
    json document = test::chapterDocument(chapterA, 0);
    document["audio"] = {{"file", "recording.wav"}};
    document["duration"] = 30.0;
    document["characters"] = json::array({{{"name", "Mara"}, {"elevenLabsVoiceId", "v-mara"}}});
    json three = take(2, 15, 20, "Mara", "Early rider came home.");
    // The first cut began a quarter of a second before the present start, which gives Restore
    // something to go back to and the start box a distance to show. The end is unchanged.
    three["audioEdit"] = {{"firstStart", 14.75}, {"firstEnd", 20.0}};
    // Indexes into the words below, both ends included: "Early" to "home". "Before" lies ahead of
    // them, and take 4 has the last two.
    three["firstWord"] = 1;
    three["lastWord"] = 4;
    json four = take(3, 20, 25, "", "Next after.");
    four["firstWord"] = 5;
    four["lastWord"] = 6;
    document["shots"] = json::array({take(0, 2, 6, "", "Once upon a time."), take(1, 8, 14, "", "Before."), three, four});
    // Two words are placed to disagree with the cut at 15 to 20 s. "Early" belongs to the take but
    // ends just as the cut begins; "Next" belongs to take 4 but is spoken across the cut's end,
    // from 19.75 to 20.25 s.
    document["words"] = json::array({{{"word", "Before"}, {"start", 13.0}, {"end", 13.4}},
                                     {{"word", "Early"}, {"start", 14.998}, {"end", 15.0}},
                                     {{"word", "rider"}, {"start", 15.2}, {"end", 15.6}},
                                     {{"word", "came"}, {"start", 15.7}, {"end", 16.1}},
                                     {{"word", "home"}, {"start", 19.0}, {"end", 19.5}},
                                     {{"word", "Next"}, {"start", 19.75}, {"end", 20.25}},
                                     {{"word", "after"}, {"start", 20.4}, {"end", 20.8}}});
    for (int i = 1; i <= 4; ++i) put("take-" + std::to_string(i) + ".wav");
    // The hook runs on the complete document, so a test can reach take 3 as shots[2] and change a
    // single field before it is stored.
    if (edit) edit(document);
    store(document);
    select(chapterA, "take-2");
    ASSERT_TRUE(settleShortCalls());
  }

  // Reads the window directly, outside the editor. It comes with an audio file on disk, which the
  // editor that receives the window deletes when it goes.
  NativeTakeAudioWindow window(const std::string& takeID = "take-2") {
    return takeAudioWindow(*engine(), chapterA, takeID, 2000);
  }

  // An editor on a window read here, with navigation that counts its moves.
  void edit(const std::string& takeID = "take-2") {
    // The position text is fixed, whatever take is opened. The moves are merely counted and the
    // editor stays where it is, so a test can go on using it after a move.
    KeyframeTakeNavigation navigation;
    navigation.position = "Take 3 of 4";
    navigation.hasPrevious = true;
    navigation.hasNext = true;
    navigation.previous = [this] { ++previousMoves; };
    navigation.next = [this] { ++nextMoves; };
    editor = std::make_unique<TakeAudioEditor>(*studio, takeID, navigation, window(takeID));
    editor->show();
    ASSERT_TRUE(settleShortCalls());
  }

  // A missing button is reported with its id and null is returned; the callers use the pointer
  // without a check, so the message explains the crash that follows.
  QPushButton* byId(std::string_view id) const {
    auto* found = editor->findChild<QPushButton*>(QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size())));
    EXPECT_TRUE(found) << id;
    return found;
  }
  // The same text stands in both edge boxes, so labels carry a prefix that tells them apart, as in
  // "Start/+10 ms" and "End/+10 ms".
  QPushButton* button(const std::string& label) const { return byId(controls::id(label)); }
  QLabel* label(const char* name) const {
    auto* found = editor->findChild<QLabel*>(name);
    EXPECT_TRUE(found) << name;
    return found;
  }
  std::string textOf(const char* name) const { return label(name)->text().toStdString(); }
  // Asks whether the label would be visible if the editor were, so the result doesn't depend on
  // the window itself being on screen.
  bool shown(const char* name) const { return label(name)->isVisibleTo(editor.get()); }
  // click() does nothing on a disabled button, so a press that had no effect shows up in the later
  // checks, not here.
  void press(const std::string& label) { button(label)->click(); }
  void pressId(std::string_view id) { byId(id)->click(); }

  // The take-audio windows' files now on disk.
  std::size_t windowFiles() const {
    // The runtime directory is this test's own, so no other files are counted. The folder may not
    // exist yet, and iterating over it would then throw.
    const fs::path folder = runtime.path() / "vellumbright";
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  // Waits for the message box with this object name to be visible. Null comes back if none has
  // appeared in time, so tests that look at its text assert on it first.
  QMessageBox* question(const char* name) {
    QMessageBox* box = nullptr;
    eventually([&] { return (box = editor->findChild<QMessageBox*>(name)) && box->isVisible(); });
    return box;
  }
  // Events are processed after the click so that the editor has acted on the answer. The box
  // itself may linger a little: a test that asks again first waits until it can't be found.
  void answer(QMessageBox* box, std::string_view id) {
    auto* choice = box->findChild<QAbstractButton*>(QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size())));
    ASSERT_TRUE(choice) << id;
    choice->click();
    test::processPendingEvents();
  }

  // True means that the save has ended, not that it worked; failed() and status() tell that.
  bool saved() {
    return eventually([&] { return !editor->saving(); }, 20000) && settleShortCalls();
  }
  // Reads the chapter afresh from the store. An unknown id gives a null value, whose fields equal
  // none of the expected numbers.
  json storedTake(const std::string& id) {
    const json document = stored();
    for (const json& shot : document["shots"]) {
      if (shot["id"] == id) return shot;
    }
    return nullptr;
  }
  // A save writes a new clip whose name starts with the three-digit take number and contains
  // "-cut-". The order of the directory is unspecified, so tests use just the count.
  std::vector<std::string> cutClips() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(mediaFolder())) {
      const std::string name = entry.path().filename().string();
      if (name.find("take-003-") == 0 && name.find("-cut-") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  // The order of these members matters: the variable needs the directory's path when it is set,
  // and is restored before the directory is deleted.
  test::TempDir runtime;
  test::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", runtime.path().string()};
  test::FakeAudioPlayers players;
  std::unique_ptr<TakeAudioEditor> editor;
  int previousMoves = 0;
  int nextMoves = 0;
};

// ---- Opening

TEST_F(TakeAudioEditorTest, AGivenWindowIsShownAsItsOneStepWithTheTitleAndNotice) {
  openChapter([](json& document) {
    // Each of these adds a sentence to the notice: the changed voice, which saving replaces, and
    // the finished render, which keeps the earlier audio.
    document["shots"][2]["voiceChange"] = {{"voiceId", "v-mara"}, {"jobId", "j"}, {"itemId", "i"}};
    document["renderJobs"] = json::array({{{"id", "r1"}, {"shotId", "take-2"}, {"status", "completed"}}});
  });
  edit();
  // edit() has read one window itself, so a second file would mean that the editor had read
  // another.
  EXPECT_EQ(windowFiles(), 1u) << "the given window is not read again";
  // The history begins with the stored cut as its first step, so there is nothing to save and
  // nothing to undo.
  EXPECT_EQ(editor->history().steps(), (std::vector<TakeCut>{{15, 20}}));
  EXPECT_FALSE(editor->unsaved());
  EXPECT_FALSE(editor->loadError());
  EXPECT_EQ(textOf("take_audio_title"), "Edit Take 3 Audio");
  EXPECT_EQ(textOf("take_audio_role"), "Mara");
  EXPECT_EQ(textOf("take_audio_position"), "Take 3 of 4");
  EXPECT_EQ(button("Previous Take")->toolTip().toStdString(), "Previous take (Ctrl+[)");
  EXPECT_EQ(button("Next Take")->toolTip().toStdString(), "Next take (Ctrl+])");
  EXPECT_EQ(button("Previous Take")->shortcut(), QKeySequence("Ctrl+["));
  EXPECT_EQ(button("Next Take")->shortcut(), QKeySequence("Ctrl+]"));
  EXPECT_EQ(byId(controls::undo)->shortcut(), QKeySequence("Ctrl+Z"));
  EXPECT_EQ(byId(controls::redo)->shortcut(), QKeySequence("Ctrl+Shift+Z"));
  EXPECT_EQ(byId(controls::saveCut)->shortcut(), QKeySequence("Ctrl+S"));
  EXPECT_EQ(textOf("take_audio_notice"),
            "Saving cuts this take again from the original chapter recording. Its ElevenLabs voice is replaced by the "
            "original recording, so render it into the character’s voice again below. Its rendered video keeps the "
            "earlier audio until you render the take again. Other takes are not changed.");
  EXPECT_NE(textOf("take_audio_help").find("hold Alt while dragging to move them finely"), std::string::npos);
  // A take with words gets the taller waveform; take-0, which has none, is checked for 200 further
  // down.
  EXPECT_EQ(editor->waveform()->height(), 236);
  EXPECT_EQ(editor->waveform()->accessibleName().toStdString(), "Take audio waveform");

  // The narrator's take says so, and its notice has neither sentence.
  editor.reset();
  // Take-0 has an empty role, no changed voice and no render job.
  edit("take-0");
  EXPECT_EQ(textOf("take_audio_role"), "Narrator");
  EXPECT_EQ(textOf("take_audio_notice"),
            "Saving cuts this take again from the original chapter recording. Other takes are not changed.");
}

TEST_F(TakeAudioEditorTest, WithoutAWindowItReadsTheRecordingOrSaysWhyNot) {
  openChapter();
  struct Case {
    const char* takeID;
    std::optional<std::string> failure;
  };
  for (const Case& c : {Case{"take-2", std::nullopt}, Case{"take-99", std::string("Take not found.")}}) {
    SCOPED_TRACE(c.takeID);
    // The read runs in this pool. Holding it keeps the editor in its reading state until
    // release(), which otherwise might pass before the label is checked.
    test::PoolHold held(studio->pools().shortCalls);
    editor = std::make_unique<TakeAudioEditor>(*studio, c.takeID, std::nullopt);
    editor->show();
    EXPECT_TRUE(label("take_audio_reading")->isVisible());
    // The take's number arrives with the window, so the title has none yet.
    EXPECT_EQ(textOf("take_audio_title"), "Edit Take Audio");
    held.release();
    // Either outcome ends the wait; which one it was is checked next.
    ASSERT_TRUE(eventually([&] { return editor->window() || editor->loadError(); }));
    EXPECT_EQ(editor->loadError(), c.failure);
    if (c.failure) {
      EXPECT_TRUE(label("take_audio_load_title")->isVisible());
      EXPECT_EQ(textOf("take_audio_load_title"), "Can’t open this take’s audio");
      EXPECT_EQ(textOf("take_audio_load_error"), *c.failure);
    } else {
      EXPECT_EQ(editor->history().steps(), (std::vector<TakeCut>{{15, 20}}));
      EXPECT_EQ(textOf("take_audio_title"), "Edit Take 3 Audio");
      EXPECT_TRUE(fs::exists(editor->window()->file));
    }
  }

  // An editor gone before its window arrives leaves no file behind.
  editor.reset();
  // Replacing the first editor and resetting the second have removed their files, so the count
  // below starts from nothing.
  ASSERT_EQ(windowFiles(), 0u);
  editor = std::make_unique<TakeAudioEditor>(*studio, "take-2", std::nullopt);
  editor.reset();
  // The read was asked for before the editor went and may still finish. Once it has, its file must
  // be gone although no editor is there to delete it.
  ASSERT_TRUE(settleShortCalls());
  EXPECT_EQ(windowFiles(), 0u);
}

// ---- Edges

TEST_F(TakeAudioEditorTest, EdgesMoveInWholeMillisecondsAndStayApart) {
  openChapter();
  edit();
  TakeWaveform& wave = *editor->waveform();
  // The end dragged over the start stops 0.3 s after it; the drag is one step when it ends.
  wave.move({15, 14});
  // The second move goes further past the start. Both are held at 15 + 0.3 = 15.3, and no step is
  // recorded while the drag lasts.
  wave.move({15, 12});
  EXPECT_EQ(editor->cut(), (TakeCut{15, 15.3}));
  EXPECT_EQ(editor->history().steps().size(), 1u);
  wave.finish();
  EXPECT_EQ(editor->history().steps().size(), 2u);
  EXPECT_TRUE(editor->unsaved());
  // A drag that ends on the current cut adds nothing.
  wave.move({15, 15.3});
  wave.finish();
  EXPECT_EQ(editor->history().steps().size(), 2u);

  // The end nudged back on a 0.35 s take lands 0.3 s after the start.
  wave.move({15, 15.35});
  wave.finish();
  // 15.35 - 0.1 = 15.25 would leave 0.25 s, so the end stops at 15.3.
  press("End/−100 ms");
  EXPECT_EQ(editor->cut(), (TakeCut{15, 15.3}));

  // A start 0.05 s into the window nudged back lands on the window's start.
  wave.move({10.05, 20});
  wave.finish();
  // 10.05 - 0.1 = 9.95 lies before the window, which begins at 10, 5 s ahead of the take.
  press("Start/−100 ms");
  EXPECT_EQ(editor->cut(), (TakeCut{10, 20}));
  const auto steps = editor->history().steps().size();
  press("Start/−100 ms");
  EXPECT_EQ(editor->history().steps().size(), steps) << "a press that changes nothing adds no step";
  // Exact comparison is meant here: a time carrying a rest below a millisecond would no longer
  // equal its rounded value.
  for (const TakeCut& step : editor->history().steps()) {
    EXPECT_EQ(step.start * 1000, std::round(step.start * 1000));
    EXPECT_EQ(step.end * 1000, std::round(step.end * 1000));
  }

  // The start box shows the time and its distance from the first cut.
  for (int i = 0; i < 5; ++i) pressId(controls::undo);
  // The five steps undone are the first drag, the one to 15.35, the nudge back to 15.3, the drag
  // to 10.05 and the nudge to 10.
  EXPECT_EQ(editor->cut(), (TakeCut{15, 20}));
  EXPECT_EQ(textOf("take_audio_start_time"), "0:15.000");
  EXPECT_TRUE(shown("take_audio_start_note"));
  // 15 - 14.75 = 0.250. The end equals the first cut's end, so its note stays hidden.
  EXPECT_EQ(textOf("take_audio_start_note"), "+0.250 s from the original");
  EXPECT_FALSE(shown("take_audio_end_note"));
  // Restore goes to the first cut, not to the saved one, and is disabled once the cut is the same
  // as that.
  pressId(controls::restore);
  EXPECT_EQ(editor->cut(), (TakeCut{14.75, 20}));
  EXPECT_FALSE(shown("take_audio_start_note"));
  EXPECT_FALSE(byId(controls::restore)->isEnabled());

  std::vector<std::string> labels;
  // The box also holds the Snap to Pause button, which the " ms" ending leaves out.
  for (auto* nudge : editor->findChild<QGroupBox*>("take_audio_start_box")->findChildren<QPushButton*>()) {
    if (nudge->text().endsWith(" ms")) labels.push_back(nudge->text().toStdString());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"\u2212100 ms", "\u221210 ms", "+10 ms", "+100 ms"}));
}

TEST_F(TakeAudioEditorTest, SnappingMovesEdgesIntoTheSilenceOrOnlyALittle) {
  openChapter();
  edit();
  press("Start/Snap to Pause");
  // The silence ends 0.05 s before the start at 15, so the edge has a pause to move into. The end
  // must stay where it was.
  ASSERT_EQ(editor->history().steps().size(), 2u);
  EXPECT_GE(editor->cut()->start, 14.55);
  EXPECT_LE(editor->cut()->start, 14.95);
  EXPECT_EQ(editor->cut()->end, 20);

  pressId(controls::undo);
  press("Snap Both Edges");
  // The undone snap is replaced by the new one, so two steps again means that both edges were
  // recorded together.
  ASSERT_EQ(editor->history().steps().size(), 2u) << "both edges are one step";
  EXPECT_GE(editor->cut()->start, 14.55);
  EXPECT_LE(editor->cut()->start, 14.95);
  // No silence near the end: it moves only within 0.45 s before it and 0.25 s after it.
  EXPECT_GE(editor->cut()->end, 20 - 0.45);
  EXPECT_LE(editor->cut()->end, 20 + 0.25);

  // Take 1 lies in steady tone: both edges stay close.
  editor.reset();
  edit("take-0");
  press("Snap Both Edges");
  // The same reach as above, now around the take's edges at 2 and 6 s, since the recording is
  // silent nowhere near them.
  EXPECT_GE(editor->cut()->start, 2 - 0.45);
  EXPECT_LE(editor->cut()->start, 2 + 0.25);
  EXPECT_GE(editor->cut()->end, 6 - 0.45);
  EXPECT_LE(editor->cut()->end, 6 + 0.25);
}

// ---- Listening

TEST_F(TakeAudioEditorTest, EachListeningAidPlaysItsRange) {
  openChapter();
  edit();
  struct Case {
    const char* control;
    double at;  // for a click on the waveform
    double from;
    double to;
  };
  // The window spans 10 to 25 s and the cut 15 to 20 s. The short aids cover 2 s on one side of an
  // edge. An empty name stands for a click on the waveform: from 12, before the cut, it plays up
  // to the cut's start; from 24, behind it, up to the window's end.
  const std::vector<Case> cases = {
      {"Play Take", 0, 15, 20},           {"Play With Surroundings", 0, 10, 25}, {"Hear the Start", 0, 15, 17},
      {"Hear the End", 0, 18, 20},        {"Hear Before the Start", 0, 13, 15},  {"Hear After the End", 0, 20, 22},
      {"", 24, 24, 25},                   {"", 12, 12, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.control) + " " + std::to_string(c.at));
    const std::size_t made = players.made.size();
    if (*c.control) {
      press(c.control);
    } else {
      editor->waveform()->listen(c.at);
    }
    // Every case makes a new player, so the last one belongs to this case.
    ASSERT_EQ(players.made.size(), made + 1);
    EXPECT_EQ(players.last().source.file, editor->window()->file);
    // The window's file begins at 10 s of the recording, so a range from 15 starts 5 s into the
    // file.
    EXPECT_EQ(players.last().time, c.from - 10);
    EXPECT_TRUE(players.last().playing);
    EXPECT_EQ(editor->playingTo(), c.to);
    EXPECT_EQ(editor->playhead(), c.from);
  }

  // A click at the window's end only stops what plays.
  const std::size_t made = players.made.size();
  // Nothing is left to play from here, so no player is made, yet the earlier one must still stop.
  editor->waveform()->listen(25);
  EXPECT_EQ(players.made.size(), made);
  EXPECT_FALSE(players.last().playing);
  EXPECT_FALSE(editor->playing());
  EXPECT_FALSE(button("Stop")->isEnabled());
}

TEST_F(TakeAudioEditorTest, ThePlayheadFollowsThePlayerAndANewPlayRestarts) {
  openChapter();
  edit();
  EXPECT_FALSE(button("Stop")->isEnabled());
  EXPECT_TRUE(ProminentButtonStyle::prominent(button("Play Take")));
  EXPECT_FALSE(ProminentButtonStyle::prominent(button("Play With Surroundings")));
  press("Play Take");
  EXPECT_TRUE(button("Stop")->isEnabled());
  test::FakeAudio& first = players.last();
  // The player counts from the start of the file, so 1.0 is 11.0 in the recording. The editor
  // learns of it at its next poll, 0.015 s later.
  first.time = 1.0;
  timers->advance(0.015);
  ASSERT_TRUE(eventually([&] { return editor->playhead() == 11.0; }));
  // The word under the playhead is marked.
  first.time = 5.4;
  timers->advance(0.015);
  // 15.4 lies within "rider", which runs from 15.2 to 15.6 s.
  ASSERT_TRUE(eventually([&] { return editor->playhead() == 15.4; }));
  EXPECT_TRUE(label("take_audio_words")->text().contains("255, 64)\">rider</span>"));

  // Play Take again restarts from the start; the first poll, cancelled, leaves the new one alone.
  press("Play Take");
  ASSERT_EQ(players.made.size(), 2u);
  EXPECT_FALSE(players.made[0]->playing);
  test::FakeAudio& second = players.last();
  EXPECT_EQ(second.time, 5.0);
  // The first player still says 5.4. Were its poll still alive, the playhead would jump to 15.4
  // instead of staying at 15.0.
  for (int i = 0; i < 3; ++i) {
    timers->advance(0.015);
    test::processPendingEvents();
  }
  EXPECT_TRUE(editor->playing());
  EXPECT_EQ(editor->playhead(), 15.0);

  // At the end of the range the playback stops and the playhead clears.
  second.time = 10.0;
  // 10.0 in the file is 20 in the recording, the end of the range.
  timers->advance(0.015);
  ASSERT_TRUE(eventually([&] { return !editor->playing(); }));
  EXPECT_FALSE(editor->playhead());
  EXPECT_FALSE(second.playing);
  EXPECT_FALSE(button("Stop")->isEnabled());

  // The length follows an end nudge, with the saved length under it.
  EXPECT_FALSE(shown("take_audio_was"));
  press("End/+100 ms");
  // 20.1 - 15 = 5.100. The old length appears only while it differs from the saved one.
  EXPECT_EQ(textOf("take_audio_length"), "Length 5.100 s");
  EXPECT_TRUE(shown("take_audio_was"));
  EXPECT_EQ(textOf("take_audio_was"), "was 5.000 s");
}

// ---- Words

TEST_F(TakeAudioEditorTest, TheWordsShowWhatTheCutLeavesOutAndTakesIn) {
  openChapter();
  edit();
  EXPECT_TRUE(shown("take_audio_left_out"));
  EXPECT_EQ(textOf("take_audio_left_out"), "The cut leaves out “Early”.");
  EXPECT_TRUE(shown("take_audio_taken_in"));
  EXPECT_EQ(textOf("take_audio_taken_in"), "The cut takes in “Next” from the next or previous take.");
  const QString words = label("take_audio_words")->text();
  EXPECT_TRUE(words.contains("line-through\">Early</span>")) << words.toStdString();
  // "Before" is struck through as well, being outside the cut, but the label above doesn't name
  // it, because it isn't one of this take's words.
  EXPECT_TRUE(words.contains("line-through\">Before</span>"));
  // Words inside the cut run on without markup, and "Next" is among them although it belongs to
  // take 4.
  EXPECT_TRUE(words.contains(" rider came home Next "));

  // Take 1 has no words: its text stands in, without either label.
  editor.reset();
  edit("take-0");
  EXPECT_EQ(textOf("take_audio_words"), "Once upon a time.");
  EXPECT_FALSE(shown("take_audio_left_out"));
  EXPECT_FALSE(shown("take_audio_taken_in"));
  EXPECT_EQ(editor->waveform()->height(), 200);
}

// ---- Saving

TEST_F(TakeAudioEditorTest, SavingReCutsTheTakeFromTheRecording) {
  openChapter();
  edit();
  // Without a change there is nothing to save.
  EXPECT_FALSE(byId(controls::saveCut)->isEnabled());
  press("End/+100 ms");
  ASSERT_TRUE(byId(controls::saveCut)->isEnabled());
  pressId(controls::saveCut);
  ASSERT_TRUE(saved());
  EXPECT_EQ(editor->status(), "Take 3’s audio now runs 0:15.000–0:20.100.");
  EXPECT_EQ(textOf("take_audio_status"), "Take 3’s audio now runs 0:15.000–0:20.100.");
  EXPECT_FALSE(editor->failed());
  EXPECT_FALSE(editor->unsaved());
  EXPECT_EQ(cutClips().size(), 1u);
  EXPECT_EQ(storedTake("take-2")["end"], 20.1);
  // The saved length is now 5.1 s itself, so there is no difference left to show.
  EXPECT_FALSE(shown("take_audio_was"));
  EXPECT_FALSE(byId(controls::saveCut)->isEnabled());
  // Undo brings back a cut that differs from the saved one.
  pressId(controls::undo);
  // Saving keeps the history. Undo returns to an end of 20, which now differs from the saved 20.1.
  EXPECT_TRUE(editor->unsaved());

  // A save whose editor goes meanwhile still re-cuts the take, and touches nothing of the editor.
  pressId(controls::saveCut);
  ASSERT_TRUE(editor->saving());
  // The editor goes while its save is under way. The save has to reach the chapter all the same,
  // and its completion must not use the editor.
  editor.reset();
  ASSERT_TRUE(settleShortCalls());
  EXPECT_EQ(storedTake("take-2")["end"], 20);
  // The second save cut a clip of its own and left the first one in the folder.
  EXPECT_EQ(cutClips().size(), 2u);
}

TEST_F(TakeAudioEditorTest, ASaveThatDropsTheChangedVoiceTakesItsSentenceOutOfTheNotice) {
  openChapter([](json& document) {
    document["shots"][2]["voiceChange"] = {{"voiceId", "v-mara"}, {"jobId", "j"}, {"itemId", "i"}};
  });
  edit();
  EXPECT_NE(textOf("take_audio_notice").find("Its ElevenLabs voice is replaced"), std::string::npos);
  pressId(controls::id("End/+100 ms"));
  pressId(controls::saveCut);
  ASSERT_TRUE(saved());
  // The window is not read again after a save, so it still says that the voice was changed. The
  // reset flag is what takes the sentence out of the notice.
  EXPECT_TRUE(editor->voiceReset());
  EXPECT_TRUE(editor->window()->voiceChanged);
  EXPECT_EQ(editor->status(), "Take 3’s audio now runs 0:15.000–0:20.100. It uses the original recording again; "
                              "render it into the character’s voice again.");
  EXPECT_EQ(textOf("take_audio_notice"),
            "Saving cuts this take again from the original chapter recording. Other takes are not changed.");
}

TEST_F(TakeAudioEditorTest, ACutWithinHalfAMillisecondOfTheStoredOneSavesAsUnchanged) {
  openChapter([](json& document) { document["shots"][2]["start"] = 15.0004; });
  edit();
  // Nudges land on whole milliseconds: 15.0004 goes to 15.010 and back to 15.000, not to where it
  // started. The 0.4 ms left over counts as unsaved in the editor.
  press("Start/+10 ms");
  press("Start/−10 ms");
  EXPECT_EQ(editor->cut(), (TakeCut{15.0, 20}));
  ASSERT_TRUE(editor->unsaved());
  pressId(controls::saveCut);
  ASSERT_TRUE(saved());
  // The save treats a difference this small as no change: it reports success, cuts no clip, and
  // the editor is no longer unsaved.
  EXPECT_EQ(editor->status(), "Take 3’s audio is unchanged.");
  EXPECT_FALSE(editor->failed());
  EXPECT_FALSE(editor->unsaved());
  EXPECT_TRUE(cutClips().empty());
}

TEST_F(TakeAudioEditorTest, ALockedTakeCanBeHeardButNotEdited) {
  openChapter([](json& document) { document["shots"][2]["renderLocked"] = true; });
  edit();
  EXPECT_TRUE(shown("take_audio_locked"));
  EXPECT_EQ(textOf("take_audio_locked"), "This take is locked. Unlock it to edit its audio.");
  EXPECT_FALSE(editor->editable());
  for (const char* control : {"Snap Both Edges", "Start/−100 ms", "Start/+10 ms", "End/−10 ms", "End/+100 ms",
                                     "Start/Snap to Pause", "End/Snap to Pause"}) {
    SCOPED_TRACE(control);
    // Asked relative to the editor, so a button also counts as disabled when a box around it is.
    EXPECT_FALSE(button(control)->isEnabledTo(editor.get()));
  }
  for (std::string_view id : {controls::undo, controls::redo, controls::restore, controls::saveCut, controls::voice}) {
    SCOPED_TRACE(std::string(id));
    EXPECT_FALSE(byId(id)->isEnabled());
  }
  // The waveform must refuse the drag itself, as no disabled button stands in its way.
  editor->waveform()->move({15, 21});
  EXPECT_EQ(editor->cut(), (TakeCut{15, 20}));
  EXPECT_TRUE(button("Play Take")->isEnabled());
  EXPECT_TRUE(button("Hear the End")->isEnabled());
}

// ---- Moving and closing

TEST_F(TakeAudioEditorTest, MovingWithAnUnsavedCutAsksFirst) {
  openChapter();
  edit();
  // A cut changed and changed back moves at once.
  press("End/+10 ms");
  pressId(controls::undo);
  press("Next Take");
  // The cut equals the saved one again, so two presses that cancel out raise no question.
  EXPECT_EQ(nextMoves, 1);
  EXPECT_FALSE(editor->findChild<QMessageBox*>("take_audio_leaving"));

  press("End/+100 ms");
  press("Next Take");
  QMessageBox* box = question("take_audio_leaving");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text().toStdString(), "Save your changes to this take’s audio before going to the next take?");
  EXPECT_EQ(box->informativeText().toStdString(), "Discarding keeps the audio this take had when you last saved.");
  // Holds 1 while the question is about the next take, and is empty once it has been answered.
  EXPECT_EQ(editor->leaving(), 1);
  answer(box, controls::id("Move/Keep Editing"));
  EXPECT_FALSE(editor->leaving());
  EXPECT_EQ(nextMoves, 1);
  EXPECT_TRUE(editor->unsaved());

  // The cut with its end at 20.1 is still unsaved, so the other direction asks too.
  press("Previous Take");
  box = question("take_audio_leaving");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text().toStdString(), "Save your changes to this take’s audio before going to the previous take?");
  answer(box, controls::id("Move/Discard Changes"));
  EXPECT_EQ(previousMoves, 1);
  // Discarding moves on without writing to the chapter. The moves here only count, so this editor
  // still holds its changed cut for the next question.
  EXPECT_EQ(storedTake("take-2")["end"], 20);

  // Save and Go moves only once the save worked.
  ASSERT_TRUE(eventually([&] { return !editor->findChild<QMessageBox*>("take_audio_leaving"); }));
  press("Next Take");
  // The move has to wait for the save's result, which arrives later; that is why the count is
  // checked after saved().
  answer(question("take_audio_leaving"), controls::id("Save and Go"));
  ASSERT_TRUE(saved());
  ASSERT_TRUE(eventually([&] { return nextMoves == 2; }));
  EXPECT_EQ(storedTake("take-2")["end"], 20.1);

  // A save the engine refuses stays on the take with the reason.
  json document = stored();
  // The lock is written to the stored chapter after the editor has opened, so its buttons still
  // work and the refusal comes from the save.
  document["shots"][2]["renderLocked"] = true;
  store(document);
  press("End/+100 ms");
  ASSERT_TRUE(eventually([&] { return !editor->findChild<QMessageBox*>("take_audio_leaving"); }));
  press("Next Take");
  answer(question("take_audio_leaving"), controls::id("Save and Go"));
  ASSERT_TRUE(saved());
  EXPECT_TRUE(editor->failed());
  EXPECT_EQ(editor->status(), "Take 3 is locked. Unlock it before editing its audio.");
  // No move follows a failed save, and the cut stays as it was, so nothing the user did is lost.
  EXPECT_EQ(nextMoves, 2);
  EXPECT_TRUE(editor->unsaved());
}

TEST_F(TakeAudioEditorTest, ClosingAnUnsavedCutAsksAndTheWindowsFileGoes) {
  openChapter();
  edit();
  // The path is copied now, since the window it belongs to goes with the editor.
  const fs::path file = editor->window()->file;
  ASSERT_TRUE(fs::exists(file));
  // Something is playing so that closing can be seen to stop it.
  press("Play Take");
  press("End/+10 ms");
  pressId(controls::close);
  QMessageBox* box = question("take_audio_closing");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text().toStdString(), "Discard your changes to this take’s audio?");
  EXPECT_EQ(box->informativeText().toStdString(), "The take keeps the audio it had when you last saved.");
  EXPECT_TRUE(editor->confirmingClose());
  answer(box, controls::id("Close/Keep Editing"));
  EXPECT_TRUE(editor->isVisible());
  EXPECT_FALSE(editor->confirmingClose());

  // Without this wait question() could return the box just answered.
  ASSERT_TRUE(eventually([&] { return !editor->findChild<QMessageBox*>("take_audio_closing"); }));
  pressId(controls::close);
  answer(question("take_audio_closing"), controls::id("Close/Discard Changes"));
  EXPECT_FALSE(editor->isVisible());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(players.last().playing);
  EXPECT_EQ(storedTake("take-2")["end"], 20);

  // An editor destroyed without closing deletes its file too.
  edit();
  // A fresh editor on the same take, which is then destroyed without passing through Close.
  const fs::path second = editor->window()->file;
  ASSERT_TRUE(fs::exists(second));
  editor.reset();
  EXPECT_FALSE(fs::exists(second));
}

// ---- Voice box

TEST_F(TakeAudioEditorTest, TheVoiceBoxNamesTheVoiceOrAsksForOne) {
  // The provider is never reached: every request is noted and refused.
  auto sent = std::make_shared<std::vector<std::string>>();
  // Requests may be sent from a worker thread, so the list has a lock. Both are shared pointers
  // held by the callback too, which can outlast this test's body.
  auto mutex = std::make_shared<std::mutex>();
  // Set before openChapter(), because that is where the studio is opened.
  voiceCredentials = [](const std::string&) -> std::optional<std::string> { return "k"; };
  voiceSend = [sent, mutex](const platform::HttpRequest& request) -> std::string {
    {
      std::lock_guard lock(*mutex);
      sent->push_back(request.url);
    }
    throw NativeFailure("The voice service can’t be reached.");
  };
  openChapter();
  // The chapter gives a voice to Mara alone, so the narrator gets the hint in place of the button.
  edit("take-0");
  EXPECT_TRUE(shown("take_audio_voice_hint"));
  EXPECT_EQ(textOf("take_audio_voice_hint"),
            "Choose an ElevenLabs voice for the narrator in Cast to change this take’s audio into that voice.");
  EXPECT_FALSE(byId(controls::voice)->isVisibleTo(editor.get()));

  editor.reset();
  edit();
  EXPECT_FALSE(shown("take_audio_voice_hint"));
  EXPECT_EQ(byId(controls::voice)->text().toStdString(), "Change to Mara’s Voice");
  EXPECT_EQ(textOf("take_audio_voice_about"),
            "Changes the take’s audio, as cut here, into Mara’s voice with ElevenLabs. You hear the result first and "
            "choose whether to keep it.");
  press("End/+100 ms");
  // With an unsaved cut one press does two things, and the text says so.
  EXPECT_EQ(byId(controls::voice)->text().toStdString(), "Save Cut and Change to Mara’s Voice");

  // Pressing it saves first, then starts the voice job, which asks for the cost.
  platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
  CostAnchors::clear();
  // The confirmation limit was set to 0 above so that the job asks before it spends anything;
  // TearDown removes the setting again.
  pressId(controls::voice);
  ASSERT_TRUE(eventually([&] { return studio->voices().voiceWork().has_value(); }, 20000));
  // By the time the voice job exists, the cut has already been saved and its clip written, so it
  // is the new cut that is converted.
  EXPECT_EQ(editor->status(), "Take 3’s audio now runs 0:15.000–0:20.100.");
  EXPECT_EQ(cutClips().size(), 1u);
  EXPECT_EQ(studio->voices().voiceWork()->message, "Preparing the voice change…");
  EXPECT_FALSE(byId(controls::voice)->isEnabled());
  EXPECT_TRUE(shown("take_audio_voice_progress"));
  EXPECT_EQ(textOf("take_audio_voice_progress"), "Preparing the voice change…");
  ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; }));
  test::click(test::promptPanel(), approveButton);
  // The job ends by itself although the request was refused.
  ASSERT_TRUE(eventually([&] { return !studio->voices().runner().running(); }, 20000));
  ASSERT_TRUE(settleShortCalls());
  {
    // One conversion, of this take, into Mara's voice.
    std::lock_guard lock(*mutex);
    // The list may hold other requests as well, so conversions are picked out by their path; the
    // voice's id follows in it.
    std::vector<std::string> conversions;
    for (const auto& url : *sent) {
      if (url.find("/v1/speech-to-speech/") != std::string::npos) conversions.push_back(url);
    }
    ASSERT_EQ(conversions.size(), 1u) << ::testing::PrintToString(*sent);
    EXPECT_NE(conversions[0].find("/v1/speech-to-speech/v-mara"), std::string::npos) << conversions[0];
  }
  // A failed job leaves the button ready for another try. The cut is saved by now, so the text no
  // longer mentions saving.
  EXPECT_TRUE(byId(controls::voice)->isEnabled());
  EXPECT_FALSE(shown("take_audio_voice_progress"));
  EXPECT_EQ(byId(controls::voice)->text().toStdString(), "Change to Mara’s Voice");
}

TEST_F(TakeAudioEditorTest, AReadyNewVoiceIsReviewedAndKept) {
  openChapter([this](json& document) {
    put("voice-i1.wav", "converted");
    // Two finished changes wait for the same take. The later one in the list is offered first, and
    // the other comes up after it has been decided.
    document["voiceJobs"] = json::array({{{"id", "J"},
                                          {"items", json::array({{{"id", "i0"},
                                                                  {"shotId", "take-2"},
                                                                  {"role", "Mara"},
                                                                  {"file", "voice-i1.wav"},
                                                                  {"status", "ready"}},
                                                                 {{"id", "i1"},
                                                                  {"shotId", "take-2"},
                                                                  {"number", 3},
                                                                  {"role", "Mara"},
                                                                  {"text", "Early rider came home."},
                                                                  {"sourceClip", "take-3.wav"},
                                                                  {"file", "voice-i1.wav"},
                                                                  {"voiceId", "v-mara"},
                                                                  {"timingAdjusted", true},
                                                                  {"status", "ready"}}})}}});
  });
  edit();
  ASSERT_TRUE(eventually([&] { return editor->preview().has_value(); }));
  EXPECT_EQ(editor->preview()->id, "i1") << "the later of two ready changes";
  // While a result awaits a decision, another change can't be started.
  EXPECT_FALSE(byId(controls::voice)->isEnabled());
  EXPECT_TRUE(shown("take_audio_voice_ready"));
  EXPECT_EQ(textOf("take_audio_voice_ready"), "A new voice is ready to review.");
  EXPECT_TRUE(shown("take_audio_voice_timing"));

  pressId(controls::playNewVoice);
  EXPECT_EQ(players.last().source.file.filename(), "voice-i1.wav");
  pressId(controls::keepNewVoice);
  ASSERT_TRUE(eventually([&] { return editor->status().has_value(); }));
  EXPECT_EQ(editor->status(), "Kept the new voice. Render the take again to use it in the video.");
  EXPECT_FALSE(editor->failed());
  // Keeping a voice makes its file the take's clip.
  EXPECT_EQ(storedTake("take-2")["clip"], "voice-i1.wav");
  // The earlier change still waits; discarding it leaves none.
  ASSERT_TRUE(eventually([&] { return editor->preview() && editor->preview()->id == "i0"; }));
  EXPECT_FALSE(byId(controls::voice)->isEnabled());
  pressId(controls::discardNewVoice);
  ASSERT_TRUE(eventually([&] { return editor->status() == "Discarded the new voice."; }));
  ASSERT_TRUE(eventually([&] { return !editor->preview(); }));
  ASSERT_TRUE(settleShortCalls());
  // With both results decided, the button is free again.
  EXPECT_TRUE(byId(controls::voice)->isEnabled());
  EXPECT_FALSE(shown("take_audio_voice_ready"));
}

}  // namespace
}  // namespace vb
