/*
 * Opens the app's windows by id through a WindowRegistry and checks what comes back and what is on
 * screen. Ids such as "costs" or "queue" give one window that is brought forward when asked for
 * again, while "studio" gives another main window on each request, all over the one studio model.
 * Later tests cover the registry's links to the rest of the app: the quit request on the last
 * close, hooks for main windows, registered window contents, and the library name shared between
 * windows and kept in the user defaults. Closing is followed by a run of pending events where a
 * test then counts the windows left.
 */
#include "Vellumbright/App/WindowRegistry.hpp"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "../StudioFixture.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/App/AppDelegate.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"

namespace vb {
namespace {

using test::eventually;

class WindowRegistryTest : public test::StudioFixture {
 protected:
  // The registry is built over the fixture's studio, so the base set-up has to run first.
  void SetUp() override {
    test::StudioFixture::SetUp();
    registry = std::make_unique<WindowRegistry>(*studio);
  }
  // Undoes the set-up in reverse: the registry goes before the studio it refers to. The stored
  // library name is removed because the defaults would otherwise carry a name typed in one test
  // into the next.
  void TearDown() override {
    registry.reset();
    platform::UserDefaults::standard().remove(WindowRegistry::databaseKey);
    test::StudioFixture::TearDown();
  }

  // Visible top-level widgets named `id`.
  static int shown(const QString& id) {
    // Closed windows that still exist as widgets are left out by the visibility check, so the
    // count tells what a user would see.
    int count = 0;
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == id && widget->isVisible()) ++count;
    }
    return count;
  }

  std::unique_ptr<WindowRegistry> registry;
};

// Opens each id twice: the second call has to return the same pointer and leave one visible
// window. An unknown id gives null.
TEST_F(WindowRegistryTest, EverySingleWindowOpensByItsIdOnceWithItsTitleAndSize) {
  struct Case {
    const char* id;
    const char* title;
    QSize size;  // empty: fits its content
  };
  const std::vector<Case> cases = {
      {"costs", "Costs", {1100, 760}},
      {"updates", "Software Updates", {}},
      {"local-library", "Local Library", {}},
      {"video-export", "Export Video", {820, 900}},
      {"queue", "Render Queue", {1000, 820}},
      {"vast", "Vast Servers", {1050, 780}},
      {"dezezeriv-sign-in", "Sign In to DezeZeriv", {}},
      {"settings", "Settings", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    QWidget* window = registry->open(c.id);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isWindow());
    EXPECT_EQ(window->objectName(), c.id);
    EXPECT_EQ(window->windowTitle(), c.title);
    // A default QSize is -1 by -1 and counts as empty, so these cases compare with the window's
    // own size hint instead of a fixed size.
    if (c.size.isEmpty()) {
      EXPECT_EQ(window->size(), window->sizeHint());
    } else {
      EXPECT_EQ(window->size(), c.size);
    }
    auto* line = window->findChild<QLabel*>("notBuiltLine");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text(), "This window is not built yet.");
    EXPECT_EQ(registry->open(c.id), window);
    EXPECT_EQ(shown(c.id), 1);
    EXPECT_EQ(registry->window(c.id), window);
  }
  EXPECT_EQ(registry->open("no-such-window"), nullptr);
}

// Activation is reported by the window system some time after the call, hence the waits. Queue is
// made active in between so that the return of Costs to the front is a real change.
TEST_F(WindowRegistryTest, OpeningCostsAgainBringsTheOneWindowForward) {
  QWidget* costs = registry->open("costs");
  ASSERT_TRUE(eventually([&] { return QApplication::activeWindow() == costs; }));
  QWidget* queue = registry->open("queue");
  ASSERT_TRUE(eventually([&] { return QApplication::activeWindow() == queue; }));
  EXPECT_EQ(registry->open("costs"), costs);
  EXPECT_TRUE(eventually([&] { return QApplication::activeWindow() == costs; }));
  EXPECT_EQ(shown("costs"), 1);
  // A window the user closed opens afresh.
  costs->close();
  test::processPendingEvents();
  EXPECT_EQ(shown("costs"), 0);
  EXPECT_TRUE(registry->open("costs"));
  EXPECT_EQ(shown("costs"), 1);
}

