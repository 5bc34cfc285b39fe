/*
 * These tests drive the sample projects sheet through its own buttons, against a real engine and a
 * loopback TLS host that serves an exported chapter archive. An install waits for the engine if
 * need be, downloads into a folder under TMPDIR, imports the archive, selects the chapter and
 * closes the sheet. Failures and cancels leave the sheet open for another try, unless code closed
 * it, and in both cases the temporary folder must end up empty. The host can hold a transfer at
 * its midpoint, which gives the tests a steady state to inspect or cancel. User defaults and
 * TMPDIR belong to the whole process, so the fixture resets what it changes.
 */
#include "Vellumbright/BookViews/SampleProjectsSheet.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "../UrlOpener.hpp"
#include "BookViewTestSupport.hpp"
#include "TestSupport/ArchiveLibrary.hpp"
#include "SampleHost.hpp"
#include "Vellumbright/BookViews/BookViewControls.hpp"
#include "Vellumbright/BookViews/SampleChapter.hpp"
#include "Vellumbright/StudioModel/SessionController.hpp"
#include "VellumbrightCore/Archives/ChapterExport.hpp"

namespace vb::test {
namespace {

namespace ids = sampleProjectsControls;
constexpr const char* notDownloaded = "The sample could not be downloaded. Try again or use Download ZIP.";
constexpr const char* failedStatus = "Import did not finish. You can try again.";
constexpr const char* canceledStatus = "Download canceled. You can try again.";

// Owns the host and the sheet for one test. The temporary folder doubles as a leak detector:
// whatever a download leaves behind shows up in temporaryEmpty().
class SampleProjectsSheetTest : public BookViewFixture {
 protected:
  void SetUp() override {
    BookViewFixture::SetUp();
    host = std::make_unique<SampleHost>(folder.path() / "tls");
    // The host's handlers read this string while serving, so it is filled before any sheet can
    // send a request and not changed afterwards.
    host->archive = SampleHost::exportedArchive(folder.path());
    // Downloads go under the temporary folder: this test's own, so what is left there shows.
    previousTemp = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    // The folder must exist before TMPDIR names it, since the variable creates nothing and
    // temporaryEmpty() throws on a missing path.
    fs::create_directories(temporary());
    ::setenv("TMPDIR", temporary().c_str(), 1);
    // The host's certificate comes from a test authority that the system does not know. This
    // setting names that authority's file, so the https download can verify the loopback server.
    platform::UserDefaults::standard().set(SampleChapter::authoritiesKey, host->authority().string());
    // Removed so that a value left by an earlier run cannot satisfy the checks that opening the
    // sheet sets both flags.
    for (const char* key : {SampleProjectsSheet::browsedKey, SampleProjectsSheet::onboardingOfferedKey})
      platform::UserDefaults::standard().remove(key);
  }
  void TearDown() override {
    // The sheet goes first because it may still have a transfer open to the host. Destroying the
    // host then releases a held handler and joins the server thread.
    sheet.reset();
    host.reset();
    // A variable that was unset before must be unset again; an empty TMPDIR would not be the same
    // thing.
    if (previousTemp) ::setenv("TMPDIR", previousTemp->c_str(), 1);
    else ::unsetenv("TMPDIR");
    platform::UserDefaults::standard().remove(SampleChapter::authoritiesKey);
    BookViewFixture::TearDown();
  }

  fs::path temporary() const { return folder.path() / "tmp"; }
  bool temporaryEmpty() const { return fs::is_empty(temporary()); }

  // The id stays the same for whichever path is asked for, so the failure tests differ from the
  // working one in the address alone.
  SampleChapter sample(const std::string& path = "/dune-chapter.zip") const {
    return {"dune-chapter.zip", "Dune Sample", "2 takes \u00b7 1 MB", host->url(path)};
  }

  // nullopt becomes an empty std::function, which is how the sheet is told that it has no way to
  // start the engine. A second call in the same test replaces the earlier sheet, so the loops
  // below get a fresh one per case.
  void open(std::optional<std::function<void()>> start, std::vector<SampleChapter> samples) {
    std::function<void()> action = start ? *start : std::function<void()>();
    sheet = std::make_unique<SampleProjectsSheet>(*studio, action, nullptr, std::move(samples));
    sheet->show();
    processPendingEvents();
  }

