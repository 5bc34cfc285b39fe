// The script progress sheet over a real library: its steps and their states, the running step's
// live details, its three modes with their buttons and keys, and whole runs followed through it
// from the main window, with the speech and text models on loopback.
#include "Vellumbright/ScriptViews/ScriptProgressSheet.hpp"

#include <cstring>

#include <QProgressBar>

#include "ScriptViewsTestSupport.hpp"
#include "Vellumbright/ScriptViews/BusyIndicator.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"

namespace vb {
namespace {

using test::eventually;
using Mode = ScriptProgressSheet::Mode;

// SetUp writes only the first two of these chapters. The third is never written, so it stands for
// a chapter the library doesn't list.
const std::string scriptChapter = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
const std::string alphaChapter = "8b9c0d1e-2f3a-4b4c-9d5e-6f7a8b9c0d1e";
const std::string missingChapter = "9c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
// These are the buttons' object names: press() finds a button by one of them, and sheetEvents()
// looks for the same text at the end of a recorded event.
const char* const stopID = "c_f48fe28255f6bcf6";
const char* const continueID = "c_ca00071e158a980";
const char* const closeID = "c_a9e20d0b1f979502";
const char* const resumeID = "c_b3c22d9b33b67ba5";
const char* const viewTakesID = "c_cafc697de13ad030";
const std::string ready = "Script and character links ready. Review the takes before rendering.";

// What one step row shows.
struct RowView {
  std::string title;
  std::string state;
  std::string symbol;  // empty for the running row's busy indicator
  std::string detail;
  // These three are nullopt when their widget is hidden, so a hidden counter can be told apart
  // from one shown with no text.
  std::optional<std::string> counter;
  std::optional<std::string> focus;
  std::optional<std::pair<int, int>> bar;  // value, maximum
  QColor detailColour;
};

// Tests either build a sheet of their own on the stack, to read its rows without a main window, or
// go through sheetFor() to get the one the main window presents. In both cases the runs are real
// ones, parked at their cost question.
class ScriptProgressSheetTest : public test::ScriptViewsFixture {
 protected:
  // The base SetUp comes first, then a separate engine writes the chapters and is closed before
  // any test body starts. Each test then opens its library itself.
  void SetUp() override {
    test::ScriptViewsFixture::SetUp();
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    // The source mode "script" is what gives this chapter an eighth step, "Break down the script",
    // ahead of the seven a recorded chapter has.
    spoken(writer, scriptChapter, {{"sourceMode", "script"}, {"chapter", "Scene One"}});
    const std::string alpha = ensureBook(writer, "Alpha").id;
    spoken(writer, alphaChapter, {{"title", "Alpha"}, {"chapter", "Chapter 1"}, {"bookId", alpha}});
    writer.close();
  }

