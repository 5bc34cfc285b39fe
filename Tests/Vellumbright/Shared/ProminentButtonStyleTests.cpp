#include "Vellumbright/Shared/ProminentButtonStyle.hpp"

#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

#include "../StudioTestSupport.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"

namespace vb {
namespace {

struct Sheet {
  Sheet() {
    auto* layout = new QVBoxLayout(&window);
    button = new QPushButton("Install");
    button->setIcon(symbolIcon("square.and.arrow.down"));
    button->setShortcut(QKeySequence(Qt::Key_Return));
    layout->addWidget(button);
    QObject::connect(button, &QPushButton::clicked, [this] { ++presses; });
    ProminentButtonStyle::apply(button);
    window.show();
  }
  QWidget window;
  QPushButton* button;
  int presses = 0;
};

TEST(ProminentButtonStyleTest, FilledWhileEnabledAndBorderedWhileAContainerIsDisabled) {
  Sheet sheet;
  const QColor accent = sheet.window.palette().color(QPalette::Active, QPalette::Highlight);
  const QColor plain = sheet.window.palette().color(QPalette::Button);
  ASSERT_NE(accent, plain);
  EXPECT_TRUE(ProminentButtonStyle::prominent(sheet.button));
  EXPECT_EQ(sheet.button->palette().color(QPalette::Button), accent);

  // The container, not the button, is disabled.
  sheet.window.setEnabled(false);
  EXPECT_FALSE(sheet.button->isEnabled());
  EXPECT_FALSE(ProminentButtonStyle::prominent(sheet.button));
  EXPECT_EQ(sheet.button->palette().color(QPalette::Button), plain) << "the platform's bordered button";
  EXPECT_EQ(sheet.button->text(), "Install");
  EXPECT_FALSE(sheet.button->icon().isNull());

  sheet.window.setEnabled(true);
  EXPECT_TRUE(ProminentButtonStyle::prominent(sheet.button)) << "back at once";
  EXPECT_EQ(sheet.button->palette().color(QPalette::Button), accent);
  EXPECT_EQ(sheet.button->text(), "Install");
  EXPECT_FALSE(sheet.button->icon().isNull());
  EXPECT_EQ(sheet.button->shortcut(), QKeySequence(Qt::Key_Return));

  sheet.button->setEnabled(false);
  EXPECT_FALSE(ProminentButtonStyle::prominent(sheet.button));
  sheet.button->setEnabled(true);
  EXPECT_TRUE(ProminentButtonStyle::prominent(sheet.button));
}

TEST(ProminentButtonStyleTest, PressesRunTheButtonsOwnActionOnce) {
  Sheet sheet;
  ProminentButtonStyle::apply(sheet.button);  // a second application adds nothing
  QTest::mouseClick(sheet.button, Qt::LeftButton);
  EXPECT_EQ(sheet.presses, 1);
  sheet.window.setEnabled(false);
  QTest::mouseClick(sheet.button, Qt::LeftButton);
  EXPECT_EQ(sheet.presses, 1);
  sheet.window.setEnabled(true);
  QTest::mouseClick(sheet.button, Qt::LeftButton);
  EXPECT_EQ(sheet.presses, 2);
}

}  // namespace
}  // namespace vb
