/*
 * Drives the new-chapter sheet through a real studio window and checks what a user sees, what the
 * library stores and which usage events are sent. Each test starts the engine, opens the sheet by
 * a menu action or a library call, fills it by keys, clicks, drops or direct calls on its form,
 * then waits for the outcome. The fixture stands in for the file panel and the event sink: a test
 * sets panelAnswer before the click that opens a panel, and reads the recorded panels and events
 * afterwards. Saving and reading a recording finish later, so their results are polled with
 * eventually, while the in-between states are checked straight after the action.
 */
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <gtest/gtest.h>

#include "../Costs/CostTestSupport.hpp"
#include "NewChapterTestSupport.hpp"
#include "Vellumbright/BookViews/NewChapterSheet.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioModel/ScriptController.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"

namespace vb {
namespace {

using test::eventually;
namespace fs = std::filesystem;

// The status line's resting text, expected when there is neither a refusal nor a save to report.
const char* const privacyLine =
    "Script text goes to your selected model. Audio transcription and image generation use OpenAI. Files and edits "
    "are saved locally.";

// One recorded usage event, cut down to what these tests compare. selection stays empty when the
// event carries none, which keeps "no selection" apart from an empty one.
struct Event {
  std::string name;
  std::string control;
  std::optional<std::string> selection;
};

// Holds a shown StudioView over the base fixture's studio. Sheets are looked up as children of
// that view, so a test reaches them by the same route as the window does, and not by building one
// itself.
class NewChapterSheetTest : public test::NewChapterFixture {
 protected:
  void SetUp() override {
    // In place before the base SetUp runs. The answer is read from panelAnswer at the moment a
    // panel is asked for, so changing that member between two clicks changes what the second panel
    // returns.
    presentPanel = [this](const FilePanel& panel, FilePanels::Answer answer) {
      panels.push_back(panel);
      answer(panelAnswer);
    };
    test::NewChapterFixture::SetUp();
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
      // at() throws when control_id is missing and std::get throws when it isn't a string, so an
      // event sent while this sink is set must carry a text control_id. Only selection may be left
      // out.
      Event seen{event, std::get<std::string>(p.at("control_id")), std::nullopt};
      if (auto found = p.find("selection"); found != p.end()) seen.selection = std::get<std::string>(found->second);
      events.push_back(seen);
    };
    // Built after the sink is set, so events sent while the window is made or shown are recorded
    // too, and after the base SetUp, since it needs the studio.
    view = std::make_unique<StudioView>(*studio);
    view->show();
  }
  // Undoes SetUp in reverse. The view refers to the studio and goes before the base fixture is
  // torn down; the sink captures this fixture, so it is cleared once the view can send nothing
  // more and before the fixture ends.
  void TearDown() override {
    view.reset();
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
    test::NewChapterFixture::TearDown();
  }

  void clickStartEngine() {
    QTest::mouseClick(view->findChild<QToolButton*>("c_33952dbe7f19f2e5"), Qt::LeftButton);
    // The connection comes up some time after the click. An ASSERT in a helper leaves only the
    // helper, so a failure here is reported but the calling test runs on.
    ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  }

  // Triggers the sidebar's action directly, without opening its menu. Returns null when the action
  // is missing; a disabled one is reported as a failure and still triggered.
  NewChapterSheet* openFromAddMenu() {
    auto* item = view->sidebar()->findChild<QAction*>("c_fd6f51846be26bae");
    EXPECT_TRUE(item && item->isEnabled());
    if (!item) return nullptr;
    item->trigger();
    return shownSheet();
  }

  // Waits for a visible sheet under the view and makes it the active window, which window
  // shortcuts and keyboard focus depend on. The result of the wait isn't checked here: null means
  // no sheet was found, so callers assert on the pointer. The search takes the first sheet it
  // meets, so an earlier one must be gone before another is opened.
  NewChapterSheet* shownSheet() {
    NewChapterSheet* found = nullptr;
    eventually([&] {
      found = view->findChild<NewChapterSheet*>();
      return found && found->isVisible();
    });
    if (found) {
      found->activateWindow();
      QApplication::setActiveWindow(found);
      test::processPendingEvents();
    }
    return found;
  }

