/*
 * Drives the sheet that edits an asset's description through its own widgets, and judges it by the
 * stored chapter, the error label and whether the sheet is still open. Connected tests call online
 * first, which stores and selects a chapter holding the asset, and then makeEditor; the test
 * without an engine makes just the studio. A save goes on after the click, so the checks wait
 * until saving is over and pending events have run.
 */
#include "Vellumbright/TakeDetail/AssetEditor.hpp"

#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "TakeViewerFixture.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/MainWindow/SheetPresenter.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::eventually;

// The same description stands in two places, under references and under characters, and a save has
// to change both. The second Mara has another text, which shows whether a save touches more than
// the first entry of that name.
json castChapter() {
  json document = test::chapterDocument(chapterA, 1);
  document["references"] = json::array({{{"id", "ref-1"}, {"name", "Mara"}, {"kind", "character"},
                                         {"description", "A sailor."}}});
  document["characters"] = json::array({{{"name", "Mara"}, {"description", "A sailor."}},
                                         {{"name", "Mara"}, {"description", "Second entry."}}});
  return document;
}

class AssetEditorTest : public test::TakeViewerFixture {
 protected:
  // The editor was built on the studio, so it goes before the base fixture takes its own things
  // down.
  void TearDown() override {
    editor.reset();
    test::TakeViewerFixture::TearDown();
  }
  void online() {
    open();
    store(castChapter());
    select(chapterA, std::nullopt);
  }
  // Must agree with the reference in castChapter: the description is the text the editor starts
  // from, and a save is refused when the stored one has become different.
  NativeAsset mara() const { return NativeAsset{"ref-1", "Mara", "character", "A sailor.", std::nullopt}; }
  void makeEditor() {
    editor = std::make_unique<AssetEditor>(*studio, mara());
    editor->show();
    test::processPendingEvents();
  }
  void type(const std::string& text) {
    editor->findChild<QPlainTextEdit*>(AssetEditor::editorID)->setPlainText(QString::fromStdString(text));
  }
  QPushButton* button(const char* name) const { return editor->findChild<QPushButton*>(name); }
  // Gives an empty string while the label is hidden, whatever text it still holds. Visibility is
  // asked relative to the editor, so the answer does not depend on the editor itself being on
  // screen.
  QString error() const {
    auto* label = editor->findChild<QLabel*>("asset_error");
    return label->isVisibleTo(editor.get()) ? label->text() : QString();
  }
  // Covers the whole save, from the click until the sheet has reacted. A failed ASSERT here leaves
  // this helper only, and the calling test goes on.
  void save() {
    ASSERT_TRUE(button(AssetEditor::saveID)->isEnabled());
    button(AssetEditor::saveID)->click();
    ASSERT_TRUE(eventually([&] { return !editor->saving(); }));
    test::processPendingEvents();
  }

  std::unique_ptr<AssetEditor> editor;
};

TEST_F(AssetEditorTest, SavesTheTextExactlyAsTypedAndCloses) {
  online();
  makeEditor();
  EXPECT_EQ(editor->findChild<QLabel*>("asset_name")->text(), "Mara");
  EXPECT_EQ(editor->findChild<QPlainTextEdit*>(AssetEditor::editorID)->toPlainText(), "A sailor.");
  // With neither flag set, pressing Return in the dialog does not press Save.
  EXPECT_FALSE(button(AssetEditor::saveID)->isDefault());
  EXPECT_FALSE(button(AssetEditor::saveID)->autoDefault());
  EXPECT_TRUE(ProminentButtonStyle::prominent(button(AssetEditor::saveID)));
  // The leading spaces and the line break at the end would be lost if the text were trimmed on its
  // way to the document.
  type("  new text\n");
  save();
  const json document = stored();
  EXPECT_EQ(document["references"][0]["description"], "  new text\n");
  EXPECT_EQ(document["characters"][0]["description"], "  new text\n");
  EXPECT_EQ(document["characters"][1]["description"], "Second entry.");
  EXPECT_EQ(studio->activity().back(), "Mara description saved.");
  EXPECT_FALSE(editor->isVisible());
  EXPECT_EQ(editor->result(), QDialog::Accepted);
  EXPECT_EQ(events.back(), (Event{"save_description", AssetEditor::saveID}));
}