  // Reads the rows from the widgets by object name, in the order findChildren returns them. Each
  // call takes a fresh snapshot, so call it again after anything that may change the sheet.
  static std::vector<RowView> rows(ScriptProgressSheet& sheet) {
    std::vector<RowView> found;
    for (auto* row : sheet.findChildren<QWidget*>("stepRow")) {
      // isHidden() is true only for a widget hidden itself, while isVisible() also depends on its
      // parents and window. A row counts here whether or not the sheet is on screen.
      if (row->isHidden()) continue;
      RowView shown;
      shown.title = row->findChild<QLabel*>("stepTitle")->text().toStdString();
      shown.state = row->property("state").toString().toStdString();
      auto* icon = row->findChild<QLabel*>("stepIcon");
      auto* busy = row->findChild<BusyIndicator*>("stepBusy");
      // Unequal values mean exactly one of the two is hidden; both shown or both hidden fails.
      EXPECT_NE(icon->isHidden(), busy->isHidden()) << shown.title << ": one icon at a time";
      if (!icon->isHidden()) shown.symbol = icon->property("symbol").toString().toStdString();
      auto* detail = row->findChild<QLabel*>("stepDetail");
      shown.detail = detail->text().toStdString();
      shown.detailColour = detail->palette().color(QPalette::WindowText);
      auto* counter = row->findChild<QLabel*>("stepCounter");
      if (!counter->isHidden()) shown.counter = counter->text().toStdString();
      // The chip around the text is what gets hidden, so its state decides, and the label inside
      // is read only when the chip shows.
      if (!row->findChild<QWidget*>("focusChip")->isHidden()) {
        shown.focus = row->findChild<QLabel*>("focusText")->text().toStdString();
      }
      auto* bar = row->findChild<QProgressBar*>("stepBar");
      if (!bar->isHidden()) shown.bar = std::make_pair(bar->value(), bar->maximum());
      found.push_back(shown);
    }
    return found;
  }
  static std::vector<std::string> states(ScriptProgressSheet& sheet) {
    std::vector<std::string> all;
    for (const auto& row : rows(sheet)) all.push_back(row.state);
    return all;
  }
  // Titles of the buttons not hidden, in the order findChildren returns them. The tests compare
  // the whole list, so an extra button or a changed order fails as well as a missing one.
  static std::vector<std::string> buttons(ScriptProgressSheet& sheet) {
    std::vector<std::string> titles;
    for (auto* button : sheet.findChildren<QPushButton*>()) {
      if (!button->isHidden()) titles.push_back(button->text().toStdString());
    }
    return titles;
  }
  static std::string text(ScriptProgressSheet& sheet, const char* name) {
    auto* label = sheet.findChild<QLabel*>(name);
    return label ? label->text().toStdString() : std::string("<none>");
  }
  // Builds a progress report; whatever is left out stays nullopt, which differs from an empty
  // focus or a count of 0.
  static NativeScriptProgress at(const std::string& stage, const std::string& message,
                                 std::optional<std::string> focus = std::nullopt,
                                 std::optional<std::int64_t> current = std::nullopt,
                                 std::optional<std::int64_t> total = std::nullopt) {
    return {stage, message, std::move(focus), current, total};
  }
  // Sends the key to the sheet itself, then runs the pending events so that what the key set off
  // has happened before the test looks.
  static void key(QWidget* sheet, Qt::Key which) {
    QTest::keyClick(sheet, which);
    test::processPendingEvents();
  }
  // The sheet the main window shows for `chapterID`, once it is up.
  ScriptProgressSheet* sheetFor(const std::string& chapterID) {
    // shownSheet() finds nothing until the main window exists, so the window is made first. On a
    // timeout the result is null, and callers must check it before use.
    window();
    if (!eventually([&] { return shownSheet() != nullptr && shownSheet()->isVisible(); })) return nullptr;
    EXPECT_EQ(shownSheet()->chapterID(), chapterID);
    return shownSheet();
  }
  // Both sides must agree: the window no longer presents a sheet and the controller no longer asks
  // for one. The wait is only for the first; the second is read once after it.
  bool sheetClosed() {
    return eventually([&] { return shownSheet() == nullptr; }) && !scripts().scriptModal().has_value();
  }

  // The events the sheet's own buttons recorded, in order.
  std::vector<std::string> sheetEvents() const {
    std::vector<std::string> own;
    for (const auto& event : recorded.events) {
      for (const char* id : {stopID, continueID, closeID, resumeID, viewTakesID}) {
        // An event is a name, a space and the button's id. "stop c_f48fe28255f6bcf6" has 23
        // characters and the id 18, so the comparison starts at 5 and the space must be at 4. The
        // strict length check comes first because it keeps both positions inside the string.
        if (event.size() > std::strlen(id) && event.compare(event.size() - std::strlen(id), std::string::npos, id) == 0 &&
            event[event.size() - std::strlen(id) - 1] == ' ') {
          own.push_back(event);
        }
      }
    }
    return own;
  }

