/*
 * Checks the controls that decide how takes are framed: the chapter's menu, the menu on a take's
 * card, the detail pane's framing section, and the chips and colours that mark scenes. A choice
 * made in a control goes through the studio into the stored chapter, and the tests read it back
 * from the studio's scene map, from the document or from what the controls then show. The changes
 * are asynchronous, so a trigger is followed by a wait on the state it should lead to. Scenes are
 * either written straight into the chapter or found by a script model that a local server plays,
 * and that server must be in place before the studio is made.
 */
#include <future>
#include <mutex>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>

#include "../Costs/CostTestSupport.hpp"
#include "../StudioFixture.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "Vellumbright/SceneViews/FramingMenuItems.hpp"
#include "Vellumbright/SceneViews/SceneChip.hpp"
#include "Vellumbright/SceneViews/SceneColor.hpp"
#include "Vellumbright/SceneViews/TakeFrameModeMenu.hpp"
#include "Vellumbright/SceneViews/TakeFramingSection.hpp"
#include "Vellumbright/SceneViews/VellumbrightsMenu.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Keyframes/SceneFraming.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"
#include "VellumbrightCore/Services/ProviderServer.hpp"

namespace vb {
namespace {

using test::chapterA;
using test::eventually;

// Sets the flag once the task has ended. The coroutine holds its own share of the flag, so it can
// still write to it after finish() has given up waiting.
QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done) {
  co_await std::move(task);
  *done = true;
}

// Returns false when the task does not end within the time eventually() allows. Any result or
// failure has to be read from the studio afterwards.
bool finish(QCoro::Task<> task) {
  auto done = std::make_shared<bool>(false);
  // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
  // Task object.
  markDone(std::move(task), done);
  return eventually([&] { return *done; });
}

// What an open menu shows: sections as "[title]", ticked items with a leading "* ".
std::vector<std::string> shown(QMenu* menu) {
  std::vector<std::string> lines;
  for (QAction* action : menu->actions()) {
    if (action->isSeparator()) {
      // QMenu::addSection() makes a separator that has text, so the text tells a section's title
      // from a plain dividing line.
      lines.push_back(action->text().isEmpty() ? "---" : "[" + action->text().toStdString() + "]");
    } else {
      lines.push_back((action->isChecked() ? "* " : "") + action->text().toStdString());
    }
  }
  return lines;
}

// Sends the signal a menu gets just before it opens, so one that fills itself then does so without
// appearing on screen. Call it again after each change, since lines read earlier show the old
// state. The button must have a menu.
QMenu* open(QToolButton* button) {
  emit button->menu()->aboutToShow();
  return button->menu();
}

// Finds the first item with exactly this text. With takes selected, the chapter menu has "Opening
// Frame" twice and this returns the chapter's own, so tests find the selection's items by object
// name.
QAction* item(QMenu* menu, const QString& text) {
  for (QAction* action : menu->actions()) {
    if (action->text() == text) return action;
  }
  ADD_FAILURE() << "no item " << text.toStdString();
  // Handing back an idle action instead of null lets the caller's trigger() do nothing, so a
  // missing item is one failure and not a crash.
  static QAction none;
  return &none;
}

class FramingViewsTest : public test::StudioFixture {
 protected:
  // Skips the base's set-up, so there is no studio until makeStudio() is called. That leaves room
  // for playScriptModel(), whose settings must exist by then.
  void SetUp() override {}

  // Starts the engine with chapter A of `takes` takes selected and its take window loaded.
  void library(int takes) {
    makeStudio();
    ASSERT_TRUE(startEngine());
    QThreadPool* pool = studio->pools().shortCalls;
    // The pool must be idle on both sides of a round of events. A call that has just ended may
    // have left a result waiting, and handling it may start another call, so a single look could
    // fall between the two.
    ASSERT_TRUE(eventually([&] {
      const bool idle = pool->activeThreadCount() == 0;
      test::processPendingEvents();
      return idle && pool->activeThreadCount() == 0;
    }));
    auto chapter = test::chapterDocument(chapterA, takes);
    chapter["title"] = "Moby";
    // A new chapter is saved against revision 0; edit() passes the revision it has loaded.
    save(*engine(), chapter, 0);
    // The chapter was written without the session taking part, so the session has to read the
    // library again before the chapter is selected and its takes are loaded.
    ASSERT_TRUE(finish(studio->session().refresh()));
    studio->setSelectedChapterID(chapterA);
    ASSERT_TRUE(finish(studio->loadTakes()));
  }

  std::shared_ptr<NativeEngine> engine() { return studio->session().engine(); }

  // The chapter's script model (Gemini) answers from `server`; made before the studio.
  void playScriptModel(test::ProviderServer& server) {
    const std::string geminiBase = "https://generativelanguage.googleapis.com/";
    // Keeps a reference to `server`, so no request may go out once the test's server is gone.
    platform::HttpSend loopback = [&server, geminiBase](platform::HttpRequest request) {
      // rfind() with position 0 is a test for the start of the text. The matching part is cut off
      // with its final slash and the local base put in its place; a request to another host passes
      // through unchanged.
      if (request.url.rfind(geminiBase, 0) == 0) request.url = server.base() + request.url.substr(geminiBase.size());
      return platform::Http::send(request);
    };
    scriptSend = NativeScriptModels::makeDefaultSend(loopback, [](double) {});
    scriptCredentials = [](const std::string&) -> std::optional<std::string> { return "key"; };
  }

