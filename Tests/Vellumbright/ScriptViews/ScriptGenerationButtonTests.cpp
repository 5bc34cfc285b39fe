// The script generation button and banner over a real library, in the main window where a user
// meets them: their forms, what each press hands to the studio model, and when the banner shows.
#include "Vellumbright/ScriptViews/ScriptGenerationButton.hpp"

#include <QClipboard>
#include <QKeySequence>
#include <QStackedWidget>

#include "ScriptViewsTestSupport.hpp"
#include "Vellumbright/ScriptViews/BusyIndicator.hpp"
#include "Vellumbright/ScriptViews/LineLimitedLabel.hpp"
#include "Vellumbright/ScriptViews/ScriptGenerationBanner.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"

namespace vb {
namespace {

using test::eventually;
using Form = ScriptGenerationButton::Form;

// These ids are the object names that findChild looks up. The same strings follow the action name
// in the recorded events, where the tests spell them out again, so changing an id here means
// changing those expected lists too.
const char* const showProgressID = "c_c99fb2c7a9c3df0d";
const char* const stopID = "c_3ca67f5fe5d8ff6c";
const char* const generateID = "c_1c0b31aff78b8a43";
const char* const resumeID = "c_a3c80ffebaadd486";
// These three chapters are added by SetUp to the ones the shared fixture brings. Between them they
// cover takes with an ordinary status, takes with a stopped status, and a stopped status with no
// takes.
const std::string withTakes = "4d5e6f70-8192-4a3b-9c4d-5e6f70819203";
const std::string stoppedWithTakes = "5e6f7081-92a3-4b4c-8d5e-6f708192a3b4";
const std::string stoppedEmpty = "6f708192-a3b4-4c5d-9e6f-708192a3b4c5";

// Each test starts with the chapters already written but must call library() itself before it uses
// studio. That gap lets a test put more into the library first, as the resume test does.
class ScriptGenerationButtonTest : public test::ScriptViewsFixture {
 protected:
  void SetUp() override {
    test::ScriptViewsFixture::SetUp();
    // A separate engine writes the chapters and is closed again before any test body calls
    // library(), so the chapters are in place when the model lists them.
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    writeChapter(writer, withTakes, 3, "complete");
    writeChapter(writer, stoppedWithTakes, 3, test::stoppedStatus);
    writeChapter(writer, stoppedEmpty, 0, test::stoppedStatus);
    writer.close();
  }

  // Returns a copy, so a test can change shots or status without touching the model's own list. An
  // unknown id is recorded as a failure without stopping the test, which goes on with a default
  // Chapter.
  Chapter listed(const std::string& id) const {
    for (const auto& chapter : studio->chapters()) {
      if (chapter.id == id) return chapter;
    }
    ADD_FAILURE() << id << " is not listed";
    return {};
  }
  // The button the main window shows for the selected chapter: the empty state's, or the banner's.
  ScriptGenerationButton* shownButton() {
    // Qt counts a widget as visible only when all its ancestors are shown too, so a button on a
    // hidden page or in a hidden banner is passed over. With none visible the result is null,
    // which callers assert against.
    for (auto* button : window().findChildren<ScriptGenerationButton*>()) {
      if (button->isVisible()) return button;
    }
    return nullptr;
  }
  ScriptGenerationBanner* banner() { return window().findChild<ScriptGenerationBanner*>("scriptBanner"); }
  // Selects the chapter in the main window; only the events of later presses are kept.
  void select(const std::string& id) {
    // Called for its effect alone, before the selection is made. The events are cleared last,
    // after settling, because the tests compare the whole recorded list and anything left from
    // selecting would break the match.
    window();
    studio->setSelectedChapterID(id);
    settle();
    recorded.events.clear();
  }
  // Titles come in the order findChildren gives the buttons, and the expected lists rely on that
  // order. The widget itself must be shown, otherwise the list is empty whatever the form.
  static std::vector<std::string> visibleButtons(QWidget* in) {
    std::vector<std::string> titles;
    for (auto* button : in->findChildren<QPushButton*>()) {
      if (button->isVisible()) titles.push_back(button->text().toStdString());
    }
    return titles;
  }