  // Looks a child up by object name and type. The result is null if no such widget exists, and
  // callers dereference it directly, so a renamed control crashes the test instead of failing an
  // expectation.
  template <class T = QPushButton>
  T* control(const char* id) const {
    return sheet->findChild<T*>(id);
  }
  QPushButton* install() const { return control(ids::downloadAndImport); }
  QProgressBar* bar() const { return sheet->findChild<QProgressBar*>("sampleProgress"); }

  std::unique_ptr<SampleHost> host;
  std::unique_ptr<SampleProjectsSheet> sheet;
  std::optional<std::string> previousTemp;
};

TEST_F(SampleProjectsSheetTest, DownloadAndImportFollowsTheTransferThenImportsSelectsAndCloses) {
  ASSERT_TRUE(startEngine());
  // Must be set before the click: the host checks the flag when the transfer reaches the midpoint,
  // and a small loopback download could be over before a later change.
  host->holdHalfway = true;
  open([] {}, {sample()});
  // SetUp removed both flags, so showing the sheet is enough to record them; no button has been
  // pressed yet.
  EXPECT_TRUE(platform::UserDefaults::standard().boolean(SampleProjectsSheet::browsedKey).value_or(false));
  EXPECT_TRUE(platform::UserDefaults::standard().boolean(SampleProjectsSheet::onboardingOfferedKey).value_or(false));
  EXPECT_EQ(sheet->status(), "Choose a chapter to explore.");

  // What the sheet shows whenever the studio changes, from the import's start on.
  struct Seen {
    std::string status;
    int minimum, maximum;
    bool cancelShown;
  };
  // The import phase is too short to poll for reliably, so its states are collected from the
  // studio's change signal and examined once the sheet has closed.
  std::vector<Seen> seen;
  // The sheet is the context object, so Qt drops the connection when the sheet is destroyed and
  // the lambda cannot reach a dead widget.
  QObject::connect(studio.get(), &StudioModel::changed, sheet.get(), [&] {
    seen.push_back({sheet->status(), bar()->minimum(), bar()->maximum(), control(ids::cancelDownload)->isVisible()});
  });

  install()->click();
  // The host cuts its pieces to end exactly at archive.size() / 2 and then waits. Progress
  // therefore comes to rest at that share, which is why the next line can compare it for equality.
  ASSERT_TRUE(eventually([&] { return sheet->progress() >= host->halfway(); }));
  EXPECT_DOUBLE_EQ(sheet->progress(), host->halfway());
  EXPECT_EQ(sheet->status(), "Downloading Dune Sample\u2026");
  EXPECT_EQ(sheet->findChild<QLabel*>("sampleStatus")->accessibleName(),
            "Sample project status: Downloading Dune Sample\u2026");
  EXPECT_TRUE(bar()->isVisible());
  // The bar counts in thousandths: a share of 0.5 shows as 500. For an odd archive size the share
  // is a hair below a half and still has to round to 500.
  EXPECT_EQ(bar()->value(), 500);
  EXPECT_TRUE(control(ids::cancelDownload)->isVisible());
  EXPECT_FALSE(control(ids::done)->isEnabled());
  EXPECT_FALSE(install()->isEnabled());
  EXPECT_FALSE(control<QCheckBox>(ids::walkthrough)->isEnabled());
  // Refused while the install runs: Escape and the close button.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // sendEvent delivers the key at once, so the visibility check below already sees its effect.
  QApplication::sendEvent(sheet.get(), &escape);
  EXPECT_FALSE(sheet->close());
  EXPECT_TRUE(sheet->isVisible());
  // The single entry is the folder of the running download. It also shows that the download really
  // goes under TMPDIR, without which the later emptiness checks would prove nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(temporary()), fs::directory_iterator()), 1);

  host->release();
  ASSERT_TRUE(eventually([&] { return !sheet->isVisible(); }));
  EXPECT_EQ(sheet->result(), QDialog::Accepted);
  EXPECT_EQ(sheet->status(), "Dune Sample imported.");
  // Without this flag the loop would pass without checking anything if no import state had been
  // recorded.
  bool importingSeen = false;
  for (const auto& state : seen) {
    if (state.status != "Importing Dune Sample\u2026") continue;
    importingSeen = true;
    // A range of 0 to 0 is how QProgressBar shows a busy indicator. The import reports no share of
    // its own, and it can no longer be canceled.
    EXPECT_EQ(state.minimum, 0);
    EXPECT_EQ(state.maximum, 0);  // indeterminate
    EXPECT_FALSE(state.cancelShown);
  }
  EXPECT_TRUE(importingSeen);

  ASSERT_EQ(studio->chapters().size(), 1u);
  EXPECT_EQ(studio->selectedChapterID(), studio->chapters().front().id);
  // back() demands that this is the last activity line, so nothing may be logged after the
  // import's own message.
  EXPECT_EQ(studio->activity().back(), "Chapter imported. Existing render jobs will not run automatically.");
  EXPECT_EQ(activityLines("Importing dune-chapter.zip\u2026"), 1u);
  EXPECT_TRUE(studio->sampleWalkthroughPending());
  EXPECT_TRUE(temporaryEmpty());
  EXPECT_EQ(count("open_import_chapter_dialog", ids::downloadAndImport), 1u);
}

TEST_F(SampleProjectsSheetTest, WithTheSwitchOffNoTourIsAskedFor) {
  ASSERT_TRUE(startEngine());
  // Set beforehand so that the final false proves the import cleared the flag, not merely that it
  // left a default alone.
  studio->setSampleWalkthroughPending(true);
  open([] {}, {sample()});
  // The box starts checked, so one click turns the tour off.
  control<QCheckBox>(ids::walkthrough)->click();
  EXPECT_FALSE(sheet->tourAfterImport());
  EXPECT_EQ(count("use_walkthrough", ids::walkthrough), 1u);
  install()->click();
  ASSERT_TRUE(eventually([&] { return !sheet->isVisible(); }));
  EXPECT_EQ(studio->chapters().size(), 1u);
  EXPECT_FALSE(studio->sampleWalkthroughPending());
  EXPECT_TRUE(temporaryEmpty());
}

TEST_F(SampleProjectsSheetTest, AStoppedEngineIsStartedOnceAndWaitedFor) {
  int calls = 0;
  // The action counts its calls and really starts the engine, so the test can tell a single start
  // from one repeated at each attempt.
  open([&] {
    ++calls;
    studio->session().start("vellumbright_desktop");
  },
       {sample()});
  EXPECT_TRUE(control(ids::startEngine)->isVisible());
  EXPECT_TRUE(sheet->findChild<QLabel*>("sampleEngineNote")->isVisible());
  // A stopped engine does not disable the install button as long as there is a start action; the
  // install will start the engine itself.
  ASSERT_TRUE(install()->isEnabled());
  install()->click();
  EXPECT_EQ(sheet->status(), "Starting the engine for your sample\u2026");
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  EXPECT_FALSE(control(ids::startEngine)->isVisible());
  // The wait notices the engine at its next attempt.
  ASSERT_TRUE(eventually([&] {
    // The install looks for the engine at intervals on the test's timers. Advancing one interval
    // per poll lets it retry without real waiting, while eventually() gives the engine and the
    // download time to work.
    timers->advance(SampleProjectsSheet::engineAttemptSeconds);
    return !sheet->isVisible();
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(studio->chapters().size(), 1u);
  EXPECT_FALSE(sheet->error());
}

TEST_F(SampleProjectsSheetTest, StartEngineRecordsItsEventAndStartsTheEngine) {
  int calls = 0;
  // This action starts nothing, so the sheet stays in its stopped state and the click's own
  // effects can be checked alone.
  open([&] { ++calls; }, {sample()});
  control(ids::startEngine)->click();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(count("start_engine", ids::startEngine), 1u);
  control(ids::done)->click();
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(count("done", ids::done), 1u);
}

TEST_F(SampleProjectsSheetTest, AnEngineAlreadyStartingIsNotStartedAgain) {
  int calls = 0;
  open([&] { ++calls; }, {sample()});
  // Started through the session and not the sheet, after the sheet is open, so the sheet has to
  // learn of it from the studio.
  studio->session().start("vellumbright_desktop");
  // These two lines pin the state the test is about: the process runs but is not connected yet. A
  // stopped or a ready engine would take another path.
  ASSERT_TRUE(studio->isRunning());
  ASSERT_FALSE(studio->isConnected());
  EXPECT_EQ(control(ids::startEngine)->text(), "Starting Engine\u2026");
  EXPECT_FALSE(control(ids::startEngine)->isEnabled());
  install()->click();
  EXPECT_EQ(sheet->status(), "Starting the engine for your sample\u2026");
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  ASSERT_TRUE(eventually([&] {
    timers->advance(SampleProjectsSheet::engineAttemptSeconds);
    return !sheet->isVisible();
  }));
  // The start action was available throughout, and the install still waited for the running start
  // instead of calling it.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(studio->chapters().size(), 1u);
}

TEST_F(SampleProjectsSheetTest, AStartThatEndsWithoutAnEngineFailsWithTheStudiosErrorOrOurs) {
  struct Case {
    std::optional<std::string> studioError;
    std::string shown;
  };
  for (const auto& item : std::vector<Case>{{"The library could not be opened.", "The library could not be opened."},
                                            {std::nullopt, "The engine did not start. Check Settings and try again."}}) {
    SCOPED_TRACE(item.shown);
    // The studio outlives both cases, so the first one's error would otherwise still be there when
    // the second expects the sheet's own wording.
    studio->setError(std::nullopt);
    int calls = 0;
    // The action returns without an engine running, as a failed start does. When it leaves an
    // error in the studio the sheet repeats that text; with none it falls back to its own.
    open([&] {
      ++calls;
      studio->setError(item.studioError);
    },
         {sample()});
    install()->click();
    ASSERT_TRUE(eventually([&] {
      timers->advance(SampleProjectsSheet::engineAttemptSeconds);
      return !sheet->taskRunning();
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(sheet->error(), item.shown);
    EXPECT_EQ(sheet->status(), failedStatus);
    EXPECT_TRUE(sheet->findChild<QLabel*>("sampleError")->isVisible());
    EXPECT_TRUE(sheet->isVisible());
    // A failure must leave the sheet usable: the button is enabled again, so the same sheet can
    // retry.
    EXPECT_TRUE(install()->isEnabled());
    EXPECT_TRUE(temporaryEmpty());
  }
}

TEST_F(SampleProjectsSheetTest, WithoutAStartActionImportWaitsForTheEngine) {
  // With no start action the sheet cannot bring the engine up, so the button is disabled until
  // there is one, unlike the stopped-engine test above, where it stays enabled.
  open(std::nullopt, {sample()});
  EXPECT_FALSE(install()->isEnabled());
  EXPECT_FALSE(control(ids::startEngine)->isVisible());
  EXPECT_TRUE(sheet->findChild<QLabel*>("sampleEngineNote")->isVisible());
  // Download ZIP needs no engine and opens the archive's address in the browser.
  UrlOpener opener;
  EXPECT_TRUE(control(ids::downloadZIP)->isEnabled());
  control(ids::downloadZIP)->click();
  EXPECT_EQ(opener.opened, std::vector<QString>{QString::fromStdString(sample().url)});
  EXPECT_EQ(count("open_download_dialog", ids::downloadZIP), 1u);
}

TEST_F(SampleProjectsSheetTest, AMissingArchiveOrARedirectToPlainHttpIsRefused) {
  ASSERT_TRUE(startEngine());
  // The first path answers 404. The second answers 302 from the TLS host to a plain http server
  // that does hold a good archive, so following it would have succeeded.
  for (const char* path : {"/missing.zip", "/moved.zip"}) {
    SCOPED_TRACE(path);
    open([] {}, {sample(path)});
    install()->click();
    ASSERT_TRUE(eventually([&] { return !sheet->taskRunning(); }));
    EXPECT_EQ(sheet->error(), notDownloaded);
    EXPECT_EQ(sheet->status(), failedStatus);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(temporaryEmpty());
  }
  // The sheet's error alone could also come from an archive fetched and then thrown away. A count
  // of zero shows that no request reached the plain server.
  EXPECT_EQ(host->plainRequests, 0);
  EXPECT_TRUE(studio->chapters().empty());
}

TEST_F(SampleProjectsSheetTest, CancelDownloadStopsTheTransferAndLeavesNothing) {
  ASSERT_TRUE(startEngine());
  host->holdHalfway = true;
  open([] {}, {sample()});
  install()->click();
  ASSERT_TRUE(eventually([&] { return sheet->progress() >= host->halfway(); }));
  // The host's handler is still blocked at the midpoint and sends nothing more, so the cancel has
  // to end the transfer from the client's side without waiting for data.
  control(ids::cancelDownload)->click();
  ASSERT_TRUE(eventually([&] { return !sheet->taskRunning(); }));
  EXPECT_EQ(sheet->status(), canceledStatus);
  // A cancel is the user's choice, not a failure: the status line tells of it, and the error stays
  // empty and hidden.
  EXPECT_FALSE(sheet->error());
  EXPECT_FALSE(sheet->findChild<QLabel*>("sampleError")->isVisible());
  EXPECT_TRUE(control(ids::done)->isEnabled());
  EXPECT_TRUE(control<QCheckBox>(ids::walkthrough)->isEnabled());
  EXPECT_TRUE(install()->isEnabled());
  EXPECT_FALSE(bar()->isVisible());
  EXPECT_FALSE(control(ids::cancelDownload)->isVisible());
  EXPECT_TRUE(temporaryEmpty());
  EXPECT_TRUE(studio->chapters().empty());
  EXPECT_EQ(count("cancel", ids::cancelDownload), 1u);
}

// The main window closing the sheet by code (its value cleared) ends the install the same way.
TEST_F(SampleProjectsSheetTest, ClosingTheSheetByCodeCancelsTheInstall) {
  ASSERT_TRUE(startEngine());
  host->holdHalfway = true;
  open([] {}, {sample()});
  install()->click();
  ASSERT_TRUE(eventually([&] { return sheet->progress() >= host->halfway(); }));
  // done() bypasses the refusal that close() and Escape meet during an install, so the sheet hides
  // at once while the task still has to wind down. That is why the next wait is for the task and
  // not for visibility.
  sheet->done(QDialog::Rejected);
  EXPECT_FALSE(sheet->isVisible());
  ASSERT_TRUE(eventually([&] { return !sheet->taskRunning(); }));
  EXPECT_EQ(sheet->status(), canceledStatus);
  EXPECT_TRUE(temporaryEmpty());
  EXPECT_TRUE(studio->chapters().empty());
}

TEST_F(SampleProjectsSheetTest, TheRowsComeFromTheCatalogueTheSettingNames) {
  const fs::path file = folder.path() / "catalogue.json";
  // The second entry has a good address but an id that climbs out of its folder, so a sheet with
  // one row shows that the file passed through the same filter as any catalogue.
  writeFile(file, nlohmann::json({{"page", "https://127.0.0.1:9/sample-projects/"},
                                  {"samples",
                                   {{{"id", "dune-chapter.zip"}, {"title", "Dune Sample"}, {"detail", "2 takes"},
                                     {"url", sample().url}},
                                    {{"id", "../escape.zip"}, {"title", "Bad"}, {"detail", ""}, {"url", sample().url}}}}})
                      .dump());
  platform::UserDefaults::standard().set(SampleChapter::catalogueKey, file.string());
  // Changing the setting is not enough: reload() has the catalogue read again from the file it now
  // names.
  SampleChapter::reload();
  // No sample list is passed here, unlike in open(), so the sheet takes its rows from the current
  // catalogue.
  sheet = std::make_unique<SampleProjectsSheet>(*studio, [] {});
  // Undone before the first ASSERT, which could leave the test early and let the catalogue reach
  // later tests. The checks below still see the test's rows and page, so the sheet keeps what it
  // was built with.
  platform::UserDefaults::standard().remove(SampleChapter::catalogueKey);
  SampleChapter::reload();
  ASSERT_EQ(sheet->samples().size(), 1u);
  EXPECT_EQ(sheet->samples().front().title, "Dune Sample");
  EXPECT_EQ(sheet->findChildren<QPushButton*>(ids::downloadAndImport).size(), 1);
  UrlOpener opener;
  control(ids::samplesPage)->click();
  EXPECT_EQ(opener.opened, std::vector<QString>{"https://127.0.0.1:9/sample-projects/"});
  EXPECT_EQ(count("open_download_dialog", ids::samplesPage), 1u);
}

}  // namespace
}  // namespace vb::test
