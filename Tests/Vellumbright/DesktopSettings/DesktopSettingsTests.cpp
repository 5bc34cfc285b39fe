/*
 * Opens the settings window on a test studio and checks its tabs, its engine and storage controls,
 * its error text and the windows its buttons lead to. The fixture replaces the file chooser with
 * one that answers from panelAnswer, and tests clear the recorded events before the step they
 * measure. Background changes, such as an engine starting or a media copy ending, are awaited with
 * eventually. What must hold as soon as a call returns is checked without waiting, so adding a
 * wait there would weaken the test.
 */
#include "Vellumbright/DesktopSettings/DesktopSettings.hpp"

#include <future>

#include <QGroupBox>
#include <QLineEdit>
#include <QTabBar>
#include <QTextDocument>
#include <QThreadPool>

#include "SettingsTestSupport.hpp"
#include "Vellumbright/DesktopSettings/NativeConnections.hpp"
#include "Vellumbright/DesktopSettings/EngineStorageSettings.hpp"
#include "Vellumbright/DesktopSettings/LocalLibraryButton.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/StudioModel/MediaFolder.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using test::eventually;

class DesktopSettingsTest : public test::SettingsFixture {
 protected:
  DesktopSettingsTest() {
    presentPanel = [this](const FilePanel& panel, FilePanels::Answer answer) {
      shownPanels.push_back(panel.title);
      // The answer is copied when the panel is asked for, so a later change to panelAnswer does
      // not affect a panel already shown. It is delivered by a zero timer, after the caller has
      // returned, as a chooser's answer would be.
      const auto next = panelAnswer;
      QTimer::singleShot(0, [answer, next] { answer(next); });
    };
  }

  // The page and the button of a tab share one object name, so the search is limited to the tab
  // bar.
  QWidget* tabButton(DesktopSettings* settings, const char* id) { return in(settings->settingsTabBar(), id); }
  QWidget* engineTab(DesktopSettings* settings) { return in(settings, DesktopSettings::tabs()[0].id); }

  // Empty stands for a cancelled panel.
  std::optional<fs::path> panelAnswer;
  std::vector<std::string> shownPanels;
};

TEST_F(DesktopSettingsTest, EightTabsInOrderEachRecordedWhenShown) {
  DesktopSettings* settings = openSettings();
  ASSERT_TRUE(settings);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Engine & Storage", "c_af71577121afbfbf"}, {"Render Servers", "c_4c432aa4b7649d54"},
      {"Vast", "c_88f72bc6912584c5"},            {"Analytics", "c_e90908b74e4e19a1"},
      {"Data & Costs", "c_31fd766c9aef5c56"},    {"Connections", "c_670911ae457951ac"},
      {"Vocal Removal", "c_12b386028832f377"},   {"About", "c_b573186723c8ac5c"}};
  ASSERT_EQ(settings->count(), 8);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const auto& [label, id] = expected[static_cast<std::size_t>(i)];
    // Qt reads a single ampersand in a tab title as a shortcut mark, so the title holds two:
    // "Engine && Storage" is turned back into "Engine & Storage" before comparing.
    EXPECT_EQ(settings->tabText(i).replace("&&", "&").toStdString(), label);
    EXPECT_EQ(settings->widget(i)->objectName().toStdString(), id);
    QWidget* button = tabButton(settings, id.c_str());
    ASSERT_TRUE(button);
    // The widget found by id is the one Qt holds at the tab's left side. It is a label with the
    // tab's picture, which the cast below relies on.
    EXPECT_EQ(settings->tabBar()->tabButton(i, QTabBar::LeftSide), button);
    EXPECT_FALSE(static_cast<QLabel*>(button)->pixmap().isNull());
  }
  EXPECT_EQ(settings->currentIndex(), 0);

  // Shown once on opening, then once for every switch, also back to a tab already seen.
  ASSERT_EQ(names(), std::vector<std::string>{"view_engine_storage"});
  EXPECT_EQ(events[0].text("view_name"), "desktop_settings");
  EXPECT_EQ(events[0].text("control_id"), "c_af71577121afbfbf");
  EXPECT_EQ(events[0].text("control_type"), "tab_item");
  click(tabButton(settings, "c_b573186723c8ac5c"));
  // Tab numbers start at zero, so the eighth tab, About, is number 7.
  EXPECT_EQ(settings->currentIndex(), 7);
  click(tabButton(settings, "c_af71577121afbfbf"));
  EXPECT_EQ(names(), (std::vector<std::string>{"view_engine_storage", "view_about", "view_engine_storage"}));
  EXPECT_EQ(events[1].text("control_id"), "c_b573186723c8ac5c");

  // Opening it again brings the same window forward and shows no tab anew.
  EXPECT_EQ(openSettings(), settings);
  EXPECT_EQ(windowsNamed("settings"), 1);
  EXPECT_EQ(events.size(), 3u);
}