  // Finds a control by its object name and type, and returns null when either doesn't match.
  // Callers here use the result at once, so a renamed control shows up as a crash and not as a
  // failed expectation.
  template <class T = QWidget>
  T* in(NewChapterSheet* sheet, const char* name) const {
    return sheet->findChild<T*>(name);
  }
  QString text(NewChapterSheet* sheet, const char* name) const { return in<QLabel>(sheet, name)->text(); }

  // Plays a drag from outside by sending an enter and then a drop to the middle of the zone. The
  // drop is sent even when the enter was turned down, so the zone's own drop handling is tested as
  // well. Only the drop's answer is kept, in lastDropAccepted.
  void dropFiles(NewChapterSheet* sheet, const std::vector<QUrl>& urls) {
    auto* zone = in(sheet, "c_64065f6185def1da");
    auto* data = new QMimeData;
    data->setUrls(QList<QUrl>(urls.begin(), urls.end()));
    const QPoint middle = zone->rect().center();
    QDragEnterEvent enter(middle, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &enter);
    QDropEvent drop(middle, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &drop);
    lastDropAccepted = drop.isAccepted();
    // The two events only point to the data and don't own it, so it has to outlive both sends and
    // be freed here.
    delete data;
  }

  // Sends Control+Return to the given widget, or to the sheet itself. Passing a text field shows
  // that the shortcut works while that field would otherwise receive the key.
  void pressCreateKeys(NewChapterSheet* sheet, QWidget* focus = nullptr) {
    QTest::keyClick(focus ? focus : sheet, Qt::Key_Return, Qt::ControlModifier);
  }

  std::size_t count(const std::string& event) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.name == event ? 1 : 0;
    return n;
  }

  // Destroyed by TearDown, not by the fixture's destructor, because it must go before the studio.
  std::unique_ptr<StudioView> view;
  std::vector<FilePanel> panels;
  // The next panel's answer; empty means the user cancelled. It stays set until a test changes it,
  // so it also answers later panels.
  std::optional<fs::path> panelAnswer;
  std::vector<Event> events;
  bool lastDropAccepted = false;
};

