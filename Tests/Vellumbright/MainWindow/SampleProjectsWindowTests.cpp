// The sample projects sheet as a new user meets it: presented by the main window with the engine
// stopped, against a loopback HTTPS host that the catalogue setting names.
#include <cstdlib>
#include <optional>
#include <string>

#include <QListView>
#include <QPushButton>
#include <QTreeWidget>
#include <nlohmann/json.hpp>

#include "../BookViews/SampleHost.hpp"
#include "MainWindowTestSupport.hpp"
#include "Vellumbright/BookViews/BookViewControls.hpp"
#include "Vellumbright/BookViews/SampleChapter.hpp"
#include "Vellumbright/BookViews/SampleProjectsSheet.hpp"
#include "Vellumbright/MainWindow/SheetPresenter.hpp"

namespace vb {
namespace {

using test::eventually;

class SampleProjectsWindowTest : public test::MainWindowFixture {
 protected:
  // The base SetUp() runs last, so the host, the catalogue file, the two defaults and TMPDIR are
  // in place before the main window fixture sets itself up.
  void SetUp() override {
    host = std::make_unique<test::SampleHost>(outside.path() / "tls");
    host->archive = test::SampleHost::exportedArchive(outside.path());
    const auto catalogue = outside.path() / "catalogue.json";
    test::writeFile(catalogue, nlohmann::json({{"page", "https://127.0.0.1/sample-projects/"},
                                               {"samples",
                                                {{{"id", "dune-chapter.zip"},
                                                  {"title", "Dune Sample"},
                                                  {"detail", "2 takes \u00b7 1 MB"},
                                                  {"url", host->url("/dune-chapter.zip")}}}}})
                                   .dump());
    auto& defaults = platform::UserDefaults::standard();
    defaults.set(SampleChapter::catalogueKey, catalogue.string());
    defaults.set(SampleChapter::authoritiesKey, host->authority().string());
    // Has to follow both set() calls, so that the reload can pick the new values up. TearDown()
    // reloads once more after removing them, so that later tests don't meet this catalogue.
    SampleChapter::reload();
    // The optional tells an unset TMPDIR from an empty one: TearDown() puts an empty value back as
    // it was, and unsets the variable only if there was none before.
    previousTemp = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    std::filesystem::create_directories(temporary());
    ::setenv("TMPDIR", temporary().c_str(), 1);
    test::MainWindowFixture::SetUp();
  }
  void TearDown() override {
    // The window goes down first, while the host still answers and TMPDIR still names the test's
    // own folder.
    test::MainWindowFixture::TearDown();
    host.reset();
    if (previousTemp) ::setenv("TMPDIR", previousTemp->c_str(), 1);
    else ::unsetenv("TMPDIR");
    auto& defaults = platform::UserDefaults::standard();
    defaults.remove(SampleChapter::catalogueKey);
    defaults.remove(SampleChapter::authoritiesKey);
    SampleChapter::reload();
  }
  std::filesystem::path temporary() const { return outside.path() / "tmp"; }

  std::unique_ptr<test::SampleHost> host;
  std::optional<std::string> previousTemp;
};

TEST_F(SampleProjectsWindowTest, TheSheetImportsWithTheEngineStartedForIt) {
  ASSERT_FALSE(studio->isRunning());
  // The sidebar's Add menu waits for the engine; the welcome and the first-run offer open the
  // sheet without it, through the same state.
  studio->setPresentingSamples(true);
  auto* sheet = qobject_cast<SampleProjectsSheet*>(view->sheets().sheet(SheetBinding::presentingSamples));
  ASSERT_TRUE(sheet);
  ASSERT_EQ(sheet->samples().size(), 1u);
  auto* install = sheet->findChild<QPushButton*>(sampleProjectsControls::downloadAndImport);
  ASSERT_TRUE(install->isEnabled());
  EXPECT_TRUE(sheet->findChild<QPushButton*>(sampleProjectsControls::startEngine)->isVisible());

  // Start Engine is on offer as well, but this click alone has to start the engine and then go on
  // to the download and the import.
  install->click();
  EXPECT_TRUE(studio->isRunning());
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  // The sheet's attempts to reach the engine run on the test's timers. Each poll moves them on by
  // one attempt, until the import is done and the sheet has taken itself down by clearing
  // presentingSamples.
  ASSERT_TRUE(eventually([&] {
    timers->advance(SampleProjectsSheet::engineAttemptSeconds);
    return !studio->presentingSamples();
  }));
  EXPECT_FALSE(view->sheets().sheet(SheetBinding::presentingSamples));
  ASSERT_TRUE(studio->isConnected());
  ASSERT_EQ(studio->chapters().size(), 1u);
  EXPECT_EQ(studio->selectedChapterID(), studio->chapters().front().id);
  EXPECT_TRUE(studio->sampleWalkthroughPending());
  ASSERT_TRUE(settled());
  auto* selected = view->sidebar()->list()->currentItem();
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->text(0).toStdString(), "Chapter 1");
  // TMPDIR points at this folder, so finding it empty shows that the import left no download or
  // half-unpacked archive behind there.
  EXPECT_TRUE(std::filesystem::is_empty(temporary()));
}

}  // namespace
}  // namespace vb
