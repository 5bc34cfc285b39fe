/*
 * Checks where a cost panel opens, how its answer comes back, and which widget on screen it can
 * stand beside. The placement test is plain arithmetic on rectangles. The panel tests ask through
 * CostModel and pass `finish` both the pending question and the clicks that answer it. The anchor
 * tests register widgets under string keys and look them up as rectangles in screen coordinates.
 * Registered anchors are shared by the whole process, so they are cleared after each test that
 * uses the fixture.
 */
#include <QCursor>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

#include "CostTestSupport.hpp"
#include "Vellumbright/Costs/CostAnchors.hpp"
#include "Vellumbright/Costs/CostModel.hpp"
#include "Vellumbright/Costs/CostPanels.hpp"

namespace vb {
namespace {

using test::eventually;
using test::finish;
using test::promptPanel;

TEST(CostPanelPlacement, BesideTheAnchorInsideTheVisibleArea) {
  // The first rectangle is the whole screen, the second its usable part, which here starts 25 px
  // down.
  const std::vector<CostScreen> screen{{QRect(0, 0, 1400, 900), QRect(0, 25, 1400, 875)}};
  struct Case {
    std::string name;
    std::optional<QRect> anchor;
    QSize size;
    std::vector<CostScreen> screens;
    std::optional<QPoint> corner;
  };
  // The gap is 12 px. On the right, 100 + 40 + 12 = 152. From 1300 a 560 px panel would pass the
  // right edge, so it goes left: 1300 - 12 - 560 = 728. A 1300 px panel fits on neither side and
  // is centred on the anchor: 720 - 650 = 70, or 120 - 650 = -530, which is moved to 0. At the
  // bottom, 25 + 875 - 300 = 600 is the lowest top edge.
  const std::vector<Case> cases = {
      {"no anchor", std::nullopt, {560, 300}, screen, std::nullopt},
      {"no screen", QRect(100, 200, 40, 40), {560, 300}, {}, std::nullopt},
      {"right of the anchor, top edges level", QRect(100, 200, 40, 40), {560, 300}, screen, QPoint(152, 200)},
      {"near the right edge: 12 px to the left", QRect(1300, 200, 40, 40), {560, 300}, screen, QPoint(728, 200)},
      {"wide: centred under the anchor", QRect(700, 200, 40, 40), {1300, 300}, screen, QPoint(70, 200)},
      {"wide near the left edge: kept inside", QRect(100, 200, 40, 40), {1300, 300}, screen, QPoint(0, 200)},
      {"top edge clamped to the visible area", QRect(100, 0, 40, 40), {560, 300}, screen, QPoint(152, 25)},
      {"kept above the bottom", QRect(100, 850, 40, 40), {560, 300}, screen, QPoint(152, 600)},
      {"second screen", QRect(1500, 100, 40, 40), {560, 300},
       {screen[0], {QRect(1400, 0, 1000, 800), QRect(1400, 0, 1000, 800)}}, QPoint(1552, 100)},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(costPanelPlacement(item.anchor, item.size, item.screens, 0), item.corner);
  }
}

class CostPanelsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A panel left open by a failed test would otherwise be found by promptPanel() in the next
    // one.
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName().startsWith("cost")) delete widget;
    }
    CostAnchors::clear();
  }
  CostModel costs;
};

