// The take list of the main window around script generation, over a real library: the empty
// chapter in its ready, resumable and generating forms, the banner above the take toolbar,
// one control under each script generation id, and a new user's first press of Generate Script.
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "../ScriptViews/ScriptViewsTestSupport.hpp"
#include "TestSupport/ArchiveLibrary.hpp"
#include "Vellumbright/MainWindow/ContentColumn.hpp"
#include "Vellumbright/RenderViews/TakeFilterBar.hpp"
#include "Vellumbright/ScriptViews/LineLimitedLabel.hpp"
#include "Vellumbright/ScriptViews/ScriptGenerationBanner.hpp"
#include "VellumbrightCore/Archives/ChapterExport.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/ScriptPipeline/SpokenRecording.hpp"

namespace vb {
namespace {

using test::eventually;

const char* const showProgressID = "c_c99fb2c7a9c3df0d";
const char* const stopID = "c_3ca67f5fe5d8ff6c";
const char* const generateID = "c_1c0b31aff78b8a43";
const char* const resumeID = "c_a3c80ffebaadd486";
// The four chapters SetUp writes, named after their state. stoppedWithTakes and smallLetters both
// hold three takes and differ in their status text, so a different result for the two comes from
// that text.
const std::string withTakes = "4d5e6f70-8192-4a3b-9c4d-5e6f70819203";
const std::string stoppedWithTakes = "5e6f7081-92a3-4b4c-8d5e-6f708192a3b4";
const std::string stoppedEmpty = "6f708192-a3b4-4c5d-9e6f-708192a3b4c5";
const std::string smallLetters = "708192a3-b4c5-4d6e-8f70-8192a3b4c5d6";

class TakeListStatesTest : public test::ScriptViewsFixture {
 protected:
  void SetUp() override {
    // The answer is copied into the timer's lambda at the moment the panel is asked for, so
    // changing panelAnswer afterwards does not alter an answer already on its way.
    presentPanel = [this](const FilePanel&, FilePanels::Answer answer) {
      // Answered later, as a window-modal panel is.
      QTimer::singleShot(0, [answer, chosen = panelAnswer] { answer(chosen); });
    };
    test::ScriptViewsFixture::SetUp();
    // A separate engine on the same media root writes the chapters and is closed before the test
    // body runs, so each test finds them already stored when it calls library().
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    writeChapter(writer, withTakes, 3, "Script generation complete.");
    writeChapter(writer, stoppedWithTakes, 3,
                 "Script generation was interrupted before it finished. Completed work is saved; choose Resume "
                 "Script Generation to continue.");
    writeChapter(writer, stoppedEmpty, 0, test::stoppedStatus);
    // The same request to resume as above, but without capitals. The banner test expects it not to
    // count as resumable, which fixes that the phrase is matched with its case.
    writeChapter(writer, smallLetters, 3, "Stopped; choose resume script generation to continue.");
    writer.close();
  }

  // Calls window() itself, so a test may select a chapter without opening the window first.
  // settle() comes last because callers read the widgets straight afterwards.
  void select(const std::string& id) {
    window();
    studio->setSelectedChapterID(id);
    settle();
  }
  QPushButton* button(const char* id) const { return view->findChild<QPushButton*>(id); }
  // The name must belong to an existing label, since the result of findChild is dereferenced
  // directly.
  QString label(const char* name) const { return view->findChild<QLabel*>(name)->text(); }
  // False both for a button that does not exist and for one that exists but is hidden. Use
  // controls() where the difference matters.
  bool shown(const char* id) const { return button(id) && button(id)->isVisible(); }
  ScriptGenerationBanner* banner() const { return view->findChild<ScriptGenerationBanner*>("scriptBanner"); }
  // How many controls of the window carry the id.
  int controls(const char* id) const { return static_cast<int>(view->findChildren<QPushButton*>(id).size()); }