// The whole path of a first chapter: open, title, drop, create, sidebar row, stored audio, then
// the script run that follows, which is declined.
TEST_F(NewChapterSheetTest, AddChapterDropARecordingAndCreateIt) {
  const auto rec = recording("rec.wav");
  clickStartEngine();
  auto* sheet = openFromAddMenu();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(count("open_add_chapter_dialog"), 1u);
  EXPECT_EQ(in<QComboBox>(sheet, "c_43e2319958eaf138")->currentText(), "Create or use book by title");
  auto* title = in<QLineEdit>(sheet, "c_3ff8f98f9cda604a");
  EXPECT_EQ(title->text(), "");
  EXPECT_TRUE(title->isEnabled());
  EXPECT_EQ(in<QLineEdit>(sheet, "c_34c5218eb702c12f")->text(), "Chapter 1");
  EXPECT_EQ(text(sheet, "statusLine"), privacyLine);
  // With no title and no recording there is nothing to create; the same button is enabled further
  // down once both are given.
  EXPECT_FALSE(in<QPushButton>(sheet, "c_438a3d8750489d69")->isEnabled());

  QTest::keyClicks(title, "The Salt Road");
  dropFiles(sheet, {QUrl::fromLocalFile(QString::fromStdString(rec.string()))});
  EXPECT_TRUE(lastDropAccepted);
  EXPECT_EQ(text(sheet, "audioTitle"), "rec.wav");
  // Checked before any wait, while the duration is still being read. The line is filled in later,
  // which is why the next check polls for the three seconds of the test recording.
  EXPECT_EQ(text(sheet, "audioDetail"), "Reading duration\u2026");
  EXPECT_EQ(in<QPushButton>(sheet, "c_b2513202efac354f")->text(), "Replace Audio\u2026");
  ASSERT_TRUE(eventually([&] { return text(sheet, "audioDetail").startsWith("0:00:03 \u00b7 "); }))
      << text(sheet, "audioDetail").toStdString();
  EXPECT_EQ(count("drop_file_new_chapter_sheet"), 1u);
  EXPECT_TRUE(in<QPushButton>(sheet, "c_438a3d8750489d69")->isEnabled());

  QPointer<NewChapterSheet> guard(sheet);
  // The new chapter's first script run asks its cost question, however little it costs.
  platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
  pressCreateKeys(sheet, title);
  // Checked straight after the key press, before a wait can let the save finish and close the
  // sheet.
  EXPECT_EQ(text(sheet, "statusLine"), "Saving chapter\u2026");
  EXPECT_TRUE(in(sheet, "savingIndicator")->isVisible());
  // A closed sheet may be hidden or already deleted. The QPointer turns null on deletion, so
  // testing it first keeps isVisible() from being called on a dead object.
  ASSERT_TRUE(eventually([&] { return !guard || !guard->isVisible(); }));
  EXPECT_EQ(count("create_chapter"), 1u);

  ASSERT_EQ(studio->books().size(), 1u);
  ASSERT_EQ(studio->chapters().size(), 1u);
  EXPECT_EQ(studio->books()[0].title, "The Salt Road");
  // A copy, so the id stays usable through the waits below even if the studio's chapter list
  // changes in the meantime.
  const auto chapter = studio->chapters()[0];
  EXPECT_EQ(studio->selectedChapterID(), chapter.id);
  auto* list = view->sidebar()->list();
  ASSERT_EQ(list->topLevelItemCount(), 1);
  EXPECT_EQ(list->topLevelItem(0)->text(0), "The Salt Road");
  ASSERT_EQ(list->topLevelItem(0)->childCount(), 1);
  EXPECT_EQ(list->topLevelItem(0)->child(0)->text(0), "Chapter 1");
  EXPECT_TRUE(list->topLevelItem(0)->child(0)->isSelected());
  // The closed form continues to the chapter's first script run; declined at its cost question,
  // the chapter is left without takes.
  ASSERT_TRUE(eventually([] { return test::promptPanel() != nullptr; })) << studio->error().value_or("");
  test::click(test::promptPanel(), "c_18f792bc6d6f0fb6");
  // Removed only after the question has appeared, since the zero limit is what brings it up. These
  // defaults are shared, so the value would otherwise reach later tests.
  platform::UserDefaults::standard().remove("costs.confirmAbove");
  ASSERT_TRUE(eventually([&] { return studio->scripts().scriptJobs().empty(); }));
  ASSERT_TRUE(eventually([&] {
    auto* empty = view->findChild<QLabel*>("emptyTitle");
    return empty && empty->isVisible() && empty->text() == "No takes yet";
  }));
  // The stored source.wav must match the dropped file byte for byte.
  EXPECT_EQ(test::readFile(mediaURL(*studio->session().engine(), chapter.id, "source.wav")), test::readFile(rec));
  const auto& activity = studio->activity();
  EXPECT_NE(std::find(activity.begin(), activity.end(), "Chapter saved. Preparing script generation\u2026"),
            activity.end());
  // The request that opened the sheet is cleared once the chapter exists.
  EXPECT_EQ(studio->library().newChapter(), std::nullopt);
}

// Opens the form from a book's context menu. The book has three chapters, so the suggested name is
// "Chapter 4", and its title is shown but locked because the book already exists.
TEST_F(NewChapterSheetTest, AddChapterToBookOpensTheFormForThatBook) {
  const auto ids = writeBooks({{"Harbour Lights", 3}});
  clickStartEngine();
  ASSERT_TRUE(eventually([&] { return studio->chapters().size() == 3; }));
  auto* list = view->sidebar()->list();
  auto* bookRow = list->topLevelItem(0);
  // The signal is emitted by hand with the centre of the book's row, the position the menu uses to
  // tell which row was meant.
  emit list->customContextMenuRequested(list->visualItemRect(bookRow).center());
  auto* item = view->sidebar()->findChild<QAction*>("c_50dea8443a55b41a");
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->isEnabled());
  item->trigger();
  // Triggering an action from code doesn't close the popup it belongs to, so an open menu is
  // closed here before the sheet is looked for.
  for (auto* menu : view->sidebar()->findChildren<QMenu*>()) {
    if (menu->isVisible()) menu->close();
  }
  auto* sheet = shownSheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(count("open_add_chapter_to_book_dialog"), 1u);
  auto* picker = in<QComboBox>(sheet, "c_43e2319958eaf138");
  auto* title = in<QLineEdit>(sheet, "c_3ff8f98f9cda604a");
  auto* chapter = in<QLineEdit>(sheet, "c_34c5218eb702c12f");
  EXPECT_EQ(picker->currentText(), "Harbour Lights");
  EXPECT_EQ(title->text(), "Harbour Lights");
  EXPECT_FALSE(title->isEnabled());
  EXPECT_EQ(chapter->text(), "Chapter 4");

  // Back to a book by title: the title stays and can be edited again.
  picker->setCurrentIndex(0);
  EXPECT_EQ(title->text(), "Harbour Lights");
  EXPECT_TRUE(title->isEnabled());
  // One change so far: opening the sheet with the book already chosen wasn't counted, only the
  // move to row 0.
  EXPECT_EQ(count("change_book"), 1u);
  // A typed name survives choosing the book again.
  chapter->selectAll();
  QTest::keyClicks(chapter, "Prologue");
  // Row 0 is "by title" and row 1 is the only book. The suggested "Chapter 4" must not overwrite a
  // name the user typed.
  picker->setCurrentIndex(1);
  EXPECT_EQ(chapter->text(), "Prologue");
  EXPECT_EQ(sheet->form().bookChoice(), ids.at("Harbour Lights"));
}

