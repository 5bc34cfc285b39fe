#include "Vellumbright/DesktopSettings/LocalLibraryView.hpp"

#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QTreeWidget>
#include <QCoro/QCoroSignal>

#include "SettingsTestSupport.hpp"
#include "VellumbrightCore/Services/KeyringFixture.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using test::eventually;

const char* const loopbackAddress = "mongodb://127.0.0.1:27017";

class LocalLibraryViewTest : public test::SettingsFixture {
 protected:
  LocalLibraryView* view() {
    if (!view_) view_ = openLocalLibrary();
    return view_;
  }
  QPushButton* startButton() { return in<QPushButton>(view(), LocalLibraryView::startID); }
  QPushButton* importButton() { return in<QPushButton>(view(), LocalLibraryView::importID); }
  QLineEdit* addressField() { return in<QLineEdit>(view(), LocalLibraryView::addressID); }
  QString messageLine() { return in<QLabel>(view(), "importMessage")->text(); }
  bool busyShown() { return in<QProgressBar>(view(), "importProgress")->isVisible(); }

  void typeAddress(const QString& address) {
    addressField()->setFocus();
    QTest::keyClick(addressField(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(addressField(), address);
  }

  // Every document of the library, by collection, as another reader sees it.
  std::map<std::string, std::vector<std::string>> contents() {
    std::map<std::string, std::vector<std::string>> all;
    auto engine = studio->session().engine();
    for (const char* name : {"native_books", "native_projects", "native_parts", "native_take_rows", "native_folders"}) {
      for (const auto& row : engine->find(name, Document::object())) all[name].push_back(row.dump());
      std::sort(all[name].begin(), all[name].end());
    }
    return all;
  }

  std::vector<std::string> bookTitles() const {
    std::vector<std::string> titles;
    for (const auto& book : studio->books()) titles.push_back(book.title);
    return titles;
  }

  LocalLibraryView* view_ = nullptr;
};

TEST_F(LocalLibraryViewTest, TheWindowNamesTheLibraryFileAndIsFixedInSize) {
  LocalLibraryView* library = view();
  ASSERT_TRUE(library);
  EXPECT_EQ(library->size(), QSize(680, 560));
  EXPECT_EQ(library->minimumSize(), library->maximumSize());
  EXPECT_EQ(library->window()->objectName(), "local-library");
  EXPECT_EQ(library->window()->windowTitle(), "Local Library");
  auto* path = in<QLabel>(library, "libraryFile");
  EXPECT_EQ(path->text().toStdString(), libraryFile().string());
  EXPECT_EQ(path->textFormat(), Qt::PlainText);
  EXPECT_TRUE(path->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(addressField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(addressField()->text(), loopbackAddress);
  EXPECT_EQ(messageLine(), "");
  EXPECT_FALSE(busyShown());
  bool computer = false;
  for (auto* label : library->findChildren<QLabel*>()) {
    if (label->text().startsWith("Vellumbright stores your library directly on this computer.")) computer = true;
  }
  EXPECT_TRUE(computer);
}

TEST_F(LocalLibraryViewTest, StartEngineRecordsItsEventAndOpensTheNamedLibrary) {
  // The name as the Engine & Storage tab stored it; the engine accepts names of this form.
  platform::UserDefaults::standard().set(WindowRegistry::databaseKey, std::string("vellumbright_desktop_two"));
  events.clear();
  click(startButton());
  ASSERT_EQ(names(), std::vector<std::string>{"start_engine"});
  EXPECT_EQ(events[0].text("view_name"), "local_library_view");
  EXPECT_EQ(events[0].text("control_id"), "c_e5d467b06457be5b");
  ASSERT_TRUE(eventually([&] { return studio->isConnected() || studio->error(); })) << studio->session().status();
  ASSERT_TRUE(studio->isConnected()) << studio->error().value_or("");
  EXPECT_EQ(studio->session().activeDatabase(), "vellumbright_desktop_two");
  EXPECT_TRUE(fs::exists(mediaRoot() / "Library" / "vellumbright_desktop_two.sqlite3"));
}

// The two buttons over the studio's states: Start Engine only while nothing runs, moves or
// imports; the import only on a connected library that nothing else is working on.
TEST_F(LocalLibraryViewTest, TheButtonsFollowTheStudiosState) {
  QTimer gate;
  gate.setSingleShot(true);
  view()->setImporter([&gate](std::string) -> QCoro::Task<std::int64_t> {
    co_await qCoro(&gate, &QTimer::timeout);
    co_return 0;
  });
  struct Case {
    const char* state;
    std::function<void()> enter;
    bool start;
    bool import;
    std::function<void()> leave;
  };
  const std::vector<Case> cases{
      {"stopped", [] {}, true, false, [] {}},
      {"relocating", [&] { studio->setRelocatingMedia(true); }, false, false, [&] { studio->setRelocatingMedia(false); }},
      {"starting", [&] { click(startButton()); }, false, false, [] {}},
      {"connected", [&] { ASSERT_TRUE(eventually([&] { return studio->isConnected(); })); }, false, true, [] {}},
      {"working", [&] { studio->setWorking(true); }, false, false, [&] { studio->setWorking(false); }},
      {"importing", [&] { click(importButton()); }, false, false,
       [&] {
         gate.start(0);
         ASSERT_TRUE(eventually([&] { return !view()->importing(); }));
       }},
      {"connected again", [] {}, false, true, [] {}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.state);
    item.enter();
    EXPECT_EQ(startButton()->isEnabled(), item.start);
    EXPECT_EQ(importButton()->isEnabled(), item.import);
    item.leave();
  }
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  EXPECT_TRUE(startButton()->isEnabled());
  EXPECT_FALSE(importButton()->isEnabled());
}

TEST_F(LocalLibraryViewTest, AnAddressOfAnotherKindFailsInOneSentenceAndLeavesTheLibraryAsItWas) {
  click(startButton());
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  ASSERT_TRUE(eventually([&] { return !studio->busy(); }));
  // Once a reload of the studio's own has listed the library, a book is written behind the
  // studio's back: only another reload would list it.
  createBook(*studio->session().engine(), "Listed");
  bool reloaded = false;
  [](StudioModel& model, bool& done) -> QCoro::Task<> {
    co_await model.session().refresh();
    done = true;
  }(*studio, reloaded);
  ASSERT_TRUE(eventually([&] { return reloaded; }));
  ASSERT_EQ(bookTitles(), std::vector<std::string>{"Listed"});
  createBook(*studio->session().engine(), "Written Elsewhere");
  const auto before = contents();
  typeAddress("http://127.0.0.1:27017");
  EXPECT_EQ(view()->legacyURI(), "http://127.0.0.1:27017");
  events.clear();

  click(importButton());
  EXPECT_EQ(names(), std::vector<std::string>{"import_chapter"});
  EXPECT_EQ(events[0].text("view_name"), "local_library_view");
  EXPECT_EQ(events[0].text("control_id"), "c_306ee7fe5ed51207");
  EXPECT_EQ(messageLine(), "Importing previous library\u2026");
  EXPECT_TRUE(busyShown());
  EXPECT_FALSE(importButton()->isEnabled());
  EXPECT_FALSE(startButton()->isEnabled());
  ASSERT_TRUE(eventually([&] { return !view()->importing(); }));
  EXPECT_EQ(messageLine(),
            "Import failed: Migration requires the previous local Mac MongoDB address. The original library is "
            "unchanged.");
  EXPECT_FALSE(busyShown());
  EXPECT_TRUE(importButton()->isEnabled());
  EXPECT_FALSE(studio->working());
  test::processPendingEvents();
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(bookTitles(), std::vector<std::string>{"Listed"});  // no reload was made
}

TEST_F(LocalLibraryViewTest, AnImportReportsItsChaptersAndTheSidebarListsTheBooksAfterTheReload) {
  auto* main = qobject_cast<StudioView*>(registry->open("studio"));
  ASSERT_TRUE(main);
  click(startButton());
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  ASSERT_TRUE(eventually([&] { return !studio->busy(); }));
  std::string received;
  view()->setImporter([this, &received](std::string uri) -> QCoro::Task<std::int64_t> {
    received = uri;
    // The earlier library's books arrive in this one.
    createBook(*studio->session().engine(), "The Lighthouse");
    co_return 12;
  });
  click(importButton());
  ASSERT_TRUE(eventually([&] { return !view()->importing(); }));
  EXPECT_EQ(received, loopbackAddress);
  EXPECT_EQ(messageLine(), "Imported 12 chapters into SQLite. MongoDB is no longer needed for this library.");
  EXPECT_EQ(bookTitles(), std::vector<std::string>{"The Lighthouse"});
  auto* list = main->sidebar()->list();
  bool listed = false;
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    if (list->topLevelItem(i)->text(0) == "The Lighthouse") listed = true;
  }
  EXPECT_TRUE(listed);
}

TEST_F(LocalLibraryViewTest, ClosingTheWindowLetsTheImportAndItsReloadFinish) {
  click(startButton());
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  ASSERT_TRUE(eventually([&] { return !studio->busy(); }));
  QTimer gate;
  gate.setSingleShot(true);
  view()->setImporter([this, &gate](std::string) -> QCoro::Task<std::int64_t> {
    studio->setWorking(true);
    co_await qCoro(&gate, &QTimer::timeout);
    createBook(*studio->session().engine(), "The Lighthouse");
    studio->setWorking(false);
    co_return 3;
  });
  click(importButton());
  QPointer<QWidget> window = view()->window();
  window->close();
  ASSERT_TRUE(eventually([&] { return window.isNull(); }));
  view_ = nullptr;
  gate.start(0);
  ASSERT_TRUE(eventually([&] { return bookTitles() == std::vector<std::string>{"The Lighthouse"}; }));
  EXPECT_FALSE(studio->working());
  // The next opening starts afresh.
  EXPECT_EQ(messageLine(), "");
  EXPECT_TRUE(importButton()->isEnabled());
}

TEST_F(LocalLibraryViewTest, FailureLinesEndInOneFullStop) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Start the SQLite engine first.", "Import failed: Start the SQLite engine first. The original library is unchanged."},
      {"Previous library has an invalid chapter", "Import failed: Previous library has an invalid chapter. The original library is unchanged."},
      {"", "Import failed: . The original library is unchanged."},
  };
  for (const auto& [failure, line] : cases) {
    SCOPED_TRACE(failure);
    EXPECT_EQ(LocalLibraryView::failureLine(failure), line);
  }
}

TEST_F(LocalLibraryViewTest, TheAddressEditIsReportedWithoutTheAddress) {
  auto clock = std::make_shared<ManualSessionTimers>();
  VellumbrightAnalytics::editTimers = clock;
  view();
  events.clear();
  typeAddress("mongodb://vellum:hunter2@127.0.0.1:27017");
  EXPECT_EQ(view()->legacyURI(), "mongodb://vellum:hunter2@127.0.0.1:27017");
  clock->advance(0.8);
  test::processPendingEvents();
  ASSERT_EQ(names(), std::vector<std::string>{"edit_mongodb"});
  EXPECT_EQ(events[0].text("control_id"), "c_9bd96d2c264faf83");
  EXPECT_EQ(events[0].text("control_type"), "secure_field");
  for (const auto& [name, value] : events[0].parameters) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      EXPECT_EQ(text->find("hunter2"), std::string::npos) << name;
    }
  }
}

