/*
 * Checks the chapter export sheet at three depths: alone over states set by hand, in the main
 * window over a real export, and at the end of a longer walk through samples, cast filter and
 * export. The state kept in `studio->library()` drives the sheet: its face follows from that state
 * and changes with it. Alone, a reveal lands in a list of the fixture; in the window it crosses
 * the session bus to a stub that stands in for the file manager. Exports and bus calls finish
 * later, so tests wait with `eventually` before they look.
 */
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLabel>
#include <QPushButton>
#include <QRunnable>
#include <QStringList>
#include <QTest>
#include <QThreadPool>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>

#include "../MainWindow/MainWindowTestSupport.hpp"
#include "../StudioFixture.hpp"
#include "Platform/ByteCount.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/SheetPresenter.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/RenderViews/CastFilterSheet.hpp"
#include "Vellumbright/StudioView/ChapterExportSheet.hpp"

namespace vb {
namespace {

using test::eventually;
using test::processPendingEvents;
using Export = LibraryActions::ChapterExport;
using Face = ChapterExportSheet::Face;
namespace fs = std::filesystem;

// The desktop's file manager as the session bus offers it, on a connection of its own.
class FileManagerStub : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
 public:
  explicit FileManagerStub(QDBusConnection connection) : connection_(std::move(connection)) {
    // The object goes on the bus before the name is asked for, so a caller that finds the name
    // also finds `ShowItems` behind it.
    connection_.registerObject("/org/freedesktop/FileManager1", this, QDBusConnection::ExportAllSlots);
    // Another test process may hold the name for a moment: wait in line for it.
    connection_.interface()->registerService("org.freedesktop.FileManager1", QDBusConnectionInterface::QueueService,
                                             QDBusConnectionInterface::AllowReplacement);
  }
  // Gives back path and name while the connection is still open, then closes it by its name;
  // `connection_` itself is destroyed after this body.
  ~FileManagerStub() override {
    connection_.unregisterObject("/org/freedesktop/FileManager1");
    connection_.interface()->unregisterService("org.freedesktop.FileManager1");
    QDBusConnection::disconnectFromBus(connection_.name());
  }
  // A queued request for the name may be granted later, so registering proves nothing yet. The
  // name is ours once its owner on the bus is this connection's unique name. Tests wait for that
  // before they reveal anything, or the call could reach another process.
  bool owner() const {
    const auto reply = connection_.interface()->serviceOwner("org.freedesktop.FileManager1");
    return reply.isValid() && reply.value() == connection_.baseService();
  }
  // One entry per call of `ShowItems`, holding the URIs of that call.
  std::vector<QStringList> shown;

 public slots:
  // Runs when a bus message is delivered through the event loop, so a test must handle events
  // before it reads `shown`. The second argument, the startup id, is ignored.
  void ShowItems(const QStringList& uris, const QString&) { shown.push_back(uris); }

 private:
  QDBusConnection connection_;
};

// The counter gives each stub a connection name of its own, "fileManagerStub1", then
// "fileManagerStub2". Under a name already in use, `connectToBus` would hand back the existing
// connection, and one stub's destructor would close it for the other.
std::unique_ptr<FileManagerStub> fileManager() {
  static int made = 0;
  auto connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QString("fileManagerStub%1").arg(++made));
  return std::make_unique<FileManagerStub>(connection);
}

// Usage events of one view while sharing is on, as "event control".
struct Events {
  // The sink is shared by the whole process and captures `this`, so the object must stay where it
  // is and outlive the views it listens to. Tests declare it before their sheets, which are
  // therefore destroyed first.
  Events() {
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& parameters) {
      if (std::get<std::string>(parameters.at("view_name")) != "chapter_export_sheet") return;
      seen.push_back(event + " " + std::get<std::string>(parameters.at("control_id")));
    };
  }
  // The sink goes first, as it points into this object; then the consent is removed, so later
  // tests do not inherit it.
  ~Events() {
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
  }
  std::vector<std::string> seen;
};