// Covers a book id the library doesn't know. No picker row matches it, hence index -1, yet the
// form still holds a book choice: the title stays locked and empty, Create is enabled once there
// is audio, and the refusal comes only when saving.
TEST_F(NewChapterSheetTest, ABookThatIsGoneKeepsTheTitleFieldDisabledAndIsNotFound) {
  const auto rec = recording("rec.wav");
  clickStartEngine();
  studio->library().addChapter(std::string("no-such-book"));
  auto* sheet = shownSheet();
  ASSERT_TRUE(sheet);
  auto* title = in<QLineEdit>(sheet, "c_3ff8f98f9cda604a");
  EXPECT_FALSE(title->isEnabled());
  EXPECT_EQ(title->text(), "");
  EXPECT_EQ(in<QComboBox>(sheet, "c_43e2319958eaf138")->currentIndex(), -1);
  ASSERT_TRUE(sheet->form().setAudio(rec));
  auto* create = in<QPushButton>(sheet, "c_438a3d8750489d69");
  ASSERT_TRUE(create->isEnabled());
  QTest::mouseClick(create, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return text(sheet, "statusLine") == "Book not found."; }))
      << text(sheet, "statusLine").toStdString();
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_TRUE(studio->chapters().empty());
}

// Runs four inputs that are refused on Create, each on a fresh sheet, and checks that the message
// is shown and that nothing the user entered is lost.
TEST_F(NewChapterSheetTest, RefusalsShowInRedAndKeepEveryField) {
  const auto rec = recording("rec.wav");
  const auto big = folder.path() / "big.txt";
  // 1,048,576 is 1024 × 1024 bytes. A file of exactly that size is already refused, as the message
  // says "under 1 MB".
  test::writeFile(big, std::string(1'048'576, 'a'));
  const auto latin = folder.path() / "latin.txt";
  // The byte E9 is an accented e in Latin-1. In UTF-8 it opens a three-byte sequence, and here
  // nothing follows it, so the file isn't valid UTF-8.
  test::writeFile(latin, std::string("caf\xe9"));
  clickStartEngine();
  struct Case {
    const char* refusal;
    // Puts the one bad input in place. The "context" case is called with null before a sheet
    // exists, so it must not use its argument; the others get the open sheet.
    std::function<void(NewChapterSheet*)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"context", [](NewChapterSheet*) { platform::UserDefaults::standard().set("native.chapter.ollamaContext", 4096); },
       "Ollama context must be 8,192\u2013131,072 tokens."},
      {"big file",
       [&](NewChapterSheet* sheet) {
         panelAnswer = big;
         QTest::mouseClick(in<QPushButton>(sheet, "c_5be1394e34cf8c57"), Qt::LeftButton);
       },
       "Chapter text file must be under 1 MB."},
      {"latin file",
       [&](NewChapterSheet* sheet) {
         panelAnswer = latin;
         QTest::mouseClick(in<QPushButton>(sheet, "c_5be1394e34cf8c57"), Qt::LeftButton);
       },
       "The chapter text file must be UTF-8 text."},
      {"long text",
       [&](NewChapterSheet* sheet) {
         // One character over the limit. The counter turns red at once, in the same colour as the
         // refusal, but the text isn't cut and Create stays enabled.
         in<QPlainTextEdit>(sheet, "c_deb9faa8ef0a1bfa")->setPlainText(QString(150'001, 'x'));
         EXPECT_EQ(text(sheet, "textCounter"), "150,001/150,000");
         EXPECT_EQ(in<QLabel>(sheet, "textCounter")->palette().color(QPalette::WindowText), QColor(215, 0, 21));
       },
       "Chapter text must be under 150,000 characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    // The form reads its settings when it opens.
    if (std::string(c.refusal) == "context") c.arrange(nullptr);
    studio->library().addChapter();
    auto* sheet = shownSheet();
    ASSERT_TRUE(sheet);
    QPointer<NewChapterSheet> guard(sheet);
    auto* title = in<QLineEdit>(sheet, "c_3ff8f98f9cda604a");
    QTest::keyClicks(title, "The Salt Road");
    auto* chapter = in<QLineEdit>(sheet, "c_34c5218eb702c12f");
    chapter->selectAll();
    QTest::keyClicks(chapter, "Prologue");
    // The recording goes in before arrange runs, because both file cases put their text file in
    // this same panelAnswer.
    panelAnswer = rec;
    QTest::mouseClick(in<QPushButton>(sheet, "c_b2513202efac354f"), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return text(sheet, "audioTitle") == "rec.wav"; }));
    if (std::string(c.refusal) != "context") c.arrange(sheet);
    auto* editor = in<QPlainTextEdit>(sheet, "c_deb9faa8ef0a1bfa");
    // Taken after arrange and before Create. The cases leave the editor, file row and counter in
    // different states, so each is compared with its own earlier state and not with fixed values.
    const QString typedBefore = editor->toPlainText();
    const bool fileShownBefore = in(sheet, "textFileRow")->isVisible();
    const QString fileBefore = text(sheet, "textFileName");
    const QString counterBefore = text(sheet, "textCounter");
    auto* create = in<QPushButton>(sheet, "c_438a3d8750489d69");
    auto* cancel = in<QPushButton>(sheet, "c_3562f3e3b7b7e2b5");
    ASSERT_TRUE(create->isEnabled());
    QTest::mouseClick(create, Qt::LeftButton);
    // Cancel is off while the save is being checked, even though this save ends in a refusal; it
    // comes back on below.
    EXPECT_FALSE(cancel->isEnabled());
    ASSERT_TRUE(eventually([&] { return text(sheet, "statusLine") == QString::fromStdString(c.message); }))
        << text(sheet, "statusLine").toStdString();
    EXPECT_EQ(in<QLabel>(sheet, "statusLine")->palette().color(QPalette::WindowText), QColor(215, 0, 21));
    EXPECT_TRUE(in(sheet, "statusIcon")->isVisible());
    EXPECT_TRUE(guard && sheet->isVisible());
    EXPECT_EQ(title->text(), "The Salt Road");
    EXPECT_EQ(chapter->text(), "Prologue");
    EXPECT_EQ(text(sheet, "audioTitle"), "rec.wav");
    EXPECT_EQ(editor->toPlainText(), typedBefore);
    EXPECT_EQ(in(sheet, "textFileRow")->isVisible(), fileShownBefore);
    EXPECT_EQ(text(sheet, "textFileName"), fileBefore);
    EXPECT_EQ(text(sheet, "textCounter"), counterBefore);
    EXPECT_TRUE(create->isEnabled());
    EXPECT_TRUE(cancel->isEnabled());
    EXPECT_TRUE(studio->chapters().empty());
    QTest::mouseClick(cancel, Qt::LeftButton);
    // Waits for deletion, not just hiding: shownSheet takes the first sheet under the view, and an
    // old one left there could be picked up by the next case.
    ASSERT_TRUE(eventually([&] { return !guard; }));
    // Puts the context setting back so that the cases after "context" meet only their own refusal.
    platform::UserDefaults::standard().remove("native.chapter.ollamaContext");
  }
}

