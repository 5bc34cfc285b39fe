#include "Vellumbright/Shared/ProminentButtonStyle.hpp"

#include <QDialog>
#include <QDialogButtonBox>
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

// The main button of a sheet: also its Return button, but only while it can be pressed.
TEST(ProminentButtonStyleTest, TheMainButtonOfASheetIsItsDefaultOnlyWhileUsable) {
  QDialog sheet;
  auto* layout = new QVBoxLayout(&sheet);
  auto* form = new QWidget;
  auto* formLayout = new QVBoxLayout(form);
  auto* buttons = new QDialogButtonBox;
  formLayout->addWidget(buttons);
  layout->addWidget(form);
  QPushButton* save = buttons->addButton("Save", QDialogButtonBox::AcceptRole);
  save->setIcon(symbolIcon("square.and.arrow.down"));
  save->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
  save->setAutoDefault(false);
  int saves = 0;
  QObject::connect(save, &QPushButton::clicked, [&] { ++saves; });
  makeProminent(save);
  makeProminent(save);  // once is enough
  sheet.show();
  const QColor accent = sheet.palette().color(QPalette::Active, QPalette::Highlight);

  struct Step {
    const char* name;
    bool formEnabled;
    bool prominent;
  };
  for (const Step& step : {Step{"shown", true, true}, Step{"form disabled", false, false},
                           Step{"form enabled again", true, true}}) {
    SCOPED_TRACE(step.name);
    form->setEnabled(step.formEnabled);
    EXPECT_EQ(ProminentButtonStyle::prominent(save), step.prominent);
    EXPECT_EQ(save->isDefault(), step.prominent);
    EXPECT_EQ(save->palette().color(QPalette::Button) == accent, step.prominent);
    EXPECT_EQ(save->text(), "Save");
    EXPECT_FALSE(save->icon().isNull());
    EXPECT_EQ(save->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
    EXPECT_EQ(buttons->buttonRole(save), QDialogButtonBox::AcceptRole);
    const int before = saves;
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_EQ(saves, before + (step.prominent ? 1 : 0)) << "a click runs the action once, a disabled one never";
  }
}

}  // namespace
}  // namespace vb