  // Chapter A uses that model, and paid calls go out without the cost question until the test ends.
  void useScriptModel() {
    // Edits the stored chapter, so library() must have run before.
    edit([](nlohmann::json& chapter) { chapter["scriptModel"] = "gemini-2.5-flash"; });
    platform::UserDefaults::standard().set("costs.alwaysAsk", false);
  }

  void TearDown() override {
    // The setting lives in the shared user defaults and not in the studio, so it would carry over
    // into later tests. It is removed after each test, whether or not that test set it.
    platform::UserDefaults::standard().remove("costs.alwaysAsk");
    test::StudioFixture::TearDown();
  }

  // Writes the chapter straight into the library, then lets the studio read its scene map again.
  void edit(const std::function<void(nlohmann::json&)>& change) {
    auto chapter = load(*engine(), chapterA);
    change(chapter.project);
    // Saved against the revision just loaded, as the next one in line.
    save(*engine(), chapter.project, chapter.revision);
    // A write made through the engine does not reach the studio by itself; without this step the
    // menus and labels would go on showing the old scene map.
    ASSERT_TRUE(finish(studio->takeWindow().refreshScenes()));
  }

  // Scenes starting at the given takes: {first take index, title, setting}.
  void scenes(const std::vector<std::tuple<int, std::string, std::string>>& starts) {
    // Scenes are numbered from 1 in the order given, so the second entry is "scene-2". Calling
    // this again replaces the list, but a take that no longer starts a scene keeps its old
    // sceneId.
    edit([&](nlohmann::json& chapter) {
      chapter["scenes"] = nlohmann::json::array();
      int number = 1;
      for (const auto& [first, title, setting] : starts) {
        const std::string id = "scene-" + std::to_string(number);
        chapter["scenes"].push_back({{"id", id}, {"number", number}, {"title", title}, {"setting", setting}});
        // Only the first take of a scene gets the id; the takes after it belong to the scene until
        // the next one starts. The index must be that of an existing take, because indexing past
        // the end would add empty shots.
        chapter["shots"][first]["sceneId"] = id;
        ++number;
      }
    });
  }

  nlohmann::json stored() { return load(*engine(), chapterA).project; }
  std::int64_t revision() { return load(*engine(), chapterA).revision; }

  // Returns a copy, so a test can lock it without changing the studio's take. An index out of
  // range throws.
  Take take(int index) { return studio->takes().at(static_cast<std::size_t>(index)); }