// An imported file hides the typed text without discarding it. A cancelled panel comes first, then
// a real import, then its removal.
TEST_F(NewChapterSheetTest, ImportedTextReplacesTheEditorUntilRemoved) {
  clickStartEngine();
  studio->library().addChapter();
  auto* sheet = shownSheet();
  ASSERT_TRUE(sheet);
  auto* editor = in<QPlainTextEdit>(sheet, "c_deb9faa8ef0a1bfa");
  QTest::keyClicks(editor, "Typed words");
  EXPECT_EQ(text(sheet, "textCounter"), "11/150,000");

  // A cancelled panel changes nothing.
  QTest::mouseClick(in<QPushButton>(sheet, "c_5be1394e34cf8c57"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return panels.size() == 1; }));
  EXPECT_TRUE(editor->isVisible());
  const auto file = folder.path() / "chapter.txt";
  test::writeFile(file, "From the file.");
  panelAnswer = file;
  QTest::mouseClick(in<QPushButton>(sheet, "c_5be1394e34cf8c57"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return !editor->isVisible(); }));
  EXPECT_EQ(panels.back().title, "Import Chapter Text");
  EXPECT_EQ(panels.back().controlID, "c_7fbb9351b371ef26");
  EXPECT_TRUE(in(sheet, "textFileRow")->isVisible());
  EXPECT_EQ(text(sheet, "textFileName"), "chapter.txt");
  EXPECT_EQ(text(sheet, "textFileNote"), "The text file replaces anything typed here.");
  // The counter still shows the 11 typed characters of "Typed words", not the 14 of "From the
  // file.", while narrationText already returns the file's text.
  EXPECT_EQ(text(sheet, "textCounter"), "11/150,000");
  EXPECT_EQ(sheet->form().narrationText(), "From the file.");

  QTest::mouseClick(in<QPushButton>(sheet, "c_d3c16ca4931c4ecb"), Qt::LeftButton);
  EXPECT_TRUE(editor->isVisible());
  EXPECT_FALSE(in(sheet, "textFileRow")->isVisible());
  EXPECT_EQ(editor->toPlainText(), "Typed words");
  EXPECT_EQ(sheet->form().narrationText(), "Typed words");

  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  const std::vector<std::string> expected = {"open_import_text_file_dialog", "respond_to_native_dialog",
                                             "open_import_text_file_dialog", "respond_to_native_dialog", "remove"};
  // Other events may be recorded in between, so only the three names under test are kept, in the
  // order they came.
  std::vector<std::string> buttons;
  for (const auto& name : names) {
    if (name == "open_import_text_file_dialog" || name == "respond_to_native_dialog" || name == "remove") {
      buttons.push_back(name);
    }
  }
  EXPECT_EQ(buttons, expected);
  std::vector<std::optional<std::string>> answers;
  for (const auto& e : events) {
    if (e.name == "respond_to_native_dialog") answers.push_back(e.selection);
  }
  // One answer for each panel, in order: the first had no file and the second had one.
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{"cancel", "confirm"}));
}