  // Being a member, it exists before SetUp runs and lasts for the whole test, so the expected
  // lists hold every press since the start, not just the latest.
  test::RecordedEvents recorded;
};

// Compared with the last seven rows, so the same list serves a script chapter, whose extra step
// comes first.
const std::vector<std::string> sevenTitles = {"Listen to the recording", "Write the script", "Cut the audio",
                                              "Enrich every take", "Find the scenes", "Check who is in each shot",
                                              "Add sound effects"};

TEST_F(ScriptProgressSheetTest, TheStepsFollowTheChapterAndTheStageReached) {
  library();
  struct Case {
    std::string name;
    std::string chapterID;
    std::string heading;
    std::string first;
    std::size_t count;
  };
  for (const Case& c : std::vector<Case>{{"a script chapter", scriptChapter, "DUNE \u00B7 SCENE ONE", "Break down the script", 8},
                                         {"a recorded chapter", alphaChapter, "ALPHA \u00B7 CHAPTER 1", "Listen to the recording", 7},
                                         {"a chapter not listed", missingChapter, "SCRIPT GENERATION", "Listen to the recording", 7}}) {
    SCOPED_TRACE(c.name);
    // Built directly on the studio, with no main window; it leaves with the loop's scope, so each
    // case starts with a new sheet.
    ScriptProgressSheet sheet(*studio, c.chapterID);
    sheet.show();
    const auto shown = rows(sheet);
    // Has to stop the test on a mismatch: with fewer than seven rows the unsigned size() - 7 below
    // would wrap round.
    ASSERT_EQ(shown.size(), c.count);
    EXPECT_EQ(shown.front().title, c.first);
    std::vector<std::string> titles;
    // Starts at 1 for the eight rows of a script chapter and at 0 for the seven of a recorded one.
    for (std::size_t i = shown.size() - 7; i < shown.size(); ++i) titles.push_back(shown[i].title);
    EXPECT_EQ(titles, sevenTitles);
    EXPECT_EQ(text(sheet, "sheetHeading"), c.heading);
    EXPECT_EQ(sheet.findChild<QLabel*>("sheetHeading")->font().letterSpacing(), 1.5);
    // No run and no outcome: the first step is current, with no ellipsis in the headline.
    EXPECT_EQ(text(sheet, "sheetHeadline"), "Building your chapter");
    std::vector<std::string> expected(c.count, "waiting");
    expected.front() = "running";
    EXPECT_EQ(states(sheet), expected);
    // With nothing reported, the current step shows its own standing description; a reported
    // message takes that place later.
    EXPECT_EQ(shown.front().detail, c.first == "Break down the script"
                                        ? "Characters, objects, who speaks each line, scenes, camera and sound, from the script's direction."
                                        : "Every word is transcribed with its exact timing.");
    EXPECT_EQ(text(sheet, "sheetFootnote"), "Takes, characters and objects are ready to review.");
    // Without a run the button and footnote are those of a finished run, while the headline and
    // row states are not.
    EXPECT_EQ(buttons(sheet), (std::vector<std::string>{"View Takes"}));
    EXPECT_TRUE(sheet.findChild<QWidget*>("issueLine")->isHidden());
    EXPECT_EQ(sheet.width(), 600);
  }

  // Reported stages, in a recorded and in a script chapter.
  struct Stage {
    std::string name;
    std::string chapterID;
    std::string stage;
    std::vector<std::string> states;
  };
  // Steps before the reported stage are done and those after it wait. "clips" is third in a
  // recorded chapter, so two are done, and fourth in a script chapter, so three are. A stage that
  // matches no step leaves the first one running.
  const std::vector<Stage> stages = {
      {"clips", alphaChapter, "clips", {"done", "done", "running", "waiting", "waiting", "waiting", "waiting"}},
      {"clips in a script chapter", scriptChapter, "clips",
       {"done", "done", "done", "running", "waiting", "waiting", "waiting", "waiting"}},
      {"an unknown stage", alphaChapter, "planning",
       {"running", "waiting", "waiting", "waiting", "waiting", "waiting", "waiting"}},
  };
  for (const Stage& c : stages) {
    SCOPED_TRACE(c.name);
    ScriptProgressSheet sheet(*studio, c.chapterID);
    sheet.show();
    // The run starts after the sheet is built, so the sheet has to pick up both the run and the
    // report by itself.
    holdAtQuestion(c.chapterID);
    report(c.chapterID, at(c.stage, "Cutting take 3\u2026"));
    EXPECT_EQ(states(sheet), c.states);
    const auto shown = rows(sheet);
    for (const auto& row : shown) {
      SCOPED_TRACE(row.title);
      if (row.state == "done") {
        EXPECT_EQ(row.symbol, "checkmark.circle.fill");
      }
      if (row.state == "waiting") {
        EXPECT_EQ(row.symbol, "circle");
      }
      if (row.state == "running") {
        // rows() fills in the symbol only when the icon shows, so an empty one means the busy
        // indicator has taken its place.
        EXPECT_EQ(row.symbol, "") << "a busy indicator";
        EXPECT_EQ(row.detail, "Cutting take 3\u2026");
      }
    }
    // Ends the run before the next case, which may start one for the same chapter.
    decline(c.chapterID);
  }
}

// One run stays at its question while six reports replace each other on the same sheet. A case
// therefore also proves that the details of the one before are cleared: "a total of 0" follows a
// report that showed a counter and a bar.
TEST_F(ScriptProgressSheetTest, TheRunningStepShowsItsCountFocusAndBar) {
  library();
  ScriptProgressSheet sheet(*studio, alphaChapter);
  sheet.show();
  holdAtQuestion(alphaChapter);
  struct Case {
    std::string name;
    NativeScriptProgress progress;
    std::optional<std::string> counter;
    std::optional<std::pair<int, int>> bar;
    std::optional<std::string> focus;
  };
  // The counter and bar need both counts and a total above 0, and a count past the total is
  // capped: 7 of 5 shows as "5 of 5". The focus is independent of them, so "Take 1" still shows
  // with a total of 0.
  const std::vector<Case> cases = {
      {"more done than the total", at("clips", "Cutting\u2026", "Take 7", 7, 5), "5 of 5", std::pair{5, 5}, "Take 7"},
      {"a total of 0", at("clips", "Cutting\u2026", "Take 1", 0, 0), std::nullopt, std::nullopt, "Take 1"},
      {"no current count", at("clips", "Cutting\u2026", std::nullopt, std::nullopt, 5), std::nullopt, std::nullopt,
       std::nullopt},
      {"no total", at("clips", "Cutting\u2026", std::nullopt, 3, std::nullopt), std::nullopt, std::nullopt, std::nullopt},
      {"an empty focus", at("clips", "Cutting\u2026", "", 1, 4), "1 of 4", std::pair{1, 4}, std::nullopt},
      {"grouped digits", at("directions", "Enriching\u2026", "Take 1234", 1234, 2000), "1,234 of 2,000",
       std::pair{1234, 2000}, "Take 1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    report(alphaChapter, c.progress);
    // If no row is running this stays empty, and the comparison with the reported message below
    // fails.
    RowView running;
    int live = 0;
    for (const auto& row : rows(sheet)) {
      if (row.state == "running") running = row;
      // Only the running step has live details.
      if (row.counter || row.focus || row.bar) ++live;
    }
    // Not exactly one, because a report with neither a usable count nor a focus gives no row any
    // live detail.
    EXPECT_LE(live, 1);
    EXPECT_EQ(running.detail, c.progress.message);
    EXPECT_EQ(running.counter, c.counter);
    EXPECT_EQ(running.bar, c.bar);
    EXPECT_EQ(running.focus, c.focus);
  }
  // The locale is passed by name, so the grouping of digits is checked for two languages without
  // changing the locale of the process.
  EXPECT_EQ(ScriptProgressSheet::counterText(1234, 2000, "de_DE.UTF-8"), "1.234 of 2.000");
  EXPECT_EQ(ScriptProgressSheet::counterText(1234, 2000, "en_US.UTF-8"), "1,234 of 2,000");
  decline(alphaChapter);
}

TEST_F(ScriptProgressSheetTest, RunningStopsOrContinuesInTheBackground) {
  library();
  // Starting the run is also what asks for the sheet; nothing here sets the modal before
  // sheetFor() waits for it.
  holdAtQuestion(alphaChapter);
  auto* sheet = sheetFor(alphaChapter);
  ASSERT_TRUE(sheet);
  // "script" is the second step of a recorded chapter, hence index 1 in the checks below.
  report(alphaChapter, at("script", "Writing the script\u2026", "Take 2", 2, 4));
  EXPECT_EQ(text(*sheet, "sheetHeading"), "ALPHA \u00B7 CHAPTER 1");
  EXPECT_EQ(text(*sheet, "sheetHeadline"), "Building your chapter\u2026");
  EXPECT_EQ(text(*sheet, "sheetFootnote"),
            "Closing this window doesn't stop the work. Completed steps are saved and never paid for twice.");
  EXPECT_EQ(buttons(*sheet), (std::vector<std::string>{"Stop", "Continue in Background"}));
  EXPECT_TRUE(sheet->isModal() || sheet->windowModality() == Qt::WindowModal);

  // Escape does nothing while the run goes on.
  key(sheet, Qt::Key_Escape);
  EXPECT_EQ(shownSheet(), sheet);

  test::ScriptViewsFixture::press(sheet, stopID);
  EXPECT_EQ(shownSheet(), sheet) << "the sheet stays open";
  const auto afterStop = rows(*sheet);
  // The step stays running because a stop takes effect only after it. The stopping message
  // replaces the reported one, and "Take 2" and "2 of 4" go with it.
  EXPECT_EQ(afterStop[1].state, "running");
  EXPECT_EQ(afterStop[1].detail, test::stoppingMessage);
  EXPECT_EQ(afterStop[1].counter, std::nullopt);
  EXPECT_EQ(afterStop[1].focus, std::nullopt);
  EXPECT_EQ(afterStop[1].bar, std::nullopt);

  test::ScriptViewsFixture::press(sheet, continueID);
  ASSERT_TRUE(sheetClosed());
  EXPECT_EQ(scripts().scriptJobs().count(alphaChapter), 1u) << "the run goes on";

  // Reopened during the run it shows the current stage at once; Return closes it too.
  scripts().setScriptModal(ScriptController::ScriptModal{alphaChapter});
  // The earlier pointer belongs to the sheet that was closed, so it has to be fetched again after
  // each reopening.
  sheet = sheetFor(alphaChapter);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(rows(*sheet)[1].detail, test::stoppingMessage);
  key(sheet, Qt::Key_Return);
  ASSERT_TRUE(sheetClosed());
  EXPECT_EQ(scripts().scriptJobs().count(alphaChapter), 1u);
  // Return counts as a press of "Continue in Background", which makes two of those. The Escape
  // pressed during the run left nothing.
  EXPECT_EQ(sheetEvents(), (std::vector<std::string>{"stop c_f48fe28255f6bcf6",
                                                       "continue_in_background c_ca00071e158a980",
                                                       "continue_in_background c_ca00071e158a980"}));
  decline(alphaChapter);
}

TEST_F(ScriptProgressSheetTest, ADeclinedRunPausesAndResumes) {
  library();
  holdAtQuestion(alphaChapter);
  auto* sheet = sheetFor(alphaChapter);
  ASSERT_TRUE(sheet);
  decline(alphaChapter);
  ASSERT_EQ(shownSheet(), sheet) << "a run that ends leaves the sheet up";
  EXPECT_EQ(sheet->mode(), Mode::paused);
  EXPECT_EQ(text(*sheet, "sheetHeadline"), "Paused \u2014 your work is saved");
  const auto shown = rows(*sheet);
  // The run ended before reporting a stage, so the first step is the one marked failed. It goes
  // back to its standing description, and the reason appears in the issue line instead.
  EXPECT_EQ(shown[0].state, "failed");
  EXPECT_EQ(shown[0].symbol, "exclamationmark.circle.fill");
  EXPECT_EQ(shown[0].detail, "Every word is transcribed with its exact timing.");
  // Checks for a clear red within limits, so the exact shade may change.
  EXPECT_GT(shown[0].detailColour.red(), 180);
  EXPECT_LT(shown[0].detailColour.green(), 80);
  EXPECT_EQ(shown[1].state, "waiting");
  EXPECT_FALSE(sheet->findChild<QWidget*>("issueLine")->isHidden());
  EXPECT_EQ(text(*sheet, "issueText"), "Cancelled before anything was sent.");
  EXPECT_TRUE(sheet->findChild<QLabel*>("issueText")->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(text(*sheet, "sheetFootnote"), "Resume continues from the last completed step.");
  EXPECT_EQ(buttons(*sheet), (std::vector<std::string>{"Close", "Resume"}));

  // Escape and "Close" close it; nothing else happens.
  key(sheet, Qt::Key_Escape);
  ASSERT_TRUE(sheetClosed());
  scripts().setScriptModal(ScriptController::ScriptModal{alphaChapter});
  sheet = sheetFor(alphaChapter);
  ASSERT_TRUE(sheet);
  test::ScriptViewsFixture::press(sheet, closeID);
  ASSERT_TRUE(sheetClosed());
  // Closing a paused sheet must not start the run again.
  EXPECT_TRUE(scripts().scriptJobs().empty());

  // Return and "Resume" go back to Running in the same sheet.
  scripts().setScriptModal(ScriptController::ScriptModal{alphaChapter});
  sheet = sheetFor(alphaChapter);
  ASSERT_TRUE(sheet);
  key(sheet, Qt::Key_Return);
  EXPECT_EQ(scripts().scriptJobs().count(alphaChapter), 1u);
  EXPECT_EQ(shownSheet(), sheet);
  EXPECT_EQ(sheet->mode(), Mode::running);
  EXPECT_EQ(text(*sheet, "sheetHeadline"), "Building your chapter\u2026");
  EXPECT_TRUE(sheet->findChild<QWidget*>("issueLine")->isHidden()) << "the new run removed the old outcome";
  // Declining again pauses the same sheet, which brings back the "Resume" button that the next
  // line presses with the mouse.
  decline(alphaChapter);
  test::ScriptViewsFixture::press(sheet, resumeID);
  EXPECT_EQ(sheet->mode(), Mode::running);
  decline(alphaChapter);
  // Escape and Return press the buttons: each press records once.
  EXPECT_EQ(sheetEvents(), (std::vector<std::string>{"dismiss c_a9e20d0b1f979502", "dismiss c_a9e20d0b1f979502",
                                                     "resume c_b3c22d9b33b67ba5", "resume c_b3c22d9b33b67ba5"}));
}

TEST_F(ScriptProgressSheetTest, AFinishedRunOffersOnlyViewTakes) {
  library();
  // The chapter belongs to "Alpha", not to this book. Selecting another book first shows that
  // "View Takes" clears the selection, as checked at the end.
  studio->setSelectedBookID(std::string(book));
  holdAtQuestion(alphaChapter);
  auto* sheet = sheetFor(alphaChapter);
  ASSERT_TRUE(sheet);
  answer(test::continueControl);
  ASSERT_TRUE(ended(alphaChapter));
  settle();
  ASSERT_EQ(shownSheet(), sheet) << "the sheet does not close by itself";
  EXPECT_EQ(sheet->mode(), Mode::finished);
  for (const auto& row : rows(*sheet)) {
    SCOPED_TRACE(row.title);
    EXPECT_EQ(row.state, "done");
    EXPECT_EQ(row.symbol, "checkmark.circle.fill");
  }
  EXPECT_EQ(text(*sheet, "sheetHeadline"), "Your chapter is ready");
  EXPECT_EQ(text(*sheet, "sheetFootnote"), "Takes, characters and objects are ready to review.");
  EXPECT_EQ(buttons(*sheet), (std::vector<std::string>{"View Takes"}));
  key(sheet, Qt::Key_Escape);
  EXPECT_EQ(shownSheet(), sheet) << "Escape does nothing here";

  // Neither the end of the run nor the Escape above may count as a press.
  EXPECT_TRUE(sheetEvents().empty());
  key(sheet, Qt::Key_Return);
  ASSERT_TRUE(sheetClosed());
  EXPECT_EQ(sheetEvents(), (std::vector<std::string>{"view_takes c_cafc697de13ad030"}));
  EXPECT_EQ(studio->selectedBookID(), std::nullopt);
  EXPECT_EQ(studio->selectedChapterID(), std::optional<std::string>(alphaChapter));
}

// A chapter's first run as a user starts it: "Generate Script", the cost question approved, the
// sheet through every stage in order, then its takes.
TEST_F(ScriptProgressSheetTest, AWholeRunFromTheButtonToTheTakes) {
  library();
  studio->setSelectedChapterID(alphaChapter);
  window();
  settle();
  auto* empty = window().findChild<QWidget*>("emptyState");
  ASSERT_TRUE(empty && empty->isVisible());
  test::ScriptViewsFixture::press(empty, "c_1c0b31aff78b8a43");
  auto* sheet = sheetFor(alphaChapter);
  ASSERT_TRUE(sheet);
  std::vector<std::string> seen;
  // Context object of the connection. It is declared after the list the lambda fills, so it is
  // destroyed first and the connection ends before that list goes away.
  QObject watching;
  QObject::connect(&scripts(), &ScriptController::scriptJobsChanged, &watching, [&] {
    if (!shownSheet()) return;
    const std::string stage = shownSheet()->currentStage();
    // Keeps only changes of stage: "script", "script", "clips" is stored as "script", "clips".
    if (seen.empty() || seen.back() != stage) seen.push_back(stage);
  });
  // Approved only after the connection is made, so the stages that follow the question are all
  // watched.
  answer(test::continueControl);
  ASSERT_TRUE(ended(alphaChapter));
  settle();
  // Each stage reached once, in the sheet's order.
  std::vector<std::string> order;
  for (const auto& step : sheet->steps()) order.push_back(step.stage);
  std::size_t last = 0;
  for (const auto& stage : seen) {
    SCOPED_TRACE(stage);
    // The closing stage is not looked up among the steps.
    if (stage == "complete") continue;
    const auto at = std::find(order.begin(), order.end(), stage);
    // Must stop the test, since the index below means nothing for a stage that was not found.
    ASSERT_NE(at, order.end());
    const auto index = static_cast<std::size_t>(at - order.begin());
    EXPECT_GE(index, last);
    last = index;
  }
  // Keeps the loop above from passing on an empty or nearly empty list.
  EXPECT_GE(seen.size(), 3u) << "the sheet followed the pipeline";
  EXPECT_EQ(text(*sheet, "sheetHeadline"), "Your chapter is ready");
  EXPECT_EQ(scripts().scriptOutcomes().at(alphaChapter).message, ready);

  test::ScriptViewsFixture::press(sheet, viewTakesID);
  ASSERT_TRUE(sheetClosed());
  // The takes arrive some time after the sheet has closed, so they are waited for.
  ASSERT_TRUE(eventually([&] { return studio->takes().size() == 4u; }));
  settle();
  EXPECT_TRUE(window().findChild<QWidget*>("takeList")->isVisible());
  EXPECT_FALSE(window().findChild<QWidget*>("scriptBanner")->isVisible());
}

// Tried as a new user would: a new chapter, "Generate Script", the sheet sent to the background,
// "Stop" on the chapter, the sheet brought back, "Resume", and the chapter's takes at the end.
TEST_F(ScriptProgressSheetTest, ANewUserStopsAndResumesTheirFirstChapter) {
  // Replaces the library SetUp filled with one that nothing is written to, so the book and chapter
  // below are the first.
  restartOnNewLibrary([](NativeEngine&) {}, {});
  ASSERT_TRUE(startEngine());
  settle();
  window();
  ASSERT_TRUE(test::finish(studio->library().createBook("Dune")));
  ASSERT_TRUE(studio->selectedBookID());
  NativeChapterDraft draft;
  draft.bookID = studio->selectedBookID();
  draft.audio = test::spokenRecording();
  draft.soundEffects = false;
  ASSERT_TRUE(test::finish(studio->library().createChapter(draft)));
  std::optional<std::string> chapterID;
  // Creating the chapter leaves its id here, which is how the test learns it.
  chapterID = studio->pendingScriptChapter();
  ASSERT_TRUE(chapterID);
  studio->setSelectedChapterID(*chapterID);
  settle();
  auto* empty = window().findChild<QWidget*>("emptyState");
  ASSERT_TRUE(eventually([&] { return empty->isVisible(); }));

  // Set before the run starts, so that the request of this name is caught and kept waiting. That
  // gives a fixed point, in the middle of a step, at which to press "Stop".
  hold->name = "chapter_script";
  test::ScriptViewsFixture::press(empty, "c_1c0b31aff78b8a43");
  answer(test::continueControl);
  auto* sheet = sheetFor(*chapterID);
  ASSERT_TRUE(sheet);
  test::ScriptViewsFixture::press(sheet, continueID);
  ASSERT_TRUE(sheetClosed());
  // Wait for the request to be held before stopping; otherwise the stop could land on an earlier
  // step.
  ASSERT_TRUE(eventually([&] { return hold->hasArrived(); }, 30000));
  test::ScriptViewsFixture::press(empty, "c_3ca67f5fe5d8ff6c");
  test::ScriptViewsFixture::press(empty, "c_c99fb2c7a9c3df0d");
  sheet = sheetFor(*chapterID);
  ASSERT_TRUE(sheet);
  // Searches all rows rather than a fixed index, so the check doesn't depend on which step was
  // under way.
  bool stopping = false;
  for (const auto& row : rows(*sheet)) stopping = stopping || (row.state == "running" && row.detail == test::stoppingMessage);
  EXPECT_TRUE(stopping) << "the sheet shows the stop under way";
  // The stop waits for the current step, and that step can't end until its request is let go.
  hold->release();
  ASSERT_TRUE(ended(*chapterID));
  settle();
  ASSERT_EQ(sheet->mode(), Mode::paused);
  EXPECT_EQ(text(*sheet, "issueText"), "Stopped. Completed work is saved; resume whenever you are ready.");
  test::ScriptViewsFixture::press(sheet, resumeID);
  // A step approved before may only be noted this time.
  ASSERT_TRUE(eventually([&] { return test::promptPanel() != nullptr || scripts().scriptJobs().empty(); }, 30000));
  if (test::promptPanel()) test::click(test::promptPanel(), test::continueControl);
  ASSERT_TRUE(ended(*chapterID));
  settle();
  EXPECT_EQ(text(*sheet, "sheetHeadline"), "Your chapter is ready");
  test::ScriptViewsFixture::press(sheet, viewTakesID);
  ASSERT_TRUE(sheetClosed());
  // The same four takes as in the uninterrupted run above, so stopping and resuming neither lost
  // nor doubled any.
  ASSERT_TRUE(eventually([&] { return studio->takes().size() == 4u; }));
  EXPECT_TRUE(window().findChild<QWidget*>("takeList")->isVisible());
  // The message is evaluated only when the check fails, which is when there is an error to read.
  EXPECT_FALSE(studio->error()) << *studio->error();
}

}  // namespace
}  // namespace vb