// The address kept from before, looked up in the real keyring each time the window shows.
class LocalLibraryAddressTest : public test::KeyringTest {
 protected:
  void SetUp() override {
    test::KeyringTest::SetUp();
    if (IsSkipped()) return;
    platform::UserDefaults::standard().remove(LocalLibraryView::addressKey);
    StudioEnvironment environment;
    environment.timers = std::make_shared<ManualSessionTimers>();
    environment.defaultMediaDirectory = [root = folder.path()] { return root.string(); };
    studio = std::make_unique<StudioModel>(environment);
    registry = std::make_unique<WindowRegistry>(*studio);
  }
  void TearDown() override {
    view.reset();
    registry.reset();
    studio.reset();
    platform::UserDefaults::standard().remove(LocalLibraryView::addressKey);
    test::KeyringTest::TearDown();
  }

  QString shownAddress() {
    if (!view) view = std::make_unique<LocalLibraryView>(*studio, *registry);
    view->hide();
    view->show();
    return view->findChild<QLineEdit*>(LocalLibraryView::addressID)->text();
  }

  test::TempDir folder;
  std::unique_ptr<StudioModel> studio;
  std::unique_ptr<WindowRegistry> registry;
  std::unique_ptr<LocalLibraryView> view;
};

TEST_F(LocalLibraryAddressTest, NothingStoredGivesTheLoopbackAddress) {
  EXPECT_EQ(shownAddress(), loopbackAddress);
  EXPECT_EQ(view->legacyURI(), loopbackAddress);
}