  // Builds a new menu for each call, so the label comes from the scene map as it is now.
  std::string cardLabel(int index) {
    TakeFrameModeMenu menu(*studio, take(index));
    return menu.text().toStdString();
  }
};

// ---- Colours and chip

TEST(SceneColors, ScenesCycleThroughThePaletteAndNoNumberIsMuted) {
  const auto& palette = SceneColor::palette();
  ASSERT_EQ(palette.size(), 8u);
  // Scene n takes colour (n - 1) % 8: 8 gives index 7, 9 starts again at 0, and so does 17.
  // Without a number, or with one below 1, the muted placeholder colour is expected instead of an
  // index.
  const std::vector<std::pair<std::optional<std::int64_t>, QColor>> cases = {
      {1, palette[0]}, {2, palette[1]}, {8, palette[7]}, {9, palette[0]}, {16, palette[7]}, {17, palette[0]},
      {std::nullopt, QApplication::palette().color(QPalette::PlaceholderText)},
      {0, QApplication::palette().color(QPalette::PlaceholderText)},
      {-3, QApplication::palette().color(QPalette::PlaceholderText)},
  };
  for (const auto& [number, colour] : cases) {
    // -99 only marks the case without a number in the failure message, apart from the real 0 and
    // -3.
    SCOPED_TRACE(number.value_or(-99));
    EXPECT_EQ(SceneColor::of(number), colour);
  }
  EXPECT_EQ(palette[0], QColor(48, 176, 199));  // teal first, indigo last
  EXPECT_EQ(palette[7], QColor(88, 86, 214));
}

TEST(SceneChips, ALongLabelStaysOnOneLineWithItsFullTextInTheTooltip) {
  const std::string label = "Scene 12 \u00b7 The long walk back along the harbour wall at night";
  SceneChip chip(label, 12);
  // 120 pixels are too few for this label, so it has to be cut.
  chip.resize(120, chip.sizeHint().height());
  chip.show();
  // Lets the new size reach the chip before its text is read.
  QApplication::processEvents();
  EXPECT_FALSE(chip.wordWrap());
  EXPECT_TRUE(chip.text().endsWith(QStringLiteral("\u2026"))) << chip.text().toStdString();
  EXPECT_LT(chip.text().size(), QString::fromStdString(label).size());
  EXPECT_EQ(chip.toolTip().toStdString(), label);
  EXPECT_TRUE(chip.styleSheet().contains(SceneColor::of(12).name(QColor::HexArgb)));

  // At its own size hint the chip has room for the whole label. Without a number its style takes
  // the muted colour.
  SceneChip roomy("Scene 1", std::nullopt);
  roomy.resize(roomy.sizeHint());
  QApplication::processEvents();
  EXPECT_EQ(roomy.text(), "Scene 1");
  EXPECT_TRUE(roomy.styleSheet().contains(SceneColor::of(std::nullopt).name(QColor::HexArgb)));
}

// ---- Chapter menu

TEST_F(FramingViewsTest, TheChapterMenuCountsScenesAndSetsTheChaptersFraming) {
  makeStudio();
  // Made before the engine has started: the menu is disabled and its label has no count.
  VellumbrightsMenu disconnected(*studio);
  EXPECT_FALSE(disconnected.isEnabled());
  EXPECT_EQ(disconnected.text(), "Scenes");

  library(5);
  VellumbrightsMenu menu(*studio);
  EXPECT_TRUE(menu.isEnabled());
  // Six lines in a fixed order; the checks below use 2 for the mode's line and 3 for the chaining.
  EXPECT_EQ(shown(open(&menu)), (std::vector<std::string>{"[Chapter keyframes]", "* Opening Frame", "First + Last Frames",
                                                          "Chain Takes Within Scenes", "---", "Detect Scenes"}));

  // The mode keeps the chaining; the chaining keeps the mode.
  item(open(&menu), "First + Last Frames")->trigger();
  ASSERT_TRUE(eventually([&] { return studio->sceneMap().frameMode == NativeFrameMode::firstLast; }));
  EXPECT_EQ(stored()["frameMode"], "firstLast");
  // Chaining that is off may be missing from the document or stored as false; both pass.
  EXPECT_FALSE(stored().contains("chainFrames") && stored()["chainFrames"] == true);
  item(open(&menu), "Chain Takes Within Scenes")->trigger();
  ASSERT_TRUE(eventually([&] { return studio->sceneMap().chainFrames; }));
  EXPECT_EQ(stored()["frameMode"], "firstLast");
  EXPECT_EQ(shown(open(&menu))[2], "* First + Last Frames");
  EXPECT_EQ(shown(open(&menu))[3], "* Chain Takes Within Scenes");

  // The indices are the takes at which scenes start, so the second case has four scenes over five
  // takes. One scene reads "1 Scene", more take the plural.
  const std::vector<std::pair<std::vector<std::tuple<int, std::string, std::string>>, std::string>> counts = {
      {{{0, "Harbour", ""}}, "1 Scene"},
      {{{0, "", ""}, {1, "", ""}, {2, "", ""}, {4, "", ""}}, "4 Scenes"},
  };
  for (const auto& [starts, label] : counts) {
    scenes(starts);
    // Read without opening the menu, so the label has to follow the scene map by itself.
    EXPECT_EQ(menu.text().toStdString(), label);
    EXPECT_EQ(shown(open(&menu)).back(), "Detect Scenes Again");
  }
}

TEST_F(FramingViewsTest, TheChapterMenuSetsTheSelectedTakesModes) {
  library(4);
  VellumbrightsMenu menu(*studio);
  EXPECT_EQ(shown(open(&menu)).size(), 6u);  // no selection, no section

  studio->setSelectedTakeIDs({"take-1"});
  auto lines = shown(open(&menu));
  // The selection's section comes after the chapter's four lines and before the divider and the
  // detection item, which the slice cuts off.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end() - 2),
            (std::vector<std::string>{"[1 selected take]", "Follow Their Scenes", "Opening Frame", "First + Last Frames"}));

  studio->setSelectedTakeIDs({"take-0", "take-1", "take-3"});
  QMenu* opened = open(&menu);
  EXPECT_EQ(shown(opened)[4], "[3 selected takes]");
  std::vector<QAction*> forSelection;
  // The selection's two mode items share an object name and stand in menu order, so the second is
  // "First + Last Frames". Looking them up by text would find the chapter's items.
  for (QAction* action : opened->actions()) {
    if (action->objectName() == "c_ba39277bbbbc90d8") forSelection.push_back(action);
  }
  ASSERT_EQ(forSelection.size(), 2u);
  forSelection[1]->trigger();  // First + Last Frames
  // Waits on one take only; the others are checked straight after, as one change covers the whole
  // selection.
  ASSERT_TRUE(eventually([&] { return studio->sceneMap().takes.at("take-3").override.has_value(); }));
  for (const char* id : {"take-0", "take-1", "take-3"}) EXPECT_EQ(studio->sceneMap().takes.at(id).override, NativeFrameMode::firstLast) << id;
  EXPECT_FALSE(studio->sceneMap().takes.at("take-2").override);

  studio->setSelectedTakeIDs({"take-1", "take-3"});
  item(open(&menu), "Follow Their Scenes")->trigger();
  ASSERT_TRUE(eventually([&] { return !studio->sceneMap().takes.at("take-3").override.has_value(); }));
  EXPECT_FALSE(studio->sceneMap().takes.at("take-1").override);
  // take-0 was left out of this selection, so it keeps its own mode.
  EXPECT_TRUE(studio->sceneMap().takes.at("take-0").override);
}