// Checks the audio chooser's offer, then the ways a file can be refused, first with an empty zone
// and then with a recording in it.
TEST_F(NewChapterSheetTest, TheChooserOffersTheCoresRecordingTypes) {
  clickStartEngine();
  studio->library().addChapter();
  auto* sheet = shownSheet();
  ASSERT_TRUE(sheet);
  auto* choose = in<QPushButton>(sheet, "c_b2513202efac354f");
  EXPECT_EQ(choose->text(), "Choose Audio\u2026");
  EXPECT_EQ(text(sheet, "audioTitle"), "Chapter audio");
  EXPECT_EQ(text(sheet, "audioDetail"), "Drop a recording here or choose a file");
  EXPECT_EQ(text(sheet, "audioFormats"), "MP3, WAV, M4A or FLAC \u00b7 up to 300 MB / 2 hours");
  QTest::mouseClick(choose, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return panels.size() == 1; }));
  EXPECT_EQ(panels[0].title, "Choose Chapter Audio");
  EXPECT_EQ(panels[0].controlID, "c_ab811890599ee315");
  EXPECT_EQ(panels[0].extensions, (std::vector<std::string>{"mp3", "wav", "m4a", "mp4", "flac"}));
  // The click must end with exactly this pair, the panel opening and then its answer, so the last
  // two events are read from the end.
  EXPECT_EQ(events[events.size() - 2].name, "open_choose_file_dialog");
  EXPECT_EQ(events.back().name, "respond_to_native_dialog");
  EXPECT_EQ(events.back().selection, "cancel");

  // A drop with no file of this computer is refused, and still recorded; the zone is unchanged.
  dropFiles(sheet, {QUrl("https://example.invalid/rec.wav")});
  EXPECT_FALSE(lastDropAccepted);
  dropFiles(sheet, {});
  EXPECT_FALSE(lastDropAccepted);
  EXPECT_EQ(count("drop_file_new_chapter_sheet"), 2u);
  EXPECT_EQ(text(sheet, "audioTitle"), "Chapter audio");
  // A refused file shows its message and leaves the zone as it was.
  const auto ogg = folder.path() / "talk.ogg";
  test::writeFile(ogg, "OggS");
  // Two local files at once. The message is the one for the first, the .ogg; second.wav is not
  // written by this test.
  dropFiles(sheet, {QUrl::fromLocalFile(QString::fromStdString(ogg.string())),
                    QUrl::fromLocalFile(QString::fromStdString((folder.path() / "second.wav").string()))});
  // Accepting the drop means only that it held a local file. Whether that file can be used is told
  // by the status line.
  EXPECT_TRUE(lastDropAccepted);
  EXPECT_EQ(text(sheet, "statusLine"), QString(NewChapterForm::extensionMessage));
  EXPECT_EQ(text(sheet, "audioTitle"), "Chapter audio");
  EXPECT_EQ(choose->text(), "Choose Audio\u2026");

  // With a recording in the zone, refused files leave its name and line as they were.
  const auto rec = recording("rec.wav");
  panelAnswer = rec;
  QTest::mouseClick(choose, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return text(sheet, "audioDetail").startsWith("0:00:03 \u00b7 "); }))
      << text(sheet, "audioDetail").toStdString();
  // A good file also clears the refusal left by the .ogg.
  EXPECT_EQ(text(sheet, "statusLine"), privacyLine);
  const QString line = text(sheet, "audioDetail");
  // 300 MB is 300 × 1,048,576 = 314,572,800 bytes, so this file is one byte too large.
  const auto over = sizedWav("over.wav", 314'572'801);
  struct Refused {
    fs::path file;
    const char* message;
  };
  for (const Refused& r : std::vector<Refused>{{ogg, NewChapterForm::extensionMessage},
                                               {over, NewChapterForm::sizeMessage}}) {
    SCOPED_TRACE(r.file.filename().string());
    dropFiles(sheet, {QUrl::fromLocalFile(QString::fromStdString(r.file.string()))});
    EXPECT_EQ(text(sheet, "statusLine"), QString(r.message));
    EXPECT_EQ(text(sheet, "audioTitle"), "rec.wav");
    EXPECT_EQ(text(sheet, "audioDetail"), line);
    EXPECT_EQ(choose->text(), "Replace Audio\u2026");
    // The draft is checked as well as the labels, since it is the draft's recording that a later
    // Create would use.
    EXPECT_EQ(sheet->form().draft().audio, rec);
  }
}

