/*
 * Drives the revise-take message box through the real main window. Each test puts a take into the
 * window state with setRevisingTake(), finds the box under its sheet binding, and then presses a
 * button or closes it. The checks then follow the take: into editingTake for a direct edit, into
 * the studio's revisionRequest for a model revision, or nowhere when the box was merely closed. In
 * these three cases revisingTake has to be empty again afterwards.
 */
#include "Vellumbright/MainWindow/ReviseDialog.hpp"

#include <QLabel>
#include <QPushButton>

#include "MainWindowTestSupport.hpp"
#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/MainWindow/SheetPresenter.hpp"

namespace vb {
namespace {

using test::processPendingEvents;

class ReviseDialogTest : public test::MainWindowFixture {
 protected:
  static Take take12() {
    Take take;
    take.id = "take-12";
    take.number = 12;
    take.title = "Father Mapple climbs";
    return take;
  }
  // Looked up anew on each call, because the box exists only while a take is being revised; the
  // cast also gives null for a sheet of another kind. button() dereferences the result, so it
  // needs the box to be up.
  QMessageBox* dialog() const {
    return qobject_cast<QMessageBox*>(view->sheets().sheet(SheetBinding::revisingTake));
  }
  QAbstractButton* button(const char* id) const { return dialog()->findChild<QAbstractButton*>(id); }
  MainWindowState& state() const { return view->state(); }
};

TEST_F(ReviseDialogTest, AsksAboutTheTakeInPlainText) {
  state().setRevisingTake(take12());
  ASSERT_TRUE(dialog());
  EXPECT_TRUE(dialog()->isVisible());
  EXPECT_EQ(dialog()->windowModality(), Qt::WindowModal);
  EXPECT_EQ(dialog()->text(), "Revise take 12");
  EXPECT_EQ(dialog()->textFormat(), Qt::PlainText);
  EXPECT_EQ(dialog()->informativeText(),
            "Edit the take yourself, or describe the change and let a script model propose it for your review.");
  // textFormat() above speaks for the main text. The informative text sits in a label of its own,
  // found by the object name Qt gives it, so its format is checked there.
  auto* informative = dialog()->findChild<QLabel*>("qt_msgbox_informativelabel");
  ASSERT_TRUE(informative);
  EXPECT_EQ(informative->textFormat(), Qt::PlainText);
  EXPECT_EQ(button("c_b79de5071be0fd4c")->text(), "Edit Script Directly\u2026");
  EXPECT_EQ(button("c_d03ffd175f4e568")->text(), "Revise with a Model\u2026");
}

TEST_F(ReviseDialogTest, EditScriptDirectlyOpensTheTakeEditorForTheSameTake) {
  test::RecordedEvents recorded;
  state().setRevisingTake(take12());
  QTest::mouseClick(button("c_b79de5071be0fd4c"), Qt::LeftButton);
  // Checked before events are processed: the take has to move from revisingTake to editingTake
  // within the click itself.
  EXPECT_FALSE(state().revisingTake());
  ASSERT_TRUE(state().editingTake());
  EXPECT_EQ(state().editingTake()->id, "take-12");
  EXPECT_FALSE(studio->revisionRequest());
  EXPECT_EQ(recorded.events, std::vector<std::string>{"open_revise_script_dialog c_b79de5071be0fd4c"});
  processPendingEvents();
  EXPECT_FALSE(dialog());
}

TEST_F(ReviseDialogTest, ReviseWithAModelAsksForOneTakeWithANewRequestEachTime) {
  test::RecordedEvents recorded;
  std::vector<std::string> ids;
  // Both presses are for take-12, so takeIDs is the same twice and only the request's id can tell
  // the second request from the first.
  for (int press = 0; press < 2; ++press) {
    SCOPED_TRACE(press);
    state().setRevisingTake(take12());
    ASSERT_TRUE(dialog());
    QTest::mouseClick(button("c_d03ffd175f4e568"), Qt::LeftButton);
    EXPECT_FALSE(state().revisingTake());
    EXPECT_FALSE(state().editingTake());
    ASSERT_TRUE(studio->revisionRequest());
    EXPECT_EQ(studio->revisionRequest()->takeIDs, std::vector<std::string>{"take-12"});
    EXPECT_FALSE(studio->revisionRequest()->id.empty());
    ids.push_back(studio->revisionRequest()->id);
    processPendingEvents();
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(recorded.events, (std::vector<std::string>{"open_revise_script_dialog c_d03ffd175f4e568",
                                                       "open_revise_script_dialog c_d03ffd175f4e568"}));
}

TEST_F(ReviseDialogTest, EscapeAndTheCloseButtonOnlyCloseIt) {
  const std::vector<std::pair<const char*, std::function<void(QMessageBox*)>>> ways{
      {"Escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }},
      {"the close button", [](QMessageBox* box) { box->close(); }},
  };
  for (const auto& [name, close] : ways) {
    SCOPED_TRACE(name);
    state().setRevisingTake(take12());
    ASSERT_TRUE(dialog());
    close(dialog());
    EXPECT_FALSE(state().revisingTake());
    EXPECT_FALSE(state().editingTake());
    EXPECT_FALSE(studio->revisionRequest());
    // Lets the closed box go before the next way of closing opens one for the same take.
    processPendingEvents();
    EXPECT_FALSE(dialog());
  }
}

}  // namespace
}  // namespace vb