TEST_F(CostPanelsTest, WithoutAnAnchorTheQuestionIsCentred) {
  auto answer = finish(costs.ask(CostPrompt::Cap{"Capped.", std::nullopt}, std::nullopt), [] {
    ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
    auto* panel = promptPanel();
    EXPECT_EQ(panel->windowTitle(), "Vellumbright");
    // Without a close button the title bar offers no way to dismiss the question unanswered.
    EXPECT_FALSE(panel->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
    // The other windows stay usable while the question is open.
    EXPECT_EQ(panel->windowModality(), Qt::NonModal);
    EXPECT_EQ(panel->width(), 560);
    const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // Centring can be off by a pixel each way when sizes are odd.
    EXPECT_LE((panel->geometry().center() - centre).manhattanLength(), 2);
    test::click(panel, "c_1f09ea0a3daaab75");
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, CostPrompt::Answer::of(CostPrompt::Answer::Type::once));
  // Once answered, neither the question nor its panel may linger in the model.
  EXPECT_FALSE(costs.prompt());
  EXPECT_FALSE(costs.promptPanel);
}

TEST_F(CostPanelsTest, ADoubleClickAnswersOnceAndTheEarlierWindowIsActiveAgain) {
  QWidget main;
  main.setObjectName("mainWindow");
  main.show();
  main.activateWindow();
  // The main window has to be active before the question opens, or there would be no earlier
  // window to return to at the end.
  ASSERT_TRUE(eventually([&] { return QApplication::activeWindow() == &main; }));
  const QRect anchor(100, 100, 40, 40);
  auto answer = finish(costs.ask(CostPrompt::Cloud{NativeCallGate{}, std::nullopt, false}, anchor), [&] {
    ASSERT_TRUE(eventually([] { return promptPanel() != nullptr; }));
    auto* panel = promptPanel();
    EXPECT_TRUE(costs.prompt());
    EXPECT_EQ(panel->pos(), QPoint(152, 100));
    ASSERT_TRUE(eventually([&] { return QApplication::activeWindow() == panel; }));
    auto* button = panel->findChild<QPushButton*>("c_65daddc7a50c00e");
    QTest::mouseClick(button, Qt::LeftButton);
    // Only the first click counts: neither this one nor the cancel button below may change the
    // answer. The panel has to outlive the click that answers it, because the button and the panel
    // are still used here.
    QTest::mouseClick(button, Qt::LeftButton);
    auto* other = panel->findChild<QPushButton*>("c_18f793bc6d6f1169");
    QTest::mouseClick(other, Qt::LeftButton);
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, CostPrompt::Answer::of(CostPrompt::Answer::Type::once));
  EXPECT_TRUE(eventually([&] { return QApplication::activeWindow() == &main; }));
  EXPECT_FALSE(promptPanel());
}

class CostAnchorsTest : public CostPanelsTest {
 protected:
  // A window of 400 x 400 px holding cards.
  QWidget& window() {
    if (!window_) {
      window_ = std::make_unique<QWidget>();
      window_->setGeometry(50, 50, 400, 400);
      window_->show();
    }
    return *window_;
  }
  QWidget* card(int y, int height = 60, int width = 100) {
    auto* made = new QWidget(&window());
    made->setGeometry(10, y, width, height);
    made->show();
    return made;
  }
  std::unique_ptr<QWidget> window_;
};

TEST_F(CostAnchorsTest, OnlyTheFirst200KeysAreTried) {
  std::vector<std::string> keys;
  // Only keys 201 to 250 get a card, so a lookup that tries just the first 200 finds nothing
  // although later keys would match.
  for (int i = 1; i <= 250; ++i) {
    keys.push_back("take:" + std::to_string(i));
    if (i >= 201) registerCostAnchor(card(10), keys.back());
  }
  EXPECT_FALSE(CostAnchors::rect(keys));
  QCursor::setPos(300, 300);
  // With no card found, the anchor is a 20 x 20 px square centred on the pointer. The position is
  // read back from QCursor, so the check holds even where setPos has no effect.
  EXPECT_EQ(CostAnchors::anchor(keys), QRect(QCursor::pos() - QPoint(10, 10), QSize(20, 20)));
  EXPECT_EQ(CostAnchors::anchor({}), QRect(QCursor::pos() - QPoint(10, 10), QSize(20, 20)));
  // As the first key of its own list the same card is found, so it was the limit that hid it
  // above.
  EXPECT_TRUE(CostAnchors::rect({"take:201"}));
}

TEST_F(CostAnchorsTest, CardsMostlyOutsideTheirWindowAreSkipped) {
  struct Case {
    std::string name;
    int y, height;
    bool anchors;
  };
  // The window is 400 px high. At y 370 a 60 px card shows 30 px, exactly half; at 375 it shows 25
  // and is skipped. A 100 px card would need 50 px for half, but 40 is enough: the need is the
  // smaller of half the height and 40 px.
  for (const auto& [name, y, height, anchors] : std::vector<Case>{{"half of a short card inside", 370, 60, true},
                                                                 {"less than half inside", 375, 60, false},
                                                                 {"40 px of a tall card inside", 360, 100, true},
                                                                 {"less than 40 px of a tall card", 365, 100, false}}) {
    SCOPED_TRACE(name);
    // The cases share one key, so an earlier card must not answer for a later one.
    CostAnchors::clear();
    auto* view = card(y, height);
    registerCostAnchor(view, "take:t");
    EXPECT_EQ(CostAnchors::rect({"take:t"}).has_value(), anchors);
    delete view;
  }
}

TEST_F(CostAnchorsTest, FramesAreReadAtLookupAndTinyViewsNeverAnchor) {
  auto* thin = card(10, 60, 4);
  registerCostAnchor(thin, "take:thin");
  EXPECT_FALSE(CostAnchors::rect({"take:thin"}));
  // 5 px is the smallest width that anchors. The view is not registered again, so the lookup must
  // read its current size.
  thin->resize(5, 60);
  ASSERT_TRUE(CostAnchors::rect({"take:thin"}));
  EXPECT_EQ(*CostAnchors::rect({"take:thin"}), QRect(thin->mapToGlobal(QPoint(0, 0)), QSize(5, 60)));
  thin->move(10, 30);
  EXPECT_EQ(CostAnchors::rect({"take:thin"})->topLeft(), thin->mapToGlobal(QPoint(0, 0)));
}

TEST_F(CostAnchorsTest, AHiddenNewerViewYieldsToAnOlderVisibleOne) {
  // Both views share a key, and the newest visible one wins.
  auto* older = card(10);
  auto* newer = card(100);
  registerCostAnchor(older, "character:Ana");
  registerCostAnchor(newer, "character:Ana");
  EXPECT_EQ(CostAnchors::rect({"character:Ana"})->topLeft(), newer->mapToGlobal(QPoint(0, 0)));
  newer->hide();
  EXPECT_EQ(CostAnchors::rect({"character:Ana"})->topLeft(), older->mapToGlobal(QPoint(0, 0)));
  older->hide();
  older->show();  // shown again: registered again as the newest
  // Shown after the older view, so this one is the newest again. The order of showing decides, not
  // the first registration.
  newer->show();
  EXPECT_EQ(CostAnchors::rect({"character:Ana"})->topLeft(), newer->mapToGlobal(QPoint(0, 0)));
  // A deleted view has to drop out of the lookup and leave the older one to answer.
  delete newer;
  EXPECT_EQ(CostAnchors::rect({"character:Ana"})->topLeft(), older->mapToGlobal(QPoint(0, 0)));
  // A card registered with the card flag answers under its plain key's second candidate.
  registerCostAnchor(card(200), "object:Lamp", true);
  EXPECT_TRUE(CostAnchors::rect({"object:Lamp"}));
  // The second argument limits the lookup to one window, and this one holds no cards.
  QWidget elsewhere;
  EXPECT_FALSE(CostAnchors::rect({"object:Lamp"}, &elsewhere));
}

}  // namespace
}  // namespace vb
