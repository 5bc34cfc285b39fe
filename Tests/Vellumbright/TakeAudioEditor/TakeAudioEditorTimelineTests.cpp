// The take audio editor as a new user meets it: the timeline's "Edit This Take’s Audio…" opens it
// on the current take of a chapter cut from an FFmpeg recording; the user nudges the end, hears
// it, saves, goes on to the next take without being asked, and closes.
#include <filesystem>

#include <QAction>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "../NativeTimeline/TimelineWindowFixture.hpp"
#include "../StudioModel/StudioMediaSupport.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/NativeTimeline/TimelineSelectionMenu.hpp"
#include "Vellumbright/NativeTimeline/TimelineTakeAudioEditor.hpp"
#include "Vellumbright/TakeAudioEditor/TakeAudioEditor.hpp"
#include "Vellumbright/TakeAudioEditor/TakeAudioEditorControls.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
namespace controls = takeAudioControls;
using nlohmann::json;
using test::chapterA;
using test::eventually;

class TakeAudioEditorTimelineTest : public test::TimelineWindowFixture {
 protected:
  void SetUp() override {
    test::TimelineWindowFixture::SetUp();
    TakeAudioEditor::install();
  }
  void TearDown() override {
    TimelineTakeAudioEditor::setEditorFactory({});
    test::TimelineWindowFixture::TearDown();
  }

  TakeAudioEditor* editor() const {
    auto* sheet = window->sheets().sheet(TimelineSheet::audioEdit);
    auto* host = qobject_cast<TimelineEditorSheet*>(sheet);
    return host ? qobject_cast<TakeAudioEditor*>(host->editor()) : nullptr;
  }
  void press(std::string_view id) {
    auto* button = editor()->findChild<QPushButton*>(QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size())));
    ASSERT_TRUE(button) << id;
    ASSERT_TRUE(button->isEnabled()) << id;
    button->click();
  }

  // The timeline on a chapter of four takes cut from a 20 s recording, with the audio editor open
  // on take 3.
  void openOnTakeThree() {
    makeAudioPlayer = players.maker();
    json project = test::chapterDocument(chapterA, 4);
    project["audio"] = {{"file", "recording.wav"}};
    project["duration"] = 20.0;
    for (int i = 0; i < 4; ++i) {
      project["shots"][i]["start"] = i * 4.0 + 1;
      project["shots"][i]["end"] = i * 4.0 + 4;
      project["shots"][i]["clip"] = "take-" + std::to_string(i + 1) + ".wav";
    }
    openLibrary(project);
    const fs::path folder = mediaRoot() / chapterA / "media";
    test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                      "aevalsrc=0.5*sin(2*PI*440*t):s=16000:d=20", "-ac", "1", "-c:a", "pcm_s16le",
                      (folder / "recording.wav").string()});
    openWindow(3);

    QAction* edit = window->selectionMenu().action(TimelineSelectionMenu::editAudio);
    ASSERT_TRUE(edit->isEnabled());
    edit->trigger();
    ASSERT_TRUE(editor());
    ASSERT_TRUE(eventually([&] { return editor()->window().has_value(); }));
    EXPECT_EQ(editor()->takeID(), "take-2");
  }

  test::TempDir runtime;
  test::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", runtime.path().string()};
  test::FakeAudioPlayers players;
};

TEST_F(TakeAudioEditorTimelineTest, NudgeHearSaveGoOnAndClose) {
  openOnTakeThree();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path first = editor()->window()->file;

  press(controls::id("End/+100 ms"));
  press(controls::id("Hear the End"));
  EXPECT_EQ(players.last().source.file, first);
  EXPECT_NEAR(players.last().time, 10.1 - 4, 1e-9);  // 2 s before the new end, in a window from 4 s
  press(controls::saveCut);
  ASSERT_TRUE(eventually([&] { return !editor()->saving(); }, 20000));
  EXPECT_EQ(editor()->status(), "Take 3’s audio now runs 0:09.000–0:12.100.");

  // Saved, so Next asks nothing; the next take's editor is a new one, and the first file is gone.
  QPointer<TakeAudioEditor> before = editor();
  press(controls::id("Next Take"));
  ASSERT_TRUE(eventually([&] { return editor() && editor() != before.data() && editor()->window(); }));
  EXPECT_EQ(editor()->takeID(), "take-3");
  EXPECT_FALSE(editor()->findChild<QMessageBox*>());
  ASSERT_TRUE(eventually([&] { return before.isNull(); }));
  EXPECT_FALSE(fs::exists(first));

  const fs::path second = editor()->window()->file;
  press(controls::close);
  ASSERT_TRUE(eventually([&] { return !window->sheets().sheet(TimelineSheet::audioEdit) && settle(); }));
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(TakeAudioEditorTimelineTest, ClosingTheSheetsWindowWithAnUnsavedCutAsksFirst) {
  openOnTakeThree();
  ASSERT_FALSE(HasFatalFailure());
  auto* sheet = window->sheets().sheet(TimelineSheet::audioEdit);
  const fs::path file = editor()->window()->file;
  press(controls::id("End/+100 ms"));
  ASSERT_TRUE(editor()->unsaved());

  // The window's close button (and Escape) ask as the editor's own Close does.
  const auto question = [&] { return editor()->findChild<QMessageBox*>("take_audio_closing"); };
  sheet->close();
  ASSERT_TRUE(eventually([&] { return question() && question()->isVisible(); }));
  EXPECT_TRUE(sheet->isVisible());
  question()->findChild<QPushButton*>(QString::fromStdString(std::string(controls::id("Close/Keep Editing"))))->click();
  ASSERT_TRUE(eventually([&] { return !question(); }));
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_TRUE(fs::exists(file));

  sheet->close();
  ASSERT_TRUE(eventually([&] { return question() && question()->isVisible(); }));
  question()->findChild<QPushButton*>(QString::fromStdString(std::string(controls::id("Close/Discard Changes"))))->click();
  ASSERT_TRUE(eventually([&] { return !window->sheets().sheet(TimelineSheet::audioEdit) && settle(); }));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(load(*studio->session().engine(), chapterA).project["shots"][2]["end"], 12.0) << "the cut was not saved";
}

}  // namespace
}  // namespace vb