class ChapterExportSheetTest : public test::StudioFixture {
 protected:
  // Sets the state before the sheet is built, so its first face already comes from it. The state
  // belongs to the studio and not to the sheet: a second call also changes what an earlier sheet
  // reads. The sheet must be shown, since `shown` relies on real visibility.
  std::unique_ptr<ChapterExportSheet> sheetFor(std::optional<Export> state) {
    studio->library().setChapterExport(std::move(state));
    auto sheet = std::make_unique<ChapterExportSheet>(*studio, nullptr, [this](const std::vector<fs::path>& items) {
      revealed.push_back(items);
    });
    sheet->show();
    processPendingEvents();
    return sheet;
  }
  // Searches the whole tree below the sheet and gives null when no child has both this name and
  // this type.
  template <class T = QWidget>
  static T* part(QWidget* sheet, const char* name) {
    return sheet->findChild<T*>(name);
  }
  // A part that was never made and one that is hidden both count as not shown. `isVisible` also
  // needs every parent to be visible, so this answers false for all parts of a closed sheet.
  static bool shown(QWidget* sheet, const char* name) {
    auto* widget = part(sheet, name);
    return widget && widget->isVisible();
  }
  // One entry per reveal, each with the paths of that reveal; filled by the callback that
  // `sheetFor` passes in.
  std::vector<std::vector<fs::path>> revealed;
};