TEST_F(DesktopSettingsTest, TheContentIs780By620AndTheTabsOfOtherFeaturesSaySoUntilTheyComeIn) {
  // The factory has to be registered before the window opens, because the window asks for its
  // pages while it is being built. The tab widget then owns the returned label.
  DesktopSettings::registerTab(DesktopSettings::analytics, [](StudioModel&, WindowRegistry&) {
    auto* page = new QLabel("Share anonymous usage");
    page->setObjectName("analyticsStandIn");
    return page;
  });
  DesktopSettings* settings = openSettings();
  // Registration is static and would reach later tests, so it is undone at once, before an
  // assertion can end this test. The page already built stays in this window.
  DesktopSettings::registerTab(DesktopSettings::analytics, nullptr);
  ASSERT_TRUE(settings);
  for (int index = 0; index < settings->count(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(settings->widget(index)->minimumSize(), QSize(780, 620));
    EXPECT_GE(settings->widget(index)->height(), 620);
    EXPECT_GE(settings->widget(index)->width(), 780);
    // Every tab's title whole: the row is not folded into scroll buttons or cut short.
    const QRect tab = settings->tabBar()->tabRect(index);
    EXPECT_LE(tab.right(), settings->tabBar()->width());
    EXPECT_GT(tab.width(), settings->fontMetrics().horizontalAdvance(DesktopSettings::tabs()[index].label) + 16);
  }
  // No wider than the content or the tab row needs.
  EXPECT_LE(settings->width(), std::max(780, settings->tabBar()->sizeHint().width()) + 24);
  // "Connections" comes with the settings window itself.
  EXPECT_TRUE(qobject_cast<NativeConnections*>(settings->widget(DesktopSettings::connections)));
  // Render Servers, Vast, Data & Costs and Vocal Removal. The others have content here: 0, 5 and 7
  // come with the window, and 3 was registered above. A tab that gains a page of its own must
  // leave this list.
  for (int index : {1, 2, 4, 6}) {
    SCOPED_TRACE(index);
    QWidget* page = settings->widget(index);
    ASSERT_TRUE(in<QLabel>(page, "notBuiltLine"));
    EXPECT_EQ(in<QLabel>(page, "notBuiltLine")->text(), "This tab is not built yet.");
    EXPECT_EQ(in<QLabel>(page, "notBuiltTitle")->text().toStdString(), DesktopSettings::tabs()[index].label);
  }
  // A registered view fills its tab, under the tab's id.
  QWidget* analytics = settings->widget(DesktopSettings::analytics);
  // The label called itself analyticsStandIn; the window replaces that name with the tab's id, so
  // registered pages are found like the built-in ones.
  EXPECT_EQ(analytics->objectName(), "c_e90908b74e4e19a1");
  EXPECT_EQ(qobject_cast<QLabel*>(analytics)->text(), "Share anonymous usage");
  EXPECT_FALSE(in<QLabel>(analytics, "notBuiltLine"));
}

TEST_F(DesktopSettingsTest, TheLibraryNameIsStoredAtOnceAndReportedWithoutItsTextOnceTypingPauses) {
  auto clock = std::make_shared<ManualSessionTimers>();
  // Set before the windows open, so the pause after typing is measured on a clock the test moves
  // by hand.
  VellumbrightAnalytics::editTimers = clock;
  LocalLibraryView* library = openLocalLibrary();
  DesktopSettings* settings = openSettings();
  ASSERT_TRUE(library && settings);
  auto* field = in<QLineEdit>(settings, EngineStorageSettings::databaseID);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->text(), "vellumbright_desktop");
  const QString path = in<QLabel>(library, "libraryFile")->text();
  EXPECT_EQ(path.toStdString(), (fs::path(studio->mediaDirectory()) / "Library" / "vellumbright_desktop.sqlite3").string());
  // Drops what opening the two windows recorded, so that only the edit is counted below.
  events.clear();

  field->setFocus();
  // Selects the old name first; otherwise the typed text would be added to it.
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(field, "book_two");
  // Stored with every key, and the open Local Library window follows without reopening.
  EXPECT_EQ(platform::UserDefaults::standard().string(WindowRegistry::databaseKey), "book_two");
  EXPECT_TRUE(in<QLabel>(library, "libraryFile")->text().endsWith("Library/book_two.sqlite3"));
  EXPECT_EQ(library->libraryFile(), (fs::path(studio->mediaDirectory()) / "Library" / "book_two.sqlite3").string());

  // The report is due 0.8 seconds after the last key. At 0.79 nothing may have been sent; the next
  // 0.01 reaches the limit, and the eight typed characters produce one event, not eight.
  clock->advance(0.79);
  test::processPendingEvents();
  EXPECT_TRUE(events.empty());
  clock->advance(0.01);
  test::processPendingEvents();
  ASSERT_EQ(names(), std::vector<std::string>{"edit_database"});
  EXPECT_EQ(events[0].text("view_name"), "desktop_settings");
  EXPECT_EQ(events[0].text("control_id"), "c_9f28ee22705d9c07");
  EXPECT_EQ(events[0].text("control_type"), "text_field");
  // Looks through every text parameter, not only the known ones, so a new parameter that carried
  // the typed name would fail here.
  for (const auto& [name, value] : events[0].parameters) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      EXPECT_EQ(text->find("book"), std::string::npos) << name;
    }
  }
}