  test::RecordedEvents recorded;
};

TEST_F(ScriptGenerationButtonTest, TheFormFollowsTheTakesTheStatusAndTheRunsUnderWay) {
  library();
  ScriptGenerationButton button(*studio, listed(test::chapterA));
  button.show();
  // Each control is the same widget, under the same id, whatever the form.
  auto* generate = button.findChild<QPushButton*>(generateID);
  auto* resume = button.findChild<QPushButton*>(resumeID);
  auto* showProgress = button.findChild<QPushButton*>(showProgressID);
  auto* stop = button.findChild<QPushButton*>(stopID);
  ASSERT_TRUE(generate && resume && showProgress && stop);

  struct Case {
    std::string name;
    std::int64_t shots;
    std::string status;
    Form form;
    std::vector<std::string> shown;
  };
  // Without a run, either takes or the marker in the status makes the form resumable. With 0 shots
  // the stopped status gives resumable, while the marker in small letters stays fresh, so the
  // match is case-sensitive. With 3 shots even "complete" is resumable.
  const std::vector<Case> cases = {
      {"no takes, complete", 0, "complete", Form::fresh, {"Generate Script"}},
      {"no takes, stopped", 0, test::stoppedStatus, Form::resumable, {"Resume Script Generation"}},
      {"the marker in small letters", 0, "stopped; choose resume script generation to continue.", Form::fresh,
       {"Generate Script"}},
      {"takes and an ordinary status", 3, "complete", Form::resumable, {"Resume Script Generation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each row, so nothing set for one case carries into the next.
    Chapter chapter = listed(test::chapterA);
    chapter.shots = c.shots;
    chapter.status = c.status;
    button.setChapter(chapter);
    EXPECT_EQ(button.form(), c.form);
    EXPECT_EQ(visibleButtons(&button), c.shown);
    EXPECT_TRUE(generate->isEnabled());
    EXPECT_TRUE(resume->isEnabled());
    EXPECT_TRUE(ProminentButtonStyle::prominent(c.form == Form::fresh ? generate : resume));
    EXPECT_EQ(button.findChild<QPushButton*>(generateID), generate);
    EXPECT_EQ(button.findChild<QPushButton*>(resumeID), resume);
  }

  // A run of chapter B leaves A's button as it was; A's own run turns it to its running form.
  ScriptGenerationButton other(*studio, listed(test::chapterB));
  // The last row left the button with 3 shots, which is resumable. The listed chapter has to be
  // put back before the fresh form can be expected.
  button.setChapter(listed(test::chapterA));
  // The run stays under way until decline() ends it, so the running form can be checked without a
  // race.
  holdAtQuestion(test::chapterB);
  EXPECT_EQ(button.form(), Form::fresh);
  EXPECT_EQ(other.form(), Form::running);
  EXPECT_TRUE(generate->isEnabled()) << "another chapter's run does not disable this one";
  decline(test::chapterB);
  EXPECT_EQ(other.form(), Form::fresh);

  holdAtQuestion(test::chapterA);
  EXPECT_EQ(button.form(), Form::running);
  EXPECT_EQ(visibleButtons(&button), (std::vector<std::string>{"Show Progress", "Stop"}));
  EXPECT_EQ(button.findChild<QPushButton*>(showProgressID), showProgress);

  // Without the library connection, watching and stopping still work; starting does not.
  studio->session().loseConnection("The SQLite library stopped answering.");
  test::processPendingEvents();
  ASSERT_FALSE(studio->isConnected());
  EXPECT_TRUE(showProgress->isEnabled());
  EXPECT_TRUE(stop->isEnabled());
  // The two rows give the two idle forms: 0 shots is fresh and 3 shots is resumable. The second
  // button is used because chapter A's run is still held and would keep the first one in its
  // running form.
  for (const auto& [shots, status] : std::vector<std::pair<int, std::string>>{{0, "complete"}, {3, "complete"}}) {
    Chapter idle = listed(test::chapterB);
    idle.shots = shots;
    idle.status = status;
    other.setChapter(idle);
    EXPECT_NE(other.form(), Form::running);
    EXPECT_FALSE(other.findChild<QPushButton*>(generateID)->isEnabled());
    EXPECT_FALSE(other.findChild<QPushButton*>(resumeID)->isEnabled());
    // The row with 0 shots is the telling one: while connected, Generate is prominent in that
    // form, and here it loses that along with being enabled.
    EXPECT_FALSE(ProminentButtonStyle::prominent(other.findChild<QPushButton*>(generateID)));
  }
  decline(test::chapterA);
}

TEST_F(ScriptGenerationButtonTest, GenerateBeginsThePendingRunAndOpensTheProgressSheet) {
  library();
  select(test::chapterA);
  auto* button = shownButton();
  ASSERT_TRUE(button);
  EXPECT_EQ(button->parentWidget()->objectName(), "emptyState");
  std::vector<std::optional<std::string>> pending;
  // The context object of the connection. It is declared after the vector, so it is destroyed
  // first and cuts the connection before the vector the lambda writes to is gone.
  QObject watching;
  // Notes the pending chapter at every change signal. The pending state is over by the time the
  // press returns, so looking only afterwards would miss it.
  QObject::connect(studio.get(), &StudioModel::changed, &watching,
                   [&] { pending.push_back(studio->pendingScriptChapter()); });
  test::ScriptViewsFixture::press(button, generateID);
  EXPECT_EQ(recorded.events, (std::vector<std::string>{"generate_script c_1c0b31aff78b8a43"}));
  ASSERT_FALSE(pending.empty());
  EXPECT_EQ(pending.front(), std::optional<std::string>(test::chapterA)) << "the chapter waits first";
  EXPECT_EQ(studio->pendingScriptChapter(), std::nullopt) << "and is begun at once";
  // Nothing to import: the run starts once the lookup has answered.
  ASSERT_TRUE(eventually([&] { return scripts().scriptJobs().count(test::chapterA) == 1; }));
  EXPECT_EQ(scripts().castImportRequest(), std::nullopt);
  EXPECT_EQ(scripts().scriptJobs().at(test::chapterA).message, test::startingMessage);
  ASSERT_TRUE(eventually([&] { return shownSheet() != nullptr; }));
  EXPECT_EQ(shownSheet()->chapterID(), test::chapterA);
  EXPECT_EQ(button->form(), Form::running);
  decline(test::chapterA);
}

TEST_F(ScriptGenerationButtonTest, ResumeStartsTheRunWithoutTheImportOfferEvenWithCandidates) {
  {
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    // Gives chapter A a character, which makes it a candidate for import into another chapter. The
    // save passes the revision that came with the load.
    LoadedChapter a = load(writer, test::chapterA);
    a.project["characters"] = nlohmann::json::array({{{"name", "Ann"}, {"description", "The captain."}}});
    save(writer, a.project, a.revision);
    writer.close();
  }
  library();
  // Proves there is something to offer. Without candidates, the later checks that no import
  // request exists would pass for the wrong reason.
  ASSERT_FALSE(castImportCandidates(*engine(), stoppedEmpty).empty());
  select(stoppedEmpty);
  auto* button = shownButton();
  ASSERT_TRUE(button);
  EXPECT_EQ(button->form(), Form::resumable);
  test::ScriptViewsFixture::press(button, resumeID);
  EXPECT_EQ(recorded.events, (std::vector<std::string>{"resume_script_generation c_a3c80ffebaadd486"}));
  // At once, with no lookup in between.
  EXPECT_EQ(scripts().scriptJobs().count(stoppedEmpty), 1u);
  EXPECT_EQ(scripts().castImportRequest(), std::nullopt);
  EXPECT_EQ(studio->pendingScriptChapter(), std::nullopt);
  decline(stoppedEmpty);
  // Checked again once the run is over, so an offer that came late would be caught as well.
  EXPECT_EQ(scripts().castImportRequest(), std::nullopt);
}

TEST_F(ScriptGenerationButtonTest, TheBannerFollowsARunAndItsButtonsShowAndStopIt) {
  library();
  struct Case {
    std::string name;
    std::string chapterID;
    bool shown;
  };
  for (const Case& c : std::vector<Case>{{"takes and an ordinary status", withTakes, false},
                                         {"takes and a stopped status", stoppedWithTakes, true}}) {
    SCOPED_TRACE(c.name);
    select(c.chapterID);
    ASSERT_TRUE(banner());
    EXPECT_EQ(banner()->isVisible(), c.shown);
    // With the banner hidden its children are hidden too, so the checks below would say nothing.
    if (!c.shown) continue;
    EXPECT_TRUE(banner()->findChild<QLabel*>("bannerWarning")->isVisible());
    EXPECT_FALSE(banner()->findChild<BusyIndicator*>()->isVisible());
    EXPECT_TRUE(banner()->status()->isVisible());
    EXPECT_EQ(banner()->status()->text().toStdString(), test::stoppedStatus);
    EXPECT_TRUE(banner()->status()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(visibleButtons(banner()), (std::vector<std::string>{"Resume Script Generation"}));
  }

  // A run of a chapter with takes: the indicator and the live message, then Show Progress and Stop.
  select(withTakes);
  holdAtQuestion(withTakes);
  test::processPendingEvents();
  ASSERT_TRUE(banner()->isVisible());
  EXPECT_TRUE(banner()->findChild<BusyIndicator*>()->isVisible());
  EXPECT_FALSE(banner()->findChild<QLabel*>("bannerWarning")->isVisible());
  EXPECT_EQ(banner()->message()->text().toStdString(), test::startingMessage);
  EXPECT_EQ(visibleButtons(banner()), (std::vector<std::string>{"Show Progress", "Stop"}));
  ASSERT_TRUE(eventually([&] { return shownSheet() != nullptr; }));
  // The sheet goes away only as events are processed, hence the wait. The model's modal must be
  // empty as well, and the run must still be listed.
  shownSheet()->reject();
  ASSERT_TRUE(eventually([&] { return shownSheet() == nullptr; }));
  EXPECT_EQ(scripts().scriptModal(), std::nullopt);
  EXPECT_EQ(scripts().scriptJobs().count(withTakes), 1u) << "closing the sheet leaves the run going";

  // "Show Progress" brings the sheet back, as often as asked.
  for (int i = 0; i < 2; ++i) {
    test::ScriptViewsFixture::press(banner(), showProgressID);
    EXPECT_EQ(scripts().scriptModal(), ScriptController::ScriptModal{withTakes});
    ASSERT_TRUE(eventually([&] { return shownSheet() != nullptr; }));
    shownSheet()->reject();
    ASSERT_TRUE(eventually([&] { return shownSheet() == nullptr; }));
  }
  // The stopping message is expected straight after the press, with no wait. The held run lasts
  // until decline() ends it, so the banner is still there to show it.
  test::ScriptViewsFixture::press(banner(), stopID);
  EXPECT_EQ(banner()->message()->text().toStdString(), test::stoppingMessage);
  EXPECT_EQ(recorded.events, (std::vector<std::string>{"show_progress c_c99fb2c7a9c3df0d",
                                                       "show_progress c_c99fb2c7a9c3df0d", "stop c_3ca67f5fe5d8ff6c"}));
  decline(withTakes);
  // Over, with an ordinary status: the banner goes.
  test::processPendingEvents();
  EXPECT_FALSE(banner()->isVisible());
}

TEST_F(ScriptGenerationButtonTest, LongTextsAreCutAndTheWholeStatusIsCopied) {
  library();
  const std::string sentence = "The storyboard pass could not reach the image model this time around. ";
  std::string longStatus;
  // Twelve sentences of 70 characters plus a 38-character ending make 878. To fit three lines of
  // the 700-pixel strip, each line would have to hold about 293 characters, under 2.4 pixels
  // apiece, so the text must be cut.
  for (int i = 0; i < 12; ++i) longStatus += sentence;
  longStatus += "Use Resume Script Generation to retry.";
  Chapter chapter = listed(withTakes);
  chapter.status = longStatus;
  ScriptGenerationBanner strip(*studio, chapter);
  strip.resize(700, 200);
  strip.show();
  test::processPendingEvents();
  auto* status = strip.status();
  EXPECT_TRUE(status->cut());
  EXPECT_EQ(status->fullText().toStdString(), longStatus);
  // The label breaks its lines with newline characters in its text, so the line count is the
  // newlines plus one: at most two newlines for three lines.
  EXPECT_LE(status->text().count('\n') + 1, 3);
  EXPECT_TRUE(status->text().endsWith(QChar(0x2026)));
  EXPECT_EQ(status->height(), 3 * QFontMetrics(status->font()).lineSpacing());
  EXPECT_EQ(status->textFormat(), Qt::PlainText);

  // Copying takes the whole status, not only the lines shown.
  QApplication::clipboard()->clear();
  status->setFocus();
  QTest::keySequence(status, QKeySequence::Copy);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), longStatus);

  // The live message is cut at two lines; a short one is shown as written.
  auto message = std::make_unique<LineLimitedLabel>(2);
  message->setFullText(QString::fromStdString(longStatus));
  // Where the text is cut depends on the width, so the label gets a fixed width of 400 and the
  // height it asks for at that width.
  message->resize(400, message->heightForWidth(400));
  EXPECT_EQ(message->text().count('\n') + 1, 2);
  EXPECT_TRUE(message->cut());
  // Set on the label that was just cut, so this also shows that the cut state is worked out anew
  // for each text. The ellipsis here belongs to the message and does not count as a cut.
  message->setFullText("Transcribing the recording\u2026");
  EXPECT_FALSE(message->cut());
  EXPECT_EQ(message->text(), "Transcribing the recording\u2026");
}

}  // namespace
}  // namespace vb
