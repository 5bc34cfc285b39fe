#pragma once
// A shown new-chapter sheet for the tests of its sections, with the usage events it records, a
// keyring of the test's own when the session has one, and the moves of a user: pick a row, type
// into a field, press a button.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "../DesktopSettings/TestVault.hpp"
#include "NewChapterTestSupport.hpp"
#include "Vellumbright/BookViews/NewChapterSheet.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"

namespace vb::test {

struct SectionEvent {
  std::string name;
  std::string view;
  std::string control;
  std::string kind;
  std::optional<std::string> selection;
  bool operator==(const SectionEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SectionEvent& e) {
  return out << e.name << "/" << e.view << "/" << e.control << "/" << e.kind << "/" << e.selection.value_or("-");
}

class NewChapterSectionTest : public NewChapterFixture {
 protected:
  void SetUp() override {
    presentFilesPanel = [this](const FilePanel& panel, FilePanels::ManyAnswer answer) {
      filePanels.push_back(panel);
      answer(chosenFiles);
    };
    NewChapterFixture::SetUp();
    if (TestVault::available()) vault = std::make_unique<TestVault>();
    platform::UserDefaults::standard().set(VellumbrightAnalytics::consentKey, true);
    VellumbrightAnalytics::sink = [this](const std::string& event, const VellumbrightAnalytics::Parameters& p) {
      auto text = [&](const char* key) -> std::optional<std::string> {
        const auto found = p.find(key);
        if (found == p.end()) return std::nullopt;
        return std::get<std::string>(found->second);
      };
      events.push_back({event, text("view_name").value_or(""), text("control_id").value_or(""),
                        text("control_type").value_or(""), text("selection")});
    };
  }
  void TearDown() override {
    shown = nullptr;
    sheet.reset();
    processPendingEvents();
    VellumbrightAnalytics::sink = nullptr;
    platform::UserDefaults::standard().remove(VellumbrightAnalytics::consentKey);
    vault.reset();
    NewChapterFixture::TearDown();
  }

  NewChapterSheet& open(std::optional<std::string> bookID = std::nullopt) {
    shown = nullptr;
    sheet.reset();
    sheet = std::make_unique<NewChapterSheet>(*studio, std::move(bookID), gate.probe());
    sheet->show();
    processPendingEvents();
    shown = sheet.get();
    return *sheet;
  }
  // The sheet the main window shows for its "Add Chapter…" command.
  NewChapterSheet* openFrom(StudioView& view) {
    shown = nullptr;
    auto* item = view.sidebar()->findChild<QAction*>("c_fd6f51846be26bae");
    EXPECT_TRUE(item && item->isEnabled());
    if (!item) return nullptr;
    item->trigger();
    eventually([&] {
      shown = view.findChild<NewChapterSheet*>();
      return shown && shown->isVisible();
    });
    return shown;
  }
  NewChapterForm& form() { return shown->form(); }

  template <class T = QWidget>
  T* in(const char* name) const {
    T* found = shown->findChild<T*>(name);
    EXPECT_TRUE(found) << "no control " << name;
    return found;
  }

  // As a user picks a row: the picker's own change signal runs.
  static void pick(QComboBox* picker, const QString& value) {
    const int index = picker->findData(value);
    ASSERT_GE(index, 0) << value.toStdString();
    picker->setCurrentIndex(index);
  }
  // Replaces a field's text by typing.
  static void type(QLineEdit* field, const QString& text) {
    field->selectAll();
    if (text.isEmpty()) {
      QTest::keyClick(field, Qt::Key_Backspace);
    } else {
      QTest::keyClicks(field, text);
    }
  }
  static void type(QPlainTextEdit* editor, const QString& text) {
    editor->selectAll();
    editor->insertPlainText(text);
  }
  static void press(QAbstractButton* button) {
    ASSERT_TRUE(button);
    ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString();
    // A check box takes clicks on its box and its title only, at its leading edge.
    const bool box = button->inherits("QCheckBox");
    QTest::mouseClick(button, Qt::LeftButton, {}, box ? QPoint(8, button->height() / 2) : QPoint());
  }

  // A form that passes every rule of the sheet: a book title and a recording.
  void makeCreatable() {
    form().setBookTitle("The Salt Road");
    ASSERT_TRUE(form().setAudio(recording("rec.wav")));
  }
  // Presses Create Chapter and waits for the answer: the refusal, or none once created.
  std::optional<std::string> create() {
    auto* button = shown->findChild<QPushButton*>("c_438a3d8750489d69");
    EXPECT_TRUE(button && button->isEnabled());
    if (!button || !button->isEnabled()) return "Create Chapter is disabled";
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(eventually([&] { return !form().saving(); }));
    return form().error();
  }

  std::vector<SectionEvent> eventsOf(const std::string& control) const {
    std::vector<SectionEvent> found;
    for (const auto& e : events) {
      if (e.control == control) found.push_back(e);
    }
    return found;
  }

  // What the next several-files panel answers: empty is a cancel.
  std::vector<std::filesystem::path> chosenFiles;
  std::vector<FilePanel> filePanels;
  ProbeGate gate;
  std::unique_ptr<TestVault> vault;
  std::unique_ptr<NewChapterSheet> sheet;
  NewChapterSheet* shown = nullptr;  // the sheet the helpers act on
  std::vector<SectionEvent> events;
};

}  // namespace vb::test