TEST_F(DesktopSettingsTest, TheEngineSectionAndTheFolderButtonWaitWhileAnEngineStartsRunsOrStops) {
  DesktopSettings* settings = openSettings();
  ASSERT_TRUE(settings);
  auto* engine = in<QGroupBox>(settings, "nativeEngineSection");
  auto* change = in<QPushButton>(settings, EngineStorageSettings::changeFolderID);
  auto* field = in<QLineEdit>(settings, EngineStorageSettings::databaseID);
  ASSERT_TRUE(engine && change && field);
  EXPECT_EQ(engine->title(), "Native engine");
  EXPECT_TRUE(engine->isEnabled());
  EXPECT_TRUE(change->isEnabled());

  studio->session().start("vellumbright_desktop");
  // No events are processed between start and these checks, so the controls have to turn off
  // within the call itself. A queued update would leave them usable for a moment.
  ASSERT_TRUE(studio->session().starting());
  EXPECT_FALSE(engine->isEnabled());
  EXPECT_FALSE(field->isEnabled());
  EXPECT_FALSE(change->isEnabled());
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  // Being connected does not bring the controls back; they stay off for as long as the engine
  // runs.
  EXPECT_FALSE(engine->isEnabled());
  EXPECT_FALSE(change->isEnabled());

  studio->session().stop();
  // Stopping counts as busy as well. The controls return only once the studio no longer reports
  // that it is running.
  ASSERT_TRUE(studio->session().stopping());
  EXPECT_FALSE(engine->isEnabled());
  EXPECT_FALSE(change->isEnabled());
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  EXPECT_TRUE(engine->isEnabled());
  EXPECT_TRUE(field->isEnabled());
  EXPECT_TRUE(change->isEnabled());
}