// Sets the type on the form directly, because the script button is disabled. "normal" comes last,
// so the audio picker is shown again when its narration button is checked after the loop.
TEST_F(NewChapterSheetTest, TheTextHeaderAndPlaceholderFollowTheChapterType) {
  clickStartEngine();
  studio->library().addChapter();
  auto* sheet = shownSheet();
  ASSERT_TRUE(sheet);
  auto* editor = in<QPlainTextEdit>(sheet, "c_deb9faa8ef0a1bfa");
  struct Case {
    const char* type;
    const char* header;
    const char* placeholder;
    bool audioPicker;
  };
  for (const Case& c : std::vector<Case>{
           {"script", "Script",
            "Paste the script: scene headings, action, sound and camera directions, NARRATOR lines and character "
            "dialogue\u2026",
            false},
           {"normal", "Chapter Text (optional)",
            "Paste the exact text, or leave blank to transcribe it from the chapter audio\u2026", true}}) {
    SCOPED_TRACE(c.type);
    sheet->form().setChapterType(c.type);
    EXPECT_EQ(text(sheet, "textHeader"), c.header);
    EXPECT_EQ(editor->placeholderText(), c.placeholder);
    EXPECT_EQ(in(sheet, "c_ba5fe1bd489c4f81")->isVisible(), c.audioPicker);
  }
  // Until their sections come, a script chapter and narration can't be chosen here.
  EXPECT_FALSE(in(sheet, "c_617f2937fc6f327")->findChild<QPushButton*>("script")->isEnabled());
  EXPECT_FALSE(in(sheet, "c_ba5fe1bd489c4f81")->findChild<QPushButton*>("narration")->isEnabled());
  EXPECT_EQ(editor->maximumHeight(), NewChapterSheet::chapterTextMaxHeight());
  EXPECT_GE(editor->minimumHeight(), 110);
}