  // What the file panel answers. Left unset, the panel reports that no file was chosen.
  std::optional<std::filesystem::path> panelAnswer;
};

// Walks one window through the states in turn, so each step also checks that the buttons of the
// state before are gone. The last steps run after the connection is lost: the run's own controls
// stay enabled, while Generate Script is shown but disabled.
TEST_F(TakeListStatesTest, AnEmptyChapterOffersGenerateResumeOrTheRunUnderWay) {
  library();
  select(test::chapterA);
  ASSERT_TRUE(view->findChild<QWidget*>("emptyState")->isVisible());
  EXPECT_EQ(label("emptyTitle"), "No takes yet");
  ASSERT_TRUE(shown(generateID));
  EXPECT_EQ(button(generateID)->text(), "Generate Script");
  EXPECT_TRUE(button(generateID)->isEnabled());
  EXPECT_FALSE(shown(resumeID));

  select(stoppedEmpty);
  ASSERT_TRUE(shown(resumeID));
  EXPECT_EQ(button(resumeID)->text(), "Resume Script Generation");
  EXPECT_TRUE(button(resumeID)->isEnabled());
  EXPECT_FALSE(shown(generateID));
  // The stored status only has to appear somewhere in the description, so wording around it may
  // change.
  EXPECT_NE(label("emptyDescription").indexOf(test::stoppedStatus), -1);

  // The run under way, still at its cost question; watching and stopping need no engine.
  select(test::chapterA);
  holdAtQuestion(test::chapterA);
  settle();
  EXPECT_EQ(label("emptyTitle"), "Generating the script");
  EXPECT_EQ(label("emptyDescription").toStdString(), test::startingMessage);
  EXPECT_TRUE(shown(showProgressID) && shown(stopID));
  EXPECT_FALSE(shown(generateID));
  // The connection is dropped while the run still waits at its question, which is the one moment
  // when both the run's controls and a missing engine can be seen together.
  studio->session().loseConnection("The SQLite library stopped answering.");
  test::processPendingEvents();
  ASSERT_FALSE(studio->isConnected());
  EXPECT_TRUE(button(showProgressID)->isEnabled());
  EXPECT_TRUE(button(stopID)->isEnabled());
  decline(test::chapterA);

  // Without the engine the chapter is still listed, but a run cannot start.
  ASSERT_TRUE(studio->selectedChapter());
  EXPECT_EQ(label("emptyTitle"), "No takes yet");
  ASSERT_TRUE(shown(generateID));
  EXPECT_FALSE(button(generateID)->isEnabled());
}

TEST_F(TakeListStatesTest, AResumableChapterWithTakesShowsTheBannerAboveTheTakeToolbar) {
  library();
  struct Case {
    const char* name;
    std::string chapterID;
    bool banner;
  };
  const std::vector<Case> cases = {
      {"an interrupted run", stoppedWithTakes, true},
      {"an ordinary status", withTakes, false},
      {"the phrase in small letters", smallLetters, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    select(c.chapterID);
    auto* list = view->findChild<QWidget*>("takeList");
    ASSERT_TRUE(list->isVisible());
    ASSERT_TRUE(banner());
    EXPECT_EQ(banner()->isVisible(), c.banner);
    EXPECT_EQ(shown(resumeID), c.banner) << "no button without the banner";
    // The remaining checks read the banner's text and place, which mean something only while it is
    // visible.
    if (!c.banner) continue;
    EXPECT_EQ(banner()->status()->fullText().toStdString(), studio->selectedChapter()->status);
    EXPECT_TRUE(banner()->isAncestorOf(button(resumeID)));
    // Banner, take toolbar, grid: top to bottom.
    auto* toolbar = list->findChild<TakeFilterBar*>();
    auto* grid = view->content()->takeGridPlace();
    ASSERT_TRUE(toolbar && grid);
    // Each widget's corner is mapped into the list's coordinates, since the widgets may have
    // different parents. The banner's lower edge may touch the toolbar's upper edge but not pass
    // it; for toolbar and grid only the upper edges are compared.
    EXPECT_LE(banner()->mapTo(list, QPoint(0, banner()->height())).y(), toolbar->mapTo(list, QPoint(0, 0)).y());
    EXPECT_LT(toolbar->mapTo(list, QPoint(0, 0)).y(), grid->mapTo(list, QPoint(0, 0)).y());
  }
}

// findChildren also returns hidden widgets, so a count of one means that a control exists exactly
// once even in states that do not show it. The states follow each other in one window, so a
// control left behind by an earlier state would raise the count to two.
TEST_F(TakeListStatesTest, EachScriptGenerationControlIDNamesOneControlOfTheWindow) {
  library();
  auto once = [&](const char* state) {
    SCOPED_TRACE(state);
    for (const char* id : {showProgressID, stopID, generateID, resumeID}) {
      SCOPED_TRACE(id);
      EXPECT_EQ(controls(id), 1);
    }
  };
  select(test::chapterA);
  once("an empty chapter");
  select(stoppedWithTakes);
  once("the banner above the takes");
  select(stoppedEmpty);
  once("back to an empty chapter");
  holdAtQuestion(stoppedEmpty);
  settle();
  once("an empty chapter's run");
  EXPECT_TRUE(shown(stopID));
  decline(stoppedEmpty);
  select(withTakes);
  once("takes and no banner");
}

// Tried as a new user would: the running studio imports a chapter that has no takes yet, then
// "Generate Script", and the cost question declined: nothing is sent and no run stays.
TEST_F(TakeListStatesTest, ANewUserImportsAChapterAndDeclinesTheFirstRun) {
  library();
  window();
  const std::string source = "aaaaaaaa-0000-4000-8000-0000000000a1";
  // A second library plays the sender: the chapter is built and exported there, so the running
  // studio knows nothing of it before the import.
  test::ArchiveLibrary other;
  nlohmann::json chapter = test::exportableChapter(source);
  chapter["chapter"] = "The Harbour";
  // Without shots and render jobs the chapter arrives with no takes, which is the state that
  // offers Generate Script.
  chapter["shots"] = nlohmann::json::array();
  chapter["renderJobs"] = nlohmann::json::array();
  chapter["audio"] = {{"file", "voice.wav"}};
  save(*other.engine, chapter, 0);
  // The recording must lie in the chapter's media folder under the name given in "audio" before
  // the chapter is exported.
  std::filesystem::create_directories(other.dir / source / "media");
  std::filesystem::copy_file(test::spokenRecording(), other.dir / source / "media" / "voice.wav");
  const auto zip = folder.path() / "The Harbour.zip";
  exportChapter(*other.engine, source, zip);

  panelAnswer = zip;
  const std::size_t before = studio->chapters().size();
  QTest::mouseClick(view->findChild<QWidget*>("c_98a887dabfef0d94"), Qt::LeftButton);
  // Waits for the new chapter and for the studio to finish its work, since the list may grow while
  // the import is still running.
  ASSERT_TRUE(eventually([&] { return studio->chapters().size() == before + 1 && !studio->working(); }))
      << studio->error().value_or("");
  std::optional<Chapter> imported;
  // Found by its title rather than by the source id, so the test does not depend on the id the
  // import gives the chapter.
  for (const auto& listed : studio->chapters()) {
    if (listed.chapter == "The Harbour") imported = listed;
  }
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->shots, 0);
  select(imported->id);
  ASSERT_TRUE(shown(generateID));
  ASSERT_TRUE(button(generateID)->isEnabled());

  QTest::mouseClick(button(generateID), Qt::LeftButton);
  ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; })) << studio->error().value_or("");
  test::click(test::promptPanel(), test::cancelControl);
  ASSERT_TRUE(ended(imported->id));
  settle();
  // Declining must leave no trace: the model received no request, and no script job is kept for
  // the chapter.
  EXPECT_TRUE(model.counts().empty()) << "nothing was sent";
  EXPECT_EQ(scripts().scriptJobs().count(imported->id), 0u);
  EXPECT_EQ(label("emptyTitle"), "No takes yet");
  EXPECT_TRUE(shown(generateID));
}

}  // namespace
}  // namespace vb