TEST_F(DesktopSettingsTest, AMediaCopyShowsItsProgressAndKeepsTheButtonDisabledUntilItEnds) {
  DesktopSettings* settings = openSettings();
  ASSERT_TRUE(settings);
  auto* change = in<QPushButton>(settings, EngineStorageSettings::changeFolderID);
  auto* progress = in(settings, "relocationProgress");
  auto* path = in<QLabel>(settings, "mediaDirectory");
  ASSERT_TRUE(change && progress && path);
  EXPECT_EQ(path->text().toStdString(), studio->mediaDirectory());
  EXPECT_EQ(path->textFormat(), Qt::PlainText);
  EXPECT_TRUE(path->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_FALSE(progress->isVisible());
  test::TempDir outside;
  // An empty folder outside the studio's own, as the panel's title asks for.
  const fs::path target = outside.path() / "New Media";
  fs::create_directories(target);

  // The copy waits behind a job the test holds, on the pool long jobs run on.
  QThreadPool* longJobs = studio->pools().longJobs;
  // With one thread, the job below takes the whole pool and the copy must queue. With two, the
  // copy could finish before the checks on its progress.
  longJobs->setMaxThreadCount(1);
  std::promise<void> release;
  // The job is kept as a copyable function, and a plain future cannot be copied. If an assertion
  // ends the test early, destroying the promise also ends the wait, so the pool thread is not left
  // hanging.
  std::shared_future<void> released = release.get_future().share();
  longJobs->start([released] { released.wait(); });
  // Must be set before the click, because the panel copies its answer when it is asked for.
  panelAnswer = target;
  events.clear();
  click(change);
  ASSERT_TRUE(eventually([&] { return studio->relocatingMedia(); }));
  EXPECT_EQ(shownPanels, std::vector<std::string>{"Choose an empty media library folder"});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].event, "open_change_media_folder_dialog");
  EXPECT_EQ(events[0].text("control_id"), "c_dd0fe5322ad3eb37");
  EXPECT_TRUE(progress->isVisible());
  EXPECT_EQ(in<QLabel>(progress, "relocationLine")->text(), "Copying and verifying media\u2026");
  EXPECT_FALSE(change->isEnabled());
  // Lets queued updates run while the copy is still held back; none of them may enable the button
  // or hide the progress.
  test::processPendingEvents();
  EXPECT_FALSE(change->isEnabled());
  EXPECT_TRUE(progress->isVisible());

  release.set_value();
  ASSERT_TRUE(eventually([&] { return !studio->relocatingMedia(); }));
  EXPECT_FALSE(progress->isVisible());
  EXPECT_TRUE(change->isEnabled());
  // The studio shows the resolved path, so the expected one is resolved too; the two would differ
  // if the temporary folder were reached through a symbolic link.
  EXPECT_EQ(path->text().toStdString(), fs::canonical(target).string());
  EXPECT_FALSE(in<QLabel>(settings, "mediaError")->isVisible());
}

TEST_F(DesktopSettingsTest, ACancelledPanelChangesNothing) {
  DesktopSettings* settings = openSettings();
  ASSERT_TRUE(settings);
  const QString before = in<QLabel>(settings, "mediaDirectory")->text();
  panelAnswer.reset();
  click(in(settings, EngineStorageSettings::changeFolderID));
  // The title is noted before the answer is sent, so this wait only shows that the panel was asked
  // for.
  ASSERT_TRUE(eventually([&] { return shownPanels.size() == 1; }));
  // Delivers the empty answer. Without this step the checks below could pass before the
  // cancellation had arrived.
  test::processPendingEvents();
  EXPECT_FALSE(studio->relocatingMedia());
  EXPECT_EQ(in<QLabel>(settings, "mediaDirectory")->text(), before);
  EXPECT_EQ(studio->mediaDirectory(), before.toStdString());
  EXPECT_FALSE(in<QLabel>(settings, "mediaError")->isVisible());
  EXPECT_TRUE(in(settings, EngineStorageSettings::changeFolderID)->isEnabled());
}