// ---- Chaining as the cards show it

TEST_F(FramingViewsTest, CardsShowChainingAsTheEngineWorksItOut) {
  library(4);
  ASSERT_TRUE(finish(studio->takeWindow().setVellumbrights(NativeFrameMode::firstLast, true)));
  // The first take has none before it to open on, so it is not chained although chaining is on for
  // the chapter.
  EXPECT_EQ(cardLabel(0), "First + Last");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(cardLabel(i), "First + Last \u00b7 chained") << i;

  scenes({{0, "Harbour", ""}, {2, "Ship", ""}});
  EXPECT_EQ(cardLabel(1), "First + Last \u00b7 chained");
  EXPECT_EQ(cardLabel(2), "First + Last");  // its predecessor is in another scene
  EXPECT_EQ(cardLabel(3), "First + Last \u00b7 chained");

  // No mode is given, so scene 2 keeps the chapter's first and last frames; only its chaining is
  // turned off. Take 3 therefore loses "chained", and take 1 in the other scene keeps it.
  ASSERT_TRUE(finish(studio->takeWindow().setSceneFrames("scene-2", std::nullopt, false)));
  EXPECT_EQ(cardLabel(3), "First + Last");
  EXPECT_EQ(cardLabel(1), "First + Last \u00b7 chained");
}

// ---- Take frame mode menu

TEST_F(FramingViewsTest, TheCardMenuLabelsTicksAndSendsTheTakesMode) {
  library(3);
  ASSERT_TRUE(finish(studio->takeWindow().setVellumbrights(NativeFrameMode::firstLast, true)));
  const std::string firstLastTip = "This take renders between an opening and a closing keyframe";
  const std::string closing = ". Change it for this take or its scene.";
  struct Case {
    int take;
    std::string label;
    std::string tooltip;
  };
  // The tooltip is put together from parts. The middle one, about the previous take's closing
  // frame, appears for the chained take only.
  for (const Case& c : std::vector<Case>{
           {0, "First + Last", firstLastTip + closing},
           {1, "First + Last \u00b7 chained", firstLastTip + "; it opens on the previous take\u2019s closing frame" + closing}}) {
    TakeFrameModeMenu menu(*studio, take(c.take));
    EXPECT_EQ(menu.text().toStdString(), c.label);
    EXPECT_EQ(menu.toolTip().toStdString(), c.tooltip);
  }
  ASSERT_TRUE(finish(studio->takeWindow().setTakeFrameMode({"take-2"}, NativeFrameMode::single)));
  TakeFrameModeMenu single(*studio, take(2));
  EXPECT_EQ(single.text(), "Opening frame");
  EXPECT_EQ(single.toolTip(), "This take renders from one opening keyframe. Switch it, or its scene, to first and last frames.");
  EXPECT_EQ(shown(open(&single)),
            (std::vector<std::string>{"[This take]", "Follow Scene", "* Opening Frame", "First + Last Frames"}));

  // "Follow Scene" on a take without its own mode still writes.
  TakeFrameModeMenu follows(*studio, take(0));
  EXPECT_EQ(shown(open(&follows))[1], "* Follow Scene");
  // The take followed its scene already, so neither label nor map would change. A higher revision
  // is the sign that the choice was written.
  const auto before = revision();
  item(open(&follows), "Follow Scene")->trigger();
  ASSERT_TRUE(eventually([&] { return revision() > before; }));

  // With a scene, its section follows.
  scenes({{0, "Harbour", "Dawn"}});
  const auto lines = shown(open(&follows));
  // Four lines for the take and six for its scene, so the scene's title is at index 4. The same
  // menu had no scene section before and shows it on opening again.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[4], "[Scene 1 \u00b7 Harbour]");

  // Locked, or disconnected: the label stays, the menu can't open.
  Take locked = take(0);
  // The lock is set on a copy; the studio's own take stays unlocked, and so does the menu made
  // earlier.
  locked.renderLocked = true;
  TakeFrameModeMenu lockedMenu(*studio, locked);
  EXPECT_FALSE(lockedMenu.isEnabled());
  EXPECT_TRUE(follows.isEnabled());
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isConnected(); }));
  // The existing menu has to notice the lost connection itself; it is not made again here.
  EXPECT_FALSE(follows.isEnabled());
  EXPECT_FALSE(follows.text().isEmpty());
}

// ---- Frame mode items and scene items