TEST_F(AssetEditorTest, ADescriptionChangedByAnotherWriterKeepsTheSheetOpen) {
  online();
  makeEditor();
  json document = stored();
  document["references"][0]["description"] = "Changed elsewhere.";
  document["characters"][0]["description"] = "Changed elsewhere.";
  // The change is stored after the editor was made, so the editor still starts from "A sailor."
  // and its save meets a different text. The refusal must keep both the typed words and the other
  // writer's.
  store(document);
  type("Mine.");
  save();
  EXPECT_EQ(error(), "This description changed. Refresh before saving.");
  EXPECT_TRUE(editor->isVisible());
  EXPECT_EQ(editor->findChild<QPlainTextEdit*>(AssetEditor::editorID)->toPlainText(), "Mine.");
  EXPECT_TRUE(button(AssetEditor::saveID)->isEnabled());
  EXPECT_TRUE(button(AssetEditor::cancelID)->isEnabled());
  EXPECT_EQ(stored()["references"][0]["description"], "Changed elsewhere.");
}

TEST_F(AssetEditorTest, WithoutAnEngineTheSheetSaysSoAndStaysOpen) {
  // The studio is made but never opened, so there is no engine and no chapter. Save can still be
  // pressed and answers with a message.
  makeStudio();
  makeEditor();
  type("Kept.");
  save();
  EXPECT_EQ(error(), "Start the engine and select a chapter first.");
  EXPECT_TRUE(editor->isVisible());
  EXPECT_EQ(editor->findChild<QPlainTextEdit*>(AssetEditor::editorID)->toPlainText(), "Kept.");
}

TEST_F(AssetEditorTest, AnErrorFromAnotherActionDuringAStoredSaveStillCloses) {
  online();
  makeEditor();
  type("Stored.");
  // Clicks directly because the save helper would wait for the end, and the foreign error has to
  // arrive while the save is running. The sheet must go by the outcome of its own save, not by the
  // error the studio shows.
  button(AssetEditor::saveID)->click();
  EXPECT_TRUE(editor->saving());
  EXPECT_FALSE(button(AssetEditor::cancelID)->isEnabled());
  studio->setError(std::string("Another action failed."));
  ASSERT_TRUE(eventually([&] { return !editor->saving(); }));
  test::processPendingEvents();
  EXPECT_EQ(stored()["references"][0]["description"], "Stored.");
  EXPECT_FALSE(editor->isVisible());
}

TEST_F(AssetEditorTest, EscapeAndTheCloseButtonLeaveItOpenAndCancelStoresNothing) {
  online();
  makeEditor();
  type("Dropped.");
  // A plain QDialog would close on either of these; this sheet must ignore both, so that typed
  // text is not lost by accident.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(editor.get(), &escape);
  editor->close();
  test::processPendingEvents();
  EXPECT_TRUE(editor->isVisible());
  button(AssetEditor::cancelID)->click();
  test::processPendingEvents();
  EXPECT_FALSE(editor->isVisible());
  EXPECT_EQ(events.back(), (Event{"cancel", AssetEditor::cancelID}));
  EXPECT_EQ(stored()["references"][0]["description"], "A sailor.");
}

TEST_F(AssetEditorTest, TheWindowPresentsTheEditorWhileAnAssetIsBeingEdited) {
  online();
  auto view = std::make_unique<StudioView>(*studio);
  // Setting the asset in the window's state is what brings up the sheet. Cancelling must clear
  // that state as well, or the binding would still name an asset with no sheet open.
  view->state().setEditingAsset(mara());
  test::processPendingEvents();
  auto* sheet = qobject_cast<AssetEditor*>(view->sheets().sheet(SheetBinding::editingAsset));
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->asset(), mara());
  sheet->findChild<QPushButton*>(AssetEditor::cancelID)->click();
  test::processPendingEvents();
  EXPECT_FALSE(view->state().editingAsset());
  EXPECT_EQ(view->sheets().sheet(SheetBinding::editingAsset), nullptr);
}

}  // namespace
}  // namespace vb
