#pragma once
// A main window over a real library whose file panels the test answers, a chapter archive the
// core exported from a two-take chapter, and ways to use the sidebar's context menus.
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTimer>
#include <QTreeWidget>

#include "../Costs/CostTestSupport.hpp"
#include "../StudioFixture.hpp"
#include "TestSupport/ArchiveLibrary.hpp"
#include "TestSupport/TempDir.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/StudioModel/ScriptController.hpp"
#include "VellumbrightCore/ScriptPipeline/SpokenRecording.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Sidebar/LibrarySidebar.hpp"
#include "VellumbrightCore/Archives/ChapterExport.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb::test {

class MainWindowFixture : public StudioFixture {
 protected:
  MainWindowFixture() {
    presentPanel = [this](const FilePanel& panel, FilePanels::Answer answer) {
      shownPanels.push_back(panel);
      std::optional<std::filesystem::path> next;
      if (!panelAnswers.empty()) {
        next = panelAnswers.front();
        panelAnswers.pop_front();
      }
      // Answered later, as a window-modal panel is.
      QTimer::singleShot(0, [answer, next] { answer(next); });
    };
  }
  void SetUp() override {
    StudioFixture::SetUp();
    view = std::make_unique<StudioView>(*studio);
    view->show();
  }
  void TearDown() override {
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (qobject_cast<QMenu*>(widget) && widget->isVisible()) widget->close();
      if (widget->objectName().startsWith("cost")) delete widget;
    }
    view.reset();
    StudioFixture::TearDown();
    platform::UserDefaults::standard().remove("costs.confirmAbove");
  }

  // A recorded chapter of book "Moby" with no takes yet, written by another engine before the
  // studio opens the library.
  void writeRecordedChapter(NativeEngine& writer, const std::string& id, const std::string& name) {
    const auto media = mediaRoot() / id / "media";
    std::filesystem::create_directories(media);
    std::filesystem::copy_file(spokenRecording(), media / "voice.wav", std::filesystem::copy_options::overwrite_existing);
    save(writer,
         {{"_id", id},
          {"title", "Moby"},
          {"chapter", name},
          {"text", "The storm came at night. John said, go home. Mary looked at the sea, and she waited for the boat."},
          {"audio", {{"file", "voice.wav"}}},
          {"duration", 8.0}},
         0);
  }

  // Starts the chapter's first script run and leaves it waiting at its cost question: the
  // studio is busy then, with no import or export under way. `endHeldRun` declines it.
  bool holdScriptRun(const std::string& chapterID) {
    platform::UserDefaults::standard().set("costs.confirmAbove", 0.0);
    studio->scripts().generateScript(chapterID);
    return eventually([] { return promptPanel() != nullptr; });
  }
  bool endHeldRun() {
    auto* panel = promptPanel();
    if (!panel) return false;
    QTest::mouseClick(panel->findChild<QPushButton*>("c_18f792bc6d6f0fb6"), Qt::LeftButton);
    return eventually([&] { return !studio->scripts().running(); }) && settled();
  }

  // A chapter archive the core wrote from a two-take chapter of another library.
  std::filesystem::path exportedChapter(const std::string& name = "Chapter 1.zip") {
    ArchiveLibrary other;
    const std::string source = "aaaaaaaa-0000-4000-8000-000000000001";
    save(*other.engine, exportableChapter(source), 0);
    writeFile(other.dir / source / "media" / "source.wav", std::string(1000, 'w'));
    writeFile(other.dir / source / "media" / "v1.mp4", std::string(7000, 'v'));
    const auto zip = outside.path() / name;
    exportChapter(*other.engine, source, zip);
    return zip;
  }

  // Waits until the model is idle: no import or export under way and no short call left.
  bool settled() {
    return eventually([&] {
      processPendingEvents();
      return !studio->working() && studio->pools().shortCalls->activeThreadCount() == 0 &&
             studio->pools().longJobs->activeThreadCount() == 0;
    });
  }

  QTreeWidgetItem* row(const std::string& text) const {
    auto* list = view->sidebar()->list();
    const auto found = list->findItems(QString::fromStdString(text), Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.front();
  }

  // Right-clicks `item` in the sidebar list and answers the menu that opens.
  QMenu* contextMenu(QTreeWidgetItem* item) {
    auto* list = view->sidebar()->list();
    list->scrollToItem(item);
    const QPoint at = list->visualItemRect(item).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &event);
    for (auto* widget : QApplication::topLevelWidgets()) {
      auto* menu = qobject_cast<QMenu*>(widget);
      if (menu && menu->isVisible() && (menu->objectName() == "bookMenu" || menu->objectName() == "chapterMenu")) {
        return menu;
      }
    }
    return nullptr;
  }
  static QAction* item(QMenu* menu, const char* id) {
    for (auto* action : menu->actions()) {
      if (action->objectName() == id) return action;
    }
    return nullptr;
  }
  // Clicks an item of an open menu, as the pointer does.
  static void choose(QMenu* menu, QAction* action) {
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
  }

  TempDir outside;
  std::deque<std::optional<std::filesystem::path>> panelAnswers;
  std::vector<FilePanel> shownPanels;
  std::unique_ptr<StudioView> view;
};

}  // namespace vb::test