TEST_F(LocalLibraryAddressTest, TheKeyringItemWinsOverTheSetting) {
  platform::UserDefaults::standard().set(LocalLibraryView::addressKey, std::string("mongodb://localhost:27018"));
  NativeSecrets::save("mongodb://vellum:hunter2@127.0.0.1:27019", "mongodb");
  EXPECT_EQ(shownAddress(), "mongodb://vellum:hunter2@127.0.0.1:27019");
  EXPECT_EQ(view->legacyURI(), "mongodb://vellum:hunter2@127.0.0.1:27019");
}

TEST_F(LocalLibraryAddressTest, TheSettingIsReadAgainEachTimeTheWindowShows) {
  EXPECT_EQ(shownAddress(), loopbackAddress);
  // Typed text lasts while nothing is stored.
  auto* field = view->findChild<QLineEdit*>(LocalLibraryView::addressID);
  field->setFocus();
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(field, "mongodb://[::1]:27017");
  EXPECT_EQ(shownAddress(), "mongodb://[::1]:27017");
  platform::UserDefaults::standard().set(LocalLibraryView::addressKey, std::string("mongodb://localhost:27018"));
  EXPECT_EQ(shownAddress(), "mongodb://localhost:27018");
  EXPECT_EQ(view->legacyURI(), "mongodb://localhost:27018");
}

}  // namespace
}  // namespace vb