TEST_F(DesktopSettingsTest, TheStudiosErrorShowsRedUnderTheCaptionWithItsAddressesAsLinks) {
  DesktopSettings* settings = openSettings();
  ASSERT_TRUE(settings);
  auto* error = in<QLabel>(settings, "mediaError");
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->isVisible());

  // An error raised elsewhere: a drive missing when a copy was asked for.
  studio->setMediaDirectory((folder.path() / "Unplugged").string());
  // The checks follow the click directly, so the missing folder must be noticed within the click
  // and not by a background job.
  click(in(settings, EngineStorageSettings::changeFolderID));
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(error->text(), "Reconnect the current media drive before copying the library.");
  // A message without an address stays plain text, so characters that look like markup would be
  // shown as they are.
  EXPECT_EQ(error->textFormat(), Qt::PlainText);
  EXPECT_EQ(error->palette().color(QPalette::WindowText), QColor(215, 0, 21));
  // Compared with the window's own font instead of a fixed size, so the check holds on systems
  // with other default fonts.
  EXPECT_LT(error->font().pointSizeF(), settings->font().pointSizeF());
  // Below the caption, in the media section.
  auto* media = in<QGroupBox>(settings, "mediaLibrarySection");
  EXPECT_EQ(error->parentWidget(), media);
  for (auto* caption : media->findChildren<QLabel*>()) {
    if (caption->text().startsWith("Stop the engine first.")) {
      EXPECT_GT(error->y(), caption->y());
    }
  }

  studio->setError(std::string("The bridge refused the key. See https://example.org/x for help."));
  EXPECT_EQ(error->textFormat(), Qt::RichText);
  // Reading the HTML back as a document gives the words a user sees, which proves that the link
  // markup neither adds nor loses text.
  QTextDocument shown;
  shown.setHtml(error->text());
  EXPECT_EQ(shown.toPlainText(), "The bridge refused the key. See https://example.org/x for help.");
  EXPECT_NE(error->text().indexOf("<a href=\"https://example.org/x\">"), -1);

  // Clearing the error hides the line at once, without waiting for events.
  studio->setError(std::nullopt);
  EXPECT_FALSE(error->isVisible());
}

TEST_F(DesktopSettingsTest, AboutNamesTheProductAndWhatIsBuilt) {
  DesktopSettings* settings = openSettings();
  ASSERT_TRUE(settings);
  click(in(settings->settingsTabBar(), "c_b573186723c8ac5c"));
  QWidget* about = settings->currentWidget();
  EXPECT_EQ(about->objectName(), "c_b573186723c8ac5c");
  EXPECT_EQ(in<QLabel>(about, "aboutTitle")->text(), "Vellumbright for Linux");
  EXPECT_GT(in<QLabel>(about, "aboutTitle")->font().pointSizeF(), settings->font().pointSizeF());
  EXPECT_EQ(in<QLabel>(about, "aboutLogo")->accessibleName(), "Vellumbright application logo");
  EXPECT_EQ(in<QLabel>(about, "aboutLogo")->size(), QSize(72, 72));
  EXPECT_EQ(in<QGroupBox>(about, "implementedSection")->title(), "Implemented natively");
  EXPECT_EQ(in<QLabel>(about, "implementedText")->text(),
            "Web chapter ZIP import/export, take editing, character descriptions, asset viewing, and take video "
            "playback/download.");
  EXPECT_EQ(in<QGroupBox>(about, "developmentSection")->title(), "Still in development");
  EXPECT_EQ(in<QLabel>(about, "developmentText")->text(),
            "Additional rendering providers, complete timeline editing, storyboard splitting, voice workflows and full "
            "web feature parity.");
  // No exact colour is asked for; the unfinished features only have to look different from the
  // finished ones.
  EXPECT_NE(in<QLabel>(about, "developmentText")->palette().color(QPalette::WindowText),
            in<QLabel>(about, "implementedText")->palette().color(QPalette::WindowText));
}