TEST_F(ChapterExportSheetTest, EachStateOfTheExportHasItsFace) {
  // In order: takes, media files, bytes, keyframes, videos. The summary line prints them in
  // another order, so distinct numbers expose a mix-up, and 418000000 bytes read as 418 MB in
  // decimal units.
  const NativeChapterExportSummary figures{12, 52, 418000000, 30, 10};
  const fs::path zip = "/tmp/exports/Chapter 1.zip";
  struct Case {
    const char* name;
    std::optional<Export> state;
    Face face;
    bool reveal;
    bool path;
    const char* close;
  };
  // A failure wins over figures: with both, the face is `failed`. Reveal needs an archive path and
  // figures, so a failure with figures still offers it and one without does not. The path label
  // needs the finished face as well. Without a path, a finished export shows neither.
  const std::vector<Case> cases{
      {"none", std::nullopt, Face::none, false, false, "Done"},
      {"working", Export{"e1", "Dune \u00b7 <b>One</b>", zip, std::nullopt, std::nullopt}, Face::working, false, false,
       "Hide"},
      {"finished", Export{"e1", "Dune \u00b7 <b>One</b>", zip, figures, std::nullopt}, Face::finished, true, true, "Done"},
      {"failed with figures", Export{"e1", "Dune", zip, figures, std::string("Chapter exceeds <the> limit.")},
       Face::failed, true, false, "Done"},
      {"failed", Export{"e1", "Dune", zip, std::nullopt, std::string("Chapter exceeds <the> limit.")}, Face::failed,
       false, false, "Done"},
      {"finished nowhere", Export{"e1", "Dune", std::nullopt, figures, std::nullopt}, Face::finished, false, false,
       "Done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sheet = sheetFor(c.state);
    EXPECT_EQ(sheet->face(), c.face);
    EXPECT_EQ(part<QLabel>(sheet.get(), "exportTitle")->text(), "Export Chapter ZIP");
    // The chapter's label depends on there being a state at all, whichever face it leads to.
    EXPECT_EQ(shown(sheet.get(), "exportChapter"), c.state.has_value());
    EXPECT_EQ(shown(sheet.get(), "exportWorking"), c.face == Face::working);
    EXPECT_EQ(shown(sheet.get(), "exportFinished"), c.face == Face::finished);
    EXPECT_EQ(shown(sheet.get(), "exportFailed"), c.face == Face::failed);
    EXPECT_EQ(shown(sheet.get(), ChapterExportSheet::revealID), c.reveal);
    EXPECT_EQ(shown(sheet.get(), "exportPath"), c.path);
    EXPECT_EQ(part<QPushButton>(sheet.get(), ChapterExportSheet::closeID)->text(), c.close);
    // With no state there is no chapter to compare with. The "<b>" in the sample labels must come
    // back literally.
    if (c.state) {
      // Labels and failures are data: shown as written, never as markup.
      EXPECT_EQ(part<QLabel>(sheet.get(), "exportChapter")->textFormat(), Qt::PlainText);
      EXPECT_EQ(part<QLabel>(sheet.get(), "exportChapter")->text().toStdString(), c.state->chapter);
    }
    if (c.face == Face::finished) {
      EXPECT_EQ(part<QLabel>(sheet.get(), "exportSummary")->text(),
                "12 takes \u00b7 30 keyframes \u00b7 10 videos \u00b7 52 media files \u00b7 418 MB");
      EXPECT_EQ(part<QLabel>(sheet.get(), "exportImportNote")->text(),
                "Import it with File \u2192 Import Chapter\u2026 in Vellumbright, or Import chapter ZIP in the web app. "
                "Render history and drafts are not included; each take keeps its primary video.");
    }
    if (c.face == Face::failed) {
      EXPECT_EQ(part<QLabel>(sheet.get(), "exportFailure")->text(), "Chapter exceeds <the> limit.");
      EXPECT_EQ(part<QLabel>(sheet.get(), "exportFailure")->textFormat(), Qt::PlainText);
    }
    if (c.path) {
      EXPECT_EQ(part<QLabel>(sheet.get(), "exportPath")->text().toStdString(), zip.string());
    }
  }
}

TEST_F(ChapterExportSheetTest, TheSheetFollowsTheStateAndReturnClosesEveryFace) {
  Events events;
  const fs::path zip = "/tmp/exports/Chapter 1.zip";
  auto sheet = sheetFor(Export{"e1", "Dune", zip, std::nullopt, std::nullopt});
  EXPECT_EQ(sheet->face(), Face::working);
  // A copy, changed and set again as a whole. The sheet already on screen has to move from working
  // to finished through this alone.
  auto state = *studio->library().chapterExport();
  state.summary = NativeChapterExportSummary{1, 2, 1000, 3, 4};
  studio->library().setChapterExport(state);
  processPendingEvents();
  EXPECT_EQ(sheet->face(), Face::finished);
  // The count and its noun are joined as they are, so one take reads "1 takes"; 1000 bytes read as
  // 1 KB.
  EXPECT_EQ(part<QLabel>(sheet.get(), "exportSummary")->text(),
            "1 takes \u00b7 3 keyframes \u00b7 4 videos \u00b7 2 media files \u00b7 1 KB");
  QTest::mouseClick(part<QPushButton>(sheet.get(), ChapterExportSheet::revealID), Qt::LeftButton);
  // One click gives one reveal of one path.
  EXPECT_EQ(revealed, (std::vector<std::vector<fs::path>>{{zip}}));

  // Working, failed and finished in turn. The first sheet stays open meanwhile and, not being
  // closed, adds no event of its own.
  for (auto face : {std::optional<Export>(Export{"e2", "Dune", zip, std::nullopt, std::nullopt}),
                    std::optional<Export>(Export{"e3", "Dune", zip, std::nullopt, std::string("No.")}),
                    std::optional<Export>(state)}) {
    auto shownSheet = sheetFor(face);
    // The key goes to the sheet itself and not to its button, so this tests the sheet's handling
    // of Return.
    QTest::keyClick(shownSheet.get(), Qt::Key_Return);
    processPendingEvents();
    EXPECT_FALSE(shownSheet->isVisible());
  }
  // One reveal and three closes, in that order. Closing is reported as "hide" on the same control
  // for all three faces, even where the button reads "Done".
  EXPECT_EQ(events.seen, (std::vector<std::string>{"show_in_finder c_7171c17d647d3ae7", "hide c_ac0698888f59b1c9",
                                                   "hide c_ac0698888f59b1c9", "hide c_ac0698888f59b1c9"}));
}

TEST_F(ChapterExportSheetTest, EscapeClosesAsTheCloseButtonDoesWithItsEvent) {
  Events events;
  auto sheet = sheetFor(Export{"e1", "Dune", "/tmp/exports/Chapter 1.zip", std::nullopt, std::nullopt});
  QTest::keyClick(sheet.get(), Qt::Key_Escape);
  processPendingEvents();
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(events.seen, (std::vector<std::string>{"hide c_ac0698888f59b1c9"}));
}

// ---- In the main window, over a real export

const char* const exported = "aaaaaaaa-0000-4000-8000-00000000e001";

class ChapterExportWindowTest : public test::MainWindowFixture {
 protected:
  // The old view is dropped before the restart and a new one is built on `*studio` after it, so no
  // view spans the change of library. The media files are in place before the engine starts. A
  // failed ASSERT in here keeps the test body from running.
  void SetUp() override {
    MainWindowFixture::SetUp();
    view.reset();
    restartOnNewLibrary([](NativeEngine& writer) { save(writer, test::exportableChapter(exported), 0); }, {exported});
    test::writeFile(mediaRoot() / exported / "media" / "source.wav", std::string(1000, 'w'));
    test::writeFile(mediaRoot() / exported / "media" / "v1.mp4", std::string(7000, 'v'));
    view = std::make_unique<StudioView>(*studio);
    view->show();
    ASSERT_TRUE(startEngine());
    ASSERT_TRUE(eventually([&] { return studio->chapters().size() == 1; }));
    studio->setSelectedChapterID(std::string(exported));
    ASSERT_TRUE(settled());
  }
  // Needs an answer in `panelAnswers` beforehand, since the click leads to the question where to
  // save. A failed ASSERT leaves this helper alone, and the calling test carries on to its next
  // check.
  void clickExport() {
    auto* button = view->toolbar()->findChild<QToolButton*>("c_510e11e3566f901e");
    ASSERT_TRUE(button && button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
  }
  // Looked up afresh on each call, because closing the sheet ends it and a kept pointer could
  // dangle. Null when no export sheet is presented.
  ChapterExportSheet* sheet() const {
    return qobject_cast<ChapterExportSheet*>(view->sheets().sheet(SheetBinding::chapterExport));
  }
};

TEST_F(ChapterExportWindowTest, ARealExportEndsOnItsFiguresAndRevealsTheArchive) {
  auto files = fileManager();
  // The reveal below is a real bus call to whoever owns the name, so the stub must own it first.
  ASSERT_TRUE(eventually([&] { return files->owner(); }));
  const fs::path zip = outside.path() / "Chapter 1.zip";
  panelAnswers.push_back(zip);
  clickExport();
  ASSERT_TRUE(eventually([&] { return sheet() && sheet()->face() == Face::finished; }));
  EXPECT_EQ(sheet()->windowModality(), Qt::WindowModal);
  // Both optionals may be dereferenced here because the finished face has been waited for.
  const auto summary = *studio->library().chapterExport()->summary;
  EXPECT_EQ(summary.takes, 2);
  // Matches the two media files that `SetUp` writes.
  EXPECT_EQ(summary.files, 2);
  EXPECT_EQ(sheet()->findChild<QLabel*>("exportSummary")->text().toStdString(), ChapterExportSheet::summaryLine(summary));
  EXPECT_TRUE(fs::exists(zip));

  QTest::mouseClick(sheet()->findChild<QPushButton*>(ChapterExportSheet::revealID), Qt::LeftButton);
  // The click sends the call; it arrives at the stub in a later turn of the event loop.
  ASSERT_TRUE(eventually([&] { return !files->shown.empty(); }));
  EXPECT_EQ(files->shown.front(), QStringList{QUrl::fromLocalFile(QString::fromStdString(zip.string())).toString()});

  QTest::mouseClick(sheet()->findChild<QPushButton*>(ChapterExportSheet::closeID), Qt::LeftButton);
  processPendingEvents();
  // Closing removes the sheet and also clears the export's state in the library.
  EXPECT_FALSE(sheet());
  EXPECT_FALSE(studio->library().chapterExport());
}

// Holds the export's pool until released, so the export is seen while it works.
struct PoolHold : QRunnable {
  // The pool deletes the runnable after `run`, so the test must not keep or free the pointer.
  explicit PoolHold(std::shared_future<void> release) : release(std::move(release)) { setAutoDelete(true); }
  // Blocks its pool thread until the promise is fulfilled. A promise destroyed unfulfilled also
  // ends the wait, so a test that returns early does not leave the thread stuck; `wait`, unlike
  // `get`, does not throw then.
  void run() override { release.wait(); }
  std::shared_future<void> release;
};

TEST_F(ChapterExportWindowTest, HidingWhileWorkingLeavesTheOutcomeToTheActivityList) {
  QThreadPool* pool = studio->pools().longJobs;
  const int threads = pool->maxThreadCount();
  // With one thread, the hold takes the only place and the export queues behind it. The hold must
  // therefore be started before the click, or the export could finish before its working face is
  // seen.
  pool->setMaxThreadCount(1);
  std::promise<void> release;
  pool->start(new PoolHold(release.get_future().share()));
  panelAnswers.push_back(outside.path() / "Hidden.zip");
  clickExport();
  ASSERT_TRUE(eventually([&] { return sheet() && sheet()->face() == Face::working; }));
  EXPECT_EQ(sheet()->findChild<QPushButton*>(ChapterExportSheet::closeID)->text(), "Hide");
  QTest::mouseClick(sheet()->findChild<QPushButton*>(ChapterExportSheet::closeID), Qt::LeftButton);
  processPendingEvents();
  // The state is gone although the job has not yet run; hiding does not cancel the export.
  EXPECT_FALSE(studio->library().chapterExport());
  EXPECT_FALSE(sheet());

  release.set_value();
  ASSERT_TRUE(settled());
  // The limit is put back after the export has settled, so the job runs under the single thread
  // throughout.
  pool->setMaxThreadCount(threads);
  // The line names the file without its folder.
  EXPECT_EQ(studio->activity().back(), "Chapter exported to Hidden.zip.");
  EXPECT_FALSE(studio->library().chapterExport()) << "the outcome finds no state to write into";
  EXPECT_FALSE(sheet());
}


// ---- As a new user tries it: the samples from the welcome card, a cast filter set and cleared,
// and the chapter exported and shown in the file manager.

class StudioJourneyTest : public test::MainWindowFixture {
 protected:
  // The key is removed before the base sets up, so the welcome card starts as on a first visit
  // even if an earlier test browsed the samples. Unlike the export window's fixture, this one does
  // not start the engine: the test does so by clicking.
  void SetUp() override {
    platform::UserDefaults::standard().remove("desktop.samples.browsed");
    MainWindowFixture::SetUp();
    view.reset();
    restartOnNewLibrary(
        [](NativeEngine& writer) {
          auto chapter = test::exportableChapter(exported);
          // Each inner list of name and value pairs becomes a JSON object, and the outer list an
          // array of two characters.
          chapter["characters"] = {{{"name", "Anna"}, {"description", "A sailor."}},
                                   {{"name", "Ben"}, {"description", "Her brother."}}};
          // Index 1 is take 2, the one take the filter by Anna is expected to leave.
          chapter["shots"][1]["role"] = "Anna";
          save(writer, chapter, 0);
        },
        {exported});
    test::writeFile(mediaRoot() / exported / "media" / "source.wav", std::string(1000, 'w'));
    test::writeFile(mediaRoot() / exported / "media" / "v1.mp4", std::string(7000, 'v'));
    view = std::make_unique<StudioView>(*studio);
    view->show();
    processPendingEvents();
  }
  // The keys are removed after the base has torn down, so a value written while it closes does not
  // survive into other tests.
  void TearDown() override {
    MainWindowFixture::TearDown();
    platform::UserDefaults::standard().remove("desktop.samples.browsed");
    platform::UserDefaults::standard().remove("desktop.samples.onboardingOffered");
  }
  // Goes past hidden widgets of the same name, where `findChild` could stop at one of them. Null
  // means that none is visible, which the test also uses to check that something has gone.
  template <class T = QWidget>
  T* find(const char* name) const {
    for (auto* widget : view->findChildren<T*>(name)) {
      if (widget->isVisible()) return widget;
    }
    return nullptr;
  }
};

TEST_F(StudioJourneyTest, SamplesFromTheWelcomeThenACastFilterThenTheChapterZip) {
  // The welcome card, before the engine runs.
  auto* samples = find<QPushButton>("c_5dd7c887140af792");
  ASSERT_TRUE(samples);
  ASSERT_TRUE(find("samplesFirstVisit"));
  QTest::mouseClick(samples, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return view->sheets().sheet(SheetBinding::presentingSamples) != nullptr; }));
  EXPECT_FALSE(find("samplesFirstVisit")) << "browsing the samples quietens the card";
  QTest::keyClick(view->sheets().sheet(SheetBinding::presentingSamples), Qt::Key_Escape);
  ASSERT_TRUE(eventually([&] { return !studio->presentingSamples(); }));

  // Start the engine and open the chapter.
  QTest::mouseClick(find<QPushButton>("c_33952cbe7f19f132"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return studio->isConnected() && studio->chapters().size() == 1; }));
  studio->setSelectedChapterID(std::string(exported));
  ASSERT_TRUE(settled());

  // Filter by Anna, who speaks in take 2.
  QPushButton* filterByCast = nullptr;
  // The button is looked up again on each pass, since it may be replaced or still disabled while
  // the chapter loads.
  ASSERT_TRUE(eventually([&] {
    filterByCast = find<QPushButton>("c_4ad68344fed750b4");
    return filterByCast && filterByCast->isEnabled();
  }));
  QTest::mouseClick(filterByCast, Qt::LeftButton);
  CastFilterSheet* sheet = nullptr;
  ASSERT_TRUE(eventually([&] {
    sheet = view->findChild<CastFilterSheet*>("castFilterSheet");
    return sheet && sheet->isVisible() && !sheet->loading();
  }));
  QCheckBox* anna = nullptr;
  // The row checkboxes share one object name, so the person is told by the "name" property.
  for (auto* box : sheet->findChildren<QCheckBox*>(CastFilterSheet::rowCheckboxID)) {
    if (box->property("name").toString() == "Anna") anna = box;
  }
  ASSERT_TRUE(anna);
  // Clicks near the left edge, on the box itself: a checkbox reacts on its indicator and text, so
  // the middle of a wide row could miss it.
  QTest::mouseClick(anna, Qt::LeftButton, {}, QPoint(8, anna->height() / 2));
  // Moves the test's timers past the pause before counting, with no real wait; the button becomes
  // usable once the count is in.
  timers->advance(CastFilterSheet::countPause);
  auto* confirm = sheet->findChild<QPushButton*>(CastFilterSheet::confirmID);
  ASSERT_TRUE(eventually([&] { return confirm->isEnabled(); }));
  EXPECT_EQ(confirm->text(), "Show 1 Take");
  QTest::mouseClick(confirm, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return find<QToolButton>("c_5c8983547a0df210") != nullptr; }));
  EXPECT_EQ(find<QToolButton>("c_5c8983547a0df210")->text(), "Anna");
  timers->advance(0.25);
  ASSERT_TRUE(eventually([&] { return find<QLabel>("takeCounts")->text() == "1 of 2 shown"; }));
  QTest::mouseClick(find<QToolButton>("c_8b57b202de324e79"), Qt::LeftButton);
  // The filter is dropped at once, while the counts follow after the timers advance.
  EXPECT_FALSE(studio->castFilter());
  timers->advance(0.25);
  ASSERT_TRUE(eventually([&] { return find<QLabel>("takeCounts")->text() == "All 2 takes"; }));

  // Export the chapter and show the archive.
  auto files = fileManager();
  ASSERT_TRUE(eventually([&] { return files->owner(); }));
  const fs::path zip = outside.path() / "Chapter 1.zip";
  panelAnswers.push_back(zip);
  auto* exportButton = view->toolbar()->findChild<QToolButton*>("c_510e11e3566f901e");
  QTest::mouseClick(exportButton, Qt::LeftButton);
  ChapterExportSheet* exportSheet = nullptr;
  ASSERT_TRUE(eventually([&] {
    exportSheet = qobject_cast<ChapterExportSheet*>(view->sheets().sheet(SheetBinding::chapterExport));
    // The message is put together only when the wait fails, and tells how far the export came.
    return exportSheet && exportSheet->face() == Face::finished;
  })) << studio->activity().back() << " working " << studio->working() << " panels " << shownPanels.size();
  QTest::mouseClick(exportSheet->findChild<QPushButton*>(ChapterExportSheet::revealID), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return !files->shown.empty(); }));
  EXPECT_EQ(files->shown.front(), QStringList{QUrl::fromLocalFile(QString::fromStdString(zip.string())).toString()});
  // Closes by Return where the window test clicks the button; the state has to be cleared in the
  // same way.
  QTest::keyClick(exportSheet, Qt::Key_Return);
  ASSERT_TRUE(eventually([&] { return !studio->library().chapterExport(); }));
  EXPECT_EQ(studio->activity().back(), "Chapter exported to Chapter 1.zip.");
}

}  // namespace
}  // namespace vb

#include "ChapterExportSheetTests.moc"