// Unlike the single windows, "studio" yields a new widget on each call. Both views show a line
// recorded once in the model, which proves that they share it.
TEST_F(WindowRegistryTest, EachStudioRequestOpensAnotherMainWindowOverTheSameModel) {
  auto* first = qobject_cast<StudioView*>(registry->open("studio"));
  auto* second = qobject_cast<StudioView*>(registry->open("studio"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_EQ(shown("studio"), 2);
  EXPECT_EQ(registry->studioWindows().size(), 2u);
  EXPECT_EQ(second->size(), QSize(1380, 880));
  EXPECT_EQ(second->minimumSize(), QSize(1000, 650));
  // The minimum size holds against a smaller request: 600 by 400 ends up as 1000 by 650.
  second->resize(600, 400);
  EXPECT_EQ(second->size(), QSize(1000, 650));
  studio->record("Shared by every window.");
  for (auto* window : {first, second}) {
    auto* line = window->findChild<QLabel*>("activity0");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text(), "Shared by every window.");
  }
  // Closing one main window leaves the other, and the model, in place.
  second->close();
  test::processPendingEvents();
  EXPECT_EQ(registry->studioWindows(), std::vector<StudioView*>{first});
}

// Uses a registry of its own, since the fixture's has no delegate. With two main windows open the
// first close leaves the count at 0; the second close raises it to 1 before any events are
// processed.
TEST_F(WindowRegistryTest, ClosingTheLastMainWindowIsAQuitRequestAndAnEarlierOneIsNot) {
  AppDelegate delegate;
  int terminated = 0;
  delegate.terminate = [&] { ++terminated; };
  WindowRegistry withDelegate(*studio, &delegate);
  auto* first = withDelegate.open("studio");
  auto* second = withDelegate.open("studio");
  second->close();
  test::processPendingEvents();
  EXPECT_EQ(terminated, 0);
  EXPECT_EQ(withDelegate.studioWindows().size(), 1u);
  first->close();
  EXPECT_EQ(terminated, 1);
}

// A hook is called at once for main windows already open and later for each new one, so the order
// is early, then late.
TEST_F(WindowRegistryTest, MainWindowHooksReachEveryMainWindow) {
  std::vector<StudioView*> told;
  auto* early = qobject_cast<StudioView*>(registry->open("studio"));
  registry->onStudioWindow([&](StudioView& window) { told.push_back(&window); });
  auto* late = qobject_cast<StudioView*>(registry->open("studio"));
  EXPECT_EQ(told, (std::vector<StudioView*>{early, late}));
}

// The registered function supplies the content in place of the "not built" line, while the window
// keeps the size listed for its id.
TEST_F(WindowRegistryTest, ARegisteredRootFillsItsWindow) {
  registry->registerRoot("queue", [](WindowRegistry&) {
    auto* root = new QLabel("The queue");
    root->setObjectName("queueRoot");
    return root;
  });
  QWidget* queue = registry->open("queue");
  EXPECT_TRUE(queue->findChild<QLabel*>("queueRoot"));
  EXPECT_FALSE(queue->findChild<QLabel*>("notBuiltLine"));
  EXPECT_EQ(queue->size(), QSize(1000, 820));
}

// Typing in either field must show in the other at once, be written to the user defaults, and
// reach a main window opened afterwards. Both directions are tried, since a one-way link would
// pass the first half.
TEST_F(WindowRegistryTest, TheLocalLibraryAndSettingsWindowsShareTheLibraryNameLive) {
  for (const char* id : {"local-library", "settings"}) {
    registry->registerRoot(id, [](WindowRegistry& windows) {
      auto* field = new QLineEdit;
      field->setObjectName("databaseField");
      // Binding also fills the field: both show the default name before anything is typed.
      windows.bindDatabase(field);
      return field;
    });
  }
  auto* library = registry->open("local-library")->findChild<QLineEdit*>("databaseField");
  auto* settings = registry->open("settings")->findChild<QLineEdit*>("databaseField");
  ASSERT_TRUE(library && settings);
  EXPECT_EQ(library->text(), "vellumbright_desktop");
  EXPECT_EQ(settings->text(), "vellumbright_desktop");

  // Selecting everything first makes the typed text replace the old name instead of being added to
  // it.
  settings->selectAll();
  QTest::keyClicks(settings, "studio_two");
  EXPECT_EQ(library->text(), "studio_two");
  EXPECT_EQ(platform::UserDefaults::standard().string(WindowRegistry::databaseKey), "studio_two");

  library->selectAll();
  QTest::keyClicks(library, "third");
  EXPECT_EQ(settings->text(), "third");
  EXPECT_EQ(registry->database(), "third");
  // Start Engine opens the library the windows named.
  auto* window = qobject_cast<StudioView*>(registry->open("studio"));
  EXPECT_EQ(window->database(), "third");
}

}  // namespace
}  // namespace vb