TEST_F(DesktopSettingsTest, TheLibraryButtonOpensOneLocalLibraryWindowAndBringsItForward) {
  DesktopSettings* settings = openSettings();
  ASSERT_TRUE(settings);
  auto* button = in<QPushButton>(engineTab(settings), LocalLibraryButton::controlID);
  ASSERT_TRUE(button);
  // The doubled ampersand is how Qt stores one that is meant to be shown; the button displays a
  // single one.
  EXPECT_EQ(button->text(), "Local Library && Previous Mac Import…");
  // Opening the window recorded the first tab under this same event name, so it has to go before
  // the click is counted.
  events.clear();
  click(button);
  ASSERT_EQ(names(), std::vector<std::string>{"view_engine_storage"});
  // The event name matches that of the Engine & Storage tab; the view name, control id and control
  // type tell the two apart.
  EXPECT_EQ(events[0].text("view_name"), "local_library_button");
  EXPECT_EQ(events[0].text("control_id"), "c_be614a5c9bd21b78");
  EXPECT_EQ(events[0].text("control_type"), "button");
  QWidget* window = registry->window("local-library");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "Local Library");
  EXPECT_TRUE(window->findChild<LocalLibraryView*>());

  click(button);
  EXPECT_EQ(registry->window("local-library"), window);
  EXPECT_EQ(windowsNamed("local-library"), 1);
  // The second click opens no new window but is still recorded, so the count goes from one to two.
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(DesktopSettingsTest, TheMainWindowsLibraryButtonsAndSettingsLinksOpenTheSameWindows) {
  auto* main = qobject_cast<StudioView*>(registry->open("studio"));
  ASSERT_TRUE(main);
  const auto buttons = main->findChildren<QPushButton*>(LocalLibraryButton::controlID);
  ASSERT_EQ(buttons.size(), 2);  // the welcome's and the error banner's
  const auto links = main->findChildren<QPushButton*>("settingsLink");
  ASSERT_EQ(links.size(), 2);
  QPushButton* welcome = nullptr;
  // Both buttons exist from the start, but with no error set only the welcome's is on screen.
  // Picking the visible one avoids relying on the order of the children.
  for (auto* button : buttons) {
    EXPECT_TRUE(button->isEnabled());
    if (button->isVisible()) welcome = button;
  }
  ASSERT_TRUE(welcome);
  click(welcome);
  QWidget* library = registry->window("local-library");
  ASSERT_TRUE(library);
  for (auto* link : links) {
    EXPECT_TRUE(link->isEnabled());
    // Hidden links are only checked for being enabled; clicking the visible one opens the settings
    // window looked up below.
    if (link->isVisible()) click(link);
  }
  QWidget* settings = registry->window("settings");
  ASSERT_TRUE(settings);
  // The same button inside the settings window must lead to the library window already opened from
  // the main one, because all of them go through one registry.
  click(in(settings, LocalLibraryButton::controlID));
  EXPECT_EQ(registry->window("local-library"), library);
  EXPECT_EQ(windowsNamed("local-library"), 1);
  EXPECT_EQ(windowsNamed("settings"), 1);
}

TEST_F(DesktopSettingsTest, TheMainWindowsErrorBannerShowsItsAddressesAsLinks) {
  auto* main = qobject_cast<StudioView*>(registry->open("studio"));
  ASSERT_TRUE(main);
  // The sentence's closing full stop touches the address. The link checked below ends before it,
  // so the stop is not taken as part of the address.
  studio->setError(std::string("The key was refused; get a new one at https://example.org/keys."));
  test::processPendingEvents();
  auto* line = in<QLabel>(main, "errorText");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->textFormat(), Qt::RichText);
  EXPECT_NE(line->text().indexOf("<a href=\"https://example.org/keys\">"), -1);
  // Tags in a message that holds no address must not be interpreted: the label returns to plain
  // text and shows the angle brackets themselves.
  studio->setError(std::string("<b>Plain</b> words."));
  test::processPendingEvents();
  EXPECT_EQ(line->textFormat(), Qt::PlainText);
  EXPECT_EQ(line->text(), "<b>Plain</b> words.");
}

}  // namespace
}  // namespace vb