TEST_F(FramingViewsTest, FrameModeItemsForOneTakeSeveralOrNone) {
  library(3);
  int changes = 0;
  // Called when a change is over, so once the count has gone up the revision and the scene map can
  // be read without another wait.
  FramingChanged counted = [&]() -> QCoro::Task<> {
    ++changes;
    co_return;
  };
  // Returns a menu that the caller owns; each call below puts it straight into a unique_ptr.
  auto fill = [&](std::vector<std::string> ids, std::optional<NativeTakeFraming> framing) {
    auto* menu = new QMenu;
    TakeFrameModeItems{*studio, std::move(ids), std::move(framing), counted}.addTo(menu);
    return menu;
  };
  NativeTakeFraming firstLast;
  firstLast.mode = NativeFrameMode::firstLast;
  NativeTakeFraming overridden;
  overridden.override = NativeFrameMode::single;
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::optional<NativeTakeFraming> framing;
    std::vector<std::string> lines;
  };
  // While a take follows its scene, the first item names the mode it gets that way, and with no
  // framing passed that is the opening frame. With a mode of its own the brackets go and the tick
  // moves to that mode. For several takes the framing is left aside and nothing is ticked.
  const std::vector<Case> cases = {
      {"follows a first-and-last scene", {"take-0"}, firstLast,
       {"* Follow Scene (First + Last Frames)", "Opening Frame", "First + Last Frames"}},
      {"no framing passed", {"take-0"}, std::nullopt, {"* Follow Scene (Opening Frame)", "Opening Frame", "First + Last Frames"}},
      {"own mode", {"take-0"}, overridden, {"Follow Scene", "* Opening Frame", "First + Last Frames"}},
      {"several takes", {"take-0", "take-1"}, overridden, {"Follow Scene", "Opening Frame", "First + Last Frames"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<QMenu> menu(fill(c.ids, c.framing));
    EXPECT_EQ(shown(menu.get()), c.lines);
  }

  std::unique_ptr<QMenu> several(fill({"take-0", "take-2"}, std::nullopt));
  const auto before = revision();
  item(several.get(), "First + Last Frames")->trigger();
  ASSERT_TRUE(eventually([&] { return changes == 1; }));
  EXPECT_EQ(revision(), before + 1);  // one change for both
  EXPECT_EQ(studio->sceneMap().takes.at("take-2").override, NativeFrameMode::firstLast);

  // With no takes the callback still runs, but nothing is written: the count reaches 2 and the
  // revision stays where the first change left it.
  std::unique_ptr<QMenu> none(fill({}, std::nullopt));
  item(none.get(), "Opening Frame")->trigger();
  ASSERT_TRUE(eventually([&] { return changes == 2; }));
  EXPECT_EQ(revision(), before + 1);
}

TEST_F(FramingViewsTest, SceneItemsSetTheScenesModeAndChaining) {
  library(3);
  scenes({{0, "Harbour", ""}, {2, "", ""}});
  ASSERT_TRUE(finish(studio->takeWindow().setVellumbrights(NativeFrameMode::single, true)));
  int changes = 0;
  FramingChanged counted = [&]() -> QCoro::Task<> {
    ++changes;
    co_return;
  };
  // Reads the scene from the map at the moment of the call, so a new menu is made after each
  // change. An index without a scene throws.
  auto menuFor = [&](int index) {
    auto menu = std::make_unique<QMenu>();
    SceneFramesMenuItems{*studio, studio->sceneMap().scenes.at(static_cast<std::size_t>(index)), counted}.addTo(menu.get());
    return menu;
  };
  EXPECT_EQ(shown(menuFor(0).get()),
            (std::vector<std::string>{"[Scene 1 \u00b7 Harbour]", "* Scene Follows Chapter", "Scene: Opening Frame",
                                      "Scene: First + Last Frames", "---", "* Chain Takes in This Scene"}));
  // A scene without a title is named by its number alone, with no dot after it.
  EXPECT_EQ(shown(menuFor(1).get()).front(), "[Scene 2]");

  // Chaining in force is the chapter's: the item writes it off for this scene only.
  item(menuFor(0).get(), "Chain Takes in This Scene")->trigger();
  ASSERT_TRUE(eventually([&] { return changes == 1; }));
  EXPECT_EQ(studio->sceneMap().scenes[0].chain, std::optional<bool>(false));
  // `chain` has three states: empty follows the chapter, while true or false is the scene's own
  // choice. Scene 2 was not touched and stays empty.
  EXPECT_FALSE(studio->sceneMap().scenes[1].chain);
  item(menuFor(0).get(), "Scene: First + Last Frames")->trigger();
  ASSERT_TRUE(eventually([&] { return changes == 2; }));
  EXPECT_EQ(studio->sceneMap().scenes[0].frameMode, NativeFrameMode::firstLast);
  EXPECT_EQ(shown(menuFor(0).get())[5], "Chain Takes in This Scene");
  // Following the chapter again clears only the mode.
  item(menuFor(0).get(), "Scene Follows Chapter")->trigger();
  ASSERT_TRUE(eventually([&] { return changes == 3; }));
  EXPECT_FALSE(studio->sceneMap().scenes[0].frameMode);
  EXPECT_EQ(studio->sceneMap().scenes[0].chain, std::optional<bool>(false));
  item(menuFor(0).get(), "Chain Takes in This Scene")->trigger();
  ASSERT_TRUE(eventually([&] { return changes == 4; }));
  // Switching it on again stores true and does not go back to empty, so the scene keeps its own
  // setting even though it matches the chapter's.
  EXPECT_EQ(studio->sceneMap().scenes[0].chain, std::optional<bool>(true));

  // A menu built from a map that is out of date.
  auto stale = menuFor(1);
  scenes({{0, "Harbour", ""}});
  // The menu was built for scene 2, which the new list no longer has. The callback runs for a
  // failed change too, so the count still goes up, and the reason is in the studio's error.
  item(stale.get(), "Scene: Opening Frame")->trigger();
  ASSERT_TRUE(eventually([&] { return changes == 5; }));
  EXPECT_EQ(studio->error(), std::optional<std::string>("Scene not found. Detect the chapter\u2019s scenes again."));
}

// ---- Framing section

TEST_F(FramingViewsTest, TheFramingSectionShowsTheTakesSceneModeAndChaining) {
  library(3);
  int changes = 0;
  TakeFramingSection section(*studio, take(1), [&]() -> QCoro::Task<> {
    ++changes;
    co_return;
  });
  auto* picker = section.findChild<QComboBox*>("c_1585a8d87abf422b");
  ASSERT_TRUE(picker);
  auto visibleNamed = [&](const char* name) {
    auto* widget = section.findChild<QWidget*>(name);
    // The section is never shown here, so isVisible() would be false for all its parts. isHidden()
    // tells whether the section itself has hidden one.
    return widget && !widget->isHidden();
  };
  EXPECT_TRUE(visibleNamed("take_framing_no_scenes"));
  EXPECT_EQ(section.findChild<QLabel*>("take_framing_no_scenes")->text(), "Scenes haven\u2019t been found for this chapter yet.");
  EXPECT_EQ(picker->currentIndex(), 0);
  EXPECT_EQ(picker->itemText(0), "Follow scene (Opening Frame)");
  EXPECT_FALSE(visibleNamed("take_framing_chained"));

  scenes({{0, "Harbour", "A foggy quay at dawn"}});
  ASSERT_TRUE(finish(studio->takeWindow().setSceneFrames("scene-1", NativeFrameMode::firstLast, true)));
  ASSERT_TRUE(finish(studio->takeWindow().setTakeFrameMode({"take-1"}, NativeFrameMode::single)));
  EXPECT_FALSE(section.findChild<QWidget*>("take_framing_no_scenes"));
  EXPECT_EQ(section.findChild<SceneChip*>()->label(), "Scene 1 \u00b7 Harbour");
  EXPECT_EQ(section.findChild<QLabel*>("take_framing_setting")->text(), "A foggy quay at dawn");
  EXPECT_EQ(picker->currentText(), "Opening Frame");
  // The take has its own mode now, so the first entry no longer names the mode the scene would
  // give.
  EXPECT_EQ(picker->itemText(0), "Follow scene");

  const auto lines = studio->activity();
  picker->setCurrentIndex(0);
  // Qt sends activated() only for a choice made by the user and not for setCurrentIndex(), so the
  // test sends it itself.
  emit picker->activated(0);
  ASSERT_TRUE(eventually([&] { return changes == 1; }));
  EXPECT_FALSE(studio->sceneMap().takes.at("take-1").override);
  EXPECT_EQ(picker->itemText(0), "Follow scene (First + Last Frames)");
  EXPECT_EQ(picker->currentIndex(), 0);
  // take-1 now gets first and last frames with chaining from its scene, and take-0 comes before it
  // in that scene, so the line appears.
  EXPECT_TRUE(visibleNamed("take_framing_chained"));
  EXPECT_EQ(section.findChild<QLabel*>("take_framing_chained")->text(), "Opens on the previous take\u2019s closing frame");
  EXPECT_EQ(studio->activity(), lines);  // framing changes write no activity line
  EXPECT_FALSE(studio->error());

  // A scene without a setting shows no setting line.
  scenes({{0, "Harbour", ""}});
  // The label is gone altogether, not left there empty or hidden.
  EXPECT_FALSE(section.findChild<QLabel*>("take_framing_setting"));

  // A render lock disables only the picker.
  Take locked = take(1);
  locked.renderLocked = true;
  section.setTake(locked);
  EXPECT_FALSE(picker->isEnabled());
  EXPECT_TRUE(section.findChild<QToolButton*>("take_framing_scene_menu")->isEnabled());
}

TEST_F(FramingViewsTest, ChangesAreNotHeldBackByOtherWork) {
  library(2);
  int changes = 0;
  TakeFramingSection section(*studio, take(0), [&]() -> QCoro::Task<> {
    ++changes;
    co_return;
  });
  auto* picker = section.findChild<QComboBox*>("c_1585a8d87abf422b");
  studio->setWorking(true);  // another operation runs
  // Index 2 is "First + Last Frames", after the follow and opening entries. The picker's own index
  // is not moved here, so the text it shows at the end must come from the scene map.
  emit picker->activated(2);
  ASSERT_TRUE(eventually([&] { return changes == 1; }));
  EXPECT_EQ(studio->sceneMap().takes.at("take-0").override, NativeFrameMode::firstLast);
  studio->setWorking(false);

  // The picker shows what the map holds, not what was chosen.
  EXPECT_EQ(picker->currentText(), "First + Last Frames");
  EXPECT_FALSE(studio->error());
}

// ---- Scene detection from the views

TEST_F(FramingViewsTest, DetectingScenesFromTheViews) {
  test::ProviderServer server;
  // Has to come before library(), which makes the studio, while useScriptModel() has to come after
  // it, as it edits the stored chapter.
  playScriptModel(server);
  library(3);
  useScriptModel();
  test::RecordedEvents recorded;

  // Holds the model's answer back until the checks on the busy state are done. It is declared
  // after `server`, so if the test returns early the promise is destroyed first, which wakes the
  // waiting handler before the server goes.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server.handle([released](const test::ReceivedRequest&) {
    released.wait();
    // The scenes travel as JSON text inside the JSON reply, hence the two dumps. One scene starts
    // at take-0 and one at take-2, so the first covers takes 0 and 1 and the second covers take 2.
    const std::string text =
        nlohmann::json{{"scenes", {{{"firstShotId", "take-0"}, {"continuesOpenScene", false}, {"title", "Harbour"}, {"setting", "S"}},
                                   {{"firstShotId", "take-2"}, {"continuesOpenScene", false}, {"title", "Ship"}, {"setting", ""}}}}}
            .dump();
    return test::ScriptedReply{
        200,
        nlohmann::json{{"candidates", {{{"content", {{"parts", {{{"text", text}}}}}}, {"finishReason", "STOP"}}}},
                       {"usageMetadata", {{"promptTokenCount", 1000}, {"candidatesTokenCount", 100}}}}
            .dump(),
        {}};
  });

  QWidget window;
  // The layout hands the widgets to `window`, which deletes them; the plain pointers are good for
  // as long as the window lives.
  auto* layout = new QVBoxLayout(&window);
  auto* toolbar = new VellumbrightsMenu(*studio);
  auto* first = new TakeFramingSection(*studio, take(0));
  auto* second = new TakeFramingSection(*studio, take(1));
  layout->addWidget(toolbar);
  layout->addWidget(first);
  layout->addWidget(second);
  window.show();

  auto* detect = first->findChild<QPushButton*>("c_ec0b9b49acd8c5db");
  ASSERT_TRUE(detect);
  detect->click();
  // The studio counts as detecting as soon as click() returns, so no wait is needed.
  ASSERT_TRUE(studio->detectingScenes());
  // The button was pressed in the first section only, but both must show the search, as they read
  // the same studio.
  for (auto* section : {first, second}) {
    auto* button = section->findChild<QPushButton*>("c_ec0b9b49acd8c5db");
    EXPECT_EQ(button->text(), "Finding Scenes\u2026");
    EXPECT_FALSE(button->isEnabled());
  }
  EXPECT_FALSE(toolbar->isEnabled());
  release.set_value();
  ASSERT_TRUE(eventually([&] { return !studio->detectingScenes(); }));
  EXPECT_FALSE(studio->error()) << *studio->error();
  EXPECT_EQ(toolbar->text(), "2 Scenes");
  EXPECT_TRUE(toolbar->isEnabled());
  EXPECT_EQ(first->findChild<SceneChip*>()->label(), "Scene 1 \u00b7 Harbour");
  // Take 1 starts no scene of its own, so it shows the one that began at take 0.
  EXPECT_EQ(second->findChild<SceneChip*>()->label(), "Scene 1 \u00b7 Harbour");

  // Every control records its event.
  studio->setSelectedTakeIDs({"take-0"});
  item(open(toolbar), "Opening Frame")->trigger();
  item(open(toolbar), "Chain Takes Within Scenes")->trigger();
  item(open(toolbar), "Follow Their Scenes")->trigger();
  // Finds the selection's first mode item by object name, because item() would return the
  // chapter's "Opening Frame" from higher up in the menu.
  for (QAction* action : open(toolbar)->actions()) {
    if (action->objectName() == "c_ba39277bbbbc90d8") {
      action->trigger();
      break;
    }
  }
  emit first->findChild<QComboBox*>("c_1585a8d87abf422b")->activated(1);
  TakeFrameModeMenu card(*studio, take(0));
  item(open(&card), "Follow Scene")->trigger();
  // The scene's own items begin with "Scene:", so this text matches the take's item only.
  item(open(&card), "First + Last Frames")->trigger();
  item(open(&card), "Scene Follows Chapter")->trigger();
  item(open(&card), "Scene: Opening Frame")->trigger();
  item(open(&card), "Chain Takes in This Scene")->trigger();
  QMenu items;
  // Works without a callback too. The items are taken by position, as the first one's text depends
  // on the framing.
  TakeFrameModeItems{*studio, {"take-0"}, std::nullopt, {}}.addTo(&items);
  items.actions()[0]->trigger();
  items.actions()[1]->trigger();
  // The next detection gets an error reply and finds no scenes; only the event of pressing the
  // item matters here.
  server.handle([](const test::ReceivedRequest&) { return test::ScriptedReply{400, R"({"error":{"message":"no"}})", {}}; });
  item(open(toolbar), "Detect Scenes Again")->trigger();
  ASSERT_TRUE(eventually([&] { return !studio->detectingScenes(); }));
  // One entry for each control used, in the order of use: the section's button, four toolbar
  // items, the picker, five card items, two loose items and the second detection, 14 in all.
  const std::vector<std::string> expected = {
      "use_automatic c_ec0b9b49acd8c5db",
      "change_rendering_approach c_a920835f47a67c1",
      "change_rendering_approach c_c9cfe71feaf19f00",
      "change_rendering_approach c_757ea690e984f1de",
      "change_rendering_approach c_ba39277bbbbc90d8",
      "change_rendering_approach c_1585a8d87abf422b",
      "change_rendering_approach c_33773097d2264e11",
      "change_rendering_approach c_34908430288fb51b",
      "change_rendering_approach c_d9f87200af803d7d",
      "change_rendering_approach c_489bb3bda30eb2e6",
      "change_rendering_approach c_24ddc7e852883644",
      "change_rendering_approach c_a92d14bab989165a",
      "change_rendering_approach c_1197a92fbcf50598",
      "use_automatic c_a246ce55c47c2d1d",
  };
  EXPECT_EQ(recorded.events, expected);
}

}  // namespace
}  // namespace vb