TEST_F(NewChapterSheetTest, TheTextEditorGrowsWithItsTextUpToAboutTwentyLines) {
  clickStartEngine();
  studio->library().addChapter();
  auto* sheet = shownSheet();
  ASSERT_TRUE(sheet);
  auto* editor = in<QPlainTextEdit>(sheet, "c_deb9faa8ef0a1bfa");
  // The editor is resized through the event loop, so pending events are run before its height is
  // read.
  auto heightWith = [&](const QString& text) {
    editor->setPlainText(text);
    test::processPendingEvents();
    return editor->height();
  };
  const int empty = heightWith("");
  EXPECT_EQ(empty, editor->minimumHeight());
  // Empty, the editor leaves the recording's zone and its button in view with it: the script
  // section above them takes the sheet's first screen, so they are measured from the editor.
  auto* choose = in(sheet, "c_b2513202efac354f");
  auto* viewport = sheet->findChild<QScrollArea*>("newChapterScroll")->viewport();
  // Both positions are taken in the viewport's coordinates, so their difference doesn't depend on
  // scrolling. With the editor's top at 500 and the button's bottom at 900, for example, the
  // viewport would have to be at least 400 high.
  const QRect button(choose->mapTo(viewport, QPoint(0, 0)), choose->size());
  const int editorTop = editor->mapTo(viewport, QPoint(0, 0)).y();
  EXPECT_LE(button.bottom() - editorTop, viewport->height()) << button.bottom() << " - " << editorTop;

  QStringList lines;
  for (int i = 1; i <= 12; ++i) lines << QString("Line %1 of the chapter.").arg(i);
  const int twelve = heightWith(lines.join('\n'));
  EXPECT_GT(twelve, empty);
  EXPECT_LT(twelve, NewChapterSheet::chapterTextMaxHeight());
  // One long paragraph grows as it wraps.
  EXPECT_GT(heightWith(QString("The tide came in over the salt road. ").repeated(40)), empty);
  // Adds to the same list, 12 + 48 = 60 lines, well past the limit, so the height must stop
  // exactly at the maximum.
  for (int i = 13; i <= 60; ++i) lines << QString("Line %1 of the chapter.").arg(i);
  EXPECT_EQ(heightWith(lines.join('\n')), NewChapterSheet::chapterTextMaxHeight());
  // The height also shrinks again, back to that of the empty editor.
  EXPECT_EQ(heightWith("Short again."), empty);
}

// Presses the create keys twice before the first save can be waited for, then tries to close the
// sheet in three ways. There must be one chapter, one create event and no cancel event.
TEST_F(NewChapterSheetTest, TwoQuickCreatesMakeOneChapterAndTheSheetCannotCloseMeanwhile) {
  const auto rec = recording("rec.wav");
  clickStartEngine();
  studio->library().addChapter();
  auto* sheet = shownSheet();
  ASSERT_TRUE(sheet);
  QPointer<NewChapterSheet> guard(sheet);
  QTest::keyClicks(in<QLineEdit>(sheet, "c_3ff8f98f9cda604a"), "The Salt Road");
  ASSERT_TRUE(sheet->form().setAudio(rec));
  auto* editor = in<QPlainTextEdit>(sheet, "c_deb9faa8ef0a1bfa");
  editor->setFocus();
  pressCreateKeys(sheet, editor);
  pressCreateKeys(sheet, editor);
  // Shows that the save is still under way, without which the closing attempts below would prove
  // nothing.
  EXPECT_TRUE(sheet->form().saving());
  EXPECT_EQ(editor->toPlainText(), "");  // the shortcut took the keys, not the editor
  // Escape, Cancel and the window's close are refused while saving.
  QTest::keyClick(sheet, Qt::Key_Escape);
  sheet->close();
  sheet->reject();
  EXPECT_TRUE(guard && sheet->isVisible());
  ASSERT_TRUE(eventually([&] { return !guard || !guard->isVisible(); }));
  EXPECT_EQ(studio->chapters().size(), 1u);
  EXPECT_EQ(count("create_chapter"), 1u);
  EXPECT_EQ(count("cancel"), 0u);
}

}  // namespace
}  // namespace vb