namespace vb {
namespace {

// A new user's first framing choices, in a window holding the toolbar menu, three cards' menus
// and the detail pane's framing section over one studio.
TEST_F(FramingViewsTest, ANewUserFramesAChapterFromTheToolbarCardsAndDetails) {
  test::ProviderServer server;
  playScriptModel(server);
  library(4);
  useScriptModel();

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* toolbar = new VellumbrightsMenu(*studio);
  layout->addWidget(toolbar);
  std::vector<TakeFrameModeMenu*> cards;
  for (int i = 0; i < 4; ++i) {
    cards.push_back(new TakeFrameModeMenu(*studio, take(i)));
    layout->addWidget(cards.back());
  }
  auto* details = new TakeFramingSection(*studio, take(3));
  layout->addWidget(details);
  window.show();
  // Reads the cards on screen and makes no new ones, so the labels must have followed the scene
  // map by themselves.
  auto labels = [&] {
    std::vector<std::string> texts;
    for (auto* card : cards) texts.push_back(card->text().toStdString());
    return texts;
  };

  item(open(toolbar), "First + Last Frames")->trigger();
  ASSERT_TRUE(eventually([&] { return studio->sceneMap().frameMode == NativeFrameMode::firstLast; }));
  item(open(toolbar), "Chain Takes Within Scenes")->trigger();
  ASSERT_TRUE(eventually([&] { return studio->sceneMap().chainFrames; }));
  const std::string chained = "First + Last \u00b7 chained";
  EXPECT_EQ(labels(), (std::vector<std::string>{"First + Last", chained, chained, chained}));

  item(open(cards[1]), "Opening Frame")->trigger();
  ASSERT_TRUE(eventually([&] { return cards[1]->text() == "Opening frame"; }));
  // Take 1 now has an opening keyframe only and no closing one for take 2 to open on, so take 2
  // loses "chained". Take 3 still follows a take with both frames.
  EXPECT_EQ(labels(), (std::vector<std::string>{"First + Last", "Opening frame", "First + Last", chained}));

  const std::string text =
      nlohmann::json{{"scenes", {{{"firstShotId", "take-0"}, {"continuesOpenScene", false}, {"title", "Harbour"}, {"setting", ""}},
                                 {{"firstShotId", "take-2"}, {"continuesOpenScene", false}, {"title", "Ship"}, {"setting", "On deck"}}}}}
          .dump();
  server.reply(200, nlohmann::json{{"candidates", {{{"content", {{"parts", {{{"text", text}}}}}}, {"finishReason", "STOP"}}}},
                                   {"usageMetadata", {{"promptTokenCount", 1000}, {"candidatesTokenCount", 100}}}}
                        .dump());
  item(open(toolbar), "Detect Scenes")->trigger();
  // The number of scenes is part of the wait, so a detection that ended without finding any does
  // not pass for a good one.
  ASSERT_TRUE(eventually([&] { return !studio->detectingScenes() && studio->sceneMap().scenes.size() == 2; }));
  EXPECT_EQ(toolbar->text(), "2 Scenes");
  // The details show take 3, which falls in the scene that starts at take-2.
  EXPECT_EQ(details->findChild<SceneChip*>()->label(), "Scene 2 \u00b7 Ship");

  auto* sceneMenu = details->findChild<QToolButton*>("take_framing_scene_menu");
  ASSERT_TRUE(sceneMenu);
  item(open(sceneMenu), "Chain Takes in This Scene")->trigger();
  // Chaining came from the chapter, so the item turns it off for scene 2 alone. Card 3 is the one
  // to watch: take 2 starts the scene and was not chained anyway.
  ASSERT_TRUE(eventually([&] { return cards[3]->text() == "First + Last"; }));
  EXPECT_EQ(studio->sceneMap().scenes[1].chain, std::optional<bool>(false));
  EXPECT_FALSE(studio->error());
}

}  // namespace
}  // namespace vb
